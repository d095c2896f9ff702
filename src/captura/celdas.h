// The three cells that the assisted session shares with its screen stream and the capture
// thread: written by the session's task, read once per capture cycle without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kv {

struct CeldasPantalla {
  // Set when the session ends; the capture thread ends at its next cycle boundary.
  std::atomic<bool> detener{false};
  // Index into the monitor list of the screen to capture (the last one when beyond it).
  std::atomic<std::size_t> pantalla_elegida{0};
  // Picture width chosen by the technician; 0 = automatic.
  std::atomic<std::uint32_t> resolucion_elegida{0};
};

}  // namespace kv
