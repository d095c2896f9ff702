// The tools menu: its texts, the screen, resolution and scale choices, and files chosen in the
// dialog sent one by one; then the menu driven through real frames.
#include "ui/herramientas.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <condition_variable>
#include <mutex>

#include "apoyo_ui.h"
#include "render_nulo.h"
#include "ui/app.h"
#include "ui/barra_sesion.h"
#include "volcado_cuadro.h"

namespace kv::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Herramientas, Textos) {
  EXPECT_EQ(view_mode_label(ModoVista{}), "Ajustar a la ventana");
  EXPECT_EQ(view_mode_label(ModoVista{ModoVista::AjustarAncho}), "Ajustar al ancho");
  EXPECT_EQ(view_mode_label(ModoVista::zoom(1.25f)), "125 %");
  EXPECT_EQ(view_mode_label(ModoVista::zoom(1.0f)), "100 %");
  EXPECT_EQ(view_mode_label(ModoVista::zoom(0.75f)), "75 %");
  EXPECT_EQ(resolution_label(0), "Autom\u00e1tica");
  EXPECT_EQ(resolution_label(1366), "1366 px");
  EXPECT_EQ(screen_label(0, {"DP-1", 1920, 1080, true}), "Pantalla 1 \u00b7 1920\u00d71080 (principal)");
  EXPECT_EQ(screen_label(1, {"HDMI-1", 1280, 1024, false}), "Pantalla 2 \u00b7 1280\u00d71024");
  EXPECT_EQ(screen_entry_title(1), "Pantalla: 2");
  EXPECT_EQ(resolution_entry_title(0), "Resoluci\u00f3n: Autom\u00e1tica");
  EXPECT_EQ(resolution_entry_title(1366), "Resoluci\u00f3n: 1366 px");
  EXPECT_EQ(scale_entry_title(ModoVista{}), "Escala: Ajustar a la ventana");
  EXPECT_EQ(scale_entry_title(ModoVista::zoom(1.25f)), "Escala: 125 %");
}

TEST(Herramientas, PasosDeZoomYSuSeleccion) {
  // The menu's steps are the zoom buttons' steps.
  EXPECT_EQ(kPasosZoom, (std::array<float, 8>{0.5f, 0.75f, 1.0f, 1.25f, 1.5f, 1.75f, 2.0f, 3.0f}));
  int elegidos = 0;
  for (float p : kPasosZoom) elegidos += zoom_entry_selected(ModoVista::zoom(1.25f), p);
  EXPECT_EQ(elegidos, 1);
  EXPECT_TRUE(zoom_entry_selected(ModoVista::zoom(1.25f), 1.25f));
  for (float p : kPasosZoom) {
    EXPECT_FALSE(zoom_entry_selected(ModoVista::zoom(1.1f), p));  // not a step: none
    EXPECT_FALSE(zoom_entry_selected(ModoVista{}, p));
    EXPECT_FALSE(zoom_entry_selected(ModoVista{ModoVista::AjustarAncho}, p));
  }
  // "+" and "−" walk the same table.
  EXPECT_EQ(zoom_in(1.0f), ModoVista::zoom(1.25f));
  EXPECT_EQ(zoom_out(1.25f), ModoVista::zoom(1.0f));
}

using prueba::vaciar;

TEST(Herramientas, ElegirPantallaYResolucion) {
  auto h = crear_estado();
  prueba::RepintadorFalso gui;
  // Without a session the local choice still holds; nothing is sent anywhere.
  EXPECT_TRUE(choose_screen(h, gui, 0, 1));
  EXPECT_EQ(lock_state(h)->remoto.pantalla, 1u);

  auto [tx, rx] = cola<Mensaje>();
  lock_state(h)->sesion_saliente.emplace().salida = tx;
  const int antes = gui.veces;
  EXPECT_FALSE(choose_screen(h, gui, 1, 1));  // the shown screen: nothing, the menu stays
  EXPECT_TRUE(vaciar(rx).empty());
  EXPECT_EQ(gui.veces, antes);
  EXPECT_TRUE(choose_screen(h, gui, 1, 0));
  EXPECT_EQ(lock_state(h)->remoto.pantalla, 0u);
  EXPECT_GT(gui.veces, antes);
  EXPECT_EQ(vaciar(rx), std::vector<Mensaje>{Mensaje(proto::ElegirPantalla{0})});

  std::uint32_t r = 0;
  EXPECT_FALSE(choose_resolution(h, r, 0));
  EXPECT_TRUE(vaciar(rx).empty());
  EXPECT_TRUE(choose_resolution(h, r, 1366));
  EXPECT_EQ(r, 1366u);
  EXPECT_TRUE(choose_resolution(h, r, 0));
  EXPECT_EQ(vaciar(rx),
            (std::vector<Mensaje>{Mensaje(proto::Resolucion{1366}), Mensaje(proto::Resolucion{0})}));
}

// A dialog that answers what the test gives it, when the test lets it.
class DialogoFalso : public DialogoArchivos {
 public:
  std::vector<fs::path> elegir() override {
    std::unique_lock l(m);
    ++abiertos;
    cv.notify_all();
    cv.wait(l, [&] { return respuesta.has_value(); });
    return *std::exchange(respuesta, std::nullopt);
  }
  void responder(std::vector<fs::path> r) {
    std::lock_guard l(m);
    respuesta = std::move(r);
    cv.notify_all();
  }
  bool esperar_abiertos(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 20s, [&] { return abiertos >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::vector<fs::path>> respuesta;
  int abiertos = 0;
};

// The file sends the hook was asked for.
struct Envios {
  std::mutex m;
  std::vector<std::pair<std::shared_ptr<net::Connection>, fs::path>> hechos;
  std::function<void(std::shared_ptr<net::Connection>, fs::path)> gancho() {
    return [this](std::shared_ptr<net::Connection> e, fs::path r) {
      std::lock_guard l(m);
      hechos.emplace_back(std::move(e), std::move(r));
    };
  }
  std::size_t cuantos() {
    std::lock_guard l(m);
    return hechos.size();
  }
};

TEST(Herramientas, CadaArchivoElegidoSeEnviaEnSuOrden) {
  Aplicacion app;
  auto dialogo = std::make_shared<DialogoFalso>();
  app.dialogo_archivos = dialogo;
  Envios envios;
  app.ganchos.enviar_archivo = envios.gancho();

  choose_and_send_files(app, nullptr);
  ASSERT_TRUE(dialogo->esperar_abiertos(1));
  choose_and_send_files(app, nullptr);  // one dialog at a time
  dialogo->responder({"/a/uno", "/b/dos", "/c/tres"});
  ASSERT_TRUE(prueba::esperar_que([&] { return !app.dialogo_abierto->load(); }, 20s));
  ASSERT_EQ(envios.cuantos(), 3u);
  EXPECT_EQ(envios.hechos[0].second, "/a/uno");
  EXPECT_EQ(envios.hechos[1].second, "/b/dos");
  EXPECT_EQ(envios.hechos[2].second, "/c/tres");
  EXPECT_EQ(dialogo->abiertos, 1);

  // Cancelled: nothing more.
  choose_and_send_files(app, nullptr);
  ASSERT_TRUE(dialogo->esperar_abiertos(2));
  dialogo->responder({});
  ASSERT_TRUE(prueba::esperar_que([&] { return !app.dialogo_abierto->load(); }, 20s));
  EXPECT_EQ(envios.cuantos(), 3u);

  // A build that cannot send files opens no dialog.
  app.ganchos.enviar_archivo = nullptr;
  choose_and_send_files(app, nullptr);
  EXPECT_FALSE(app.dialogo_abierto->load());
  EXPECT_EQ(dialogo->abiertos, 2);
}

// ---- The menu in real frames ---------------------------------------------------------------

class MenuHerramientas : public CuadroVolcado {
 protected:
  std::unique_ptr<Aplicacion> abrir(Permisos p, std::vector<Pantalla> pantallas, std::size_t actual) {
    auto app = tecnico(p);
    {
      GuardaEstado g = lock_state(app->estado_compartido);
      g->remoto.pantallas = std::move(pantallas);
      g->remoto.pantalla = actual;
    }
    dialogo_ = std::make_shared<DialogoFalso>();
    app->dialogo_archivos = dialogo_;
    app->ganchos.enviar_archivo = envios_.gancho();
    cuadro(*app);
    cuadro(*app);
    return app;
  }
  // Opens the menu and waits a frame for its items to settle.
  bool abrir_menu(Aplicacion& app) {
    if (!clic(app, "herramientas")) return false;
    cuadro(app);
    return zonas().contains("enviar_archivos");
  }

  std::shared_ptr<DialogoFalso> dialogo_;
  Envios envios_;
};

TEST_F(MenuHerramientas, EntradasDeUnaSesionNueva) {
  auto app = abrir({true, true, true}, {{"A", 1920, 1080, true}}, 0);
  ASSERT_TRUE(abrir_menu(*app)) << volcado().dump(2);
  EXPECT_EQ(texto("enviar_archivos"), std::string(icono::kCarpeta) + "  Enviar archivos\u2026");
  EXPECT_FALSE(zonas().contains("menu_pantalla"));  // one screen: no screen entry
  EXPECT_EQ(texto("menu_resolucion"), "Resoluci\u00f3n: Autom\u00e1tica");
  EXPECT_EQ(texto("menu_escala"), "Escala: Ajustar a la ventana");
  EXPECT_GE(zonas()["enviar_archivos"][2].get<float>(), 230.0f - 2 * ImGui::GetStyle().WindowPadding.x);

  // Escala → 125 %: the view's mode and the entry's text change; nothing is sent.
  ASSERT_TRUE(encima(*app, "menu_escala"));
  cuadro(*app);
  ASSERT_TRUE(clic(*app, "escala_125")) << volcado().dump(2);
  EXPECT_EQ(app->modo_vista, ModoVista::zoom(1.25f));
  cuadro(*app);
  EXPECT_FALSE(zonas().contains("enviar_archivos"));  // the whole menu closed
  EXPECT_EQ(volcado()["zoom"], "125 %");
  ASSERT_TRUE(abrir_menu(*app));
  EXPECT_EQ(texto("menu_escala"), "Escala: 125 %");

  // Resolución → 1366 px, sent; the chosen one again sends nothing and keeps the menu.
  ASSERT_TRUE(encima(*app, "menu_resolucion"));
  cuadro(*app);
  ASSERT_TRUE(clic(*app, "resolucion_1366")) << volcado().dump(2);
  EXPECT_EQ(app->resolucion, 1366u);
  EXPECT_EQ(enviados(), std::vector<Mensaje>{Mensaje(proto::Resolucion{1366})});
  ASSERT_TRUE(abrir_menu(*app));
  EXPECT_EQ(texto("menu_resolucion"), "Resoluci\u00f3n: 1366 px");
  ASSERT_TRUE(encima(*app, "menu_resolucion"));
  cuadro(*app);
  ASSERT_TRUE(clic(*app, "resolucion_1366"));
  EXPECT_TRUE(enviados().empty());
  EXPECT_TRUE(zonas().contains("resolucion_1366"));
  EXPECT_TRUE(enviados().empty());
  EXPECT_EQ(envios_.cuantos(), 0u);
}

// Menus and hover texts have an inner margin: no entry touches the left edge, and the last
// one is whole inside its menu.
TEST_F(MenuHerramientas, MenusYAyudasConMargenYEnterosDentro) {
  auto app = abrir({true, true, true}, {{"A", 1920, 1080, true}}, 0);
  // The popup (menu or hover text) whose rectangle holds the point.
  auto ventana_en = [](ImVec2 p) -> ImGuiWindow* {
    ImGuiWindow* r = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
      if (w->Active && (w->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip)) &&
          w->Rect().Contains(p))
        r = w;
    return r;
  };
  for (const std::string menu : {"menu_resolucion", "menu_escala"}) {
    SCOPED_TRACE(menu);
    ASSERT_TRUE(abrir_menu(*app));
    ASSERT_TRUE(encima(*app, menu));
    cuadro(*app);
    int entradas = 0;
    const json todas = zonas();
    for (const auto& [zona, z] : todas.items()) {
      if (!zona.starts_with(menu == "menu_escala" ? "escala_" : "resolucion_")) continue;
      ++entradas;
      const ImVec2 c = centro(zona);
      ImGuiWindow* w = ventana_en(c);
      ASSERT_TRUE(w) << zona;
      EXPECT_GE(w->WindowPadding.x, 8) << zona;
      // The entry's area (its text, widened by half the item spacing) starts inside the margin.
      EXPECT_GE(z[0].get<float>(), w->Pos.x + w->WindowPadding.x / 2) << zona;
      EXPECT_LE(z[1].get<float>() + z[3].get<float>(), w->Pos.y + w->Size.y - w->WindowPadding.y / 2 + 1)
          << zona;
      EXPECT_EQ(w->ScrollMax.y, 0) << zona;
    }
    EXPECT_GE(entradas, 4);
    // A click away from the menus closes them.
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(20, 300);
    cuadro(*app);
    io.MouseDown[0] = true;
    cuadro(*app);
    io.MouseDown[0] = false;
    cuadro(*app);
    cuadro(*app);
  }
  // A hover text: its text sits inside a margin.
  ImGui::GetIO().MousePos = centro("microfono");
  cuadro(*app);
  cuadro(*app);
  ImGuiWindow* ayuda = nullptr;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    if (w->Active && (w->Flags & ImGuiWindowFlags_Tooltip)) ayuda = w;
  ASSERT_TRUE(ayuda);
  EXPECT_GE(ayuda->WindowPadding.x, 8);
  EXPECT_GE(ayuda->WindowPadding.y, 6);
  EXPECT_GE(ayuda->Size.x, ayuda->ContentSize.x + 2 * ayuda->WindowPadding.x);
}

TEST_F(MenuHerramientas, OtraPantallaYEnvioDeArchivos) {
  auto app = abrir({false, true, false}, {{"A", 1920, 1080, true}, {"B", 1280, 1024, false}}, 1);
  ASSERT_TRUE(abrir_menu(*app));
  EXPECT_EQ(texto("menu_pantalla"), "Pantalla: 2");
  ASSERT_TRUE(encima(*app, "menu_pantalla"));
  cuadro(*app);
  ASSERT_TRUE(clic(*app, "pantalla_2"));  // shown already: nothing
  EXPECT_TRUE(enviados().empty());
  ASSERT_TRUE(clic(*app, "pantalla_1"));
  EXPECT_EQ(enviados(), std::vector<Mensaje>{Mensaje(proto::ElegirPantalla{0})});
  EXPECT_EQ(lock_state(app->estado_compartido)->remoto.pantalla, 0u);
  EXPECT_EQ(volcado()["pantalla"], 0);

  // "Enviar archivos…" closes the menu; the window keeps drawing while the dialog is open.
  ASSERT_TRUE(abrir_menu(*app));
  ASSERT_TRUE(clic(*app, "enviar_archivos"));
  ASSERT_TRUE(dialogo_->esperar_abiertos(1));
  cuadro(*app);
  EXPECT_FALSE(zonas().contains("enviar_archivos"));
  dialogo_->responder({"/x/uno", "/x/dos"});
  ASSERT_TRUE(prueba::esperar_que([&] { return envios_.cuantos() == 2; }, 20s));
}

TEST_F(MenuHerramientas, SinPermisoDeArchivosLaEntradaNoHaceNada) {
  auto app = abrir({true, false, true}, {}, 0);
  ASSERT_TRUE(abrir_menu(*app));
  EXPECT_EQ(texto("enviar_archivos"), TEXTO_ENVIAR_NO_AUTORIZADO);
  ASSERT_TRUE(clic(*app, "enviar_archivos"));
  EXPECT_EQ(dialogo_->abiertos, 0);
  EXPECT_TRUE(zonas().contains("enviar_archivos"));  // the menu stays open
}

// ---- The keys while something of the program is open --------------------------------------

class TeclasConAlgoAbierto : public MenuHerramientas {
 protected:
  // A session with control whose picture has arrived, the frames settled, nothing sent yet.
  std::unique_ptr<Aplicacion> abrir_con_imagen() {
    auto app = abrir({true, true, true}, {{"A", 1920, 1080, true}}, 0);
    {
      GuardaEstado g = lock_state(app->estado_compartido);
      g->remoto.textura = ui.tex.cargar("pantalla-remota", Imagen{4, 4, std::vector<std::uint8_t>(64, 0)});
      ui.tex.aplicar(render_);
      g->remoto.ancho = 1920;
      g->remoto.alto = 1080;
    }
    cuadro(*app);
    cuadro(*app);
    enviados();
    return app;
  }
  // Escape pressed in one frame and let go in the next, as the window reports it to the toolkit
  // and to the view's log.
  void escape(Aplicacion& app) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[kEscape] = true;
    ui.en.eventos = {EvTecla{Llave::Escape, true, {}}};
    cuadro(app);
    io.KeysDown[kEscape] = false;
    ui.en.eventos = {EvTecla{Llave::Escape, false, {}}};
    cuadro(app);
    ui.en = {};
  }
  // A letter typed, and Ctrl+A, in one frame.
  void letras(Aplicacion& app) {
    const Mods ctrl{true, false, false, true};
    ui.en.eventos = {EvTexto{"q"}, EvModificadores{ctrl}, EvTecla{Llave::A, true, ctrl},
                     EvTecla{Llave::A, false, ctrl}, EvModificadores{}};
    cuadro(app);
    ui.en = {};
  }
  static Mensaje tecla(proto::Tecla t, bool p) { return Mensaje(proto::EventoTecla{t, p}); }
  static Mensaje mods(bool control) { return Mensaje(proto::Modificadores{control, false, false, false}); }

  RenderNulo render_;
};

TEST_F(TeclasConAlgoAbierto, UnMenuSeQuedaConLasTeclasYEscapeLoCierra) {
  const proto::Tecla esc{proto::Tecla::Tipo::Escape, 0, 0};
  const proto::Tecla a = proto::Tecla::de_caracter(U'a');
  auto app = abrir_con_imagen();
  // Nothing open: the keys go to the other computer, Escape among them.
  escape(*app);
  EXPECT_EQ(enviados(), (std::vector<Mensaje>{tecla(esc, true), tecla(esc, false)}));
  letras(*app);
  EXPECT_EQ(enviados(), (std::vector<Mensaje>{Mensaje(proto::Texto{"q"}), mods(true), tecla(a, true),
                                              tecla(a, false), mods(false)}));

  // The tools menu open: nothing typed reaches the other side, not even Ctrl, and Escape closes
  // the menu.
  ASSERT_TRUE(abrir_menu(*app));
  letras(*app);
  EXPECT_TRUE(zonas().contains("enviar_archivos"));
  escape(*app);
  EXPECT_FALSE(zonas().contains("enviar_archivos"));
  EXPECT_TRUE(enviados().empty());

  // A submenu: Escape closes it alone, and it stays closed while the pointer rests on its
  // entry; a second Escape closes the menu.
  ASSERT_TRUE(abrir_menu(*app));
  ASSERT_TRUE(encima(*app, "menu_escala"));
  cuadro(*app);
  ASSERT_TRUE(zonas().contains("escala_125"));
  escape(*app);
  cuadro(*app);
  EXPECT_FALSE(zonas().contains("escala_125"));
  EXPECT_TRUE(zonas().contains("enviar_archivos"));
  letras(*app);
  escape(*app);
  EXPECT_FALSE(zonas().contains("enviar_archivos"));
  EXPECT_TRUE(enviados().empty());

  // All closed: the keys go over again.
  escape(*app);
  EXPECT_EQ(enviados(), (std::vector<Mensaje>{tecla(esc, true), tecla(esc, false)}));
}

TEST_F(TeclasConAlgoAbierto, UnDialogoOElSelectorDeArchivosSeQuedanConLasTeclas) {
  auto app = abrir_con_imagen();
  // A dialog over the session window: Escape closes it, and stays here like the letters.
  app->historial_abierto = true;
  cuadro(*app);
  letras(*app);
  escape(*app);
  EXPECT_FALSE(app->historial_abierto);
  cuadro(*app);
  EXPECT_TRUE(enviados().empty());
  letras(*app);
  EXPECT_EQ(enviados().size(), 5u);

  // The file chooser, a window of its own, open for this session.
  app->dialogo_abierto->store(true);
  letras(*app);
  escape(*app);
  EXPECT_TRUE(enviados().empty());
  app->dialogo_abierto->store(false);
  letras(*app);
  EXPECT_EQ(enviados().size(), 5u);
}

}  // namespace
}  // namespace kv::ui
