// The technician's remote-screen view: the picture of the assisted screen fitted, fitted to
// width or zoomed, the remote pointer on it, files dropped on the window, and the frame's
// mouse, wheel, keys and pastes turned into session messages. UI thread only.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "estado/estado.h"
#include "proto/mensaje.h"
#include "ui/entrada.h"

namespace kv::ui {

class Aplicacion;
class ContextoUi;

// How the remote picture is fitted into the view.
struct ModoVista {
  enum Tipo { AjustarVentana, AjustarAncho, Zoom } tipo = AjustarVentana;
  float factor = 1.0f;  // `Zoom` only
  static ModoVista zoom(float f) { return {Zoom, f}; }
  bool operator==(const ModoVista&) const = default;
};

// The zoom factors offered, ascending.
inline constexpr std::array<float, 8> kPasosZoom = {0.5f, 0.75f, 1.0f, 1.25f, 1.5f, 1.75f, 2.0f, 3.0f};

// The space `AjustarAncho` leaves beside the picture (room for the vertical scroll bar).
inline constexpr float kHolguraAncho = 14.0f;

inline constexpr const char* TEXTO_SOLTAR = "Suelte para enviar al equipo";

// A rectangle in window points; containment counts its edges.
struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float ancho() const { return x1 - x0; }
  float alto() const { return y1 - y0; }
  bool contiene(float x, float y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
  Rect recortado(const Rect& o) const;  // the intersection (empty: zero size at a corner)
  bool operator==(const Rect&) const = default;
};

// `AjustarVentana`: the scale min(W/w, H/h) (W/w when H/h is not a number) and the
// picture's rectangle centred in `area`.
struct Colocacion {
  Rect imagen;
  float escala = 1;
};
Colocacion fit_to_window(const Rect& area, float w, float h);

// The scale of the scrolling modes for an area `ancho_area` wide.
float scrolling_scale(const ModoVista& modo, float ancho_area, float w);

// `remote_image_content`'s space for a picture of `ws` × `hs` points in a scroll area whose
// available size is `disp_ancho` × `disp_alto`: max(ws, disp_ancho) × max(hs, disp_alto) from
// (x, y), with the picture's rectangle centred in it.
struct Contenido {
  float ancho = 0, alto = 0;
  Rect imagen;
};
Contenido scroll_content(float x, float y, float ws, float hs, float disp_ancho, float disp_alto);

// What the frame knows when it maps its input.
struct MarcoEntrada {
  Rect imagen;   // the whole scaled picture (L, T, Wi, Hi)
  Rect visible;  // the part of it the view shows
  // The keyboard gate: the window has the focus, and neither a text field nor a menu, popup or
  // dialog of this program holds the keys.
  bool teclado = true;
  // A menu, popup or dialog of this program is open: not even a modifier goes down over there
  // (a lone Alt would wake the menu bar of the program in front).
  bool local = false;
  Mods mods_al_empezar;  // the modifiers held here before this frame's events
  bool libre = true;     // the pointer is over the view, not over a menu or another panel
  bool control = false;
  bool portapapeles = false;
};

// The input state that lives in the application object between frames.
struct EstadoEntradaRemota {
  std::array<float, 2>& resto_rueda;                       // horizontal, vertical notches not yet sent
  std::optional<std::pair<float, float>>& ultimo_puntero;  // fractions of the last `Puntero` sent
  std::array<bool, 3>& botones_enviados;           // primary, secondary, middle pressed on the picture
  std::map<Llave, proto::Tecla>& teclas_enviadas;  // keys down on the other computer, as sent
  proto::Modificadores& mods_enviados;             // the last `Modificadores` sent
};

// The messages for this frame's events, in order (a key tap is its press then its release).
std::vector<Mensaje> map_input(const std::vector<EventoEntrada>& eventos, const MarcoEntrada& marco,
                               EstadoEntradaRemota estado);

// The `Tecla` of a key under the key rules; none when the key is not sent.
std::optional<proto::Tecla> key_for(Llave llave, const Mods& mods);

// The dropped paths that are sent: those whose metadata (links followed) says regular file,
// in their order.
std::vector<std::filesystem::path> dropped_files_to_send(const std::vector<std::string>& soltados);

// The frame's copy of the technician session (taken under the state lock).
struct CopiaSesion {
  std::string nombre;
  std::string ruta;
  std::string consejo;
  Instante inicio{};
  Permisos permisos;
  std::shared_ptr<net::Connection> enlace;
  Emisor<Mensaje> salida;
  bool sin_respuesta = false;  // the other computer is not answering (`ruta` says so)
};

// Draws the view into the current area and sends this frame's input.
void remote_screen_view(Aplicacion& app, ContextoUi& ui, const CopiaSesion& sesion);

}  // namespace kv::ui
