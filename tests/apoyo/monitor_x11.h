// RandR monitors on a test display: a desk with two screens shown on one X screen; and the
// screen's size, as a change of resolution makes it.
#pragma once

#include <string>

namespace kv::prueba {

struct MonitorPuesto {
  unsigned long id = 0;  // the atom of its name, which is the monitor's id
  int monitores = 0;     // how many monitors the display lists afterwards
};

// Sets a RandR monitor `nombre` of `ancho` × `alto` at (x, 0) on `pantalla`'s screen, or removes
// it when `ancho` is 0. Without `en_la_salida` it has no output. With it, it is the primary
// monitor and holds the screen's first output, so it stands for the output's automatic monitor,
// which comes back once it is removed. All zero when the display or RandR 1.5 is missing, or
// the server refuses the change.
MonitorPuesto poner_monitor(const std::string& pantalla, const char* nombre, int x, unsigned ancho,
                            unsigned alto, bool en_la_salida = false);
// The same with the monitor's top edge at `y`.
MonitorPuesto poner_monitor(const std::string& pantalla, const char* nombre, int x, int y, unsigned ancho,
                            unsigned alto, bool en_la_salida);

// Makes `pantalla`'s screen `ancho` × `alto` (within the sizes its server allows: on Xvfb, up to
// the size it started with), its first output showing a mode of that size from the top-left
// corner. False when the display, RandR 1.2 or the output is missing, or the server refuses.
bool poner_tamano_pantalla(const std::string& pantalla, unsigned ancho, unsigned alto);

}  // namespace kv::prueba
