/*
 * Drives the server's directory in-process. A fixture opens an SQLite store in a per-test
 * temporary folder and builds a Directorio over it with a shared Presencia and injected clocks.
 * Tests then call registrar and consultar directly with a body and a client IP and check the
 * returned status codes. unix_ is the wall clock used for body timestamps and retention, while
 * constante_ plus segundos_ is the steady clock behind presence and rate limits. Calling abrir()
 * again simulates a restart over the same file, and colisiones_ makes every key derive the same
 * code for a given variant.
 */
#include "servidor/directorio.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "apoyo.h"

namespace kv::servidor {
namespace {

using prueba::Equipo;
using Json = nlohmann::json;

// Fixed wall-clock start shared by the directory's clock and the signed bodies, so fresh
// registrations fall inside the ±300 s window.
constexpr std::int64_t T0 = 1'800'000'000;

class ServidorDirectorioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The PID and test name make the folder unique, so runs and tests never share a database.
    dir_ = std::filesystem::temp_directory_path() /
           ("kv-directorio-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // In ConsultaSegunPresencia, a relay link made at the current steady instant stops counting
    // once 61 s have passed.
    presencia_ = std::make_shared<Presencia>(std::chrono::seconds(60));
    abrir();
  }
  void TearDown() override {
    // The directory is released first so that it drops the store before the folder is deleted.
    directorio_.reset();
    std::filesystem::remove_all(dir_);
  }

  void abrir() {
    // The old Directorio is dropped before a new Almacen opens the same file, which is how a
    // restart is simulated.
    directorio_.reset();
    auto a = Almacen::abrir(dir_ / "directorio.sqlite");
    ASSERT_TRUE(a) << a.error().completo();
    OpcionesDirectorio op;
    // Both clocks capture this, so a test moves time by editing unix_ or segundos_ after
    // construction.
    op.reloj_unix = [this] { return unix_; };
    op.reloj = [this] { return constante_ + segundos_; };
    // colisiones_ must be set before abrir(), because the derivation override is fixed when the
    // Directorio is built.
    if (colisiones_) {
      // Every key gets the same code for a variant, so codes collide on purpose.
      op.derivar_para_pruebas = [](const LlavePublica&, std::uint8_t v) {
        // For example, every key with v = 2 gets eleven 'A's followed by ALFABETO_CODIGO[2].
        return std::string("AAAAAAAAAAA") + ALFABETO_CODIGO[v];
      };
    }
    directorio_ = std::make_shared<Directorio>(std::move(*a), presencia_, op);
  }

  Respuesta registrar(const Equipo& e, std::uint8_t v, std::string ip = "192.0.2.1") {
    // The body is signed with the current unix_, so it is always inside the time window.
    return directorio_->registrar(e.registro(v, unix_), ip);
  }
  Respuesta consultar(std::string_view codigo, std::string ip = "192.0.2.1") {
    return directorio_->consultar(codigo, ip);
  }
  std::string codigo(const Equipo& e, std::uint8_t v) const {
    // Mirrors the override, so expected codes match in both modes.
    return colisiones_ ? std::string("AAAAAAAAAAA") + ALFABETO_CODIGO[v] : derive_short_code(e.publica, v);
  }

  std::filesystem::path dir_;
  std::shared_ptr<Presencia> presencia_;
  std::shared_ptr<Directorio> directorio_;
  std::int64_t unix_ = T0;
  Instante constante_ = std::chrono::steady_clock::now();
  std::chrono::seconds segundos_{0};
  bool colisiones_ = false;
};

TEST_F(ServidorDirectorioTest, RegistroValidoDaElCodigoDeLaVariante) {
  Equipo e;
  auto r = registrar(e, 5);
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  // The response is compact JSON with codigo before variante.
  EXPECT_EQ(r.cuerpo, R"({"codigo":")" + derive_short_code(e.publica, 5) + R"(","variante":5})");
  auto c = consultar(derive_short_code(e.publica, 5));
  ASSERT_EQ(c.estado, 200);
  EXPECT_EQ(Json::parse(c.cuerpo).at("id"), e.id());
}

TEST_F(ServidorDirectorioTest, RegistrosRechazados) {
  Equipo e;
  const std::string id = e.id();
  // A valid signature for variant 3 at T0, reused so that each case alters just one field.
  const std::string firma = e.firma(3, T0);
  auto cuerpo = [&](std::string firma_j, std::string id_j, std::string ts_j, std::string var_j,
                    std::string version_j = R"("1.0.3")") {
    return R"({"firma":)" + firma_j + R"(,"id":)" + id_j + R"(,"ts":)" + ts_j + R"(,"variante":)" + var_j +
           R"(,"version":)" + version_j + "}";
  };
  const std::string f = "\"" + firma + "\"", i = "\"" + id + "\"", t = std::to_string(T0);
  std::string mayus = id;
  for (auto& c : mayus) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Caso {
    const char* nombre;
    std::string cuerpo;
    int estado;
  } casos[] = {
      {"no es JSON", "{firma", 400},
      {"no es objeto", "[1,2]", 400},
      {"vacío", "", 400},
      {"falta version", R"({"firma":)" + f + R"(,"id":)" + i + R"(,"ts":)" + t + R"(,"variante":3})", 400},
      {"firma número", cuerpo("12", i, t, "3"), 400},
      {"id número", cuerpo(f, "7", t, "3"), 400},
      {"ts texto", cuerpo(f, i, "\"" + t + "\"", "3"), 400},
      {"ts negativo", cuerpo(f, i, "-5", "3"), 400},
      {"ts decimal", cuerpo(f, i, t + ".5", "3"), 400},
      {"variante decimal", cuerpo(f, i, t, "3.0"), 400},
      {"variante negativa", cuerpo(f, i, t, "-1"), 400},
      {"variante 16", cuerpo(f, i, t, "16"), 400},
      {"version número", cuerpo(f, i, t, "3", "103"), 400},
      {"id mayúsculas", cuerpo(f, "\"" + mayus + "\"", t, "3"), 400},
      {"id corto", cuerpo(f, "\"" + id.substr(1) + "\"", t, "3"), 400},
      {"id no hex", cuerpo(f, "\"" + id.substr(1) + "g\"", t, "3"), 400},
      {"id fuera de la curva", cuerpo(f, "\"" + std::string(64, '0') + "\"", t, "3"), 400},
      {"firma corta", cuerpo("\"" + firma.substr(2) + "\"", i, t, "3"), 400},
      {"firma no hex", cuerpo("\"" + firma.substr(1) + "x\"", i, t, "3"), 400},
      {"ts viejo", e.registro(3, T0 - 301), 403},
      {"ts futuro", e.registro(3, T0 + 301), 403},
      {"firma de otra variante", cuerpo("\"" + e.firma(4, T0) + "\"", i, t, "3"), 403},
      {"firma de otra hora", cuerpo("\"" + e.firma(3, T0 - 1) + "\"", i, t, "3"), 403},
      {"firma de otra llave", cuerpo("\"" + Equipo().firma(3, T0) + "\"", i, t, "3"), 403},
  };
  // Malformed or mistyped fields give 400, while well-formed bodies failing the time window or the
  // signature give 403.
  for (const auto& c : casos) {
    EXPECT_EQ(directorio_->registrar(c.cuerpo, "192.0.2.9").estado, c.estado) << c.nombre;
  }
  // None of the refused requests registered anything.
  EXPECT_EQ(consultar(derive_short_code(e.publica, 3)).estado, 404);
  // Both edges of the time window are accepted.
  EXPECT_EQ(directorio_->registrar(e.registro(3, T0 - 300), "192.0.2.9").estado, 200);
  // This succeeds although the key already holds variant 3, because a different timestamp is not a
  // replay.
  EXPECT_EQ(directorio_->registrar(e.registro(3, T0 + 300), "192.0.2.9").estado, 200);
}

TEST_F(ServidorDirectorioTest, UnaSolicitudRepetidaSeRechazaPeroOtraVarianteEnElMismoSegundoNo) {
  Equipo e;
  const std::string cuerpo = e.registro(0, T0);
  EXPECT_EQ(directorio_->registrar(cuerpo, "192.0.2.1").estado, 200);
  // The byte-identical body is refused as a replay.
  EXPECT_EQ(directorio_->registrar(cuerpo, "192.0.2.1").estado, 403);
  // After a 409 the program tries the next variant at once, often within the same second.
  EXPECT_EQ(directorio_->registrar(e.registro(1, T0), "192.0.2.1").estado, 200);
  // The record survives a restart.
  abrir();
  // Still refused after reopening, so replay records live in the SQLite file.
  EXPECT_EQ(directorio_->registrar(cuerpo, "192.0.2.1").estado, 403);
}

TEST_F(ServidorDirectorioTest, CambiarDeVarianteSueltaElCodigoAnterior) {
  Equipo e;
  ASSERT_EQ(registrar(e, 2).estado, 200);
  // Advancing one second gives the next body a new timestamp, so it is not treated as a replay.
  ++unix_;
  ASSERT_EQ(registrar(e, 7).estado, 200);
  // Registering variant 7 freed the variant 2 code.
  EXPECT_EQ(consultar(derive_short_code(e.publica, 2)).estado, 404);
  EXPECT_EQ(consultar(derive_short_code(e.publica, 7)).estado, 200);
}

TEST_F(ServidorDirectorioTest, CodigoDeOtroEquipoDa409HastaQueCaduca) {
  colisiones_ = true;
  abrir();
  Equipo a, b;
  ASSERT_EQ(registrar(a, 0).estado, 200);
  // Variant 0's code belongs to a, so b is refused while variant 1 is still free.
  EXPECT_EQ(registrar(b, 0).estado, 409);
  auto r = registrar(b, 1);
  ASSERT_EQ(r.estado, 200);
  EXPECT_EQ(Json::parse(r.cuerpo).at("variante"), 1);
  // A re-registration of the holder keeps its code.
  ++unix_;
  EXPECT_EQ(registrar(a, 0).estado, 200);
  // Once the holder's entry is no longer retained the code is free again.
  unix_ += 30 * 24 * 3600 + 1;
  EXPECT_EQ(registrar(b, 0).estado, 200);
  auto c = consultar(codigo(b, 0));
  ASSERT_EQ(c.estado, 200);
  EXPECT_EQ(Json::parse(c.cuerpo).at("id"), b.id());
}

TEST_F(ServidorDirectorioTest, NuncaTodasLasVariantesDan409) {
  colisiones_ = true;
  abrir();
  std::vector<Equipo> duenos(16);
  for (std::uint8_t v = 0; v < 16; ++v) {
    // Holder v registers at T0 + 10v, so holder 3 registered at T0+30 and holder 4 at T0+40.
    unix_ = T0 + v * 10;
    ASSERT_EQ(registrar(duenos[v], v).estado, 200);
  }
  Equipo nuevo;
  // All sixteen holders are online: no code can be given up.
  unix_ = T0 + 200;
  // Every variant's holder is still recent, so nothing can be handed over and the answer is 503.
  EXPECT_EQ(registrar(nuevo, 4).estado, 503);

  // 700 s on, the holders of variants 0 to 3 are offline; variant 0's is present at the relay.
  unix_ = T0 + 700;
  presencia_->enlazar(duenos[0].publica, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 4000),
                      constante_ + segundos_);
  auto r = registrar(nuevo, 9);
  ASSERT_EQ(r.estado, 200) << r.cuerpo;
  auto j = Json::parse(r.cuerpo);
  // The newcomer asked for 9 but receives variant 1, one of the variants whose holder is offline.
  EXPECT_EQ(j.at("variante"), 1);
  EXPECT_EQ(j.at("codigo"), codigo(nuevo, 1));
  auto c = consultar(codigo(nuevo, 1));
  ASSERT_EQ(c.estado, 200);
  EXPECT_EQ(Json::parse(c.cuerpo).at("id"), nuevo.id());
  // The newcomer now holds a variant, so the other variants answer 409 again.
  ++unix_;
  EXPECT_EQ(registrar(nuevo, 9).estado, 409);
}

TEST_F(ServidorDirectorioTest, ConsultaSegunPresencia) {
  Equipo e;
  ASSERT_EQ(registrar(e, 0).estado, 200);
  const std::string c = derive_short_code(e.publica, 0);
  unix_ += 660;
  // 660 s after registering the device is still online, and at 661 s the lookup answers 410.
  EXPECT_EQ(consultar(c).estado, 200);
  unix_ += 1;
  EXPECT_EQ(consultar(c).estado, 410);
  // Present at the relay counts as online.
  const asio::ip::udp::endpoint dir(asio::ip::make_address("127.0.0.1"), 5000);
  // The link is made at the current steady instant, so it counts until 61 s are added.
  presencia_->enlazar(e.publica, dir, constante_ + segundos_);
  EXPECT_EQ(consultar(c).estado, 200);
  segundos_ += std::chrono::seconds(61);
  EXPECT_EQ(consultar(c).estado, 410);
}

TEST_F(ServidorDirectorioTest, ConsultaDeCodigosMalFormadosODesconocidos) {
  for (std::string_view c : {"", "ABCDEFGHJKL", "ABCDEFGHJKLMN", "ABCDEFGHJKL0", "ABCDEFGHJKLI",
                             "ABC-DEF-GHJ-K", "ABCDEFGHJKLM", "ñABCDEFGHJK"}) {
    // Malformed and unknown codes alike answer 404 here.
    EXPECT_EQ(consultar(c, "192.0.2.44").estado, 404) << c;
  }
}

TEST_F(ServidorDirectorioTest, LimiteDeConsultasPorIp) {
  // Thirty lookups pass from one IPv4 address and the 31st gets 429, while a neighbouring address
  // has its own limit.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(consultar("ABCDEFGHJKLM", "198.51.100.7").estado, 404) << i;
  EXPECT_EQ(consultar("ABCDEFGHJKLM", "198.51.100.7").estado, 429);
  EXPECT_EQ(consultar("ABCDEFGHJKLM", "198.51.100.8").estado, 404);
  // IPv6 clients share a limit per /64.
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(consultar("ABCDEFGHJKLM", "2001:db8::" + std::to_string(i + 1)).estado, 404);
  EXPECT_EQ(consultar("ABCDEFGHJKLM", "2001:db8::ff").estado, 429);
  // Half a token a second.
  segundos_ += std::chrono::seconds(2);
  // Two seconds at half a token a second allow exactly one more lookup.
  EXPECT_EQ(consultar("ABCDEFGHJKLM", "198.51.100.7").estado, 404);
  EXPECT_EQ(consultar("ABCDEFGHJKLM", "198.51.100.7").estado, 429);
}

TEST_F(ServidorDirectorioTest, LimiteDeRegistrosPorIp) {
  Equipo e;
  int aceptados = 0, limitados = 0;
  for (int i = 0; i < 70; ++i) {
    // Advancing unix_ avoids replays while the steady clock stays still, so 60 of the 70 pass and
    // the rest get 429.
    ++unix_;
    const int s = registrar(e, 0, "203.0.113.5").estado;
    aceptados += s == 200;
    limitados += s == 429;
  }
  EXPECT_EQ(aceptados, 60);
  EXPECT_EQ(limitados, 10);
}

TEST_F(ServidorDirectorioTest, PodarOlvidaLasEntradasCaducadas) {
  Equipo viejo, nuevo;
  ASSERT_EQ(registrar(viejo, 1).estado, 200);
  // viejo registered at T0 and nuevo at T0 plus 29 days. Pruning at T0 plus 31 days drops viejo,
  // now 31 days old, and keeps nuevo, which is 2 days old.
  unix_ += 29 * 24 * 3600;
  ASSERT_EQ(registrar(nuevo, 1).estado, 200);
  unix_ += 2 * 24 * 3600;
  directorio_->podar();
  // A second Almacen on the same file counts one entry, so pruning wrote to disk.
  auto otra = Almacen::abrir(dir_ / "directorio.sqlite");
  ASSERT_TRUE(otra);
  EXPECT_EQ((*otra)->contar_entradas().value(), 1);
  EXPECT_EQ(consultar(derive_short_code(viejo.publica, 1)).estado, 404);
  // nuevo is kept but is older than 660 s and not present at the relay, so it answers 410.
  EXPECT_EQ(consultar(derive_short_code(nuevo.publica, 1)).estado, 410);
}

TEST_F(ServidorDirectorioTest, LosDatosSobrevivenAlReinicio) {
  Equipo e;
  ASSERT_EQ(registrar(e, 11).estado, 200);
  abrir();
  // The variant 11 code is still answered after reopening.
  EXPECT_EQ(consultar(derive_short_code(e.publica, 11)).estado, 200);
}

}  // namespace
}  // namespace kv::servidor
