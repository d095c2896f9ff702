// Waiting in tests for a condition, with an upper limit instead of a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace kv::prueba {

// Polls `cond` until it holds or `limite` passes; returns its last value.
template <class F>
bool esperar_que(F cond, std::chrono::milliseconds limite = std::chrono::seconds(30)) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fin) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace kv::prueba
