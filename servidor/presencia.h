// Presence at the relay: which public key is reachable at which UDP address or TCP link right
// now. Shared by the relay (which binds and forwards) and the directory (which answers
// "online"). Thread-safe.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/codigo.h"
#include "servidor/limites.h"

namespace kv::servidor {

struct HashLlave {
  std::size_t operator()(const LlavePublica& k) const noexcept;
};
struct HashDireccion {
  std::size_t operator()(const asio::ip::udp::endpoint& e) const noexcept;
};

// A TCP link stands in presence (and in the relay's limits and forwarding) as a synthetic UDP
// address: link n is [100::n]:0, in the discard-only prefix 100::/64 and with a port no
// datagram comes from. The UDP side drops anything claiming such a source.
asio::ip::udp::endpoint direccion_enlace(std::uint64_t n);
// The link number behind a synthetic address; none for a real address.
std::optional<std::uint64_t> enlace_de(const asio::ip::udp::endpoint& d);

class Presencia {
 public:
  // A binding lapses after `caducidad` without traffic from its address.
  explicit Presencia(std::chrono::steady_clock::duration caducidad = std::chrono::seconds(60))
      : caducidad_(caducidad) {}

  // Binds `llave` to `direccion` (only after the key proved itself there). Replaces the key's
  // previous address and whichever key held this address before. False (nothing bound) when
  // the table is full of live bindings.
  bool enlazar(const LlavePublica& llave, const asio::ip::udp::endpoint& direccion, Instante ahora);

  // The key bound to `direccion`, refreshing the binding; none when nothing live is bound there.
  std::optional<LlavePublica> refrescar(const asio::ip::udp::endpoint& direccion, Instante ahora);

  // The live address of `llave`, without refreshing it.
  std::optional<asio::ip::udp::endpoint> direccion(const LlavePublica& llave, Instante ahora) const;
  bool presente(const LlavePublica& llave, Instante ahora) const {
    return direccion(llave, ahora).has_value();
  }

  // Removes the binding of `llave` when it is bound at `direccion`.
  void quitar(const LlavePublica& llave, const asio::ip::udp::endpoint& direccion);

  // Forgets lapsed bindings; returns how many remain.
  std::size_t podar(Instante ahora);
  std::size_t tamano() const;

  static constexpr std::size_t MAX_ENLACES = 1'000'000;

 private:
  struct Entrada {
    asio::ip::udp::endpoint direccion;
    Instante visto;
  };
  void podar_bloqueado(Instante ahora);
  bool vigente(const Entrada& e, Instante ahora) const { return ahora - e.visto <= caducidad_; }

  const std::chrono::steady_clock::duration caducidad_;
  mutable std::mutex m_;
  std::unordered_map<LlavePublica, Entrada, HashLlave> por_llave_;
  std::unordered_map<asio::ip::udp::endpoint, LlavePublica, HashDireccion> por_direccion_;
};

}  // namespace kv::servidor
