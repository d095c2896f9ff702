// The terminal and assistant panel in a real session: two program cores on loopback QUIC
// through the real kivotel-servidor, the assisted one capturing a private Xvfb display and
// running the commands, a stand-in provider on 127.0.0.1, and the technician's panel driven
// through the real per-frame update. A request shows its reply; a read-only command runs on
// its own; changing ones wait and are approved, edited and refused; "Detener" stops the
// assistant; a command typed in mode "Comando" runs; a screenshot is attached, shown and sent,
// and not to DeepSeek.
#include <gtest/gtest.h>

#include <filesystem>

#include "../asistente/proveedor_falso.h"
#include "../captura/apoyo.h"
#include "../captura/xvfb.h"
#include "../directorio/servidor_real.h"
#include "../red/nucleo.h"
#include "asistente/http_ia.h"
#include "captura/fuente.h"
#include "espera.h"
#include "panel_terminal.h"
#include "red/flujos.h"
#include "red/pantalla.h"

namespace kv::ui {
namespace {

using namespace std::chrono_literals;
using prueba::esperar_que;

std::string llamada(const std::string& id, const std::string& comando, const std::string& texto = "") {
  JsonIA contenido = JsonIA::array();
  if (!texto.empty()) contenido.push_back({{"type", "text"}, {"text", texto}});
  contenido.push_back({{"type", "tool_use"},
                       {"id", id},
                       {"name", "ejecutar_comando"},
                       {"input", {{"comando", comando}, {"motivo", "revisar"}}}});
  return json_compacto({{"content", contenido}, {"stop_reason", "tool_use"}});
}

std::string respuesta(const std::string& texto) {
  return json_compacto(
      {{"content", JsonIA::array({{{"type", "text"}, {"text", texto}}})}, {"stop_reason", "end_turn"}});
}

class PanelEnSesion : public PanelTerminal {
 protected:
  void TearDown() override {
    PanelTerminal::TearDown();
    intento.abortar();
  }

  ComandoConsola tarjeta(std::uint64_t id) {
    return con_estado([&](Estado& e) {
      for (const auto& entrada : e.consola.entradas)
        if (const auto* c = std::get_if<ComandoConsola>(&entrada); c && c->id == id) return *c;
      return ComandoConsola{};
    });
  }
  // Draws frames until `cond` holds (at most `limite`).
  template <class F>
  bool hasta(F cond, std::chrono::seconds limite = 30s) {
    return esperar_que(
        [&] {
          cuadro(*app);
          return cond();
        },
        limite);
  }
  bool estado_de(std::uint64_t id, EstadoComando e) {
    return hasta([&] {
      const ComandoConsola c = tarjeta(id);
      return c.id == id && c.estado == e;
    });
  }
  // What the panel showed last and the cards' states, for failure messages.
  std::string diagnostico() {
    std::string d = volcado().dump(1);
    con_estado([&](Estado& e) {
      for (const auto& entrada : e.consola.entradas)
        if (const auto* c = std::get_if<ComandoConsola>(&entrada))
          d += "\n" + std::to_string(c->id) + " " + std::to_string(int(c->estado)) + " " + c->texto + " -> " +
               c->salida;
    });
    return d;
  }
  std::string ultima_entrada_texto() {
    return con_estado([](Estado& e) -> std::string {
      if (e.consola.entradas.empty()) return {};
      return std::visit(
          [](const auto& x) -> std::string {
            if constexpr (requires { x.texto; }) return x.texto;
            return {};
          },
          e.consola.entradas.back());
    });
  }

  prueba::CarpetaTemporal archivos;
  captura::prueba::Xvfb xvfb{1280, 800};
  prueba::Servidor servidor{archivos.ruta() / "servidor"};
  Runtime red{4, 8};
  std::optional<prueba::Nucleo> asistido, tecnico;
  ManejadorTarea intento;
};

TEST_F(PanelEnSesion, PedidosAprobacionesDetenerComandosYCaptura) {
  ASSERT_TRUE(xvfb.listo()) << "Xvfb no arrancó";
  ASSERT_GE(sodium_init(), 0);
  {
    captura::prueba::ClienteX x(xvfb.display());
    ASSERT_TRUE(x.listo());
    x.pintar(captura::prueba::pantalla_sintetica(1280, 800, 7));
  }

  // The assisted core captures the private display; the technician's keeps the picture.
  const std::string display = xvfb.display();
  auto del_asistido = std::make_shared<ServiciosRed>();
  usar_pantalla_x11(*del_asistido, display);
  del_asistido->aceptar_flujos = accept_file_streams;
  auto del_tecnico = std::make_shared<ServiciosRed>();
  del_tecnico->aceptar_flujos = accept_file_streams;
  del_tecnico->textura_max = [] { return 4096u; };
  asistido.emplace(red, servidor.base(), servidor.relevo(), servidor.descubrimiento(), del_asistido);
  tecnico.emplace(red, servidor.base(), servidor.relevo(), servidor.descubrimiento(), del_tecnico);
  ASSERT_TRUE(esperar_que([&] { return asistido->en_linea() && tecnico->en_linea(); }))
      << "la red no quedó lista";
  asistido->con_estado([&](Estado& e) {
    e.accesos.push_back(Acceso{tecnico->direccion(), "T\u00e9cnico", 1, 1, Permisos{true, false, false}});
  });
  intento = tecnico->conectar(*asistido);
  ASSERT_TRUE(esperar_que([&] {
    return tecnico->con_estado([](Estado& e) {
      std::lock_guard l(e.remoto.imagen->m);
      return e.sesion_saliente.has_value() && e.remoto.imagen->imagen.has_value();
    });
  })) << "no hubo sesión con imagen";

  const auto dir = archivos.ruta();
  prueba::ProveedorFalso ia([&, n = 0](const prueba::PeticionVista& p) mutable {
    if (p.ruta == "/chat/completions")
      return prueba::responder(
          200,
          R"({"choices":[{"message":{"role":"assistant","content":"Sin imagen."},"finish_reason":"stop"}]})");
    switch (n++) {
      case 0:
        return prueba::responder(200, llamada("t1", "uname -s", "Reviso el equipo."));
      case 1:
        return prueba::responder(200, llamada("t2", "touch '" + (dir / "a").string() + "'"));
      case 2:
        return prueba::responder(200, llamada("t3", "touch '" + (dir / "b").string() + "'"));
      case 3:
        return prueba::responder(200, llamada("t4", "touch '" + (dir / "c").string() + "'"));
      case 4:
        return prueba::responder(200, llamada("t5", "touch '" + (dir / "d").string() + "'"));
      default:
        return prueba::responder(200, respuesta("Veo la pantalla."));
    }
  });

  // The technician's window on the technician core's state.
  app = create_app(ui, red, {});
  ImGui::GetIO().Fonts->Build();
  app->estado_compartido = tecnico->contexto().estado;
  app->destinos_ia = DestinosIA{ia.base(), ia.base()};
  abrir_panel(true);
  cuadros();
  ASSERT_TRUE(hay("campo_terminal")) << volcado().dump(1);

  // A request: the reply, a read-only command run on its own, a changing one waiting.
  enviar("revisa el equipo");
  EXPECT_TRUE(hay("detener"));
  ASSERT_TRUE(estado_de(2, EstadoComando::EsperandoAprobacion)) << ultima_entrada_texto();
  con_estado([](Estado& e) {
    EXPECT_EQ(std::get<EntradaUsuario>(e.consola.entradas[0]).texto, "revisa el equipo");
    EXPECT_EQ(std::get<EntradaAsistente>(e.consola.entradas[1]).texto, "Reviso el equipo.");
  });
  const ComandoConsola uno = tarjeta(1);
  EXPECT_EQ(uno.estado, EstadoComando::Hecho);
  EXPECT_EQ(uno.salida, "Linux");
  EXPECT_EQ(uno.codigo_salida, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));

  // Approved as proposed.
  clic("tarjeta_2_ejecutar");
  ASSERT_TRUE(estado_de(3, EstadoComando::EsperandoAprobacion));
  EXPECT_EQ(tarjeta(2).estado, EstadoComando::Hecho);
  EXPECT_EQ(tarjeta(2).codigo_salida, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "a"));

  // Edited, then run: the card shows what ran.
  clic("tarjeta_3_editar");
  clic("tarjeta_3_editor");
  tecla(kFin);
  escribir("-editado");
  clic("tarjeta_3_ejecutar_editado");
  ASSERT_TRUE(estado_de(4, EstadoComando::EsperandoAprobacion));
  EXPECT_EQ(tarjeta(3).editado, "touch '" + (dir / "b").string() + "'-editado");
  EXPECT_TRUE(std::filesystem::exists(dir / "b-editado"));
  EXPECT_FALSE(std::filesystem::exists(dir / "b"));

  // Refused.
  clic("tarjeta_4_rechazar");
  ASSERT_TRUE(estado_de(5, EstadoComando::EsperandoAprobacion)) << diagnostico();
  EXPECT_EQ(tarjeta(4).estado, EstadoComando::Rechazado);
  EXPECT_FALSE(std::filesystem::exists(dir / "c"));

  // Stopped while the fifth waits.
  clic("detener");
  EXPECT_EQ(tarjeta(5).estado, EstadoComando::Detenido);
  EXPECT_EQ(ultima_entrada_texto(), "Asistente detenido.");
  EXPECT_FALSE(hay("detener"));
  EXPECT_FALSE(hay("tarjeta_5_ejecutar"));
  EXPECT_TRUE(con_estado([](Estado& e) { return !e.consola.ocupado && !e.consola.tarea; }));

  // A command of the technician's own, on the assisted computer.
  clic("modo_comando");
  enviar("echo hola");
  ASSERT_TRUE(estado_de(6, EstadoComando::Hecho));
  EXPECT_EQ(card_title(tarjeta(6)), "Usted");
  EXPECT_EQ(tarjeta(6).salida, "hola");

  // A question with the screen attached: the thumbnail, then the picture goes with it.
  clic("modo_ia");
  clic("enviar_captura");
  ASSERT_TRUE(app->adjunto);
  EXPECT_TRUE(hay("miniatura"));
  EXPECT_EQ(ui.tex.buscar(TEXTURA_ADJUNTO), app->adjunto->miniatura);
  enviar("mira la pantalla");
  EXPECT_FALSE(app->adjunto);
  ASSERT_TRUE(hasta([&] { return ultima_entrada_texto() == "Veo la pantalla."; }));
  con_estado([](Estado& e) {
    const auto n = e.consola.entradas.size();
    EXPECT_EQ(std::get<EntradaUsuario>(e.consola.entradas[n - 2]).texto,
              "mira la pantalla\n[captura de la pantalla adjunta]");
  });

  // DeepSeek: a screenshot attached before the switch is left out of the request, and
  // "Enviar captura" is disabled.
  clic("enviar_captura");
  ASSERT_TRUE(app->adjunto);
  app->ajustes.ia.proveedor = Proveedor::DeepSeek;
  con_estado([](Estado& e) { e.consola.cliente.reset(); });  // as a change of provider does
  enviar("\u00bfy ahora?");
  ASSERT_TRUE(hasta([&] { return ultima_entrada_texto() == "Sin imagen."; }));
  clic("enviar_captura");
  EXPECT_FALSE(app->adjunto);

  const auto v = ia.peticiones();
  ASSERT_EQ(v.size(), 7u);
  auto ultimo_turno = [&](std::size_t i) { return JsonIA::parse(v[i].cuerpo)["messages"].back(); };
  EXPECT_EQ(ultimo_turno(1)["content"][0]["content"], "[c\u00f3digo de salida 0]\nLinux");
  EXPECT_EQ(ultimo_turno(2)["content"][0]["content"], "[c\u00f3digo de salida 0; sin salida]");
  EXPECT_EQ(ultimo_turno(3)["content"][0]["content"], "El t\u00e9cnico lo cambi\u00f3 a: touch '" +
                                                          (dir / "b").string() +
                                                          "'-editado\n[c\u00f3digo de salida 0; sin salida]");
  EXPECT_EQ(ultimo_turno(4)["content"][0]["content"],
            "El t\u00e9cnico rechaz\u00f3 el comando; no se ejecut\u00f3.");
  EXPECT_EQ(ultimo_turno(4)["content"][0]["is_error"], true);
  // After the stop: the owed answer, the picture, then the text with the manual command.
  const JsonIA pregunta = ultimo_turno(5)["content"];
  ASSERT_EQ(pregunta.size(), 3u);
  EXPECT_EQ(pregunta[0]["tool_use_id"], "t5");
  EXPECT_EQ(pregunta[0]["content"], "No se ejecut\u00f3: el t\u00e9cnico detuvo al asistente.");
  EXPECT_EQ(pregunta[1]["type"], "image");
  EXPECT_EQ(pregunta[1]["source"]["media_type"], "image/jpeg");
  EXPECT_EQ(pregunta[2]["text"],
            "(El t\u00e9cnico ejecut\u00f3 manualmente: echo hola \u2192 hola)\n\nmira la pantalla");
  EXPECT_EQ(v[6].ruta, "/chat/completions");
  EXPECT_EQ(v[6].cuerpo.find("image"), std::string::npos);
  con_estado([](Estado& e) {
    const auto n = e.consola.entradas.size();
    EXPECT_EQ(std::get<EntradaUsuario>(e.consola.entradas[n - 2]).texto,
              "\u00bfy ahora?\n[captura de la pantalla adjunta]");
  });
}

}  // namespace
}  // namespace kv::ui
