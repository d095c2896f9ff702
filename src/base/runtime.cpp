#include "base/runtime.h"

#include <pthread.h>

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
      pthread_setname_np(pthread_self(), "kv-trabajador");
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
    bloqueo_.detener();
    bloqueo_.unir();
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
    informar_panico("runtime",
                    "el runtime no se detuvo a tiempo: un trabajador o un trabajo bloqueante sigue ocupado");
    std::abort();
  }
  union_.join();
}

PoolBloqueo::PoolBloqueo(unsigned maximo, Reloj::duration reposo)
    : maximo_(std::max(1u, maximo)), reposo_(reposo) {}

PoolBloqueo::~PoolBloqueo() {
  detener();
  unir();
  shutdown();
  destroy();
}

void PoolBloqueo::encolar(std::move_only_function<void()> trabajo) {
  std::vector<std::thread> viejos;
  {
    std::lock_guard l(m_);
    if (parar_) return;  // dropped, as a stopped pool drops what it still holds
    cola_.push_back(std::move(trabajo));
    viejos = recoger_terminados();
    if (cola_.size() <= libres_) {
      cv_.notify_one();
    } else if (vivos_ < maximo_) {
      ++vivos_;
      hilos_.emplace_back([this] { trabajar(); });
    }
    // Otherwise every thread is busy: the job waits for the first to finish.
  }
  for (auto& h : viejos) h.join();
}

std::vector<std::thread> PoolBloqueo::recoger_terminados() {
  std::vector<std::thread> r;
  for (const auto id : terminados_) {
    auto it =
        std::find_if(hilos_.begin(), hilos_.end(), [id](const std::thread& h) { return h.get_id() == id; });
    if (it == hilos_.end()) continue;
    r.push_back(std::move(*it));
    hilos_.erase(it);
  }
  terminados_.clear();
  return r;
}

void PoolBloqueo::trabajar() {
  pthread_setname_np(pthread_self(), "kv-bloqueo");
  std::unique_lock l(m_);
  for (;;) {
    if (cola_.empty() && !parar_) {
      ++libres_;
      const bool hay = cv_.wait_for(l, reposo_, [this] { return !cola_.empty() || parar_; });
      --libres_;
      if (!hay) break;  // idle long enough
    }
    if (parar_) break;
    auto trabajo = std::move(cola_.front());
    cola_.pop_front();
    ++ocupados_;
    l.unlock();
    try {
      trabajo();
    } catch (...) {
      informar_panico("bloqueo", std::current_exception());
    }
    trabajo = nullptr;  // the job's captures go before the pool counts it done
    l.lock();
    --ocupados_;
    cv_fin_.notify_all();
  }
  --vivos_;
  terminados_.push_back(std::this_thread::get_id());
  cv_fin_.notify_all();
}

void PoolBloqueo::detener() {
  std::deque<std::move_only_function<void()>> soltar;
  {
    std::lock_guard l(m_);
    parar_ = true;
    soltar.swap(cola_);
    cv_.notify_all();
  }
  // Destroyed outside the lock: a job's captures may queue or stop other work.
}

void PoolBloqueo::unir() {
  std::vector<std::thread> hilos;
  {
    std::unique_lock l(m_);
    cv_fin_.wait(l, [this] { return parar_ || (cola_.empty() && ocupados_ == 0); });
    parar_ = true;
    cv_.notify_all();
    hilos.swap(hilos_);
    terminados_.clear();
  }
  // Nothing is left queued: stopping emptied the queue, or the wait saw it empty, and from
  // then on `encolar` drops every job.
  for (auto& h : hilos) h.join();
}

unsigned PoolBloqueo::hilos() const {
  std::lock_guard l(m_);
  return vivos_;
}

unsigned PoolBloqueo::pendientes() const {
  std::lock_guard l(m_);
  return unsigned(cola_.size()) + ocupados_;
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

Tarea<void> dormir(Reloj::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

void Esperable::despertar_bloqueado() {
  if (bloqueados_ > 0) cv_.notify_all();
  // Completing may re-enter (a frame destroyed on the spot takes `m` again and may cancel or
  // wake): take the ready ones out first.
  std::vector<Espera> listas;
  std::erase_if(esperas_, [&](Espera& e) {
    if (!e.comprobar(e.listo)) return false;
    listas.push_back(std::move(e));
    return true;
  });
  for (auto& e : listas) e.completar(asio::error_code{});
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
  asio::co_spawn(
      c->strand, std::move(tarea),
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
