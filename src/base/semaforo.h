// An asynchronous counting semaphore: at most `n` permits out at once; a waiting task suspends
// instead of blocking a thread. Waiters get a permit in the order they asked, and a place in
// line can be taken before the wait starts (a task started later then gets its permit after).
// Waits honour cancellation; a cancelled waiter (or one whose frame is destroyed) leaves the
// line. A permit goes back when its guard is dropped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "base/runtime.h"

namespace kv {

class SemaforoAsincrono {
  struct Estado : Esperable {
    std::size_t libres = 0;
    std::deque<std::uint64_t> fila;  // turns of the waiters, oldest first
    std::uint64_t siguiente = 0;
  };

 public:
  class Permiso {
   public:
    Permiso() = default;
    explicit Permiso(std::shared_ptr<Estado> s) : s_(std::move(s)) {}
    Permiso(Permiso&&) noexcept = default;
    Permiso& operator=(Permiso&& o) noexcept {
      if (this != &o) {
        soltar();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Permiso() { soltar(); }
    // Gives the permit back now (idempotent). The state goes after the lock: this permit may
    // hold its last reference.
    void soltar() {
      if (!s_) return;
      const auto s = std::move(s_);
      std::lock_guard l(s->m);
      ++s->libres;
      s->despertar_bloqueado();
    }
    bool valido() const noexcept { return s_ != nullptr; }

   private:
    std::shared_ptr<Estado> s_;
  };

  // A place in line. Dropped before it was served (also by a cancelled wait or a destroyed
  // frame), it leaves the line.
  class Turno {
   public:
    Turno() = default;
    Turno(Turno&& o) noexcept : s_(std::move(o.s_)), n_(o.n_) {}
    Turno& operator=(Turno&& o) noexcept {
      if (this != &o) {
        abandonar();
        s_ = std::move(o.s_);
        n_ = o.n_;
      }
      return *this;
    }
    ~Turno() { abandonar(); }
    bool valido() const noexcept { return s_ != nullptr; }

   private:
    friend class SemaforoAsincrono;
    // The state goes after the lock: this place may hold its last reference.
    void abandonar() {
      if (!s_) return;
      const auto s = std::move(s_);
      std::lock_guard l(s->m);
      std::erase(s->fila, n_);
      s->despertar_bloqueado();
    }
    std::shared_ptr<Estado> s_;
    std::uint64_t n_ = 0;
  };

  explicit SemaforoAsincrono(std::size_t n) : total_(n), s_(std::make_shared<Estado>()) { s_->libres = n; }

  // Takes a place in line now, without waiting: a task started later that asks for a permit
  // gets it after this one.
  Turno pedir_turno() {
    Turno t;
    t.s_ = s_;
    std::lock_guard l(s_->m);
    t.n_ = s_->siguiente++;
    s_->fila.push_back(t.n_);
    return t;
  }

  // Waits for a permit at the place `turno` holds (a new place when it holds none).
  Tarea<Permiso> esperar_turno(Turno turno) {
    if (!turno.valido()) turno = pedir_turno();
    auto s = s_;
    co_await s->esperar([&] { return s->libres > 0 && s->fila.front() == turno.n_; });
    {
      std::lock_guard l(s->m);
      s->fila.pop_front();
      --s->libres;
      turno.s_.reset();  // served: it no longer leaves the line
      // The next in line may take another free permit.
      s->despertar_bloqueado();
    }
    co_return Permiso(s);
  }

  // Waits for a permit, behind every earlier waiter.
  Tarea<Permiso> tomar() { return esperar_turno(Turno()); }

  // Permits out now, and tasks waiting for one.
  std::size_t en_uso() const {
    std::lock_guard l(s_->m);
    return total_ - s_->libres;
  }
  std::size_t en_fila() const {
    std::lock_guard l(s_->m);
    return s_->fila.size();
  }

 private:
  std::size_t total_;
  std::shared_ptr<Estado> s_;
};

}  // namespace kv
