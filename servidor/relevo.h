// The relay's packet logic: challenge and authentication, presence, forwarding by public
// key, address discovery. Pure: one message and the current time in, at most one message out.
// No I/O, no clock. The same logic serves datagrams and messages from TCP links, so limits,
// challenges and presence are one for both.
//
// Threading: `recibir` is for one thread (the UDP socket's); `recibir_tcp` and `soltar` may
// run on any threads at the same time as it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "servidor/limites.h"
#include "servidor/presencia.h"
#include "transporte/paquetes.h"

namespace kv::servidor {

struct OpcionesRelevo {
  std::uint16_t keepalive_s = 15;  // told to clients in WELCOME
  // Forwarded bytes per key and per source IP (0 = no limit), with their bursts.
  double bytes_llave_por_s = 8e6, rafaga_llave = 2e6;
  double bytes_ip_por_s = 32e6, rafaga_ip = 8e6;
  // Unauthenticated work (HELLO, AUTH, PROBE, stray control messages) per source IP.
  double control_ip_por_s = 50, rafaga_control_ip = 100;
  // UNKNOWN_PEER notices per sending key.
  double desconocido_por_s = 1, rafaga_desconocido = 3;
};

class Relevo {
 public:
  enum class Puerto : std::uint8_t { Relevo, Descubrimiento };

  // An answer: `datos` points into the request buffer (forwarding rewrites it in place) or
  // into this object, and stays valid until the next call.
  struct Envio {
    asio::ip::udp::endpoint destino;
    std::span<const std::uint8_t> datos;
  };

  // `secreto` keys the stateless challenges; random per process is enough.
  Relevo(std::shared_ptr<Presencia> presencia, std::array<std::uint8_t, 32> secreto, OpcionesRelevo op = {});

  // Handles one datagram that arrived from `origen` on `puerto`. Anything malformed,
  // unauthenticated or over a limit is dropped without an answer. Answers are never larger
  // than the datagram that caused them. A source in the prefix of TCP links is dropped.
  std::optional<Envio> recibir(std::span<std::uint8_t> datos, const asio::ip::udp::endpoint& origen,
                               Puerto puerto, Instante ahora);
  // The same for a message that came over TCP link `enlace` (its synthetic address,
  // `direccion_enlace`), whose peer is at `observada`: that address is what the client is
  // told and what per-IP limits count. An answer is written into `respuesta`.
  std::optional<Envio> recibir_tcp(std::span<std::uint8_t> datos, const asio::ip::udp::endpoint& enlace,
                                   const asio::ip::udp::endpoint& observada, Instante ahora,
                                   std::vector<std::uint8_t>& respuesta);
  // Removes the binding of `llave` at `direccion` (a link that ended), if it is still there.
  void soltar(const LlavePublica& llave, const asio::ip::udp::endpoint& direccion) {
    presencia_->quitar(llave, direccion);
  }

  // Forgets idle rate-limit state and lapsed presence.
  void podar(Instante ahora);

  // The challenge nonce for `llave` at `origen` in time bucket `cubeta` (30-s buckets).
  net::Nonce nonce(const asio::ip::udp::endpoint& origen, const LlavePublica& llave,
                   std::int64_t cubeta) const;
  static std::int64_t cubeta(Instante ahora);

 private:
  std::optional<Envio> atender(std::span<std::uint8_t> datos, const asio::ip::udp::endpoint& origen,
                               const asio::ip::udp::endpoint& observada, Puerto puerto, Instante ahora,
                               std::vector<std::uint8_t>& respuesta);

  std::shared_ptr<Presencia> presencia_;
  std::array<std::uint8_t, 32> secreto_;
  OpcionesRelevo op_;
  TablaLimites<LlavePublica, HashLlave> bytes_llave_, desconocidos_;
  TablaLimites<asio::ip::address> bytes_ip_, control_ip_;
  std::vector<std::uint8_t> respuesta_;
};

// A relay whose challenges are keyed by a fresh random secret (per process is enough).
std::shared_ptr<Relevo> crear_relevo(std::shared_ptr<Presencia> presencia, OpcionesRelevo op);

}  // namespace kv::servidor
