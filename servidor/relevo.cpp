/*
 * Decides, for each relay message from a UDP datagram or a TCP link, what to send and where.
 * Discovery traffic only gets probe replies. On the relay port a key proves itself by signing a
 * challenge nonce, derived by HMAC from a per-process secret, the sender's address, the key and a
 * 30-second window, so no challenge is stored. A successful Auth binds the key in Presencia, and
 * SEND from that bound address is then forwarded to the destination's bound address. Per-key and
 * per-IP token tables limit traffic, and no answer is larger than its request.
 */
#include "servidor/relevo.h"

#include <sodium.h>

#include <cstring>

#include "base/panico.h"

namespace kv::servidor {

namespace {

constexpr auto CUBETA = std::chrono::seconds(30);

asio::ip::address ip_de(const asio::ip::udp::endpoint& e) { return net::normalizar(e).address(); }

template <class T>
bool es(const net::MensajeRelevo& m) {
  return std::holds_alternative<T>(m);
}

}  // namespace

Relevo::Relevo(std::shared_ptr<Presencia> presencia, std::array<std::uint8_t, 32> secreto, OpcionesRelevo op)
    : presencia_(std::move(presencia)),
      secreto_(secreto),
      op_(op),
      bytes_llave_(op.rafaga_llave, op.bytes_llave_por_s),
      desconocidos_(op.rafaga_desconocido, op.desconocido_por_s),
      bytes_ip_(op.rafaga_ip, op.bytes_ip_por_s),
      control_ip_(op.rafaga_control_ip, op.control_ip_por_s) {
  if (sodium_init() < 0) panic("libsodium no se pudo iniciar");
  // Answers to datagrams are encoded into this one buffer, which every recibir call reuses.
  respuesta_.reserve(128);
}

// Index of the 30 s window: 95 s since the clock's epoch falls in window 3.
std::int64_t Relevo::cubeta(Instante ahora) { return ahora.time_since_epoch() / CUBETA; }

net::Nonce Relevo::nonce(const asio::ip::udp::endpoint& origen, const LlavePublica& llave,
                         std::int64_t cubeta) const {
  std::vector<std::uint8_t> m;
  m.reserve(64);
  // Binds the nonce to the sender's address, the key and the window (big-endian), so a nonce
  // issued for another address or key does not match.
  net::escribir_direccion(m, origen);
  m.insert(m.end(), llave.begin(), llave.end());
  for (int i = 7; i >= 0; --i)
    m.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(cubeta) >> (8 * i)));
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256(mac.data(), m.data(), m.size(), secreto_.data());
  net::Nonce n{};
  // The HMAC is truncated to the nonce's size.
  std::memcpy(n.data(), mac.data(), n.size());
  return n;
}

std::optional<Relevo::Envio> Relevo::recibir(std::span<std::uint8_t> datos,
                                             const asio::ip::udp::endpoint& origen, Puerto puerto,
                                             Instante ahora) {
  // Datagrams claiming a source in the link prefix are dropped.
  if (enlace_de(origen)) return std::nullopt;  // a datagram posing as a TCP link
  return atender(datos, origen, origen, puerto, ahora, respuesta_);
}

std::optional<Relevo::Envio> Relevo::recibir_tcp(std::span<std::uint8_t> datos,
                                                 const asio::ip::udp::endpoint& enlace,
                                                 const asio::ip::udp::endpoint& observada, Instante ahora,
                                                 std::vector<std::uint8_t>& respuesta) {
  // Link traffic always takes the relay-port path, and its answer goes into the caller's buffer.
  return atender(datos, enlace, observada, Puerto::Relevo, ahora, respuesta);
}

// `origen` is who sent it (the address presence knows: a datagram's source, or a link's
// synthetic address); `observada` is where it really came from.
std::optional<Relevo::Envio> Relevo::atender(std::span<std::uint8_t> datos,
                                             const asio::ip::udp::endpoint& origen,
                                             const asio::ip::udp::endpoint& observada, Puerto puerto,
                                             Instante ahora, std::vector<std::uint8_t>& respuesta) {
  const auto m = net::decodificar_relevo(datos);
  if (!m) return std::nullopt;
  const std::size_t tam = datos.size();
  // Per-IP limits use the real peer, so TCP links are counted by their actual address, not their
  // synthetic one.
  const auto ip = ip_de(observada);
  auto responder = [&](const net::MensajeRelevo& r) -> std::optional<Envio> {
    respuesta = net::codificar(r);
    // Never an amplifier: an answer larger than its request is not sent.
    if (respuesta.size() > tam) return std::nullopt;
    return Envio{origen, respuesta};
  };

  if (puerto == Puerto::Descubrimiento) {
    if (!es<net::Probe>(*m) || !control_ip_.tomar(ip, 1, ahora)) return std::nullopt;
    return responder(net::ProbeReply{std::get<net::Probe>(*m).txid, observada});
  }

  // Forwarding: the hot path.
  if (const auto* s = std::get_if<net::Send>(&*m)) {
    const auto de = presencia_->refrescar(origen, ahora);
    if (!de) return std::nullopt;  // SEND only from a key's bound address
    const double n = static_cast<double>(s->carga.size());
    // Payload bytes are charged to both the sending key and its IP; running out in either drops
    // the packet.
    if (!bytes_llave_.tomar(*de, n, ahora) || !bytes_ip_.tomar(ip, n, ahora)) return std::nullopt;
    const auto a = presencia_->direccion(s->destino, ahora);
    if (!a) {
      // UnknownPeer answers are limited per sending key.
      if (!desconocidos_.tomar(*de, 1, ahora)) return std::nullopt;
      return responder(net::UnknownPeer{s->destino});
    }
    // SEND and RECV headers have the same size: rewrite in place and send the same bytes on.
    net::escribir_cabecera_relevo(datos.data(), net::Tipo::Recv, *de);
    return Envio{*a, datos};
  }

  if (const auto* k = std::get_if<net::Keepalive>(&*m)) {
    const auto de = presencia_->refrescar(origen, ahora);
    // refrescar has already extended the binding when the key matches.
    if (de && *de == k->llave) return responder(net::KeepaliveAck{observada});
    // Not bound here (the relay restarted, the binding lapsed, or a NAT rebinding moved the
    // client): never acknowledged, but challenged at once so it can authenticate again.
    if (!control_ip_.tomar(ip, 1, ahora)) return std::nullopt;
    return responder(net::Challenge{nonce(origen, k->llave, cubeta(ahora)), observada});
  }

  // Everything else costs work for an unauthenticated sender: limited per IP.
  if (!control_ip_.tomar(ip, 1, ahora)) return std::nullopt;

  if (const auto* h = std::get_if<net::Hello>(&*m)) {
    return responder(net::Challenge{nonce(origen, h->llave, cubeta(ahora)), observada});
  }
  if (const auto* a = std::get_if<net::Auth>(&*m)) {
    const std::int64_t c = cubeta(ahora);
    const auto ahora_n = nonce(origen, a->llave, c);
    // The previous window is accepted too, so a challenge stays valid 30 to 60 s, depending on
    // when in its window it was issued.
    const auto antes_n = nonce(origen, a->llave, c - 1);
    const bool fresco = sodium_memcmp(a->nonce.data(), ahora_n.data(), a->nonce.size()) == 0 ||
                        sodium_memcmp(a->nonce.data(), antes_n.data(), a->nonce.size()) == 0;
    if (!fresco || !es_llave_valida(a->llave)) return std::nullopt;
    // The signature covers the nonce and the key, showing that the key's holder answered this
    // challenge.
    if (!net::verificar(a->llave, net::mensaje_auth(a->nonce, a->llave), a->firma)) return std::nullopt;
    // Fails when the presence table is full of live bindings.
    if (!presencia_->enlazar(a->llave, origen, ahora)) return std::nullopt;
    return responder(net::Welcome{observada, op_.keepalive_s});
  }
  if (const auto* b = std::get_if<net::Bye>(&*m)) {
    // Only the currently bound address can end a binding, and only with a valid signature over the
    // key and observed address; no answer is sent either way.
    if (presencia_->direccion(b->llave, ahora) != origen) return std::nullopt;
    if (net::verificar(b->llave, net::mensaje_bye(b->llave, observada), b->firma))
      presencia_->quitar(b->llave, origen);
    return std::nullopt;
  }
  if (const auto* p = std::get_if<net::Probe>(&*m)) {
    return responder(net::ProbeReply{p->txid, observada});
  }
  // Messages that only a relay sends.
  return std::nullopt;
}

std::shared_ptr<Relevo> crear_relevo(std::shared_ptr<Presencia> presencia, OpcionesRelevo op) {
  if (sodium_init() < 0) panic("libsodium no se pudo iniciar");
  std::array<std::uint8_t, 32> secreto{};
  // A fresh secret on each start, so nonces issued before a restart no longer verify.
  randombytes_buf(secreto.data(), secreto.size());
  auto r = std::make_shared<Relevo>(std::move(presencia), secreto, op);
  // Only the local copy is wiped; the Relevo keeps its own.
  sodium_memzero(secreto.data(), secreto.size());
  return r;
}

// Forgets lapsed bindings and the full buckets of all four rate tables.
void Relevo::podar(Instante ahora) {
  presencia_->podar(ahora);
  bytes_llave_.podar(ahora);
  desconocidos_.podar(ahora);
  bytes_ip_.podar(ahora);
  control_ip_.podar(ahora);
}

}  // namespace kv::servidor
