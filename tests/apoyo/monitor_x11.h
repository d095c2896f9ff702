// RandR monitors on a test display: a desk with two screens shown on one X screen.
#pragma once

#include <string>

namespace kv::prueba {

struct MonitorPuesto {
  unsigned long id = 0;  // the atom of its name, which is the monitor's id
  int monitores = 0;     // how many monitors the display lists afterwards
};

// Sets a RandR monitor `nombre` (with no output) of `ancho` × `alto` at (x, 0) on `pantalla`'s
// screen, or removes it when `ancho` is 0. All zero when the display or RandR 1.5 is missing.
MonitorPuesto poner_monitor(const std::string& pantalla, const char* nombre, int x, unsigned ancho,
                            unsigned alto);

}  // namespace kv::prueba
