// Rate limits: token buckets, and a table of them keyed by client (IP address or key).
// Pure: the caller passes the current time, so the limits are testable without waiting.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kv::servidor {

using Instante = std::chrono::steady_clock::time_point;

// Holds up to `capacidad` tokens and refills `por_segundo` tokens per second.
// `por_segundo` 0 means unlimited.
class Cubeta {
 public:
  Cubeta() = default;
  Cubeta(double capacidad, double por_segundo, Instante ahora)
      : capacidad_(capacidad), por_segundo_(por_segundo), tokens_(capacidad), ultimo_(ahora) {}

  // Takes `n` tokens when there are that many; false (and nothing taken) otherwise.
  bool tomar(double n, Instante ahora) {
    if (por_segundo_ <= 0) return true;
    rellenar(ahora);
    if (tokens_ < n) return false;
    tokens_ -= n;
    return true;
  }
  // True when the bucket has refilled completely, i.e. it can be forgotten.
  bool llena(Instante ahora) const {
    const double s = ahora > ultimo_ ? std::chrono::duration<double>(ahora - ultimo_).count() : 0.0;
    return por_segundo_ <= 0 || tokens_ + s * por_segundo_ >= capacidad_;
  }

 private:
  void rellenar(Instante ahora) {
    if (ahora <= ultimo_) return;
    const double s = std::chrono::duration<double>(ahora - ultimo_).count();
    tokens_ = std::min(capacidad_, tokens_ + s * por_segundo_);
    ultimo_ = ahora;
  }
  double capacidad_ = 0;
  double por_segundo_ = 0;
  double tokens_ = 0;
  Instante ultimo_{};
};

// One bucket per client, created full on first use. Thread-safe. Full buckets are forgotten
// by `podar`, so the table only holds clients that were recently busy.
template <class Clave, class Hash = std::hash<Clave>>
class TablaLimites {
 public:
  TablaLimites(double capacidad, double por_segundo) : capacidad_(capacidad), por_segundo_(por_segundo) {}

  bool tomar(const Clave& c, double n, Instante ahora) {
    if (por_segundo_ <= 0) return true;
    std::lock_guard l(m_);
    auto it = cubetas_.find(c);
    if (it == cubetas_.end()) {
      if (cubetas_.size() >= MAX_CLIENTES) podar_bloqueado(ahora);
      // A table still full of busy clients refuses newcomers rather than growing without bound.
      if (cubetas_.size() >= MAX_CLIENTES) return false;
      it = cubetas_.emplace(c, Cubeta(capacidad_, por_segundo_, ahora)).first;
    }
    return it->second.tomar(n, ahora);
  }

  void podar(Instante ahora) {
    std::lock_guard l(m_);
    podar_bloqueado(ahora);
  }

  std::size_t tamano() const {
    std::lock_guard l(m_);
    return cubetas_.size();
  }

  static constexpr std::size_t MAX_CLIENTES = 200'000;

 private:
  void podar_bloqueado(Instante ahora) {
    std::erase_if(cubetas_, [&](auto& par) { return par.second.llena(ahora); });
  }
  const double capacidad_;
  const double por_segundo_;
  mutable std::mutex m_;
  std::unordered_map<Clave, Cubeta, Hash> cubetas_;
};

}  // namespace kv::servidor
