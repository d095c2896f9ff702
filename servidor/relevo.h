// The relay's packet logic: challenge and authentication, presence, forwarding by public
// key, address discovery. Pure: one datagram and the current time in, at most one datagram
// out (always back out of the socket it came in on). No I/O, no clock, single-threaded.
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
  std::uint16_t keepalive_s = 15;                 // told to clients in WELCOME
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
  // than the datagram that caused them.
  std::optional<Envio> recibir(std::span<std::uint8_t> datos, const asio::ip::udp::endpoint& origen, Puerto puerto,
                               Instante ahora);

  // Forgets idle rate-limit state and lapsed presence.
  void podar(Instante ahora);

  // The challenge nonce for `llave` at `origen` in time bucket `cubeta` (30-s buckets).
  net::Nonce nonce(const asio::ip::udp::endpoint& origen, const LlavePublica& llave, std::int64_t cubeta) const;
  static std::int64_t cubeta(Instante ahora);

 private:
  std::optional<Envio> responder(const asio::ip::udp::endpoint& destino, const net::MensajeRelevo& m,
                                 std::size_t tam_pedido);

  std::shared_ptr<Presencia> presencia_;
  std::array<std::uint8_t, 32> secreto_;
  OpcionesRelevo op_;
  TablaLimites<LlavePublica, HashLlave> bytes_llave_, desconocidos_;
  TablaLimites<asio::ip::address> bytes_ip_, control_ip_;
  std::vector<std::uint8_t> respuesta_;
};

}  // namespace kv::servidor
