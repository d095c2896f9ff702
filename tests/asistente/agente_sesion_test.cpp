// The assistant over a real session: two program cores on loopback with the real
// kivotel-servidor and QUIC between them, a stand-in provider. A read-only proposal runs on
// the assisted computer on its own; a changing one waits, is edited and approved, and runs.
#include <gtest/gtest.h>

#include <fstream>

#include "../red/nucleo.h"
#include "asistente/agente.h"
#include "asistente/http_ia.h"
#include "consola/proceso.h"
#include "proveedor_falso.h"
#include "terminal/lista.h"

namespace kv {
namespace {

using prueba::esperar_que;
using prueba::Nucleo;
using prueba::ProveedorFalso;
using prueba::responder;
using prueba::Servidor;

std::string llamada(const std::string& id, const std::string& comando) {
  JsonIA b = {{"type", "tool_use"},
              {"id", id},
              {"name", "ejecutar_comando"},
              {"input", {{"comando", comando}, {"motivo", "revisar"}}}};
  return json_compacto({{"content", JsonIA::array({b})}, {"stop_reason", "tool_use"}});
}

class AgenteEnSesion : public ::testing::Test {
 protected:
  void SetUp() override {
    raiz_ = std::filesystem::temp_directory_path() / ("kv-agente-" + std::to_string(::getpid()));
    std::filesystem::create_directories(raiz_ / "home");
    ::setenv("HOME", (raiz_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (raiz_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (raiz_ / "data").c_str(), 1);
    ::unsetenv("KIVOTEL_CAPTURA");
    ASSERT_GE(sodium_init(), 0);
    srv_.emplace(raiz_ / "servidor");
    rt_.emplace(4, 8);
    asistido_.emplace(*rt_, *srv_);
    tecnico_.emplace(*rt_, *srv_);
    ASSERT_TRUE(esperar_que([&] { return asistido_->listo() && tecnico_->listo(); }))
        << "la red no quedó lista";
    auto persona = asistido_->responder(Permisos{true, false, false});
    intento_ = tecnico_->conectar(asistido_->codigo(), asistido_->clave());
    ASSERT_TRUE(esperar_que(
        [&] { return tecnico_->con_estado([](Estado& e) { return e.sesion_saliente.has_value(); }); }));
    persona.join();
  }
  void TearDown() override {
    intento_.abortar();
    tecnico_.reset();
    asistido_.reset();
    if (rt_) rt_->detener();
    rt_.reset();
    srv_.reset();
    std::filesystem::remove_all(raiz_);
  }

  std::filesystem::path raiz_;
  std::optional<Servidor> srv_;
  std::optional<Runtime> rt_;
  std::optional<Nucleo> asistido_;
  std::optional<Nucleo> tecnico_;
  ManejadorTarea intento_;
};

TEST_F(AgenteEnSesion, SoloLecturaSolaYCambioAprobado) {
  Nucleo& asistido = *asistido_;
  Nucleo& tecnico = *tecnico_;
  Runtime& rt = *rt_;
  const auto archivo = raiz_ / "cambio.txt";
  ProveedorFalso ia([&, n = 0](const prueba::PeticionVista&) mutable {
    switch (n++) {
      case 0:
        return responder(200, llamada("t1", "uname -s"));
      case 1:
        return responder(200, llamada("t2", "touch /tmp/nada"));
      default:
        return responder(200, R"({"content":[{"type":"text","text":"Listo."}],"stop_reason":"end_turn"})");
    }
  });
  EntornoAsistente en{tecnico.ctx.estado, tecnico.ctx.gui, &rt.bloqueo(), rt.ejecutor()};
  submit_assistant_request(en, "revisa el equipo", std::nullopt, Config{Proveedor::Claude, ""}, "sk-prueba",
                           DestinosIA{ia.base(), ia.base()});

  // The read-only command ran on its own; the changing one waits.
  ASSERT_TRUE(esperar_que(
      [&] { return tecnico.con_estado([](Estado& e) { return e.consola.aprobaciones.size() == 1; }); }));
  tecnico.con_estado([](Estado& e) {
    const auto& uno = std::get<ComandoConsola>(e.consola.entradas[1]);
    EXPECT_EQ(uno.texto, "uname -s");
    EXPECT_EQ(uno.estado, EstadoComando::Hecho);
    EXPECT_EQ(uno.salida, "Linux");
    EXPECT_EQ(uno.codigo_salida, 0);
    EXPECT_EQ(std::get<ComandoConsola>(e.consola.entradas[2]).estado, EstadoComando::EsperandoAprobacion);
  });
  EXPECT_FALSE(std::filesystem::exists(archivo));

  const std::string editado = "echo cambio > '" + archivo.string() + "'";
  decide_proposal(tecnico.ctx.estado, *tecnico.ctx.gui, 2, Decision{Decision::Tipo::Ejecutar, editado});
  ASSERT_TRUE(esperar_que([&] {
    return tecnico.con_estado(
        [](Estado& e) { return !e.consola.ocupado && e.consola.tarea && e.consola.tarea->terminada(); });
  }));
  std::ifstream f(archivo);
  std::string contenido;
  std::getline(f, contenido);
  EXPECT_EQ(contenido, "cambio");

  const auto v = ia.peticiones();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(JsonIA::parse(v[1].cuerpo)["messages"].back()["content"][0]["content"],
            "[código de salida 0]\nLinux");
  EXPECT_EQ(JsonIA::parse(v[2].cuerpo)["messages"].back()["content"][0]["content"],
            "El técnico lo cambió a: " + editado + "\n[código de salida 0; sin salida]");
  tecnico.con_estado(
      [](Estado& e) { EXPECT_EQ(std::get<EntradaAsistente>(e.consola.entradas.back()).texto, "Listo."); });
  EXPECT_TRUE(asistido.con_estado([](Estado& e) {
    return std::any_of(e.chat.begin(), e.chat.end(), [](const MensajeChat& m) {
      return m.texto == "Comando ejecutado por el técnico: uname -s";
    });
  }));
}

// A comment whose apostrophe once hid the next line from the checker. Run by /bin/sh (the
// console's shell) the text deletes a file; proposed by the assistant it waits for the
// technician instead of running, and once refused it never runs.
TEST_F(AgenteEnSesion, LineaTrasComentarioNoCorreSola) {
  auto texto = [](const std::filesystem::path& p) { return "ls # it's\nrm -f " + p.string(); };
  auto crear = [](const std::filesystem::path& p) { std::ofstream(p) << "x"; };
  const auto carpeta = raiz_ / "carpeta";
  std::filesystem::create_directories(carpeta);
  const auto prueba = carpeta / "prueba.txt";
  const auto testigo = carpeta / "testigo.txt";
  crear(prueba);
  crear(testigo);

  // The hole was real: the shell skips the comment and runs the second line.
  ASSERT_EQ(console_argv(texto(prueba))[0], "/bin/sh");
  EXPECT_EQ(run_powershell(texto(prueba)).codigo, 0);
  EXPECT_FALSE(std::filesystem::exists(prueba));
  EXPECT_FALSE(passes_auto_run_test(texto(testigo), true));

  ProveedorFalso ia([&, n = 0](const prueba::PeticionVista&) mutable {
    if (n++ == 0) return responder(200, llamada("t1", texto(testigo)));
    return responder(200, R"({"content":[{"type":"text","text":"Listo."}],"stop_reason":"end_turn"})");
  });
  EntornoAsistente en{tecnico_->ctx.estado, tecnico_->ctx.gui, &rt_->bloqueo(), rt_->ejecutor()};
  submit_assistant_request(en, "revisa el equipo", std::nullopt, Config{Proveedor::Claude, ""}, "sk-prueba",
                           DestinosIA{ia.base(), ia.base()});
  ASSERT_TRUE(esperar_que(
      [&] { return tecnico_->con_estado([](Estado& e) { return e.consola.aprobaciones.size() == 1; }); }));
  tecnico_->con_estado([](Estado& e) {
    EXPECT_EQ(std::get<ComandoConsola>(e.consola.entradas[1]).estado, EstadoComando::EsperandoAprobacion);
  });
  EXPECT_TRUE(std::filesystem::exists(testigo));

  decide_proposal(tecnico_->ctx.estado, *tecnico_->ctx.gui, 1, Decision{Decision::Tipo::Rechazar, ""});
  ASSERT_TRUE(esperar_que([&] {
    return tecnico_->con_estado(
        [](Estado& e) { return !e.consola.ocupado && e.consola.tarea && e.consola.tarea->terminada(); });
  }));
  tecnico_->con_estado([](Estado& e) {
    EXPECT_EQ(std::get<ComandoConsola>(e.consola.entradas[1]).estado, EstadoComando::Rechazado);
  });
  EXPECT_TRUE(std::filesystem::exists(testigo));
  EXPECT_FALSE(asistido_->con_estado([](Estado& e) {
    return std::any_of(e.chat.begin(), e.chat.end(), [](const MensajeChat& m) {
      return m.texto.starts_with("Comando ejecutado por el técnico");
    });
  }));
}

// An empty parameter ("$9") once hid "-delete" from the checker: the shell on the assisted
// computer dropped it after the check. A word the shell would expand now waits for the
// technician, who may run it as written; a proposal that only reads runs by itself as the words
// checked, rebuilt for sh.
// The panel's card of the command `texto`, if any.
const ComandoConsola* tarjeta(const Estado& e, const std::string& texto) {
  for (const auto& entrada : e.consola.entradas)
    if (const auto* c = std::get_if<ComandoConsola>(&entrada); c && c->texto == texto) return c;
  return nullptr;
}

TEST_F(AgenteEnSesion, SoloCorreLaPalabraComprobada) {
  const auto carpeta = raiz_ / "busqueda";
  std::filesystem::create_directories(carpeta);
  auto crear = [&](const std::string& nombre) { std::ofstream(carpeta / nombre) << "x"; };
  auto expansion = [&](const std::string& nombre) {
    return "find " + carpeta.string() + " -name " + nombre + " -del$9ete";
  };
  const std::string lectura = "find " + carpeta.string() + " -name \"prueba.txt\"";
  const std::string enviada = "find " + carpeta.string() + " -name prueba.txt";
  crear("prueba.txt");
  crear("testigo.txt");

  // The hole was real: sh turns the proposal into "-delete".
  EXPECT_EQ(run_powershell(expansion("prueba.txt")).codigo, 0);
  EXPECT_FALSE(std::filesystem::exists(carpeta / "prueba.txt"));
  crear("prueba.txt");

  ProveedorFalso ia([&, n = 0](const prueba::PeticionVista&) mutable {
    ++n;
    if (n == 1) return responder(200, llamada("t1", lectura));
    if (n == 2) return responder(200, llamada("t2", expansion("testigo.txt")));
    return responder(200, R"({"content":[{"type":"text","text":"Listo."}],"stop_reason":"end_turn"})");
  });
  EntornoAsistente en{tecnico_->ctx.estado, tecnico_->ctx.gui, &rt_->bloqueo(), rt_->ejecutor()};
  submit_assistant_request(en, "busca el archivo", std::nullopt, Config{Proveedor::Claude, ""}, "sk-prueba",
                           DestinosIA{ia.base(), ia.base()});
  ASSERT_TRUE(esperar_que(
      [&] { return tecnico_->con_estado([](Estado& e) { return e.consola.aprobaciones.size() == 1; }); }));
  std::uint64_t pendiente = 0;
  tecnico_->con_estado([&](Estado& e) {
    const auto& leida = std::get<ComandoConsola>(e.consola.entradas[1]);
    EXPECT_EQ(leida.texto, lectura);  // the card keeps the proposal
    EXPECT_EQ(leida.estado, EstadoComando::Hecho);
    EXPECT_FALSE(leida.editado);
    EXPECT_EQ(leida.codigo_salida, 0);
    EXPECT_NE(leida.salida.find("prueba.txt"), std::string::npos) << leida.salida;
    const auto* espera = tarjeta(e, expansion("testigo.txt"));
    ASSERT_NE(espera, nullptr);
    EXPECT_EQ(espera->estado, EstadoComando::EsperandoAprobacion);
    pendiente = espera->id;
  });
  EXPECT_TRUE(std::filesystem::exists(carpeta / "testigo.txt"));
  // What ran by itself is the text rebuilt from the checked words.
  EXPECT_TRUE(asistido_->con_estado([&](Estado& e) {
    return std::any_of(e.chat.begin(), e.chat.end(), [&](const MensajeChat& m) {
      return m.texto.find(enviada) != std::string::npos && m.texto.find(lectura) == std::string::npos;
    });
  }));

  // Approved, it runs as proposed, with the shell's expansion.
  decide_proposal(tecnico_->ctx.estado, *tecnico_->ctx.gui, pendiente,
                  Decision{Decision::Tipo::Ejecutar, expansion("testigo.txt")});
  ASSERT_TRUE(esperar_que([&] {
    return tecnico_->con_estado(
        [](Estado& e) { return !e.consola.ocupado && e.consola.tarea && e.consola.tarea->terminada(); });
  }));
  tecnico_->con_estado([&](Estado& e) {
    const auto* aprobada = tarjeta(e, expansion("testigo.txt"));
    ASSERT_NE(aprobada, nullptr);
    EXPECT_EQ(aprobada->estado, EstadoComando::Hecho);
  });
  EXPECT_FALSE(std::filesystem::exists(carpeta / "testigo.txt"));
}

}  // namespace
}  // namespace kv
