// Files and the other unidirectional streams through a real session: two program cores, a real
// kivotel-servidor on loopback and real QUIC between them, with the program's stream acceptor
// on both sides (or, where a test must read slowly, the test itself on the receiving side).
// Hostile streams are written by the test on one core's own connection.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <utility>

#include "../apoyo/correr.h"
#include "../captura/apoyo.h"
#include "../directorio/servidor_real.h"
#include "captura/mosaicos.h"
#include "entorno_prueba.h"
#include "nucleo.h"
#include "plataforma/archivos.h"
#include "plataforma/carpetas.h"
#include "red/archivos.h"
#include "red/flujos.h"
#include "red/pantalla.h"
#include "transporte/transporte.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace prueba;
using Sha = std::array<std::uint8_t, 32>;

Tarea<void> escribir(net::SendStream& tx, kv::Bytes b) { co_await tx.write_all(b); }

Sha sha_de(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<char> buf(1 << 16);
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                              static_cast<unsigned long long>(f.gcount()));
  }
  Sha h{};
  crypto_hash_sha256_final(&st, h.data());
  return h;
}

kv::Bytes al_azar(std::size_t n, std::uint64_t semilla) {
  std::mt19937_64 azar(semilla);
  kv::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(azar());
  return b;
}

void guardar(const fs::path& p, const kv::Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::shared_ptr<const ServiciosRed> con_archivos() {
  auto s = std::make_shared<ServiciosRed>();
  s->aceptar_flujos = accept_file_streams;
  return s;
}

class Archivos : public ::testing::Test {
 protected:
  Archivos() : servicios_asistido_(con_archivos()), servicios_tecnico_(con_archivos()) {}
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    entorno_.emplace();
    servidor_.emplace(entorno_->raiz() / "servidor");
    rt_.emplace(4, 8);
    asistido_.emplace(*rt_, *servidor_, servicios_asistido_);
    tecnico_.emplace(*rt_, *servidor_, servicios_tecnico_);
    ASSERT_TRUE(esperar_que([&] { return asistido_->en_linea() && tecnico_->en_linea(); }, 30s))
        << "la red no quedó lista";
    carpeta_ = received_files_folder();
    origen_ = entorno_->raiz() / "origen";
    fs::create_directories(origen_);
  }
  void TearDown() override {
    intento_ = ManejadorTarea();  // handles of the runtime go before it
    tecnico_.reset();
    asistido_.reset();
    if (rt_) rt_->detener();
    rt_.reset();
    servidor_.reset();
    entorno_.reset();
  }

  // A session in which the assisted side remembers the technician with `permisos`.
  void abrir(Permisos permisos) {
    asistido_->con_estado([&](Estado& e) {
      e.accesos.push_back(Acceso{tecnico_->direccion(), "Técnico", 1, 1, permisos});
    });
    intento_ = tecnico_->conectar(*asistido_);
    ASSERT_TRUE(esperar_que([&] { return tecnico_->en_sesion() && asistido_->en_sesion(); }, 30s))
        << "la sesión no se abrió";
  }
  static std::shared_ptr<net::Connection> enlace(Nucleo& n) {
    return n.con_estado(
        [](Estado& e) { return e.sesion_saliente ? e.sesion_saliente->enlace : e.sesion_entrante->enlace; });
  }
  static std::vector<Transferencia> registros(Nucleo& n) {
    return n.con_estado([](Estado& e) { return e.transferencias; });
  }
  static bool terminados(Nucleo& n, std::size_t k) {
    return n.con_estado([&](Estado& e) {
      return e.transferencias.size() == k && std::all_of(e.transferencias.begin(), e.transferencias.end(),
                                                         [](auto& t) { return t.terminado; });
    });
  }
  static std::optional<Transferencia> registro(Nucleo& n, const std::string& nombre) {
    return n.con_estado([&](Estado& e) -> std::optional<Transferencia> {
      for (const auto& t : e.transferencias)
        if (t.nombre == nombre) return t;
      return std::nullopt;
    });
  }
  static std::vector<std::string> avisos(Nucleo& n) {
    return n.con_estado([](Estado& e) {
      std::vector<std::string> v;
      for (const auto& a : e.avisos) v.push_back(a.texto);
      return v;
    });
  }
  static bool tiene_aviso(Nucleo& n, const std::string& texto) {
    const auto v = avisos(n);
    return std::find(v.begin(), v.end(), texto) != v.end();
  }
  void enviar(Nucleo& n, const fs::path& ruta) {
    lanzar(rt_->ejecutor(), "envío", send_file(enlace(n), ruta, n.contexto()));
  }
  std::set<std::string> recibidos() {
    std::set<std::string> s;
    if (fs::exists(carpeta_))
      for (const auto& e : fs::directory_iterator(carpeta_)) s.insert(e.path().filename().string());
    return s;
  }

  std::shared_ptr<const ServiciosRed> servicios_asistido_;
  std::shared_ptr<const ServiciosRed> servicios_tecnico_;
  std::optional<EntornoPrueba> entorno_;
  std::optional<Servidor> servidor_;
  std::optional<Runtime> rt_;
  std::optional<Nucleo> asistido_;
  std::optional<Nucleo> tecnico_;
  fs::path carpeta_;
  fs::path origen_;
  ManejadorTarea intento_;
};

TEST_F(Archivos, VariosALaVezLleganIguales) {
  abrir(Permisos{false, true, false});
  const kv::Bytes datos = al_azar(6 << 20, 1);
  guardar(origen_ / "datos.bin", datos);
  guardar(origen_ / "vacío.txt", {});
  guardar(origen_ / "a" / "informe.pdf", kv::Bytes(1000, 'A'));
  guardar(origen_ / "b" / "informe.pdf", kv::Bytes(2000, 'B'));
  for (const auto& r : {origen_ / "datos.bin", origen_ / "vacío.txt", origen_ / "a" / "informe.pdf",
                        origen_ / "b" / "informe.pdf"})
    enviar(*tecnico_, r);

  ASSERT_TRUE(esperar_que([&] { return terminados(*tecnico_, 4) && terminados(*asistido_, 4); }, 60s));
  std::multiset<std::string> nombres;
  for (const auto& t : registros(*tecnico_)) {
    EXPECT_FALSE(t.error.has_value()) << t.nombre << ": " << t.error.value_or("");
    EXPECT_FALSE(t.recibido);
    EXPECT_EQ(t.hecho, t.total);
    EXPECT_EQ(t.total, fs::file_size(*t.ruta));
  }
  for (const auto& t : registros(*asistido_)) {
    EXPECT_FALSE(t.error.has_value()) << t.nombre << ": " << t.error.value_or("");
    EXPECT_TRUE(t.recibido);
    EXPECT_EQ(t.hecho, t.total);
    EXPECT_EQ(t.ruta->parent_path(), carpeta_);
    nombres.insert(t.nombre);
  }
  // Each record, like each notice, names the file as it was stored.
  EXPECT_EQ(nombres,
            (std::multiset<std::string>{"datos.bin", "vacío.txt", "informe.pdf", "informe (2).pdf"}));
  EXPECT_EQ(recibidos(), (std::set<std::string>{"datos.bin", "vacío.txt", "informe.pdf", "informe (2).pdf"}));
  EXPECT_EQ(sha_de(carpeta_ / "datos.bin"), sha_de(origen_ / "datos.bin"));
  EXPECT_EQ(fs::file_size(carpeta_ / "vacío.txt"), 0u);
  EXPECT_EQ(fs::file_size(carpeta_ / "informe.pdf") + fs::file_size(carpeta_ / "informe (2).pdf"), 3000u);
  for (std::string n : {"datos.bin", "vacío.txt", "informe.pdf", "informe (2).pdf"})
    EXPECT_TRUE(tiene_aviso(*asistido_, "Archivo recibido: " + n)) << n;
  for (const auto& a : avisos(*tecnico_)) EXPECT_FALSE(a.starts_with("Archivo recibido")) << a;
}

// More files than the receiver takes at once: the sender opens no more streams than that, the
// others wait their turn, and all of them arrive whole.
TEST_F(Archivos, MasArchivosQuePlazasLleganTodos) {
  abrir(Permisos{false, true, false});
  constexpr std::size_t N = 3 * ARCHIVOS_A_LA_VEZ;
  for (std::size_t i = 0; i < N; ++i) {
    guardar(origen_ / fmt::format("{}.bin", i), al_azar(1536 << 10, 100 + i));
    enviar(*tecnico_, origen_ / fmt::format("{}.bin", i));
  }
  ASSERT_TRUE(esperar_que([&] { return terminados(*tecnico_, N) && terminados(*asistido_, N); }, 120s));
  for (const auto& t : registros(*asistido_))
    EXPECT_FALSE(t.error.has_value()) << t.nombre << ": " << *t.error;
  for (std::size_t i = 0; i < N; ++i) {
    const std::string n = fmt::format("{}.bin", i);
    EXPECT_EQ(sha_de(carpeta_ / n), sha_de(origen_ / n)) << n;
  }
  EXPECT_LE(archivos_entrantes_for_testing().maximo, ARCHIVOS_A_LA_VEZ);
}

TEST_F(Archivos, SinPermisoElAsistidoDetieneTodoYElTecnicoRecibeIgual) {
  abrir(Permisos{true, false, true});
  guardar(origen_ / "grande.bin", al_azar(8 << 20, 2));
  enviar(*tecnico_, origen_ / "grande.bin");
  ASSERT_TRUE(esperar_que([&] { return terminados(*tecnico_, 1); }));
  const auto t = registros(*tecnico_)[0];
  EXPECT_EQ(t.error, "la persona del otro equipo no autorizó el envío de archivos");
  EXPECT_TRUE(tiene_aviso(
      *tecnico_,
      "No se pudo enviar grande.bin: la persona del otro equipo no autorizó el envío de archivos"));
  EXPECT_LT(t.hecho, t.total);
  EXPECT_TRUE(registros(*asistido_).empty());
  EXPECT_TRUE(recibidos().empty());

  // The technician takes files without any permission.
  guardar(origen_ / "del asistido.txt", kv::Bytes(10, 'x'));
  enviar(*asistido_, origen_ / "del asistido.txt");
  ASSERT_TRUE(esperar_que([&] { return terminados(*tecnico_, 2) && terminados(*asistido_, 1); }));
  EXPECT_FALSE(registros(*asistido_)[0].error.has_value());
  const auto r = registro(*tecnico_, "del asistido.txt");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->recibido);
  EXPECT_FALSE(r->error.has_value());
  EXPECT_TRUE(tiene_aviso(*tecnico_, "Archivo recibido: del asistido.txt"));
  EXPECT_EQ(recibidos(), std::set<std::string>{"del asistido.txt"});
}

TEST_F(Archivos, FlujosHostilesPorLaSesion) {
  abrir(Permisos{false, true, false});
  auto c = enlace(*tecnico_);
  // Writes a whole stream; the receiver may stop it before the end. Returns the code it gave.
  auto flujo = [&](kv::Bytes b) {
    auto tx = correr(*rt_, c->open_uni());
    try {
      correr(*rt_, escribir(tx, std::move(b)));
      correr(*rt_, tx.finish());
    } catch (const kv::Error& e) {
      EXPECT_EQ(net::codigo_de(e), net::Errc::StreamStopped) << e.completo();
    }
    correr(*rt_, tx.stopped_or_acked());
    return correr(*rt_, tx.stop_code());
  };
  auto archivo = [&](const std::string& nombre, std::uint64_t tamano, std::size_t n) {
    kv::Bytes b = file_stream_prefix({nombre, tamano});
    const kv::Bytes d = al_azar(n, n);
    b.insert(b.end(), d.begin(), d.end());
    return flujo(std::move(b));
  };
  flujo({9, 1, 2, 3});                          // an unknown kind: dropped
  flujo({});                                    // ends before its kind byte: dropped
  flujo({1, 0x01, 0x00, 0x00, 0x04, 0, 0, 0});  // header of 67,108,865 bytes: no record
  EXPECT_EQ(archivo("../../x", 3, 3), std::nullopt);
  // More than the receive window, so that the stream is still open when the receiver gives up.
  EXPECT_EQ(archivo("cien.bin", 100, 4 << 20), std::to_underlying(MotivoRechazo::DatosDeMas));
  EXPECT_EQ(archivo("corto.bin", 100, 99), std::nullopt);
  ASSERT_TRUE(esperar_que([&] { return terminados(*asistido_, 3); }));
  EXPECT_FALSE(registro(*asistido_, "x")->error.has_value());
  EXPECT_EQ(registro(*asistido_, "cien.bin")->error, "llegaron más datos de los anunciados");
  EXPECT_EQ(registro(*asistido_, "corto.bin")->error, "transferencia incompleta");
  EXPECT_EQ(recibidos(), std::set<std::string>{"x"});
  EXPECT_FALSE(fs::exists(entorno_->raiz() / "x"));
  EXPECT_FALSE(fs::exists(carpeta_.parent_path() / "x"));
}

TEST_F(Archivos, ElProgresoDelReceptorAvanza) {
  abrir(Permisos{false, true, false});
  asistido_->con_estado([](Estado& e) {
    e.transferencias.push_back(Transferencia{"viejo", std::nullopt, std::nullopt, 1, 1, true, true});
  });
  const std::size_t total = 2 << 20, trozo = 32 << 10;
  const kv::Bytes datos = al_azar(total, 3);
  auto tx = correr(*rt_, enlace(*tecnico_)->open_uni());
  correr(*rt_, escribir(tx, file_stream_prefix({"lento.bin", total})));
  // Trickles the data until the receiver shows a count between none and all.
  std::size_t hecho = 0;
  auto en_curso = [&] {
    auto t = registro(*asistido_, "lento.bin");
    return t && t->hecho > 0 && t->hecho < total;
  };
  const auto limite = Reloj::now() + 30s;
  while (!en_curso() && hecho + trozo < total && Reloj::now() < limite) {
    correr(*rt_, escribir(tx, kv::Bytes(datos.begin() + std::ptrdiff_t(hecho),
                                        datos.begin() + std::ptrdiff_t(hecho + trozo))));
    hecho += trozo;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(en_curso()) << "el progreso no se movió";
  // Meanwhile the folder holds only a hidden temporary file, never the name "lento.bin".
  {
    const auto s = recibidos();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(es_nombre_temporal(*s.begin())) << *s.begin();
  }
  // "Limpiar la lista" while it runs: the running record stays and keeps its updates.
  asistido_->con_estado(
      [](Estado& e) { std::erase_if(e.transferencias, [](auto& t) { return t.terminado; }); });
  correr(*rt_, escribir(tx, kv::Bytes(datos.begin() + std::ptrdiff_t(hecho), datos.end())));
  correr(*rt_, tx.finish());
  ASSERT_TRUE(esperar_que([&] { return terminados(*asistido_, 1); }));
  const auto t = registros(*asistido_)[0];
  EXPECT_EQ(t.nombre, "lento.bin");
  EXPECT_FALSE(t.error.has_value()) << *t.error;
  EXPECT_EQ(t.hecho, total);
  guardar(origen_ / "lento.bin", datos);
  EXPECT_EQ(sha_de(carpeta_ / "lento.bin"), sha_de(origen_ / "lento.bin"));
}

// The sender goes away in the middle of a file, by resetting its stream and by closing the
// whole connection: the receiver's record fails and its temporary file is gone.
TEST_F(Archivos, UnEnvioCortadoNoDejaNada) {
  abrir(Permisos{false, true, false});
  auto c = enlace(*tecnico_);
  const std::size_t total = 4 << 20;
  const kv::Bytes datos = al_azar(total / 2, 5);
  enum class Corte { Flujo, Conexion };
  for (const auto& [nombre, corte] :
       {std::pair{"reiniciado.bin", Corte::Flujo}, std::pair{"colgado.bin", Corte::Conexion}}) {
    auto tx = correr(*rt_, c->open_uni());
    correr(*rt_, escribir(tx, file_stream_prefix({nombre, total})));
    correr(*rt_, escribir(tx, datos));
    // Half of it is on the receiving side's disk, under a temporary name only.
    ASSERT_TRUE(esperar_que([&] {
      const auto s = recibidos();
      std::error_code ec;
      return s.size() == 1 && fs::file_size(carpeta_ / *s.begin(), ec) > 0 && !ec;
    })) << nombre;
    EXPECT_TRUE(es_nombre_temporal(*recibidos().begin())) << *recibidos().begin();
    ASSERT_TRUE(registro(*asistido_, nombre).has_value());
    if (corte == Corte::Flujo)
      tx.reset(7);
    else
      c->close(0, "");
    ASSERT_TRUE(esperar_que([&] {
      auto t = registro(*asistido_, nombre);
      return t && t->terminado;
    })) << nombre;
    if (corte == Corte::Flujo)
      EXPECT_EQ(registro(*asistido_, nombre)->error, "el otro equipo canceló el envío");
    else
      EXPECT_TRUE(registro(*asistido_, nombre)->error.has_value()) << nombre;
    EXPECT_TRUE(recibidos().empty()) << nombre;
  }
  for (const auto& a : avisos(*asistido_)) EXPECT_FALSE(a.starts_with("Archivo recibido")) << a;
}

// Bytes the allocator hands out now, over all its arenas (freed memory it keeps is not counted).
std::uint64_t memoria_en_uso() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Floods of file streams from a hostile peer, which writes each of the streams the transport
// lets it open at once and keeps them open. What the receiving side may reach: file streams
// received at once, records, and the growth of the process's allocated memory once every byte
// written has arrived (both cores live in this process, so the peer's own send buffers count
// too). Waiting streams keep their bytes in the transport's receive blocks (up to about three
// times what waits in them) and each of the 4 receivers holds its 256 KiB buffer. Before these
// bounds, 100 receivers read headers under the 64 MiB frame limit at once (up to 6.4 GiB) and
// 100 receivers of unfinished files held 25 MiB of buffers.
TEST_F(Archivos, InundacionesDeFlujosDeArchivo) {
  abrir(Permisos{false, true, false});
  constexpr std::size_t FLUJOS = net::FLUJOS_UNI_A_LA_VEZ;
  auto prefijo_largo = [](std::uint32_t n, std::size_t cuerpo) {
    kv::Bytes b{1, std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
    b.resize(b.size() + cuerpo, 'x');
    return b;
  };
  auto archivo_abierto = [](std::size_t datos) {
    kv::Bytes b = file_stream_prefix({"abierto.bin", 1 << 20});
    b.resize(b.size() + datos, 'y');
    return b;
  };
  struct Inundacion {
    const char* que;
    bool desde_el_equipo;  // a hostile computer floods the technician's side
    kv::Bytes flujo;       // what each stream carries; none is finished
    std::size_t recibiendo, registros;
    std::uint64_t memoria;
  };
  const std::vector<Inundacion> inundaciones{
      {"cabeceras de 64 MiB", false, prefijo_largo(64u << 20, 16 << 10), 0, 0, 4 << 20},
      {"cabeceras de 4097 bytes", false, prefijo_largo(4097, 4097), 0, 0, 4 << 20},
      {"cabeceras al límite, sin acabar", false, prefijo_largo(4096, 4000), ARCHIVOS_A_LA_VEZ, 0, 4 << 20},
      {"archivos sin acabar", false, archivo_abierto(8 << 10), ARCHIVOS_A_LA_VEZ, ARCHIVOS_A_LA_VEZ, 8 << 20},
      {"archivos sin acabar, hacia el técnico", true, archivo_abierto(8 << 10), ARCHIVOS_A_LA_VEZ,
       ARCHIVOS_A_LA_VEZ, 8 << 20},
  };
  for (const auto& inu : inundaciones) {
    SCOPED_TRACE(inu.que);
    Nucleo& hostil = inu.desde_el_equipo ? *asistido_ : *tecnico_;
    Nucleo& victima = inu.desde_el_equipo ? *tecnico_ : *asistido_;
    auto c = enlace(hostil);
    const std::uint64_t antes = memoria_en_uso();
    std::vector<net::SendStream> flujos;
    for (std::size_t i = 0; i < FLUJOS; ++i) {
      flujos.push_back(correr(*rt_, c->open_uni()));
      try {
        correr(*rt_, escribir(flujos.back(), inu.flujo));
      } catch (const kv::Error& e) {
        EXPECT_EQ(net::codigo_de(e), net::Errc::StreamStopped) << e.completo();
      }
    }
    // Everything written has arrived, or its stream was stopped, and the receiver has settled.
    for (auto& f : flujos) correr(*rt_, f.unacknowledged_at_most(0));
    const std::size_t esperando = inu.recibiendo ? FLUJOS - inu.recibiendo : 0;
    ASSERT_TRUE(esperar_que([&] {
      const auto n = archivos_entrantes_for_testing();
      return n.recibiendo == inu.recibiendo && n.esperando == esperando &&
             registros(victima).size() == inu.registros;
    })) << archivos_entrantes_for_testing().recibiendo
        << " recibiendo, " << archivos_entrantes_for_testing().esperando << " esperando, "
        << registros(victima).size() << " registros";
    const std::uint64_t despues = memoria_en_uso();
    EXPECT_LE(despues, antes + inu.memoria) << (despues - antes) / 1024 << " KiB más";
    EXPECT_LE(archivos_entrantes_for_testing().maximo, ARCHIVOS_A_LA_VEZ);
    for (const auto& t : registros(victima)) EXPECT_FALSE(t.terminado) << t.nombre;

    // The peer gives up: every stream ends, nothing is left waiting, no file stays.
    for (auto& f : flujos) f.reset(0);
    ASSERT_TRUE(esperar_que([&] {
      const auto n = archivos_entrantes_for_testing();
      return n.recibiendo == 0 && n.esperando == 0 && terminados(victima, registros(victima).size());
    })) << archivos_entrantes_for_testing().recibiendo
        << " recibiendo, " << archivos_entrantes_for_testing().esperando << " esperando, "
        << registros(victima).size() << " registros";
    EXPECT_TRUE(recibidos().empty());
    victima.con_estado([](Estado& e) { e.transferencias.clear(); });
  }
  EXPECT_EQ(espacio_reservado_for_testing(), 0u);
}

// A file larger than the receiving disk can take is refused before any byte is written, on
// either side, and the person there is told.
TEST_F(Archivos, ArchivoMayorQueElDiscoSeRechaza) {
  abrir(Permisos{false, true, false});
  for (Nucleo* emisor : {&*tecnico_, &*asistido_}) {
    Nucleo& receptor = emisor == &*tecnico_ ? *asistido_ : *tecnico_;
    auto tx = correr(*rt_, enlace(*emisor)->open_uni());
    correr(*rt_, escribir(tx, file_stream_prefix({"disco.img", UINT64_MAX})));
    ASSERT_TRUE(esperar_que([&] { return terminados(receptor, 1); }));
    const auto t = registros(receptor)[0];
    ASSERT_TRUE(t.error.has_value());
    EXPECT_TRUE(t.error->starts_with("no hay espacio suficiente en el disco: el archivo ocupa ")) << *t.error;
    EXPECT_TRUE(tiene_aviso(receptor, "No se pudo recibir disco.img: no hay espacio suficiente en el disco"));
    EXPECT_TRUE(recibidos().empty());
    tx.reset(0);
    receptor.con_estado([](Estado& e) { e.transferencias.clear(); });
  }
}

// A disk that takes 1 MiB more: the refusal reaches the technician with its reason, in words,
// in the record and a notice, while a file that fits arrives.
class ArchivosDiscoCasiLleno : public Archivos {
 protected:
  ArchivosDiscoCasiLleno() {
    auto s = std::make_shared<ServiciosRed>();
    s->aceptar_flujos = accept_file_streams;
    s->espacio_disco_for_testing = [](const fs::path&) -> Resultado<EspacioDisco> {
      return EspacioDisco{MARGEN_DISCO_FIJO + (1 << 20), 4ull << 30};
    };
    servicios_asistido_ = s;
  }
};

TEST_F(ArchivosDiscoCasiLleno, ElRechazoLlegaAlTecnicoConSuMotivo) {
  abrir(Permisos{false, true, false});
  guardar(origen_ / "grande.bin", al_azar(8 << 20, 6));
  guardar(origen_ / "chico.txt", kv::Bytes(1000, 'c'));
  enviar(*tecnico_, origen_ / "grande.bin");
  enviar(*tecnico_, origen_ / "chico.txt");
  ASSERT_TRUE(esperar_que([&] { return terminados(*tecnico_, 2) && terminados(*asistido_, 2); }, 60s));

  const auto grande = registro(*tecnico_, "grande.bin");
  ASSERT_TRUE(grande.has_value());
  EXPECT_EQ(grande->error, "el otro equipo no tiene espacio suficiente en el disco");
  EXPECT_TRUE(tiene_aviso(
      *tecnico_, "No se pudo enviar grande.bin: el otro equipo no tiene espacio suficiente en el disco"));
  EXPECT_FALSE(registro(*tecnico_, "chico.txt")->error.has_value());
  // Nothing the technician is shown carries a transport's code.
  for (const auto& a : avisos(*tecnico_)) EXPECT_EQ(a.find("código"), std::string::npos) << a;

  // The person's side: its own reason, and only the file that fits.
  EXPECT_TRUE(
      registro(*asistido_, "grande.bin")->error->starts_with("no hay espacio suficiente en el disco"));
  EXPECT_TRUE(
      tiene_aviso(*asistido_, "No se pudo recibir grande.bin: no hay espacio suficiente en el disco"));
  EXPECT_EQ(recibidos(), std::set<std::string>{"chico.txt"});
}

// Ten thousand empty files of one name from a technician with the file permission, a thousand
// at a time: each is stored under the next free name, and the names the last thousand test
// are no more than two and a half times those of the first thousand (trying every earlier
// number made them over ten times as many). Their notices stay bounded.
TEST_F(Archivos, DiezMilArchivosDeUnNombre) {
  abrir(Permisos{false, true, false});
  auto c = enlace(*tecnico_);
  const kv::Bytes vacio = file_stream_prefix({"x.txt", 0});
  auto mil = [&]() -> Tarea<void> {
    for (int i = 0; i < 1000; ++i) {
      auto tx = co_await c->open_uni();
      co_await tx.write_all(vacio);
      co_await tx.finish();
    }
  };
  constexpr std::size_t TANDAS = 10;
  std::vector<std::uint64_t> sondeos;
  for (std::size_t tanda = 1; tanda <= TANDAS; ++tanda) {
    const std::uint64_t antes = name_probes_for_testing();
    const auto inicio = Reloj::now();
    correr(*rt_, mil(), 120s);
    ASSERT_TRUE(esperar_que([&] { return terminados(*asistido_, 1000 * tanda); }, 120s)) << "tanda " << tanda;
    sondeos.push_back(name_probes_for_testing() - antes);
    // For whoever reads the log; nothing depends on the times.
    std::printf("tanda %zu: %llu nombres probados, %.2f s\n", tanda,
                static_cast<unsigned long long>(sondeos.back()),
                std::chrono::duration<double>(Reloj::now() - inicio).count());
  }
  EXPECT_LE(sondeos.back() * 2, sondeos.front() * 5) << sondeos.front() << " y " << sondeos.back();

  std::set<std::string> esperados{"x.txt"};
  for (std::size_t i = 2; i <= 1000 * TANDAS; ++i) esperados.insert(fmt::format("x ({}).txt", i));
  EXPECT_EQ(recibidos(), esperados);
  std::set<std::string> nombres;
  for (const auto& t : registros(*asistido_)) {
    EXPECT_FALSE(t.error.has_value()) << t.nombre << ": " << *t.error;
    nombres.insert(t.nombre);
  }
  EXPECT_EQ(nombres, esperados);
  EXPECT_LE(avisos(*asistido_).size(), MAX_AVISOS);
}

// The technician draws one screen stream at a time: a second one from the computer replaces
// the first, whose reader stops reading (its stream is stopped) and decoding, and whose later
// frames never reach the picture.
class PantallaPorLaSesion : public Archivos {
 protected:
  PantallaPorLaSesion() {
    auto s = std::make_shared<ServiciosRed>();
    s->aceptar_flujos = accept_file_streams;
    s->textura_max = [] { return 2048u; };
    s->crear_textura_remota = [this](ImagenRgba img) {
      std::lock_guard l(m_);
      texturas_.push_back(std::to_string(img.ancho) + "x" + std::to_string(img.alto));
      return std::shared_ptr<Textura>(reinterpret_cast<Textura*>(0x10), [](Textura*) {});
    };
    s->actualizar_textura_remota = [](std::uint32_t, std::uint32_t, ImagenRgba) {};
    s->cuadro_aplicado_for_testing = [this](const CuadroAplicado&) { ++aplicados_; };
    servicios_tecnico_ = s;
  }
  static kv::Bytes marco(std::uint32_t ancho, std::uint32_t alto, std::uint32_t semilla) {
    const ImagenRgba img = captura::prueba::pantalla_sintetica(ancho, alto, semilla);
    const auto cuerpo = captura::encode_frame(
        {ancho, alto, captura::encode_tiles(captura::todos_los_mosaicos(ancho, alto), img, 70),
         std::nullopt});
    const auto n = static_cast<std::uint32_t>(cuerpo.size());
    kv::Bytes b{std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
    b.insert(b.end(), cuerpo.begin(), cuerpo.end());
    return b;
  }
  std::vector<std::string> texturas() {
    std::lock_guard l(m_);
    return texturas_;
  }
  std::mutex m_;
  std::vector<std::string> texturas_;
  std::atomic<int> aplicados_{0};
};

TEST_F(PantallaPorLaSesion, UnSegundoFlujoReemplazaAlPrimero) {
  abrir(Permisos{false, false, false});
  auto c = enlace(*asistido_);
  auto primero = correr(*rt_, c->open_uni());
  kv::Bytes b{0};
  const kv::Bytes cuadro = marco(64, 64, 1);
  b.insert(b.end(), cuadro.begin(), cuadro.end());
  correr(*rt_, escribir(primero, b));
  ASSERT_TRUE(esperar_que([&] { return aplicados_ == 1; }));
  EXPECT_EQ(lectores_pantalla_vivos_for_testing(), 1u);

  auto segundo = correr(*rt_, c->open_uni());
  b = {0};
  const kv::Bytes otro = marco(128, 64, 2);
  b.insert(b.end(), otro.begin(), otro.end());
  correr(*rt_, escribir(segundo, b));
  ASSERT_TRUE(esperar_que([&] { return aplicados_ == 2; }));
  // The first reader is gone, decoding threads included; its stream was stopped.
  ASSERT_TRUE(esperar_que([] { return lectores_pantalla_vivos_for_testing() == 1; }));
  try {
    correr(*rt_, primero.acknowledged());
    ADD_FAILURE() << "el primer flujo no se detuvo";
  } catch (const kv::Error& e) {
    EXPECT_EQ(net::codigo_de(e), net::Errc::StreamStopped) << e.completo();
  }
  try {
    correr(*rt_, escribir(primero, marco(64, 64, 3)));
  } catch (const kv::Error& e) {
    EXPECT_EQ(net::codigo_de(e), net::Errc::StreamStopped) << e.completo();
  }
  // Only the second stream still paints.
  correr(*rt_, escribir(segundo, marco(128, 64, 4)));
  ASSERT_TRUE(esperar_que([&] { return aplicados_ == 3; }));
  EXPECT_EQ(texturas(), (std::vector<std::string>{"64x64", "128x64"}));
  EXPECT_EQ(tecnico_->con_estado([](Estado& e) { return e.remoto.ancho; }), 128u);

  // The session's end stops the last reader too.
  tecnico_->con_estado([](Estado& e) { e.sesion_saliente->salida.enviar(Mensaje(proto::Fin{})); });
  ASSERT_TRUE(esperar_que([&] { return !tecnico_->en_sesion() && !asistido_->en_sesion(); }));
  EXPECT_TRUE(esperar_que([] { return lectores_pantalla_vivos_for_testing() == 0; }));
}

// The assisted side's streams go to the test, which reads them as slowly as it likes.
Tarea<void> entregar_flujos(std::shared_ptr<net::Connection> c, Emisor<net::RecvStream> destino) {
  for (;;) {
    try {
      destino.enviar(co_await c->accept_uni());
    } catch (...) {
      (void)error_actual();
      co_return;
    }
  }
}

class ArchivosLectorLento : public Archivos {
 protected:
  ArchivosLectorLento() {
    auto s = std::make_shared<ServiciosRed>();
    s->aceptar_flujos = [tx = flujos_.first](std::shared_ptr<net::Connection> c, ContextoRed, LadoSesion,
                                             bool) { return entregar_flujos(std::move(c), tx); };
    servicios_asistido_ = s;
  }
  void TearDown() override {
    while (flujos_.second.intentar_recibir()) {
    }
    Archivos::TearDown();
  }
  std::pair<Emisor<net::RecvStream>, Receptor<net::RecvStream>> flujos_ = cola<net::RecvStream>();
};

TEST_F(ArchivosLectorLento, ElProgresoDelEmisorAvanzaYUnEnvioDetenidoFalla) {
  abrir(Permisos{false, true, false});
  const std::size_t total = 8 << 20;
  guardar(origen_ / "lento.bin", al_azar(total, 4));
  enviar(*tecnico_, origen_ / "lento.bin");
  auto rx = flujos_.second.recibir_bloqueando(30s);
  ASSERT_TRUE(rx.has_value());
  std::array<std::uint8_t, 5> cab{};
  correr(*rt_, rx->read_exact(cab));
  EXPECT_EQ(cab[0], 1);
  auto en_curso = [&] {
    auto t = registro(*tecnico_, "lento.bin");
    return t && t->hecho > 0 && t->hecho < total;
  };
  std::vector<std::uint8_t> buf(32 << 10);
  const auto limite = Reloj::now() + 30s;
  while (!en_curso() && Reloj::now() < limite) {
    correr(*rt_, rx->read_some(buf));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(en_curso()) << "el progreso del emisor no se movió";
  // The receiver stops the stream halfway, with a reason this side does not know: the sent
  // file is failed, not sent, and said so in words.
  rx->stop(77);
  ASSERT_TRUE(esperar_que([&] { return terminados(*tecnico_, 1); }));
  const auto t = registros(*tecnico_)[0];
  EXPECT_EQ(t.error, "el otro equipo detuvo el envío");
  EXPECT_TRUE(tiene_aviso(*tecnico_, "No se pudo enviar lento.bin: el otro equipo detuvo el envío"));
  EXPECT_LT(t.hecho, total);
}

// The sender's progress counts what the peer acknowledged, not what waits in the send buffer:
// with a reader that takes its time it never runs ahead of the reader by more than the
// receive window (1 MiB, once doubled at most), and 100 % comes only with the whole file.
TEST_F(ArchivosLectorLento, ElProgresoDelEmisorNoAdelantaAlReceptor) {
  abrir(Permisos{false, true, false});
  const std::size_t total = 6 << 20;
  guardar(origen_ / "lento.bin", al_azar(total, 5));
  enviar(*tecnico_, origen_ / "lento.bin");
  auto rx = flujos_.second.recibir_bloqueando(30s);
  ASSERT_TRUE(rx.has_value());
  const std::size_t prefijo = file_stream_prefix({"lento.bin", total}).size();
  std::vector<std::uint8_t> cab(prefijo);
  correr(*rt_, rx->read_exact(cab));

  std::vector<std::uint8_t> buf(32 << 10);
  std::size_t leidos = 0;
  std::uint64_t visto = 0;
  auto hecho_emisor = [&] {
    auto t = registro(*tecnico_, "lento.bin");
    return t ? t->hecho : 0;
  };
  while (leidos < (2u << 20)) {
    leidos += correr(*rt_, rx->read_some(buf));
    const auto h = hecho_emisor();
    ASSERT_LE(h, leidos + (2u << 20)) << "el emisor muestra datos que el receptor no tiene";
    visto = std::max(visto, h);
    std::this_thread::sleep_for(20ms);  // the slow reader
  }
  EXPECT_GT(visto, 0u) << "el progreso del emisor no se movió";
  for (;;) {
    const auto n = correr(*rt_, rx->read_some(buf));
    if (n == 0) break;
    leidos += n;
    ASSERT_LE(hecho_emisor(), leidos + (2u << 20));
  }
  EXPECT_EQ(leidos, total);
  ASSERT_TRUE(esperar_que([&] { return terminados(*tecnico_, 1); }));
  const auto t = registros(*tecnico_)[0];
  EXPECT_FALSE(t.error.has_value()) << t.error.value_or("");
  EXPECT_EQ(t.hecho, total);
}

}  // namespace
}  // namespace kv
