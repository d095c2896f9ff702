/*
 * An in-memory pipe. Both ends share one `EstadoTubo`: a byte deque under the lock `m`, a flag for
 * a clean end, and an optional break reason. Writes append and wake a blocked reader. A read waits
 * for bytes, the end or a break, takes at most `max_por_lectura` bytes, and wakes a writer waiting
 * in `esperar_pendientes`. Dropping either end without a clean finish marks the pipe broken, so
 * the other side stops waiting. `romper` does the same from outside.
 */
#include "proto/memoria.h"

#include <algorithm>
#include <deque>
#include <functional>

namespace kv::proto {

namespace {

struct EstadoTubo : Esperable {
  std::deque<std::uint8_t> datos;
  bool terminado = false;
  std::optional<std::string> roto;
  // Zero means no cap: each read then takes as much as fits in the caller's span.
  std::size_t max_por_lectura = 0;
};

class SalidaTubo final : public FlujoSalida {
 public:
  explicit SalidaTubo(std::shared_ptr<EstadoTubo> s) : s_(std::move(s)) {}
  ~SalidaTubo() override {
    std::lock_guard l(s_->m);
    // A pipe already ended by `terminar`, or already broken, keeps its state. Otherwise the reader
    // gets a failure instead of a clean end.
    if (!s_->terminado && !s_->roto) s_->roto = "el flujo se interrumpió";
    s_->despertar_bloqueado();
  }
  Tarea<void> escribir_todo(std::span<const std::uint8_t> d) override {
    {
      std::lock_guard l(s_->m);
      if (s_->roto) throw kv::Error(*s_->roto);
      if (s_->terminado) throw kv::Error("el flujo ya terminó");
      s_->datos.insert(s_->datos.end(), d.begin(), d.end());
      escritos_ += d.size();
      s_->despertar_bloqueado();
    }
    co_return;
  }
  // What the reader has taken counts as acknowledged.
  Tarea<void> esperar_pendientes(std::uint64_t n) override {
    auto s = s_;
    co_await s->esperar([&] { return s->datos.size() <= n || s->roto.has_value(); });
  }
  std::optional<std::uint64_t> confirmados() const override {
    std::lock_guard l(s_->m);
    // Bytes the reader has taken: for example, 10 written with 4 still queued gives 6.
    return escritos_ - s_->datos.size();
  }
  Tarea<void> terminar() override {
    {
      std::lock_guard l(s_->m);
      if (s_->roto) throw kv::Error(*s_->roto);
      // Later writes throw. The reader still drains the queued bytes before it sees the clean end
      // (a zero read).
      s_->terminado = true;
      s_->despertar_bloqueado();
    }
    co_return;
  }

 private:
  std::shared_ptr<EstadoTubo> s_;
  std::uint64_t escritos_ = 0;
};

class EntradaTubo final : public FlujoEntrada {
 public:
  explicit EntradaTubo(std::shared_ptr<EstadoTubo> s) : s_(std::move(s)) {}
  ~EntradaTubo() override {
    std::lock_guard l(s_->m);
    // Later writes and `terminar` then throw this reason, and a writer in `esperar_pendientes`
    // wakes.
    if (!s_->roto) s_->roto = "el otro lado dejó de leer";
    s_->despertar_bloqueado();
  }
  Tarea<std::size_t> leer_algo(std::span<std::uint8_t> d) override {
    auto s = s_;
    co_await s->esperar([&] { return !s->datos.empty() || s->terminado || s->roto.has_value(); });
    std::lock_guard l(s->m);
    // Queued bytes are delivered first, even after a break or an end. Those are reported only once
    // the deque is empty.
    if (!s->datos.empty()) {
      std::size_t n = std::min(d.size(), s->datos.size());
      if (s->max_por_lectura) n = std::min(n, s->max_por_lectura);
      std::copy_n(s->datos.begin(), n, d.begin());
      s->datos.erase(s->datos.begin(), s->datos.begin() + static_cast<std::ptrdiff_t>(n));
      s->despertar_bloqueado();  // a writer may wait for its bytes to be taken
      co_return n;
    }
    if (s->roto) throw kv::Error(*s->roto);
    co_return 0;
  }

 private:
  std::shared_ptr<EstadoTubo> s_;
};

}  // namespace

Tubo tubo(std::size_t max_por_lectura) {
  auto s = std::make_shared<EstadoTubo>();
  s->max_por_lectura = max_por_lectura;
  // Weak, so `romper` does not keep the state alive. Once both ends are destroyed it does nothing.
  std::weak_ptr<EstadoTubo> w = s;
  return Tubo{std::make_unique<SalidaTubo>(s), std::make_unique<EntradaTubo>(s), [w](std::string motivo) {
                if (auto s = w.lock()) {
                  std::lock_guard l(s->m);
                  if (!s->roto) s->roto = std::move(motivo);
                  s->despertar_bloqueado();
                }
              }};
}

}  // namespace kv::proto
