// An asynchronous lock with one permit: a waiting task suspends instead of blocking a thread.
// Waiters get the permit in the order they asked (the assistant's stop must run before the
// request that follows it). Waits honour cancellation; a cancelled waiter leaves the line.
// The permit is released when its guard is dropped.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "base/runtime.h"

namespace kv {

class CerrojoAsincrono {
  struct Estado : Esperable {
    bool tomado = false;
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
    // Releases the permit now (idempotent).
    void soltar() {
      if (!s_) return;
      std::lock_guard l(s_->m);
      s_->tomado = false;
      s_->despertar_bloqueado();
      s_.reset();
    }
    bool valido() const noexcept { return s_ != nullptr; }

   private:
    std::shared_ptr<Estado> s_;
  };

  CerrojoAsincrono() : s_(std::make_shared<Estado>()) {}

  // Waits for the permit, behind every earlier waiter.
  Tarea<Permiso> tomar() {
    auto s = s_;
    // Leaves the line unless the permit was taken, also when the wait is cancelled or its
    // frame destroyed by a runtime shutting down.
    struct Turno {
      std::shared_ptr<Estado> s;
      std::uint64_t n = 0;
      bool servido = false;
      ~Turno() {
        if (servido) return;
        std::lock_guard l(s->m);
        std::erase(s->fila, n);
        s->despertar_bloqueado();
      }
    } turno{s};
    {
      std::lock_guard l(s->m);
      turno.n = s->siguiente++;
      s->fila.push_back(turno.n);
    }
    co_await s->esperar([&] { return !s->tomado && s->fila.front() == turno.n; });
    {
      std::lock_guard l(s->m);
      s->fila.pop_front();
      s->tomado = true;
      turno.servido = true;
    }
    co_return Permiso(s);
  }

  // How many tasks wait for the permit now.
  std::size_t en_fila() const {
    std::lock_guard l(s_->m);
    return s_->fila.size();
  }

 private:
  std::shared_ptr<Estado> s_;
};

}  // namespace kv
