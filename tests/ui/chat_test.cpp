// The chat: sending a line, the unread count, the technician's panel and the assisted compact
// view driven through real frames.
#include "ui/chat.h"

#include <gtest/gtest.h>

#include <regex>

#include "apoyo_ui.h"
#include "render_nulo.h"
#include "ui/app.h"
#include "ui/compacta.h"
#include "volcado_cuadro.h"

namespace kv::ui {
namespace {

using prueba::vaciar;

bool es_hora(const std::string& h) { return std::regex_match(h, std::regex("[0-2][0-9]:[0-5][0-9]")); }

TEST(Chat, EnviarUnaLinea) {
  auto h = crear_estado();
  prueba::RepintadorFalso gui;
  std::string texto = "   ";
  EXPECT_FALSE(submit_chat(h, gui, texto));  // blank: not sent, not added, kept
  EXPECT_EQ(texto, "   ");
  EXPECT_TRUE(lock_state(h)->chat.empty());

  // With both sessions the technician's carries it.
  auto [tx_e, rx_e] = cola<Mensaje>();
  auto [tx_s, rx_s] = cola<Mensaje>();
  lock_state(h)->sesion_entrante.emplace().salida = tx_e;
  lock_state(h)->sesion_saliente.emplace().salida = tx_s;
  texto = "  hola  ";
  EXPECT_TRUE(submit_chat(h, gui, texto));
  EXPECT_EQ(texto, "");
  EXPECT_EQ(vaciar(rx_s), std::vector<Mensaje>{Mensaje(proto::Chat{"hola"})});
  EXPECT_TRUE(vaciar(rx_e).empty());
  {
    GuardaEstado g = lock_state(h);
    ASSERT_EQ(g->chat.size(), 1u);
    EXPECT_EQ(g->chat[0].texto, "hola");
    EXPECT_TRUE(g->chat[0].propio);
    EXPECT_TRUE(es_hora(g->chat[0].hora)) << g->chat[0].hora;
  }
  EXPECT_GE(gui.veces, 1);

  // The assisted side's; then a closed queue, then no session: added here all the same.
  lock_state(h)->sesion_saliente.reset();
  texto = "dos";
  submit_chat(h, gui, texto);
  EXPECT_EQ(vaciar(rx_e), std::vector<Mensaje>{Mensaje(proto::Chat{"dos"})});
  rx_e.cerrar();
  texto = "tres";
  submit_chat(h, gui, texto);
  lock_state(h)->sesion_entrante.reset();
  texto = "cuatro";
  submit_chat(h, gui, texto);
  EXPECT_EQ(lock_state(h)->chat.size(), 4u);
}

TEST(Chat, LeerMarcaTodoComoVisto) {
  auto h = crear_estado();
  prueba::RepintadorFalso gui;
  push_chat_message(h, gui, "uno");
  push_chat_message(h, gui, "dos");
  EXPECT_EQ(lock_state(h)->chat_sin_leer, 2u);
  const auto l = read_chat(h);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_FALSE(l[1].propio);
  EXPECT_EQ(lock_state(h)->chat_sin_leer, 0u);
}

TEST(Compacta, TextosYMedidas) {
  EXPECT_EQ(assisted_elapsed_text(465), "Sesi\u00f3n en curso \u00b7 00:07:45");
  EXPECT_EQ(assisted_elapsed_text(3725), "Sesi\u00f3n en curso \u00b7 01:02:05");
  EXPECT_EQ(assisted_elapsed_text(360000), "Sesi\u00f3n en curso \u00b7 100:00:00");
  EXPECT_EQ(assisted_chat_height(400), 350);
  EXPECT_EQ(assisted_chat_height(120), 80);
  EXPECT_EQ(assisted_chat_height(-10), 80);
}

// ---- Frames ----------------------------------------------------------------------------------

using ChatCuadro = CuadroVolcado;

TEST_F(ChatCuadro, PanelDelTecnico) {
  auto app = tecnico({true, true, true});
  lock_state(app->estado_compartido)->chat_sin_leer = 3;
  cuadro(*app);
  EXPECT_EQ(lock_state(app->estado_compartido)->chat_sin_leer, 3u);  // closed: still unread
  app->chat_abierto = true;
  cuadro(*app);
  EXPECT_EQ(lock_state(app->estado_compartido)->chat_sin_leer, 0u);  // its first frame reads them
  cuadro(*app);

  // Enter sends and the field keeps the focus for the next line.
  ASSERT_TRUE(clic(*app, "campo_chat"));
  escribir(*app, "  hola  ");
  tecla(*app, kIntro);
  EXPECT_EQ(enviados(), std::vector<Mensaje>{Mensaje(proto::Chat{"hola"})});
  EXPECT_EQ(app->texto_chat, "");
  cuadro(*app);
  EXPECT_EQ(volcado()["activa"], "campo_chat");
  const auto chat = volcado()["chat"];
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0]["texto"], "hola");
  EXPECT_EQ(chat[0]["propio"], true);

  // Blank: stays in the field; the button sends what is typed.
  escribir(*app, "   ");
  tecla(*app, kIntro);
  EXPECT_TRUE(enviados().empty());
  EXPECT_EQ(app->texto_chat, "   ");
  app->texto_chat = "adi\u00f3s";
  ASSERT_TRUE(clic(*app, "enviar_chat"));
  EXPECT_EQ(enviados(), std::vector<Mensaje>{Mensaje(proto::Chat{"adi\u00f3s"})});

  // A peer's line while the panel is open is read at once; the close button closes it.
  prueba::RepintadorFalso gui;
  push_chat_message(app->estado_compartido, gui, "del otro lado");
  cuadro(*app);
  EXPECT_EQ(lock_state(app->estado_compartido)->chat_sin_leer, 0u);
  ASSERT_TRUE(clic(*app, "cerrar_chat"));
  EXPECT_FALSE(app->chat_abierto);
  push_chat_message(app->estado_compartido, gui, "otra");
  cuadro(*app);
  EXPECT_EQ(lock_state(app->estado_compartido)->chat_sin_leer, 1u);
}

// A technician session with control whose picture has arrived: keys and text the frame does
// not keep go to the other computer. Typing feeds the toolkit and the frame's input log, as
// the window shell does.
class ChatConImagen : public CuadroVolcado {
 protected:
  std::unique_ptr<Aplicacion> sesion() {
    auto app = tecnico({true, true, true});
    GuardaEstado g = lock_state(app->estado_compartido);
    g->remoto.textura = ui.tex.cargar("pantalla-remota", Imagen{4, 4, std::vector<std::uint8_t>(64, 0)});
    ui.tex.aplicar(render_);
    g->remoto.ancho = 1920;
    g->remoto.alto = 1080;
    return app;
  }
  void teclear(Aplicacion& app, const char* t) {
    ui.en.eventos = {EvTexto{t}};
    escribir(app, t);
    ui.en = {};
  }
  void intro(Aplicacion& app) {
    ImGuiIO& io = ImGui::GetIO();
    for (const bool abajo : {true, false}) {
      ui.en.eventos = {EvTecla{Llave::Intro, abajo, {}}};
      io.KeysDown[kIntro] = abajo;
      cuadro(app);
    }
    ui.en = {};
  }
  RenderNulo render_;
};

TEST_F(ChatConImagen, AbrirElChatLeDaElTecladoASuCampo) {
  auto app = sesion();
  cuadro(*app);
  cuadro(*app);
  teclear(*app, "x");  // nothing open: the picture has the keyboard
  EXPECT_EQ(enviados(), std::vector<Mensaje>{Mensaje(proto::Texto{"x"})});

  ASSERT_TRUE(clic(*app, "chat"));
  ASSERT_TRUE(app->chat_abierto);
  teclear(*app, "Hola, soy el t\u00e9cnico. \u00bfMe ve?");
  intro(*app);
  EXPECT_EQ(enviados(),
            std::vector<Mensaje>{Mensaje(proto::Chat{"Hola, soy el t\u00e9cnico. \u00bfMe ve?"})});
  cuadro(*app);
  EXPECT_EQ(volcado()["activa"], "campo_chat");

  // The terminal panel's field too; a click on the picture gives the keyboard back to it.
  ASSERT_TRUE(clic(*app, "terminal"));
  ASSERT_TRUE(app->terminal_abierta);
  teclear(*app, "ls");
  cuadro(*app);
  EXPECT_EQ(app->texto_terminal, "ls");
  EXPECT_TRUE(enviados().empty());
  ASSERT_TRUE(clic(*app, "imagen"));
  enviados();
  teclear(*app, "y");
  EXPECT_EQ(enviados(), std::vector<Mensaje>{Mensaje(proto::Texto{"y"})});
}

// The compact window's size; the zones are in its points.
constexpr float kAncho = 360, kAlto = 460;

// A paste of several lines or with tabs into the one-line chat field keeps its words apart: the
// toolkit drops line ends and tabs, which glued "uno" and "dos" into "unodos".
TEST_F(ChatCuadro, PegarVariasLineasNoJuntaLasPalabras) {
  auto app = tecnico({true, true, true});
  app->chat_abierto = true;
  cuadro(*app);
  cuadro(*app);
  struct Caso {
    std::string pegado, enviado;
  };
  for (const Caso& c : std::vector<Caso>{{"uno\ndos", "uno dos"},
                                         {"uno\r\ndos\rtres", "uno dos tres"},
                                         {"uno\tdos", "uno dos"},
                                         {"hola\n", "hola"}}) {
    ASSERT_TRUE(clic(*app, "campo_chat"));
    pegar(*app, c.pegado);
    tecla(*app, kIntro);
    const std::vector<Mensaje> e = enviados();
    ASSERT_EQ(e.size(), 1u) << c.pegado;
    ASSERT_TRUE(std::holds_alternative<proto::Chat>(e[0])) << c.pegado;
    EXPECT_EQ(std::get<proto::Chat>(e[0]).texto, c.enviado) << c.pegado;
  }
}

TEST_F(ChatCuadro, VistaCompactaDelEquipo) {
  ImGui::GetIO().DisplaySize = ImVec2(kAncho, kAlto);
  auto app = asistido();
  {
    GuardaEstado g = lock_state(app->estado_compartido);
    g->sesion_entrante->nombre = "Luis\x07 T\u00e9cnico";
    g->sesion_entrante->inicio = Reloj::now() - std::chrono::seconds(3725);
    g->chat_sin_leer = 2;
  }
  cuadro(*app);
  cuadro(*app);
  EXPECT_EQ(volcado()["vista"], "compacta");
  EXPECT_EQ(texto("compacta_nombre"), "Luis T\u00e9cnico");
  EXPECT_TRUE(texto("compacta_tiempo").starts_with("Sesi\u00f3n en curso \u00b7 01:02:0"))
      << texto("compacta_tiempo");
  EXPECT_EQ(lock_state(app->estado_compartido)->chat_sin_leer, 0u);
  EXPECT_FALSE(zonas().contains("quitar_acceso"));  // no remembered access

  // "Terminar sesión" spans the panel inside its 16-point margins at the bottom, and the chat
  // input sits above it.
  const auto t = zonas()["terminar_sesion"];
  EXPECT_FLOAT_EQ(t[0].get<float>(), 16);
  EXPECT_FLOAT_EQ(t[2].get<float>(), kAncho - 32);
  EXPECT_FLOAT_EQ(t[3].get<float>(), 40);
  EXPECT_LE(t[1].get<float>() + 40, kAlto - 16 + 1);
  EXPECT_GT(t[1].get<float>() + 40, kAlto - 16 - 8);
  const auto c = zonas()["campo_chat"];
  EXPECT_LT(c[1].get<float>() + c[3].get<float>(), t[1].get<float>());

  // The person's line goes to the technician.
  ASSERT_TRUE(clic(*app, "campo_chat"));
  escribir(*app, "gracias");
  tecla(*app, kIntro);
  EXPECT_EQ(enviados(), std::vector<Mensaje>{Mensaje(proto::Chat{"gracias"})});

  ASSERT_TRUE(clic(*app, "terminar_sesion"));
  EXPECT_EQ(enviados(), std::vector<Mensaje>{Mensaje(proto::Fin{})});
  EXPECT_TRUE(lock_state(app->estado_compartido)->sesion_entrante);  // until its loop removes it
}

// The program's notice is drawn across the whole list, where a person's line is a bubble of at
// most 80 % of it: a chat line with the very words of a notice cannot pass for one, in the
// compact window and in the technician's panel alike.
TEST_F(ChatCuadro, UnaLineaNoPasaPorElAvisoDelPrograma) {
  const std::string texto = "Comando ejecutado por el t\u00e9cnico: Get-ChildItem -Force C:\\Users";
  for (const bool compacta : {true, false}) {
    SCOPED_TRACE(compacta);
    ImGui::GetIO().DisplaySize = compacta ? ImVec2(kAncho, kAlto) : ImVec2(1280, 800);
    auto app = compacta ? asistido() : tecnico({true, true, true});
    app->chat_abierto = true;
    prueba::RepintadorFalso gui;
    push_chat_message(app->estado_compartido, gui, texto);
    push_chat_notice(app->estado_compartido, gui, texto);
    {
      GuardaEstado g = lock_state(app->estado_compartido);
      ASSERT_EQ(g->chat.size(), 2u);
      EXPECT_FALSE(g->chat[0].aviso);
      EXPECT_TRUE(g->chat[1].aviso);
      EXPECT_EQ(g->chat[1].texto, texto);  // kept whole: it is short already
      EXPECT_EQ(g->chat_sin_leer, 2u);
    }
    cuadro(*app);
    cuadro(*app);
    const auto chat = volcado()["chat"];
    ASSERT_EQ(chat.size(), 2u);
    EXPECT_EQ(chat[0]["aviso"], false);
    EXPECT_EQ(chat[1]["aviso"], true);
    const auto z = zonas();
    ASSERT_TRUE(z.contains("chat_linea_0") && z.contains("chat_aviso_1")) << z.dump(2);
    EXPECT_FALSE(z.contains("chat_aviso_0") || z.contains("chat_linea_1"));
    const auto linea = z["chat_linea_0"], aviso = z["chat_aviso_1"];
    EXPECT_FLOAT_EQ(aviso[0].get<float>(), linea[0].get<float>());  // both from the list's left
    EXPECT_GT(aviso[2].get<float>(), linea[2].get<float>() * 1.1f);
  }
}

TEST_F(ChatCuadro, VentanaBajaGuardaElChat) {
  ImGui::GetIO().DisplaySize = ImVec2(kAncho, 200);
  auto app = asistido();
  cuadro(*app);
  cuadro(*app);
  // The chat keeps 80 points, its list and its input, even when the window is too small.
  const auto c = zonas()["chat_asistido"];
  ASSERT_TRUE(c.is_array()) << volcado().dump(2);
  EXPECT_FLOAT_EQ(c[3].get<float>(), 80);
  EXPECT_TRUE(zonas().contains("campo_chat"));
}

TEST_F(ChatCuadro, AccesoRecordadoSeQuitaYLaSesionSigue) {
  auto app = asistido();
  const std::string llave(52, 'y');
  {
    GuardaEstado g = lock_state(app->estado_compartido);
    g->accesos = {Acceso{llave, "Luis", 1, 2, {}}, Acceso{std::string(52, 'z'), "Otro", 1, 2, {}},
                  Acceso{llave, "Luis", 3, 4, {}}};
  }
  EXPECT_TRUE(has_remembered_access(app->estado_compartido, llave));
  remove_technician_access(app->estado_compartido, *ui.rep, llave);
  EXPECT_FALSE(has_remembered_access(app->estado_compartido, llave));
  GuardaEstado g = lock_state(app->estado_compartido);
  ASSERT_EQ(g->accesos.size(), 1u);
  EXPECT_EQ(g->accesos[0].tecnico, "Otro");
  ASSERT_EQ(g->avisos.size(), 1u);
  EXPECT_EQ(g->avisos[0].texto, TEXTO_ACCESO_TECNICO_QUITADO);
  EXPECT_EQ(g->avisos[0].tipo, AVISO_EXITO);
  EXPECT_TRUE(g->sesion_entrante);
  EXPECT_NE(prueba::leer_archivo(dir_.config() / "accesos.json").find("Otro"), std::string::npos);
}

TEST_F(ChatCuadro, SinSesionNadaQueDibujar) {
  auto app = crear({});
  app->demo_sesion = std::pair{std::string("Demo"), Reloj::now()};
  cuadro(*app);
  cuadro(*app);
  EXPECT_EQ(texto("compacta_nombre"), "Demo");
  app->demo_sesion.reset();
  EXPECT_FALSE(copy_incoming_session(*app));
}

}  // namespace
}  // namespace kv::ui
