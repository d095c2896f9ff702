// The access key: 6 random signs of the code alphabet, valid 600 s, compared in constant time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.h"

namespace kv {

inline constexpr std::size_t LARGO_CLAVE = 6;
inline constexpr std::chrono::seconds VIGENCIA_CLAVE{600};

// A fresh key from the process's cryptographically secure generator.
std::string draw_access_key();

// The same draw over an arbitrary source of 32-bit words (for tests of the index mapping).
std::string draw_access_key_from(const std::function<std::uint32_t()>& palabra);

// The alphabet index for word `w`: the high half of w × 46; when the low half is within 45 of
// the top, a second word's high half is added to it and the carry goes to the index.
std::uint32_t indice_clave(std::uint32_t w, const std::function<std::uint32_t()>& otra_palabra);

// Time left of the validity window; zero without a start instant or at 600 s and after.
Reloj::duration access_key_time_left(std::optional<Reloj::time_point> desde, Reloj::time_point ahora);

// True when `typed`, trimmed of white space at both ends, equals `current`. The comparison
// takes the same time wherever the first difference lies.
bool keys_match(std::string_view current, std::string_view typed);

}  // namespace kv

namespace kv {

struct Estado;
struct EstadoCompartido;

// Draws a new key into `clave` and sets `clave_desde` to `ahora`. The caller holds the state
// lock and asks for a repaint afterwards.
void new_access_key(Estado& e, Reloj::time_point ahora);

// Every 5 s: a new key once the current one is 600 s old; a repaint only when it changed.
// Runs until cancelled.
Tarea<void> renew_key_tick(std::shared_ptr<EstadoCompartido> estado, std::shared_ptr<Repintador> gui);

}  // namespace kv
