// The window's three forms (home, technician session, compact assisted window) and the
// commands that switch between them, run once per frame before the view is drawn.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "ui/ventana.h"

namespace kv::ui {

struct PosicionPrevia {
  enum Tipo { NoCompacta, SinPosicion, Posicion } tipo = NoCompacta;
  float x = 0;
  float y = 0;
  bool operator==(const PosicionPrevia&) const = default;
};

// The application fields this step owns.
struct EstadoModos {
  bool modo_tecnico = false;
  std::uint32_t reenvios_ventana = 0;
  PosicionPrevia posicion_previa;
  // The home window's outer position before the technician window, when reported: the window
  // goes back there afterwards (un-maximising leaves it where the maximised window was).
  std::optional<std::pair<float, float>> posicion_tecnico;
};

struct EntradaModos {
  bool en_sesion = false;        // the phase read at the frame's start is EnSesion
  bool sesion_entrante = false;  // an assisted session runs
  bool demo_sesion = false;      // the capture-mode demonstration session is present
};

struct SalidaModos {
  bool compacta = false;       // draw the compact view
  bool repintar = false;       // the next frame should follow at once
  bool entro_tecnico = false;  // reset the remote view's mode and resolution
  bool salio_tecnico = false;  // prepare the name-this-connection prompt
};

inline constexpr std::uint32_t kReenviosVentana = 90;

SalidaModos paso_modos(EstadoModos& m, const EntradaModos& e, AdaptadorVentana& v);

}  // namespace kv::ui
