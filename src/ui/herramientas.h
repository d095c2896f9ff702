// The tools menu of the session's top bar: sending files chosen in the file dialog, and the
// submenus that choose the remote screen, the remote picture's width and the local scale.
// UI thread only, unless noted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "estado/estado.h"
#include "ui/vista_remota.h"

namespace kv::ui {

class Aplicacion;

// The remote picture widths offered, in this order; 0 is automatic (no limit).
inline constexpr std::array<std::uint32_t, 7> kResoluciones = {0, 1920, 1600, 1366, 1280, 1024, 800};

inline constexpr const char* TEXTO_ENVIAR_NO_AUTORIZADO = "Enviar archivos\u2026 (no autorizado)";
inline constexpr const char* TEXTO_NOTA_RESOLUCION =
    "Menos resoluci\u00f3n = m\u00e1s fluido en conexiones lentas.";
inline constexpr const char* TEXTO_NOTA_ESCALA =
    "100 % = un p\u00edxel del equipo por cada punto de esta pantalla.";

// "Ajustar a la ventana", "Ajustar al ancho", or the zoom factor as "125 %".
std::string view_mode_label(const ModoVista& modo);
// "Automática" for 0, else "1366 px".
std::string resolution_label(std::uint32_t valor);
// "Pantalla 2 · 1280×1024", with " (principal)" for the primary screen; `i` counts from 0.
std::string screen_label(std::size_t i, const Pantalla& p);

// The tools menu's submenu entries: "Pantalla: 2" (`actual` counts from 0),
// "Resolución: Automática", "Escala: 125 %".
std::string screen_entry_title(std::size_t actual);
std::string resolution_entry_title(std::uint32_t resolucion);
std::string scale_entry_title(const ModoVista& modo);

// A click on screen entry `i` while `actual` is shown: the index is stored in `Remoto.pantalla`,
// a repaint asked for and `ElegirPantalla` sent; true when the menu closes. The shown screen
// changes nothing and keeps the menu open.
bool choose_screen(const ManejadorEstado& h, Repintador& gui, std::size_t actual, std::size_t i);
// A click on resolution entry `valor`: stored in `resolucion` and sent as `Resolucion`; true
// when the menu closes. The chosen one changes nothing and keeps the menu open.
bool choose_resolution(const ManejadorEstado& h, std::uint32_t& resolucion, std::uint32_t valor);
// A zoom entry is selected only for `Zoom` with exactly its factor.
bool zoom_entry_selected(const ModoVista& modo, float paso);

// Opens the file dialog on a thread of its own, so that the window keeps drawing, and sends
// each chosen file on `enlace` in the dialog's order. Nothing while a dialog is open already,
// without a dialog, or when files cannot be sent in this build.
void choose_and_send_files(Aplicacion& app, std::shared_ptr<net::Connection> enlace);

// The submenus, drawn inside the tools menu.
void screen_menu(const std::vector<Pantalla>& pantallas, std::size_t actual, const ContextoEstado& ctx);
void resolution_menu(Aplicacion& app);
void scale_menu(ModoVista& modo);

}  // namespace kv::ui
