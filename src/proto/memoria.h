// In-memory byte streams: a pipe between a writer and a reader task, for in-process use and
// tests of everything that speaks frames.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "proto/marco.h"

namespace kv::proto {

// A one-way pipe. The reader sees the bytes in order, then a clean end once the writer has
// called `terminar()`, or a failure with `fallo` once `romper(fallo)` was called.
// Dropping the writer without `terminar()` is seen as a failure ("el flujo se interrumpió").
struct Tubo {
  std::unique_ptr<FlujoSalida> salida;
  std::unique_ptr<FlujoEntrada> entrada;
  // Breaks the pipe from outside: later reads and writes fail with `motivo`.
  std::function<void(std::string motivo)> romper;
};
Tubo tubo(std::size_t max_por_lectura = 0);

}  // namespace kv::proto
