// Small helpers shared by the assistant's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/runtime.h"

namespace kv::prueba {

struct Repintos final : Repintador {
  std::atomic<int> n{0};
  void pedir_repintado() noexcept override { ++n; }
};

// Runs `t` on the runtime and waits for its value (or its exception).
template <class T>
T correr(Runtime& rt, Tarea<T> t) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(asio::make_strand(rt.ejecutor()), std::move(t), [&p](std::exception_ptr e, T v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v));
  });
  return f.get();
}

inline void correr(Runtime& rt, Tarea<void> t) {
  std::promise<void> p;
  auto f = p.get_future();
  asio::co_spawn(asio::make_strand(rt.ejecutor()), std::move(t), [&p](std::exception_ptr e) {
    if (e) p.set_exception(e);
    else p.set_value();
  });
  f.get();
}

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
