// Direct-path selection for one peer and the network report, as pure logic over a given clock
// reading, so both are testable without sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "transporte/paquetes.h"
#include "transporte/transporte.h"

namespace kv::net {

using Instante = std::chrono::steady_clock::time_point;

// The confirmed direct addresses of one peer. An address is trusted for 5 s after each pong;
// the best is the trusted one with the lowest RTT, and a switch needs an RTT lower by more
// than 10 % and 2 ms (hysteresis).
class SeleccionCamino {
 public:
  static constexpr std::chrono::seconds CONFIANZA{5};

  struct Entrada {
    std::uint64_t id = 0;
    Direccion direccion;
    std::chrono::nanoseconds rtt{};
    Instante confiable_hasta{};
  };

  // A pong from `d` answered a ping sent `rtt` ago. Addresses lapsed by `ahora` are forgotten.
  void pong(const Direccion& d, std::chrono::nanoseconds rtt, Instante ahora);
  // The address to send to now; none means the relay.
  std::optional<Direccion> mejor(Instante ahora);
  bool confiable(const Direccion& d, Instante ahora) const;
  std::vector<Entrada> confiables(Instante ahora) const;
  // The instant the first trusted address lapses; none when none is trusted.
  std::optional<Instante> proximo_vencimiento(Instante ahora) const;
  std::optional<std::uint64_t> elegido() const { return elegido_; }
  // Every address kept, trusted or lapsed.
  std::size_t direcciones() const noexcept { return entradas_.size(); }

 private:
  std::vector<Entrada> entradas_;
  std::optional<std::uint64_t> elegido_;
  std::uint64_t siguiente_id_ = 1;
};

// One answered discovery probe.
struct RespuestaSonda {
  bool v6 = false;      // family of the probed relay address
  Direccion observada;  // our address as the relay saw it
};

// The report from the answers of one round (possibly none).
NetReport derivar_informe(const std::vector<RespuestaSonda>& respuestas);

}  // namespace kv::net
