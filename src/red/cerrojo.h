// An asynchronous lock with one permit: a waiting task suspends instead of blocking a thread.
// Waits honour cancellation; the permit is released when its guard is dropped.
#pragma once

#include <memory>
#include <utility>

#include "base/runtime.h"

namespace kv {

class CerrojoAsincrono {
  struct Estado : Esperable {
    bool tomado = false;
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

  // Waits for the permit. Waiters are woken together and race for it; fairness is not needed
  // by the callers (a handful of handshakes or commands).
  Tarea<Permiso> tomar() {
    auto s = s_;
    for (;;) {
      co_await s->esperar([&] { return !s->tomado; });
      std::lock_guard l(s->m);
      if (!s->tomado) {
        s->tomado = true;
        break;
      }
    }
    co_return Permiso(s);
  }

 private:
  std::shared_ptr<Estado> s_;
};

}  // namespace kv
