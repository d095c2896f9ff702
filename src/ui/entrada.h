// The frame's input as an ordered log, in the window system's own order: the toolkit samples
// keys and buttons once per frame and keeps no events, but the remote screen needs every
// press, release, character and wheel turn in sequence. The window shell fills it; the
// views read it. UI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kv::ui {

// The keys the session window tells apart; everything else is `Otra`.
enum class Llave : std::uint8_t {
  Otra,
  Intro,
  Tabulador,
  Retroceso,
  Escape,
  Espacio,
  Suprimir,
  Insertar,
  Inicio,
  Final,
  RePag,
  AvPag,
  Izquierda,
  Derecha,
  Arriba,
  Abajo,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  F13,  // F13 stands for F13 and above
  A,
  B,
  C,
  D,
  E,
  F,
  G,
  H,
  I,
  J,
  K,
  L,
  M,
  N,
  O,
  P,
  Q,
  R,
  S,
  T,
  U,
  V,
  W,
  X,
  Y,
  Z,
  N0,
  N1,
  N2,
  N3,
  N4,
  N5,
  N6,
  N7,
  N8,
  N9,
};

// Held modifier keys. `comando` is the platform's command key (Ctrl here), kept apart so the
// mapping reads as its rules do.
struct Mods {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool comando = false;
  bool operator==(const Mods&) const = default;
};

enum class BotonRaton : std::uint8_t { Primario, Secundario, Medio, Otro };
enum class UnidadRueda : std::uint8_t { Puntos, Lineas, Paginas };

// Copy, cut and paste commands: Ctrl+C, Ctrl+X and Ctrl+V, instead of their key press.
struct EvCopiar {
  bool operator==(const EvCopiar&) const = default;
};
struct EvCortar {
  bool operator==(const EvCortar&) const = default;
};
struct EvPegar {
  std::string texto;  // the local clipboard's text at the press, never empty
  bool operator==(const EvPegar&) const = default;
};
// Typed text (one or more characters, printable only).
struct EvTexto {
  std::string texto;
  bool operator==(const EvTexto&) const = default;
};
// A key press (auto-repeat included) or release, with the modifiers held at that event.
struct EvTecla {
  Llave llave = Llave::Otra;
  bool pulsada = false;
  Mods mods;
  bool repeticion = false;  // a press repeated by the window system while the key is held
  bool operator==(const EvTecla&) const = default;
};
// The held modifiers changed (logged before the key event that shows the change).
struct EvModificadores {
  Mods mods;
  bool operator==(const EvModificadores&) const = default;
};
// The pointer moved to (x, y), window points.
struct EvPuntero {
  float x = 0, y = 0;
  bool operator==(const EvPuntero&) const = default;
};
struct EvBoton {
  BotonRaton boton = BotonRaton::Primario;
  bool pulsado = false;
  float x = 0, y = 0;
  bool operator==(const EvBoton&) const = default;
};
// Wheel movement: `dy` positive when the wheel turns away from the user, `dx` positive when
// the content should move right (a turn to the left); (x, y) is where the pointer was.
struct EvRueda {
  UnidadRueda unidad = UnidadRueda::Lineas;
  float dx = 0, dy = 0;
  float x = 0, y = 0;
  bool operator==(const EvRueda&) const = default;
};
// The window gained or lost the keyboard focus.
struct EvFoco {
  bool ganado = false;
  bool operator==(const EvFoco&) const = default;
};

using EventoEntrada = std::variant<EvCopiar, EvCortar, EvPegar, EvTexto, EvTecla, EvModificadores, EvPuntero,
                                   EvBoton, EvRueda, EvFoco>;

// What the window shell gathered since the previous frame.
struct EntradaCuadro {
  std::vector<EventoEntrada> eventos;
  std::vector<std::string> soltados;  // paths of files dropped on the window, in order
  bool arrastrando = false;           // files are being dragged over the window
  Mods mods_al_empezar;               // the modifiers held when this log began
};

}  // namespace kv::ui
