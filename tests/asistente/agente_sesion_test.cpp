// The assistant over a real session: two program cores on loopback with the real
// kivotel-servidor and QUIC between them, a stand-in provider. A read-only proposal runs on
// the assisted computer on its own; a changing one waits, is edited and approved, and runs.
#include <gtest/gtest.h>

#include <fstream>

#include "../red/nucleo.h"
#include "asistente/agente.h"
#include "asistente/http_ia.h"
#include "proveedor_falso.h"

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

TEST(AgenteEnSesion, SoloLecturaSolaYCambioAprobado) {
  const auto raiz = std::filesystem::temp_directory_path() / ("kv-agente-" + std::to_string(::getpid()));
  std::filesystem::create_directories(raiz / "home");
  ::setenv("HOME", (raiz / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (raiz / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (raiz / "data").c_str(), 1);
  ::unsetenv("KIVOTEL_CAPTURA");
  ASSERT_GE(sodium_init(), 0);
  const auto archivo = raiz / "cambio.txt";
  {
    Servidor srv(raiz / "servidor");
    Runtime rt(4, 8);
    {
      Nucleo asistido(rt, srv);
      Nucleo tecnico(rt, srv);
      ASSERT_TRUE(esperar_que([&] { return asistido.listo() && tecnico.listo(); })) << "la red no quedó lista";
      auto persona = asistido.responder(Permisos{true, false, false});
      auto intento = tecnico.conectar(asistido.codigo(), asistido.clave());
      ASSERT_TRUE(esperar_que([&] { return tecnico.con_estado([](Estado& e) { return e.sesion_saliente.has_value(); }); }));
      persona.join();

      ProveedorFalso ia([&, n = 0](const prueba::PeticionVista&) mutable {
        switch (n++) {
          case 0: return responder(200, llamada("t1", "uname -s"));
          case 1: return responder(200, llamada("t2", "touch /tmp/nada"));
          default: return responder(200, R"({"content":[{"type":"text","text":"Listo."}],"stop_reason":"end_turn"})");
        }
      });
      EntornoAsistente en{tecnico.ctx.estado, tecnico.ctx.gui, &rt.bloqueo(), rt.ejecutor()};
      submit_assistant_request(en, "revisa el equipo", std::nullopt, Config{Proveedor::Claude, ""}, "sk-prueba",
                               DestinosIA{ia.base(), ia.base()});

      // The read-only command ran on its own; the changing one waits.
      ASSERT_TRUE(esperar_que([&] { return tecnico.con_estado([](Estado& e) { return e.consola.aprobaciones.size() == 1; }); }));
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
        return tecnico.con_estado([](Estado& e) {
          return !e.consola.ocupado && e.consola.tarea && e.consola.tarea->terminada();
        });
      }));
      std::ifstream f(archivo);
      std::string contenido;
      std::getline(f, contenido);
      EXPECT_EQ(contenido, "cambio");

      const auto v = ia.peticiones();
      ASSERT_EQ(v.size(), 3u);
      EXPECT_EQ(JsonIA::parse(v[1].cuerpo)["messages"].back()["content"][0]["content"], "[código de salida 0]\nLinux");
      EXPECT_EQ(JsonIA::parse(v[2].cuerpo)["messages"].back()["content"][0]["content"],
                "El técnico lo cambió a: " + editado + "\n[código de salida 0; sin salida]");
      tecnico.con_estado([](Estado& e) {
        EXPECT_EQ(std::get<EntradaAsistente>(e.consola.entradas.back()).texto, "Listo.");
      });
      EXPECT_TRUE(asistido.con_estado([](Estado& e) {
        return std::any_of(e.chat.begin(), e.chat.end(), [](const MensajeChat& m) {
          return m.texto == "Comando ejecutado por el técnico: uname -s";
        });
      }));
      intento.abortar();
    }
    rt.detener();
  }
  std::filesystem::remove_all(raiz);
}

}  // namespace
}  // namespace kv
