// The rectangle of the monitor captured last, in desktop pixels: written by the capture thread
// once per successful capture, read by the input thread to place the pointer. Process-wide.
#pragma once

#include <cstdint>
#include <mutex>

namespace kv {

struct AreaCaptura {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t ancho = 1;
  std::uint32_t alto = 1;
  friend bool operator==(const AreaCaptura&, const AreaCaptura&) = default;
};

namespace detalle {
inline std::mutex area_captura_m;
inline AreaCaptura area_captura_v;
}  // namespace detalle

// A copy of the current rectangle; {0, 0, 1, 1} until the first capture.
inline AreaCaptura area_capturada() {
  std::lock_guard l(detalle::area_captura_m);
  return detalle::area_captura_v;
}

// Publishes the rectangle of the monitor just captured.
inline void publicar_area_capturada(const AreaCaptura& a) {
  std::lock_guard l(detalle::area_captura_m);
  detalle::area_captura_v = a;
}

}  // namespace kv
