// How the endpoint reaches its home relay: over UDP while the relay answers there, over a TCP
// link when it does not (a network that blocks UDP), and back to UDP as soon as it answers
// again. Pure logic over given clock readings, so the decision is testable without sockets.
#pragma once

#include <chrono>
#include <optional>

#include "transporte/camino.h"
#include "transporte/transporte.h"

namespace kv::net {

class ViaRelevo {
 public:
  // A HELLO over UDP unanswered this long means UDP does not reach the relay.
  static constexpr std::chrono::seconds SIN_RESPUESTA{3};
  // The wait after an unanswered HELLO starts at the first value and doubles up to the
  // second; at that pace HELLOs go on in the background while the TCP link carries the traffic.
  static constexpr std::chrono::milliseconds HELLO_PRIMERO{1000}, HELLO_MAXIMO{8000};
  // Failed TCP links are retried after the first wait, doubling up to the second.
  static constexpr std::chrono::seconds TCP_PRIMERO{1}, TCP_MAXIMO{30};

  // --- UDP
  // Starts the HELLO schedule over (relay address just known): the next HELLO is due now.
  void reiniciar_hello();
  // True when a HELLO is due over UDP now; it then counts as sent at `ahora`.
  bool hello_udp(Instante ahora);
  // When `hello_udp` says yes next (the past when one is due now); none while registered.
  std::optional<Instante> proximo_hello() const;
  // Anything from the relay over UDP: UDP reaches it.
  void respuesta_udp();
  // WELCOME over UDP: registered there (the TCP link, if any, is no longer needed).
  void bienvenida_udp();
  // Keep-alives over UDP went unanswered, or the NAT gave a new mapping: register again.
  void udp_perdido();
  // The latest network check: whether UDP answered at all.
  void informe(const NetReport& r) { informe_sin_udp_ = !r.udp_v4 && !r.udp_v6; }

  // --- TCP
  // True when a TCP link should be opened now; it then counts as open (connecting).
  bool abrir_tcp(Instante ahora);
  // When `abrir_tcp` says yes next unless something arrives first; none while it cannot.
  std::optional<Instante> proximo_tcp() const;
  // WELCOME over the link.
  void bienvenida_tcp();
  // The link failed or was lost; the next one waits a growing time.
  void tcp_caido(Instante ahora);
  // A link is open that UDP has made unneeded: close it, then call `tcp_cerrado`.
  bool cerrar_tcp() const { return tcp_abierto_ && udp_en_linea_; }
  void tcp_cerrado();

  // --- state
  bool udp_en_linea() const { return udp_en_linea_; }
  bool tcp_en_linea() const { return tcp_en_linea_; }
  bool tcp_abierto() const { return tcp_abierto_; }
  bool en_linea() const { return udp_en_linea_ || tcp_en_linea_; }
  // Relayed traffic goes over the TCP link.
  bool por_tcp() const { return !udp_en_linea_ && tcp_en_linea_; }
  // UDP does not reach the relay: the TCP link is wanted, and no hole punching is tried.
  bool udp_bloqueado(Instante ahora) const;

 private:
  bool udp_en_linea_ = false, tcp_en_linea_ = false, tcp_abierto_ = false;
  bool informe_sin_udp_ = false;
  std::optional<Instante> ultimo_hello_;
  std::chrono::milliseconds espera_hello_ = HELLO_PRIMERO;
  std::optional<Instante> sin_respuesta_desde_;  // first HELLO not answered yet
  Instante proximo_tcp_{};
  std::chrono::seconds espera_tcp_ = TCP_PRIMERO;
};

}  // namespace kv::net
