// Small helpers shared by the assistant's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "../apoyo/correr.h"
#include "base/runtime.h"

namespace kv::prueba {

struct Repintos final : Repintador {
  std::atomic<int> n{0};
  void pedir_repintado() noexcept override { ++n; }
};

// Polls `cond` until it holds or `limite` passes; returns its last value.
template <class F>
bool esperar_que(F cond, std::chrono::milliseconds limite = std::chrono::seconds(30)) {
  const auto fin = Reloj::now() + limite;
  while (Reloj::now() < fin) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace kv::prueba
