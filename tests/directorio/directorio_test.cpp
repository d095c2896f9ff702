/*
 * Tests the directory client against a scripted local HTTP server: code lookups, where each reply
 * must be turned into the device's key or into a specific error, and the registration loop, whose
 * signed POST, variant changes and wait lengths are checked. The loop runs inside an asio
 * io_context with a fixed clock, a libsodium signer and a wait function supplied by the test.
 * correr_registro is the shared harness: its wait callback records each requested pause and stops
 * the loop after a chosen count. Registro records every callback in order, so tests can compare
 * the exact sequence.
 */
#include "directorio/directorio.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>

#include "base/prefijos.h"
#include "base/version.h"
#include "servidor_guion.h"

namespace kv {
namespace {

using prueba::Peticion;
using prueba::Respuesta;
using prueba::ServidorGuion;

// Each instance makes a fresh Ed25519 key pair and aborts if libsodium cannot start; firmante's
// closure captures its own copy of the secret key.
struct Par {
  LlavePublica publica{};
  std::array<std::uint8_t, 64> secreta{};
  Par() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(publica.data(), secreta.data());
  }
  Firmante firmante() const {
    return [s = secreta](std::span<const std::uint8_t> m) {
      Firma f{};
      crypto_sign_detached(f.data(), nullptr, m.data(), m.size(), s.data());
      return f;
    };
  }
};

// ---- Lookup ---------------------------------------------------------------------------------

TEST(Consulta, RespuestasDelDirectorio) {
  const Par equipo;
  const Par otro;
  // The code comes from variant 3 of this key, so a reply naming any other key must be refused, as
  // in the otro_equipo case.
  const std::string codigo = derive_short_code(equipo.publica, 3);
  const std::string hex_equipo = hex(equipo.publica);
  struct Caso {
    const char* nombre;
    Respuesta respuesta;
    std::string error;  // empty: the key is the answer
  };
  // Error messages quote the code as format_code renders it, not as it was passed to lookup_code.
  const std::string con_guiones = format_code(codigo);
  // Statuses 404, 410 and 429 get their own wording, and any other failing status gets a generic
  // message with its reason phrase. For ids, an odd digit count reports the hex decoder's own
  // error, while 62 even digits decode but are too short, giving respuesta inválida.
  const std::vector<Caso> casos{
      {"ok", {200, R"({"id":")" + hex_equipo + R"(","otro":1})"}, ""},
      {"ok_mayusculas",
       {200, R"({"id":")" +
                 [&] {
                   // Upper-case hex is accepted as the same key.
                   auto h = hex_equipo;
                   for (auto& c : h) c = char(std::toupper(c));
                   return h;
                 }() +
                 R"("})"},
       ""},
      {"404", {404, ""}, "No hay ningún equipo con el código " + con_guiones + ". Revise lo que escribió."},
      {"410", {410, ""}, "El equipo " + con_guiones + " no está en línea. Pida que abra Kivotel."},
      {"429", {429, ""}, "Demasiados intentos. Espere un minuto."},
      {"500", {500, ""}, "No se pudo consultar el código (500 Internal Server Error)."},
      {"503", {503, ""}, "No se pudo consultar el código (503 Service Unavailable)."},
      {"599", {599, ""}, "No se pudo consultar el código (599 <unknown status code>)."},
      {"sin_id", {200, R"({"clave":"x"})"}, "respuesta inválida"},
      {"id_no_texto", {200, R"({"id":5})"}, "respuesta inválida"},
      {"no_objeto", {200, R"([1,2])"}, "respuesta inválida"},
      {"63_digitos", {200, R"({"id":")" + hex_equipo.substr(1) + R"("})"}, "Odd number of digits"},
      {"62_digitos", {200, R"({"id":")" + hex_equipo.substr(2) + R"("})"}, "respuesta inválida"},
      {"caracter_malo", {200, R"({"id":"00g0"})"}, "Invalid character 'g' at position 2"},
      {"otro_equipo",
       {200, R"({"id":")" + hex(otro.publica) + R"("})"},
       "La respuesta no corresponde al código."},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // A new server for each case, so its request list holds only this lookup.
    ServidorGuion srv([&](const Peticion&) { return c.respuesta; });
    // The trailing "//" on the base must not change the path, which is checked below as
    // /v1/equipo/<code>.
    auto r = lookup_code(srv.base() + "//", codigo);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().completo();
      EXPECT_EQ(*r, equipo.publica);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().completo(), c.error);
      // Every refusal carries a code different from the one for no answer.
      EXPECT_NE(r.error().codigo(), ERROR_DIRECTORIO_SIN_RESPUESTA);  // the server answered
    }
    auto p = srv.peticiones();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].metodo, "GET");
    EXPECT_EQ(p[0].ruta, "/v1/equipo/" + codigo);
    EXPECT_EQ(p[0].cabeceras["user-agent"], std::string(kv::AGENTE_HTTP));
  }
}

// When the body is not JSON, the message names the full URL and keeps the parse failure as its
// single cause.
TEST(Consulta, CuerpoQueNoEsJson) {
  const Par equipo;
  const std::string codigo = derive_short_code(equipo.publica, 0);
  ServidorGuion srv([](const Peticion&) { return Respuesta{200, "<html>"}; });
  auto r = lookup_code(srv.base(), codigo);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensaje(),
            "error decoding response body for url (" + srv.base() + "/v1/equipo/" + codigo + ")");
  EXPECT_EQ(r.error().causas().size(), 1u);
}

TEST(Consulta, SinServidor) {
  std::string base;
  {
    // The server is destroyed at the end of this block, so requests to base get no answer.
    ServidorGuion srv([](const Peticion&) { return Respuesta{}; });
    base = srv.base();
  }
  auto r = lookup_code(base, "ABCDEFGHJKLM");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().completo(),
            "No se pudo consultar el código. Pida al otro equipo su dirección completa.");
  // Told apart from an answer that refuses: this computer did not reach the server.
  EXPECT_EQ(r.error().codigo(), ERROR_DIRECTORIO_SIN_RESPUESTA);
}

// ---- Registration ---------------------------------------------------------------------------

struct Registro : DestinoRegistro {
  // Callbacks append here in order, so tests can compare exact sequences, for example variant,
  // then code, then registered.
  std::vector<std::string> eventos;
  std::optional<std::uint8_t> variante_guardada;
  std::string mi_codigo;
  // 2 means set_registrado was never called; 1 and 0 mirror its flag.
  int registrado = 2;
  void set_registrado(bool r, bool contestada) override {
    registrado = r ? 1 : 0;
    eventos.push_back(std::string(r ? "registrado" : "no-registrado") + (contestada ? "" : " sin respuesta"));
  }
  void set_mi_codigo(std::string c) override {
    mi_codigo = c;
    eventos.push_back("codigo");
  }
  void save_variant(std::uint8_t v) override {
    variante_guardada = v;
    eventos.push_back("variante " + std::to_string(v));
  }
};

// Thrown from the wait callback to end the registration loop, which would otherwise keep looping.
struct FinDePrueba {};

// Runs the loop until it has waited `esperas` times; returns the waits it asked for.
std::vector<Reloj::duration> correr_registro(const std::string& base, const Par& par, std::uint8_t variante,
                                             Registro& destino, int esperas, std::uint64_t ts = 1700000000) {
  asio::io_context io;
  // Two worker threads for the blocking calls; unir joins them after io.run returns.
  PoolBloqueo pool(2);
  std::vector<Reloj::duration> pedidas;
  OpcionesRegistro op;
  op.base = base;
  op.llave = par.publica;
  op.firmar = par.firmante();
  op.variante = variante;
  op.bloqueo = &pool;
  // A fixed timestamp makes the signed text predictable.
  op.ahora_unix = [ts] { return std::optional<std::uint64_t>(ts); };
  op.esperar = [&](Reloj::duration d) -> Tarea<void> {
    pedidas.push_back(d);
    // With esperas = 1, the first wait request ends the run, after one full attempt.
    if (static_cast<int>(pedidas.size()) >= esperas) throw FinDePrueba{};
    co_return;
  };
  bool termino = false;
  // The completion handler swallows only FinDePrueba; any other exception is rethrown and escapes
  // io.run.
  asio::co_spawn(io, registration_loop(std::move(op), destino), [&](std::exception_ptr e) {
    termino = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const FinDePrueba&) {
      }
    }
  });
  io.run();
  // This proves the coroutine actually completed, not that io simply ran out of work.
  EXPECT_TRUE(termino);
  pool.unir();
  return pedidas;
}

TEST(Registro, PeticionFirmadaConMiembrosEnOrden) {
  const Par par;
  ServidorGuion srv([](const Peticion&) { return Respuesta{200, "{}"}; });
  Registro d;
  // A base with a trailing slash must still post to /v1/registro.
  auto esperas = correr_registro(srv.base() + "/", par, 5, d, 1, 1712345678);
  auto p = srv.peticiones();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].metodo, "POST");
  EXPECT_EQ(p[0].ruta, "/v1/registro");
  EXPECT_EQ(p[0].cabeceras["user-agent"], std::string(kv::AGENTE_HTTP));
  EXPECT_EQ(p[0].cabeceras["content-type"], "application/json");
  const std::string id = hex(par.publica);
  // For variant 5 and ts 1712345678 the signed text is PREFIJO_REGISTRO|<64 hex digits of the
  // key>|5|1712345678.
  const std::string firmado = std::string(PREFIJO_REGISTRO) + "|" + id + "|5|1712345678";
  const auto j = nlohmann::ordered_json::parse(p[0].cuerpo);
  std::vector<std::string> claves;
  for (auto it = j.begin(); it != j.end(); ++it) claves.push_back(it.key());
  EXPECT_EQ(claves, (std::vector<std::string>{"firma", "id", "ts", "variante", "version"}));
  EXPECT_EQ(p[0].cuerpo.find(' '), std::string::npos);
  const std::string firma_hex = j["firma"];
  // 128 hex digits are the 64 bytes of a detached Ed25519 signature.
  ASSERT_EQ(firma_hex.size(), 128u);
  auto firma = desde_hex(firma_hex);
  ASSERT_TRUE(firma.has_value());
  EXPECT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(firma->data()),
                                        reinterpret_cast<const unsigned char*>(firmado.data()),
                                        firmado.size(), par.publica.data()),
            0);
  EXPECT_EQ(j["id"], id);
  EXPECT_EQ(j["ts"], 1712345678u);
  EXPECT_EQ(j["variante"], 5);
  EXPECT_EQ(j["version"], kv::VERSION_PROGRAMA);
  // A successful registration waits 300 s before the next attempt.
  EXPECT_EQ(esperas, std::vector<Reloj::duration>{std::chrono::seconds(300)});
  EXPECT_EQ(d.registrado, 1);
}

// Starting at variant 0, replies 409 to 0, 1 and 2 and accepts 3: four requests with no pause
// between them. Each step saves the variant and updates the code before the next try.
TEST(Registro, Ocupado409PasaALaSiguienteVarianteSinPausa) {
  const Par par;
  ServidorGuion srv([](const Peticion& p) {
    const auto j = nlohmann::json::parse(p.cuerpo);
    return j["variante"] == 3 ? Respuesta{200, "{}"} : Respuesta{409, ""};
  });
  Registro d;
  auto esperas = correr_registro(srv.base(), par, 0, d, 1);
  EXPECT_EQ(srv.peticiones().size(), 4u);
  EXPECT_EQ(esperas, std::vector<Reloj::duration>{std::chrono::seconds(300)});
  EXPECT_EQ(d.variante_guardada, 3);
  EXPECT_EQ(d.mi_codigo, derive_short_code(par.publica, 3));
  EXPECT_EQ(d.registrado, 1);
  EXPECT_EQ(d.eventos, (std::vector<std::string>{"variante 1", "codigo", "variante 2", "codigo", "variante 3",
                                                 "codigo", "registrado"}));
}

// Starting at 14, the loop tries 15, 0, 1, … 14, which is 16 requests. Having come back to the
// start, it waits 60 s and reports not registered.
TEST(Registro, VueltaCompletaDe409EsperaComoUnFallo) {
  const Par par;
  ServidorGuion srv([](const Peticion&) { return Respuesta{409, ""}; });
  Registro d;
  auto esperas = correr_registro(srv.base(), par, 14, d, 1);
  EXPECT_EQ(srv.peticiones().size(), 16u);
  EXPECT_EQ(esperas, std::vector<Reloj::duration>{std::chrono::seconds(60)});
  EXPECT_EQ(d.variante_guardada, 14);  // went round: 15, 0, 1, …, 14
  EXPECT_EQ(d.registrado, 0);
}

// Any 2xx reply is a success, and its body may adjust state. variante is taken only when it is an
// integer that 20, -1 and 2.5 are not, and it differs from the current 3. codigo is taken only
// when it is a code of this key, even for variant 9, and that variant is not stored. Empty codes,
// another key's code and control characters are ignored.
TEST(Registro, RespuestasDeExito) {
  const Par par;
  const Par otro;
  struct Caso {
    const char* nombre;
    std::string cuerpo;
    std::optional<std::uint8_t> variante;  // stored
    std::string codigo;                    // mi_codigo afterwards ("" untouched)
  };
  const std::string propio = derive_short_code(par.publica, 9);
  const std::vector<Caso> casos{
      {"vacio", "{}", std::nullopt, ""},
      {"no_json", "hola", std::nullopt, ""},
      {"variante_20", R"({"variante":20})", std::nullopt, ""},
      {"variante_negativa", R"({"variante":-1})", std::nullopt, ""},
      {"variante_fraccion", R"({"variante":2.5})", std::nullopt, ""},
      {"variante_igual", R"({"variante":3})", std::nullopt, ""},
      {"variante_7", R"({"variante":7})", 7, ""},
      {"codigo_vacio", R"({"codigo":""})", std::nullopt, ""},
      {"codigo_propio", R"({"codigo":")" + propio + R"("})", std::nullopt, propio},
      {"codigo_ajeno", R"({"codigo":")" + derive_short_code(otro.publica, 0) + R"("})", std::nullopt, ""},
      {"codigo_basura", R"({"codigo":"\u0007abc"})", std::nullopt, ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    ServidorGuion srv([&](const Peticion&) { return Respuesta{201, c.cuerpo}; });
    Registro d;
    auto esperas = correr_registro(srv.base(), par, 3, d, 1);
    EXPECT_EQ(d.variante_guardada, c.variante);
    EXPECT_EQ(d.mi_codigo, c.codigo);
    EXPECT_EQ(d.registrado, 1);
    EXPECT_EQ(esperas, std::vector<Reloj::duration>{std::chrono::seconds(300)});
  }
}

// The first attempt gets 500 and waits 60 s; the second succeeds and waits 300 s.
TEST(Registro, FallosEsperan60s) {
  const Par par;
  int n = 0;
  ServidorGuion srv([&](const Peticion&) { return ++n == 1 ? Respuesta{500, ""} : Respuesta{200, "{}"}; });
  Registro d;
  auto esperas = correr_registro(srv.base(), par, 0, d, 2);
  EXPECT_EQ(esperas, (std::vector<Reloj::duration>{std::chrono::seconds(60), std::chrono::seconds(300)}));
  EXPECT_EQ(d.eventos, (std::vector<std::string>{"no-registrado", "registrado"}));
}

// No answer at all is a failure of its own kind: the server is out of reach.
TEST(Registro, SinServidorEsUnFalloSinRespuesta) {
  const Par par;
  std::string base;
  {
    // Destroyed at the end of the block, leaving base with no server.
    ServidorGuion srv([](const Peticion&) { return Respuesta{}; });
    base = srv.base();
  }
  Registro d;
  auto esperas = correr_registro(base, par, 0, d, 1);
  EXPECT_EQ(esperas, std::vector<Reloj::duration>{std::chrono::seconds(60)});
  EXPECT_EQ(d.eventos, std::vector<std::string>{"no-registrado sin respuesta"});
}

// An empty base, or KIVOTEL_CAPTURA set, reports registered without sending any request. The
// variable is process-wide, so it is removed again before the check.
TEST(Registro, ModoCapturaYBaseVaciaNoConsultan) {
  const Par par;
  ServidorGuion srv([](const Peticion&) { return Respuesta{200, "{}"}; });
  {
    Registro d;
    correr_registro("", par, 0, d, 1);
    EXPECT_EQ(d.eventos, std::vector<std::string>{"registrado"});
  }
  ::setenv("KIVOTEL_CAPTURA", "/tmp/x.png", 1);
  {
    Registro d;
    correr_registro(srv.base(), par, 0, d, 1);
    EXPECT_EQ(d.eventos, std::vector<std::string>{"registrado"});
  }
  ::unsetenv("KIVOTEL_CAPTURA");
  EXPECT_TRUE(srv.peticiones().empty());
}

}  // namespace
}  // namespace kv
