// Running a coroutine on a runtime from a test thread, with an upper limit.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>

#include "base/runtime.h"

namespace kv::prueba {

// Runs `t` on the runtime and returns its result; fails the test (throws) after `limite`.
// Like a task started by `lanzar`, it runs on a strand of its own, so the branches of `||` and
// `&&` inside it never run at once and the one that wins cancels the other from that strand.
template <class T>
T correr(Runtime& rt, Tarea<T> t, std::chrono::seconds limite = std::chrono::seconds(60)) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(asio::make_strand(rt.ejecutor()), std::move(t), [p](std::exception_ptr e, T v) {
    if (e)
      p->set_exception(e);
    else
      p->set_value(std::move(v));
  });
  if (f.wait_for(limite) != std::future_status::ready)
    throw std::runtime_error("la prueba no terminó a tiempo");
  return f.get();
}
inline void correr(Runtime& rt, Tarea<void> t, std::chrono::seconds limite = std::chrono::seconds(60)) {
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  asio::co_spawn(asio::make_strand(rt.ejecutor()), std::move(t), [p](std::exception_ptr e) {
    if (e)
      p->set_exception(e);
    else
      p->set_value();
  });
  if (f.wait_for(limite) != std::future_status::ready)
    throw std::runtime_error("la prueba no terminó a tiempo");
  f.get();
}

}  // namespace kv::prueba
