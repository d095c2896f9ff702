// Blocking work whose wait can be cancelled: the job runs on the pool, the awaiting coroutine
// waits on a one-shot channel. Cancelling the wait sets the job's stop flag and drops its
// result; the job itself ends when it next looks at the flag.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/runtime.h"

namespace kv {

template <class F>
auto en_bloqueo_cancelable(PoolBloqueo& pool, F trabajo)
    -> Tarea<std::invoke_result_t<F&, const std::atomic<bool>&>> {
  using R = std::invoke_result_t<F&, const std::atomic<bool>&>;
  using Salida = std::pair<std::optional<R>, std::exception_ptr>;
  auto parar = std::make_shared<std::atomic<bool>>(false);
  // However the wait ends (result, cancellation, a destroyed frame), the job is told to stop.
  struct Parada {
    std::shared_ptr<std::atomic<bool>> p;
    ~Parada() { p->store(true); }
  } parada{parar};
  auto [tx, rx] = canal_unico<Salida>();
  asio::post(pool, [f = std::move(trabajo), parar, tx = std::move(tx)]() mutable {
    Salida s;
    try {
      s.first.emplace(f(*parar));
    } catch (...) {
      s.second = std::current_exception();
    }
    tx.enviar(std::move(s));
  });
  auto s = co_await rx.recibir();
  if (!s) throw Error("el trabajo se interrumpió");
  if (s->second) std::rethrow_exception(s->second);
  co_return std::move(*s->first);
}

}  // namespace kv
