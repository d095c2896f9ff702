#include "base/runtime.h"

#include <algorithm>
#include <cstdlib>
#include <future>

namespace kv {

Runtime::Runtime(unsigned trabajadores, unsigned bloqueantes)
    : guardia_(asio::make_work_guard(ctx_)), bloqueo_(bloqueantes) {
  if (trabajadores == 0) trabajadores = std::max(1u, std::thread::hardware_concurrency());
  hilos_.reserve(trabajadores);
  for (unsigned i = 0; i < trabajadores; ++i) {
    hilos_.emplace_back([this] {
      // A handler that throws ends its own work only; the worker goes on.
      for (;;) {
        try {
          ctx_.run();
          return;
        } catch (...) {
          informar_panico("runtime", std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() { detener(); }

void Runtime::detener(std::optional<Reloj::duration> limite) {
  if (detenido_) return;
  detenido_ = true;
  guardia_.reset();
  ctx_.stop();
  auto unir = [this] {
    for (auto& h : hilos_) h.join();
    bloqueo_.stop();
    bloqueo_.join();
  };
  if (!limite) {
    unir();
    return;
  }
  // Joins cannot time out: join on a helper thread and wait for it within the limit.
  auto hecho = std::make_shared<std::promise<void>>();
  auto f = hecho->get_future();
  std::thread union_([unir, hecho] {
    unir();
    hecho->set_value();
  });
  if (f.wait_for(*limite) != std::future_status::ready) {
    informar_panico("runtime", "el runtime no se detuvo a tiempo: un trabajador o un trabajo bloqueante sigue ocupado");
    std::abort();
  }
  union_.join();
}

bool es_cancelacion(std::exception_ptr e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

Error error_actual() {
  auto e = std::current_exception();
  if (es_cancelacion(e)) std::rethrow_exception(e);
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    return err;
  } catch (const std::exception& err) {
    return Error(err.what());
  } catch (...) {
    return Error("error desconocido");
  }
}

Tarea<void> dormir(Reloj::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

void Esperable::despertar_bloqueado() {
  cv_.notify_all();
  auto esperas = std::move(esperas_);
  esperas_.clear();
  for (auto& e : esperas) e.completar(asio::error_code{});
}

void Esperable::cancelar(std::uint64_t id) {
  std::lock_guard l(m);
  auto it = std::find_if(esperas_.begin(), esperas_.end(), [id](const Espera& e) { return e.id == id; });
  if (it == esperas_.end()) return;
  auto completar = std::move(it->completar);
  esperas_.erase(it);
  completar(asio::error::operation_aborted);
}

void ManejadorTarea::abortar() const {
  if (!c_) return;
  auto c = c_;
  // The signal belongs to the task's strand: emit it there, never from another thread.
  asio::post(c->strand, [c] { c->senal.emit(asio::cancellation_type::terminal); });
}

bool ManejadorTarea::terminada() const {
  if (!c_) return true;
  std::lock_guard l(c_->m);
  return c_->terminada;
}

Tarea<void> ManejadorTarea::esperar() const {
  if (!c_) co_return;
  auto c = c_;
  co_await c->esperar([&] { return c->terminada; });
}

ManejadorTarea lanzar(asio::any_io_executor ex, std::string lugar, Tarea<void> tarea) {
  auto c = std::make_shared<detail::ControlTarea>(std::move(ex));
  asio::co_spawn(c->strand, std::move(tarea),
                 asio::bind_cancellation_slot(c->senal.slot(), [c, lugar = std::move(lugar)](std::exception_ptr e) {
                   if (e && !es_cancelacion(e)) informar_panico(lugar, e);
                   std::lock_guard l(c->m);
                   c->terminada = true;
                   c->despertar_bloqueado();
                 }));
  return ManejadorTarea(std::move(c));
}

Tarea<void> detail::capturar(Tarea<void> tarea, std::exception_ptr& fallo) {
  try {
    co_await std::move(tarea);
  } catch (...) {
    fallo = std::current_exception();
  }
}

Tarea<bool> con_limite(Tarea<void> tarea, Reloj::duration limite) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limite);
  std::exception_ptr fallo;
  auto r = co_await (detail::capturar(std::move(tarea), fallo) || t.async_wait(asio::use_awaitable));
  if (r.index() != 0) co_return false;
  if (fallo) std::rethrow_exception(fallo);
  co_return true;
}

}  // namespace kv
