// What a session left on an X display, asked of the server directly.
#pragma once

#include <string>
#include <utility>

namespace kv::prueba {

// The pointer's position on the root window of `pantalla`; (−1, −1) when it cannot be read.
std::pair<int, int> puntero_x(const std::string& pantalla);
// True when the server of `pantalla` reports some key held down.
bool alguna_tecla_pulsada_x(const std::string& pantalla);

}  // namespace kv::prueba
