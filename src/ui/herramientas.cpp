/*
 * Builds the text of the tools menu's entries, applies the choices made there, and draws the menu.
 * `tools_menu` draws the send-files button and then three submenus, each listing entries through
 * `entrada`, which never closes the popup by itself; a screen or resolution entry closes it only
 * when its `choose_` function reports a real change, while a scale entry closes it on any click. A
 * screen choice goes into the shared state and is sent to the peer, a resolution choice is stored
 * in `app.resolucion` and sent, and a scale choice only changes the local `modo_vista`. Sending
 * files runs the dialog on its own thread, and the atomic `dialogo_abierto` flag shared with that
 * thread keeps a second dialog from opening.
 */
#include "ui/herramientas.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "base/hilos.h"
#include "plataforma/dialogo_archivos.h"
#include "ui/app.h"
#include "ui/barra_sesion.h"
#include "ui/envios_sesion.h"
#include "ui/estilo.h"
#include "ui/volcado.h"
#include "ui/widgets.h"

namespace kv::ui {

// Both fit modes have fixed text; `Zoom` falls through to a percentage rounded to whole numbers,
// so factor 1.25 gives "125 %" and 0.333 gives "33 %".
std::string view_mode_label(const ModoVista& modo) {
  switch (modo.tipo) {
    case ModoVista::AjustarVentana:
      return "Ajustar a la ventana";
    case ModoVista::AjustarAncho:
      return "Ajustar al ancho";
    case ModoVista::Zoom:
      break;
  }
  return fmt::format("{:.0f} %", double(modo.factor * 100.0f));
}

std::string resolution_label(std::uint32_t valor) {
  return valor == 0 ? std::string("Autom\u00e1tica") : fmt::format("{} px", valor);
}

std::string screen_label(std::size_t i, const Pantalla& p) {
  // The index is shown counting from 1: i = 1 on a 1280×1024 primary screen gives "Pantalla 2 ·
  // 1280×1024 (principal)".
  return fmt::format("Pantalla {} \u00b7 {}\u00d7{}{}", i + 1, p.ancho, p.alto,
                     p.principal ? " (principal)" : "");
}

std::string screen_entry_title(std::size_t actual) { return fmt::format("Pantalla: {}", actual + 1); }
std::string resolution_entry_title(std::uint32_t r) { return "Resoluci\u00f3n: " + resolution_label(r); }
std::string scale_entry_title(const ModoVista& modo) { return "Escala: " + view_mode_label(modo); }

bool choose_screen(const ManejadorEstado& h, Repintador& gui, std::size_t actual, std::size_t i) {
  // Picking the screen already shown stores nothing and sends nothing, and the false result keeps
  // the menu open.
  if (i == actual) return false;
  // Stored, then sent: `send_to_session` takes the lock again by itself.
  change_state(h, gui, [&](Estado& e) { e.remoto.pantalla = i; });
  send_to_session(h, Mensaje(proto::ElegirPantalla{std::uint32_t(i)}));
  return true;
}

bool choose_resolution(const ManejadorEstado& h, std::uint32_t& resolucion, std::uint32_t valor) {
  // The caller's value is updated before sending, so the entry's check mark and the submenu title
  // show the new width on the next frame.
  if (valor == resolucion) return false;
  resolucion = valor;
  send_to_session(h, Mensaje(proto::Resolucion{valor}));
  return true;
}

bool zoom_entry_selected(const ModoVista& modo, float paso) {
  // The factors are compared exactly, so a factor that differs from every step by any amount
  // selects no zoom entry.
  return modo.tipo == ModoVista::Zoom && modo.factor == paso;
}

void choose_and_send_files(Aplicacion& app, std::shared_ptr<net::Connection> enlace) {
  // The `||` chain tests for a dialog and a send hook first, so the flag is set only when a dialog
  // can really open; `exchange(true)` tests and sets it in one step, so a second click while a
  // dialog is open returns here.
  if (!app.dialogo_archivos || !app.ganchos.enviar_archivo || app.dialogo_abierto->exchange(true)) return;
  // At exit the dialog is closed, so the thread ends.
  const bool iniciado =
      iniciar_hilo("di\u00e1logo de archivos",
                   [dialogo = app.dialogo_archivos, abierto = app.dialogo_abierto,
                    enviar = app.ganchos.enviar_archivo, enlace = std::move(enlace)](std::stop_token t) {
                     // Registered before `elegir` blocks, so a stop request made while the dialog
                     // waits closes it and lets `elegir` return.
                     std::stop_callback cerrar(t, [&] { dialogo->cerrar(); });
                     try {
                       // Each chosen path is passed to the send hook in the dialog's order, every
                       // one on the same connection.
                       for (auto& ruta : dialogo->elegir()) enviar(enlace, std::move(ruta));
                     } catch (...) {
                       // The flag is cleared on failure as well, before rethrowing; otherwise no
                       // file dialog could be opened again.
                       abierto->store(false);
                       throw;
                     }
                     abierto->store(false);
                   });
  // No thread: no dialog, as when it cannot be shown.
  if (!iniciado) app.dialogo_abierto->store(false);
}

namespace {

// The short explanatory line at the top of the resolution and scale submenus.
void nota(const char* texto) { etiqueta(texto, Familia::Proporcional, 12.0f, rgb(color::kSecundario)); }

// A submenu entry whose text changes while its id stays.
bool submenu(const std::string& texto, const char* id) {
  // ImGui shows the text before "###" and builds the id from what follows, so the title can
  // change, for example "Escala: 100 %" to "Escala: 125 %", without closing the open submenu.
  const std::string etiqueta = texto + "###" + id;
  const bool abierto = ImGui::BeginMenu(etiqueta.c_str());
  anotar_zona(id);
  anotar_texto(id, texto);
  return abierto;
}

// A selectable entry that leaves closing the menu to its caller.
bool entrada(const std::string& texto, bool elegida, const std::string& zona) {
  const bool r = ImGui::Selectable(texto.c_str(), elegida, ImGuiSelectableFlags_DontClosePopups);
  anotar_zona(zona);
  return r;
}

}  // namespace

void screen_menu(const std::vector<Pantalla>& pantallas, std::size_t actual, const ContextoEstado& ctx) {
  for (std::size_t i = 0; i < pantallas.size(); ++i) {
    // Scopes each entry's widget id by its index, keeping the entries apart in ImGui's id stack.
    ImGui::PushID(int(i));
    // Short-circuit: `choose_screen` runs only on a click, and the popup closes only when it
    // reports a change.
    if (entrada(screen_label(i, pantallas[i]), i == actual, fmt::format("pantalla_{}", i + 1)) &&
        choose_screen(ctx.estado, *ctx.gui, actual, i))
      ImGui::CloseCurrentPopup();
    ImGui::PopID();
  }
}

void resolution_menu(Aplicacion& app) {
  nota(TEXTO_NOTA_RESOLUCION);
  for (std::uint32_t v : kResoluciones) {
    if (entrada(resolution_label(v), v == app.resolucion, fmt::format("resolucion_{}", v)) &&
        choose_resolution(app.estado_compartido, app.resolucion, v))
      ImGui::CloseCurrentPopup();
  }
}

void scale_menu(ModoVista& modo) {
  nota(TEXTO_NOTA_ESCALA);
  // Unlike the screen and resolution entries, any click here closes the menu, including a click on
  // the mode already in use.
  auto opcion = [&](const ModoVista& m, bool elegida, const std::string& zona) {
    if (entrada(view_mode_label(m), elegida, zona)) {
      modo = m;
      ImGui::CloseCurrentPopup();
    }
  };
  opcion(ModoVista{}, modo.tipo == ModoVista::AjustarVentana, "escala_ventana");
  opcion(ModoVista{ModoVista::AjustarAncho}, modo.tipo == ModoVista::AjustarAncho, "escala_ancho");
  ImGui::Separator();
  for (float paso : kPasosZoom)
    opcion(ModoVista::zoom(paso), zoom_entry_selected(modo, paso),
           fmt::format("escala_{:.0f}", double(paso * 100.0f)));
}

void tools_menu(Aplicacion& app, const CopiaSesion& sesion) {
  // At least 230 points wide: the popup fits its width to the content's extent.
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  w->DC.CursorMaxPos.x = std::max(w->DC.CursorMaxPos.x, w->DC.CursorStartPos.x + 230.0f);

  // Sending files: a flat, left-aligned button as wide as the menu.
  ImGui::PushFont(fuente(Familia::Proporcional, 13.5f));
  ImGui::PushStyleColor(ImGuiCol_Button, 0);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(color::kHoverSuave));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgb(color::kSeleccion));
  ImGui::PushStyleVar(ImGuiStyleVar_ButtonTextAlign, ImVec2(0.0f, 0.5f));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  // Without file permission a disabled button stands in its place under the same zone and text
  // keys, so the entry exists either way.
  if (sesion.permisos.archivos) {
    const std::string texto = fmt::format("{}  Enviar archivos\u2026", icono::kCarpeta);
    // A width of -FLT_MIN stretches the button to the right edge of the menu.
    const bool enviar = ImGui::Button(texto.c_str(), ImVec2(-FLT_MIN, 0));
    anotar_zona("enviar_archivos");
    anotar_texto("enviar_archivos", texto);
    if (enviar) {
      // The menu is closed before the dialog thread is started.
      ImGui::CloseCurrentPopup();
      choose_and_send_files(app, sesion.enlace);
    }
  } else {
    ImGui::BeginDisabled();
    ImGui::Button(TEXTO_ENVIAR_NO_AUTORIZADO, ImVec2(-FLT_MIN, 0));
    ImGui::EndDisabled();
    anotar_zona("enviar_archivos");
    anotar_texto("enviar_archivos", TEXTO_ENVIAR_NO_AUTORIZADO);
  }
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(3);
  ImGui::Separator();

  std::vector<Pantalla> pantallas;
  std::size_t actual;
  {
    GuardaEstado g = lock_state(app.estado_compartido);
    pantallas = g->remoto.pantallas;
    actual = g->remoto.pantalla;
  }
  // With fewer than two screens, `submenu` is never called, so there is no BeginMenu and no
  // matching EndMenu.
  if (pantallas.size() >= 2 && submenu(screen_entry_title(actual), "menu_pantalla")) {
    screen_menu(pantallas, actual, ContextoEstado{app.estado_compartido, app.repintador});
    ImGui::EndMenu();
  }
  if (submenu(resolution_entry_title(app.resolucion), "menu_resolucion")) {
    resolution_menu(app);
    ImGui::EndMenu();
  }
  if (submenu(scale_entry_title(app.modo_vista), "menu_escala")) {
    scale_menu(app.modo_vista);
    ImGui::EndMenu();
  }
  ImGui::PopFont();
}

}  // namespace kv::ui
