// The asynchronous runtime and its primitives: one multi-threaded io_context kept for the
// whole run, a pool for blocking work, one-shot channels, queues, abortable tasks.
//
// Threading: every primitive here may be used from any thread. Coroutine waits honour
// Asio per-operation cancellation (terminal), so they compose with `||` timeouts and aborts.
#pragma once

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/panico.h"

namespace kv {

template <class T = void>
using Tarea = asio::awaitable<T>;
using Reloj = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// The pool for blocking work. A thread starts when a job finds none free, up to `maximo`, so
// that up to that many jobs can run at once and wait on each other; a thread idle for
// `reposo` ends. At rest the pool has no thread at all.
//
// It is an Asio execution context: `asio::post(pool, f)` queues `f`. Any thread may use it.

class PoolBloqueo : public asio::execution_context {
 public:
  class executor_type {
   public:
    explicit executor_type(PoolBloqueo& p) noexcept : p_(&p) {}
    template <class F>
    void execute(F&& f) const {
      p_->encolar(std::move_only_function<void()>(std::forward<F>(f)));
    }
    // Jobs never run inside the call that queues them.
    executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
      return asio::execution::blocking.never;
    }
    PoolBloqueo& query(asio::execution::context_t) const noexcept { return *p_; }
    bool operator==(const executor_type& o) const noexcept { return p_ == o.p_; }
    bool operator!=(const executor_type& o) const noexcept { return p_ != o.p_; }

   private:
    PoolBloqueo* p_;
  };

  explicit PoolBloqueo(unsigned maximo = 64, Reloj::duration reposo = std::chrono::seconds(10));
  ~PoolBloqueo();
  PoolBloqueo(const PoolBloqueo&) = delete;
  PoolBloqueo& operator=(const PoolBloqueo&) = delete;

  executor_type get_executor() noexcept { return executor_type(*this); }

  // Jobs not yet started are dropped; running ones finish. Idempotent.
  void detener();
  // Waits until every queued job has run (unless stopped) and joins the threads; the pool
  // takes no more jobs afterwards. Idempotent.
  void unir();

  // Threads alive now, and jobs queued or running (for tests and diagnostics).
  unsigned hilos() const;
  unsigned pendientes() const;

 private:
  void encolar(std::move_only_function<void()> trabajo);
  void trabajar();
  std::vector<std::thread> recoger_terminados();  // call with m_ held

  const unsigned maximo_;
  const Reloj::duration reposo_;
  mutable std::mutex m_;
  std::condition_variable cv_;      // jobs or the stop, for idle threads
  std::condition_variable cv_fin_;  // a job ended, for unir()
  std::deque<std::move_only_function<void()>> cola_;
  std::vector<std::thread> hilos_;
  std::vector<std::thread::id> terminados_;  // ended by themselves, still to be joined
  unsigned vivos_ = 0;
  unsigned libres_ = 0;    // waiting for a job
  unsigned ocupados_ = 0;  // running a job
  bool parar_ = false;
};

// ---------------------------------------------------------------------------------------------
// The runtime.

class Runtime {
 public:
  // The program's async work is coordination (sockets, protocol, state): everything heavy runs
  // on the blocking pool or on threads of its own. One loop thread does it without handing
  // work between threads, which on a busy stream costs more CPU than the work itself.
  static constexpr unsigned TRABAJADORES = 1;

  // `trabajadores` 0 means one per logical processor. The blocking pool may grow large so that
  // minute-long command jobs never starve short jobs such as screen decoding.
  explicit Runtime(unsigned trabajadores = TRABAJADORES, unsigned bloqueantes = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& contexto() noexcept { return ctx_; }
  asio::any_io_executor ejecutor() noexcept { return ctx_.get_executor(); }
  PoolBloqueo& bloqueo() noexcept { return bloqueo_; }

  // Stops the workers and joins them and the blocking pool (idempotent). Pending tasks are
  // destroyed with the runtime. With `limite`, a worker or job still busy after it is a fault
  // that would hang the caller: it is reported to the panic hook and the process aborts.
  void detener(std::optional<Reloj::duration> limite = std::nullopt);

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guardia_;
  PoolBloqueo bloqueo_;
  std::vector<std::thread> hilos_;
  bool detenido_ = false;
};

// True when `e` is Asio's operation_aborted, i.e. the task was cancelled, not failed.
bool es_cancelacion(std::exception_ptr e) noexcept;

// Sleeps on the calling coroutine's executor.
Tarea<void> dormir(Reloj::duration d);

// ---------------------------------------------------------------------------------------------
// Waiting: one mutex-guarded state that coroutines and plain threads both wait on.

class Esperable : public std::enable_shared_from_this<Esperable> {
 public:
  virtual ~Esperable() = default;

  // Suspends until `listo()` is true; `listo` is evaluated with `m` held.
  // Throws asio::system_error(operation_aborted) when cancelled.
  template <class Pred>
  Tarea<void> esperar(Pred listo);

  // Blocks the calling thread until `listo()` is true or `limite` passes; returns listo().
  template <class Pred>
  bool esperar_bloqueando(Pred listo, std::optional<Reloj::duration> limite = std::nullopt) {
    std::unique_lock l(m);
    ++bloqueados_;
    const bool r = limite ? cv_.wait_for(l, *limite, listo) : (cv_.wait(l, listo), true);
    --bloqueados_;
    return r;
  }

  // Wakes the waiters whose condition now holds (and every blocked thread, which re-checks its
  // own). Call with `m` held.
  void despertar_bloqueado();

  // Guards the derived class's state too. Recursive because waking a waiter can destroy its
  // coroutine on the spot (when its executor is shutting down), and that frame's destructors
  // (a queue's sender or receiver) take this same lock again on the same thread.
  std::recursive_mutex m;

 private:
  // `listo` points into the suspended coroutine's frame, which lives as long as `completar`
  // (the handler owns it): checking it here, under `m`, wakes only the waiters that can go on.
  struct Espera {
    std::uint64_t id;
    bool (*comprobar)(void*);
    void* listo;
    std::move_only_function<void(asio::error_code)> completar;
  };
  void cancelar(std::uint64_t id);

  std::condition_variable_any cv_;
  unsigned bloqueados_ = 0;  // threads in esperar_bloqueando; notifying costs a lock otherwise
  std::vector<Espera> esperas_;
  std::uint64_t siguiente_ = 0;
};

template <class Pred>
Tarea<void> Esperable::esperar(Pred listo) {
  for (;;) {
    {
      std::lock_guard l(m);
      if (listo()) co_return;
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code)>(
        [this, &listo](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto ex = asio::get_associated_executor(handler);
          auto completar = [ex, h = std::move(handler)](asio::error_code ec) mutable {
            asio::defer(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
          };
          std::lock_guard l(m);
          if (listo()) {
            completar(asio::error_code{});
            return;
          }
          const std::uint64_t id = siguiente_++;
          esperas_.push_back(
              {id, [](void* p) { return bool((*static_cast<Pred*>(p))()); }, &listo, std::move(completar)});
          if (slot.is_connected()) {
            std::weak_ptr<Esperable> w = weak_from_this();
            slot.assign([w, id](asio::cancellation_type) {
              if (auto s = w.lock()) s->cancelar(id);
            });
          }
        },
        asio::use_awaitable);
  }
}

// ---------------------------------------------------------------------------------------------
// One-shot channel: one value, once. Dropping the sender without sending wakes the receiver.

namespace detail {
template <class T>
struct EstadoUnico : Esperable {
  std::optional<T> valor;
  bool emisor_vivo = true;
  bool receptor_vivo = true;
};
}  // namespace detail

template <class T>
class EmisorUnico {
 public:
  EmisorUnico() = default;
  explicit EmisorUnico(std::shared_ptr<detail::EstadoUnico<T>> s) : s_(std::move(s)) {}
  EmisorUnico(EmisorUnico&&) noexcept = default;
  EmisorUnico& operator=(EmisorUnico&& o) noexcept {
    if (this != &o) {
      soltar();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~EmisorUnico() { soltar(); }

  // Delivers `v`; false when the receiver is already gone (the value is dropped).
  // The sender is spent afterwards.
  bool enviar(T v) {
    if (!s_) return false;
    bool entregado;
    {
      std::lock_guard l(s_->m);
      entregado = s_->receptor_vivo;
      if (entregado) s_->valor.emplace(std::move(v));
      s_->emisor_vivo = false;
      s_->despertar_bloqueado();
    }
    s_.reset();
    return entregado;
  }
  bool valido() const noexcept { return s_ != nullptr; }
  bool receptor_vivo() const {
    if (!s_) return false;
    std::lock_guard l(s_->m);
    return s_->receptor_vivo;
  }

 private:
  // The state is released after the lock: this handle may hold its last reference.
  void soltar() {
    if (!s_) return;
    const auto s = std::move(s_);
    std::lock_guard l(s->m);
    s->emisor_vivo = false;
    s->despertar_bloqueado();
  }
  std::shared_ptr<detail::EstadoUnico<T>> s_;
};

template <class T>
class ReceptorUnico {
 public:
  ReceptorUnico() = default;
  explicit ReceptorUnico(std::shared_ptr<detail::EstadoUnico<T>> s) : s_(std::move(s)) {}
  ReceptorUnico(ReceptorUnico&&) noexcept = default;
  ReceptorUnico& operator=(ReceptorUnico&& o) noexcept {
    if (this != &o) {
      soltar();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~ReceptorUnico() { soltar(); }

  // The value, or none when the sender was dropped without sending.
  Tarea<std::optional<T>> recibir() {
    auto s = s_;
    co_await s->esperar([&] { return s->valor.has_value() || !s->emisor_vivo; });
    std::lock_guard l(s->m);
    co_return std::exchange(s->valor, std::nullopt);
  }
  // For plain threads: none on timeout or when the sender was dropped.
  std::optional<T> recibir_bloqueando(std::optional<Reloj::duration> limite = std::nullopt) {
    s_->esperar_bloqueando([&] { return s_->valor.has_value() || !s_->emisor_vivo; }, limite);
    std::lock_guard l(s_->m);
    return std::exchange(s_->valor, std::nullopt);
  }

 private:
  void soltar() {
    if (!s_) return;
    const auto s = std::move(s_);
    std::lock_guard l(s->m);
    s->receptor_vivo = false;
  }
  std::shared_ptr<detail::EstadoUnico<T>> s_;
};

template <class T>
std::pair<EmisorUnico<T>, ReceptorUnico<T>> canal_unico() {
  auto s = std::make_shared<detail::EstadoUnico<T>>();
  return {EmisorUnico<T>(s), ReceptorUnico<T>(s)};
}

// ---------------------------------------------------------------------------------------------
// Multi-producer queue. It closes when the last sender is dropped (or on cerrar()); the
// receiver then drains what is left and gets none. `descartar()` closes it and drops what it
// holds at once.
//
// A bounded queue (`cola_acotada`) weighs each element (for messages, the bytes they hold) and
// has two limits. A sender that can wait (a task reading from a peer) uses
// `enviar_esperando`, which waits until the element fits within `capacidad`: so whoever feeds
// it goes no faster than the receiver drains it. Once it has had to wait, it goes on when the
// queue has drained to half its capacity, so that a sender that keeps the queue full wakes
// once per half a queue rather than once per element. A sender that must never wait (the window,
// a dedicated thread) uses `enviar`, which drops the element when it would take the queue past
// `tope`. An element that fits in neither still goes into an empty queue, so one large
// element never blocks the queue for good; the queue holds at most max(limit, one element).

namespace detail {
template <class T>
struct EstadoCola : Esperable {
  std::deque<T> elementos;
  std::size_t emisores = 0;
  bool cerrada = false;
  bool receptor_vivo = true;
  // The weight of an element; none counts each element as 1.
  std::size_t (*peso)(const T&) = nullptr;
  std::size_t capacidad = SIZE_MAX;
  std::size_t tope = SIZE_MAX;
  std::size_t ocupado = 0;  // weight held now
  std::size_t maximo = 0;   // the most weight held at once so far

  bool terminada() const { return cerrada || emisores == 0; }
  bool acepta() const { return receptor_vivo && !cerrada; }
  bool acotada() const { return capacidad != SIZE_MAX || tope != SIZE_MAX; }
  std::size_t pesar(const T& v) const { return peso ? peso(v) : 1; }
  bool cabe(std::size_t p, std::size_t limite) const {
    return elementos.empty() || (ocupado <= limite && p <= limite - ocupado);
  }
  bool cabe_tras_esperar(std::size_t p) const {
    return elementos.empty() || (ocupado <= capacidad / 2 && cabe(p, capacidad));
  }
  // Call with `m` held.
  void poner(T v, std::size_t p) {
    elementos.push_back(std::move(v));
    ocupado += p;
    maximo = std::max(maximo, ocupado);
    despertar_bloqueado();
  }
  void vaciar() {
    elementos.clear();
    ocupado = 0;
    despertar_bloqueado();
  }
};
}  // namespace detail

template <class T>
class Emisor {
 public:
  Emisor() = default;
  explicit Emisor(std::shared_ptr<detail::EstadoCola<T>> s) : s_(std::move(s)) {
    std::lock_guard l(s_->m);
    ++s_->emisores;
  }
  Emisor(const Emisor& o) : s_(o.s_) {
    if (!s_) return;
    std::lock_guard l(s_->m);
    ++s_->emisores;
  }
  Emisor(Emisor&&) noexcept = default;
  Emisor& operator=(Emisor o) noexcept {
    soltar();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Emisor() { soltar(); }

  // Queues `v` without waiting; false when the receiver is gone, the queue was closed, or `v`
  // would take a bounded queue past its `tope` (then `v` is dropped).
  bool enviar(T v) const {
    if (!s_) return false;
    std::lock_guard l(s_->m);
    if (!s_->acepta()) return false;
    const std::size_t p = s_->pesar(v);
    if (!s_->cabe(p, s_->tope)) return false;
    s_->poner(std::move(v), p);
    return true;
  }
  // Queues `v` when it fits within the queue's `capacidad` now (`v` is moved from then);
  // false otherwise, leaving `v` as it was.
  bool intentar_enviar(T& v) const {
    if (!s_) return false;
    std::lock_guard l(s_->m);
    const std::size_t p = s_->pesar(v);
    if (!s_->acepta() || !s_->cabe(p, s_->capacidad)) return false;
    s_->poner(std::move(v), p);
    return true;
  }
  // Queues `v` when it fits within the queue's `capacidad` (at once for an unbounded queue);
  // otherwise waits until the queue has drained to half its capacity and `v` fits, then queues
  // it. False when the receiver is gone or the queue was closed first. Honours cancellation.
  // This sender must live until the wait has started.
  Tarea<bool> enviar_esperando(T v) const {
    auto s = s_;
    if (!s) co_return false;
    std::size_t p = 0;
    {
      std::lock_guard l(s->m);
      p = s->pesar(v);
    }
    for (bool esperar = false;; esperar = true) {
      if (esperar) co_await s->esperar([&] { return !s->acepta() || s->cabe_tras_esperar(p); });
      std::lock_guard l(s->m);
      if (!s->acepta()) co_return false;
      if (!s->cabe(p, s->capacidad)) continue;  // full, or another sender took the room first
      s->poner(std::move(v), p);
      co_return true;
    }
  }
  // True while the queue takes elements: its receiver lives and it was not closed.
  bool abierta() const {
    if (!s_) return false;
    std::lock_guard l(s_->m);
    return s_->acepta();
  }
  // Closes the queue for every sender and drops what it holds: the receiver gets none at once.
  void descartar() const {
    if (!s_) return;
    std::lock_guard l(s_->m);
    s_->cerrada = true;
    s_->vaciar();
  }
  // The weight held now, and the most held at once since the queue was made.
  std::size_t retenido() const {
    std::lock_guard l(s_->m);
    return s_->ocupado;
  }
  std::size_t retenido_maximo() const {
    std::lock_guard l(s_->m);
    return s_->maximo;
  }
  bool valido() const noexcept { return s_ != nullptr; }

 private:
  // The state is released after the lock: this handle may hold its last reference.
  void soltar() {
    if (!s_) return;
    const auto s = std::move(s_);
    std::lock_guard l(s->m);
    if (--s->emisores == 0) s->despertar_bloqueado();
  }
  std::shared_ptr<detail::EstadoCola<T>> s_;
};

template <class T>
class Receptor {
 public:
  Receptor() = default;
  explicit Receptor(std::shared_ptr<detail::EstadoCola<T>> s) : s_(std::move(s)) {}
  Receptor(Receptor&&) noexcept = default;
  Receptor& operator=(Receptor&& o) noexcept {
    if (this != &o) {
      soltar();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receptor() { soltar(); }

  // The next element, or none once the queue is closed and drained.
  Tarea<std::optional<T>> recibir() {
    auto s = s_;
    co_await s->esperar([&] { return !s->elementos.empty() || s->terminada(); });
    std::lock_guard l(s->m);
    co_return sacar();
  }
  // For plain threads; none on timeout or once closed and drained (see cerrada()).
  std::optional<T> recibir_bloqueando(std::optional<Reloj::duration> limite = std::nullopt) {
    s_->esperar_bloqueando([&] { return !s_->elementos.empty() || s_->terminada(); }, limite);
    std::lock_guard l(s_->m);
    return sacar();
  }
  std::optional<T> intentar_recibir() {
    std::lock_guard l(s_->m);
    return sacar();
  }
  // Shows the elements queued now to `ver`, oldest first, until it returns false. `ver` runs
  // under the queue's lock: it must be quick and must not use this queue.
  template <class F>
  void mirar(F&& ver) const {
    std::lock_guard l(s_->m);
    for (const T& v : s_->elementos)
      if (!ver(v)) return;
  }
  // True once no element can arrive any more and none is left.
  bool cerrada() const {
    std::lock_guard l(s_->m);
    return s_->elementos.empty() && s_->terminada();
  }
  // True while elements can still arrive: not closed, and some sender lives.
  bool abierta() const {
    std::lock_guard l(s_->m);
    return !s_->terminada();
  }
  // Closes the queue from the receiving side: later sends fail.
  void cerrar() {
    std::lock_guard l(s_->m);
    s_->cerrada = true;
    s_->despertar_bloqueado();
  }
  // A new sender for this queue (for example to hand to another thread later).
  Emisor<T> emisor() const { return Emisor<T>(s_); }
  // The weight held now, and the most held at once since the queue was made.
  std::size_t retenido() const {
    std::lock_guard l(s_->m);
    return s_->ocupado;
  }
  std::size_t retenido_maximo() const {
    std::lock_guard l(s_->m);
    return s_->maximo;
  }

 private:
  std::optional<T> sacar() {
    if (s_->elementos.empty()) return std::nullopt;
    T v = std::move(s_->elementos.front());
    s_->elementos.pop_front();
    const std::size_t p = s_->pesar(v);
    s_->ocupado -= std::min(p, s_->ocupado);
    // Senders waiting for room may go on.
    if (s_->acotada()) s_->despertar_bloqueado();
    return v;
  }
  void soltar() {
    if (!s_) return;
    const auto s = std::move(s_);
    std::lock_guard l(s->m);
    s->receptor_vivo = false;
    s->vaciar();
  }
  std::shared_ptr<detail::EstadoCola<T>> s_;
};

template <class T>
std::pair<Emisor<T>, Receptor<T>> cola() {
  auto s = std::make_shared<detail::EstadoCola<T>>();
  return {Emisor<T>(s), Receptor<T>(s)};
}

// A bounded queue: `peso` weighs each element; `capacidad` bounds what waiting senders may
// fill and `tope` (at least `capacidad`) what senders that never wait may fill.
template <class T>
std::pair<Emisor<T>, Receptor<T>> cola_acotada(std::size_t capacidad, std::size_t tope,
                                               std::size_t (*peso)(const T&)) {
  auto s = std::make_shared<detail::EstadoCola<T>>();
  s->peso = peso;
  s->capacidad = capacidad;
  s->tope = std::max(tope, capacidad);
  return {Emisor<T>(s), Receptor<T>(s)};
}

// ---------------------------------------------------------------------------------------------
// Tasks.

namespace detail {
struct ControlTarea : Esperable {
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal senal;
  bool terminada = false;
  explicit ControlTarea(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
};
}  // namespace detail

// Handle of a running task. Copies share the task; dropping every handle does not stop it.
class ManejadorTarea {
 public:
  ManejadorTarea() = default;
  explicit ManejadorTarea(std::shared_ptr<detail::ControlTarea> c) : c_(std::move(c)) {}

  // Requests terminal cancellation: the task's current wait fails with operation_aborted.
  // Idempotent; harmless after the task ended.
  void abortar() const;
  bool terminada() const;
  // Waits for the end of the task (after an abort too).
  Tarea<void> esperar() const;
  bool valido() const noexcept { return c_ != nullptr; }

 private:
  std::shared_ptr<detail::ControlTarea> c_;
};

// Starts `tarea` on its own strand over `ex`. An exception other than cancellation goes to
// the panic hook under the name `lugar`; nothing is swallowed silently.
ManejadorTarea lanzar(asio::any_io_executor ex, std::string lugar, Tarea<void> tarea);

namespace detail {
// Runs `tarea` and keeps what it throws in `fallo`, so that a failing task still counts as
// the first to finish (Asio's `||` would wait for the timer and then throw both).
template <class T>
Tarea<std::optional<T>> capturar(Tarea<T> tarea, std::exception_ptr& fallo) {
  try {
    co_return co_await std::move(tarea);
  } catch (...) {
    fallo = std::current_exception();
    co_return std::nullopt;
  }
}
Tarea<void> capturar(Tarea<void> tarea, std::exception_ptr& fallo);
}  // namespace detail

// Waits for `tarea` at most `limite`; none when the limit passed first (the task is cancelled).
// What the task throws before the limit is rethrown at once.
template <class T>
Tarea<std::optional<T>> con_limite(Tarea<T> tarea, Reloj::duration limite) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limite);
  std::exception_ptr fallo;
  auto r = co_await (detail::capturar(std::move(tarea), fallo) || t.async_wait(asio::use_awaitable));
  if (r.index() != 0) co_return std::nullopt;
  if (fallo) std::rethrow_exception(fallo);
  co_return std::move(std::get<0>(r));
}
// For a task without result: true when it finished within the limit.
Tarea<bool> con_limite(Tarea<void> tarea, Reloj::duration limite);

// A counter that lets an aborted task tell that its results are stale: take `nueva()` when a
// task starts, and write its results only while `vigente(g)`.
class Generacion {
 public:
  std::uint64_t nueva() noexcept { return ++n_; }
  std::uint64_t actual() const noexcept { return n_.load(); }
  bool vigente(std::uint64_t g) const noexcept { return n_.load() == g; }

 private:
  std::atomic<std::uint64_t> n_{0};
};

// Runs `f` on the blocking pool and resumes the awaiting coroutine on its own executor with
// the result (or rethrows what `f` threw). The job itself cannot be cancelled.
template <class F>
auto en_bloqueo(PoolBloqueo& pool, F f) -> Tarea<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Guardado = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  auto r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Guardado)>(
      [&pool](auto handler, F trabajo) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(pool, [h = std::move(handler), f = std::move(trabajo), ex]() mutable {
          std::exception_ptr e;
          Guardado g{};
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              g = true;
            } else {
              g.emplace(f());
            }
          } catch (...) {
            e = std::current_exception();
          }
          asio::post(ex,
                     [h = std::move(h), e, g = std::move(g)]() mutable { std::move(h)(e, std::move(g)); });
        });
      },
      asio::use_awaitable, std::move(f));
  if constexpr (!std::is_void_v<R>) co_return std::move(*r);
}

// ---------------------------------------------------------------------------------------------
// Repaint requests: the window shell implements this; any thread may call it.
class Repintador {
 public:
  virtual ~Repintador() = default;
  virtual void pedir_repintado() noexcept = 0;
};

}  // namespace kv
