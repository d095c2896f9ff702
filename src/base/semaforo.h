// An asynchronous counting semaphore: at most `n` permits out at once; a waiting task suspends
// instead of blocking a thread. Waiters get a permit in the order they asked; a cancelled
// waiter (or one whose frame is destroyed) leaves the line. A permit goes back when its guard
// is dropped.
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

  explicit SemaforoAsincrono(std::size_t n) : total_(n), s_(std::make_shared<Estado>()) { s_->libres = n; }

  // Waits for a permit, behind every earlier waiter.
  Tarea<Permiso> tomar() {
    auto s = s_;
    // The place in line, left again unless served (a cancelled wait, a destroyed frame).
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
    co_await s->esperar([&] { return s->libres > 0 && s->fila.front() == turno.n; });
    {
      std::lock_guard l(s->m);
      s->fila.pop_front();
      --s->libres;
      turno.servido = true;
      // The next in line may take another free permit.
      s->despertar_bloqueado();
    }
    co_return Permiso(s);
  }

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
