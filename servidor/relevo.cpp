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
  respuesta_.reserve(128);
}

std::int64_t Relevo::cubeta(Instante ahora) { return ahora.time_since_epoch() / CUBETA; }

net::Nonce Relevo::nonce(const asio::ip::udp::endpoint& origen, const LlavePublica& llave, std::int64_t cubeta) const {
  std::vector<std::uint8_t> m;
  m.reserve(64);
  net::escribir_direccion(m, origen);
  m.insert(m.end(), llave.begin(), llave.end());
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(cubeta) >> (8 * i)));
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256(mac.data(), m.data(), m.size(), secreto_.data());
  net::Nonce n{};
  std::memcpy(n.data(), mac.data(), n.size());
  return n;
}

std::optional<Relevo::Envio> Relevo::responder(const asio::ip::udp::endpoint& destino, const net::MensajeRelevo& m,
                                               std::size_t tam_pedido) {
  respuesta_ = net::codificar(m);
  // Never an amplifier: an answer larger than its request is not sent.
  if (respuesta_.size() > tam_pedido) return std::nullopt;
  return Envio{destino, respuesta_};
}

std::optional<Relevo::Envio> Relevo::recibir(std::span<std::uint8_t> datos, const asio::ip::udp::endpoint& origen,
                                             Puerto puerto, Instante ahora) {
  const auto m = net::decodificar_relevo(datos);
  if (!m) return std::nullopt;
  const std::size_t tam = datos.size();

  if (puerto == Puerto::Descubrimiento) {
    if (!es<net::Probe>(*m) || !control_ip_.tomar(ip_de(origen), 1, ahora)) return std::nullopt;
    return responder(origen, net::ProbeReply{std::get<net::Probe>(*m).txid, origen}, tam);
  }

  // Forwarding: the hot path.
  if (const auto* s = std::get_if<net::Send>(&*m)) {
    const auto de = presencia_->refrescar(origen, ahora);
    if (!de) return std::nullopt;  // SEND only from a key's bound address
    const double n = static_cast<double>(s->carga.size());
    if (!bytes_llave_.tomar(*de, n, ahora) || !bytes_ip_.tomar(ip_de(origen), n, ahora)) return std::nullopt;
    const auto a = presencia_->direccion(s->destino, ahora);
    if (!a) {
      if (!desconocidos_.tomar(*de, 1, ahora)) return std::nullopt;
      return responder(origen, net::UnknownPeer{s->destino}, tam);
    }
    // SEND and RECV headers have the same size: rewrite in place and send the same bytes on.
    net::escribir_cabecera_relevo(datos.data(), net::Tipo::Recv, *de);
    return Envio{*a, datos};
  }

  if (const auto* k = std::get_if<net::Keepalive>(&*m)) {
    const auto de = presencia_->refrescar(origen, ahora);
    if (de && *de == k->llave) return responder(origen, net::KeepaliveAck{origen}, tam);
    // Not bound here (the relay restarted, the binding lapsed, or a NAT rebinding moved the
    // client): never acknowledged, but challenged at once so it can authenticate again.
    if (!control_ip_.tomar(ip_de(origen), 1, ahora)) return std::nullopt;
    return responder(origen, net::Challenge{nonce(origen, k->llave, cubeta(ahora)), origen}, tam);
  }

  // Everything else costs work for an unauthenticated sender: limited per IP.
  if (!control_ip_.tomar(ip_de(origen), 1, ahora)) return std::nullopt;

  if (const auto* h = std::get_if<net::Hello>(&*m)) {
    return responder(origen, net::Challenge{nonce(origen, h->llave, cubeta(ahora)), origen}, tam);
  }
  if (const auto* a = std::get_if<net::Auth>(&*m)) {
    const std::int64_t c = cubeta(ahora);
    const auto ahora_n = nonce(origen, a->llave, c);
    const auto antes_n = nonce(origen, a->llave, c - 1);
    const bool fresco = sodium_memcmp(a->nonce.data(), ahora_n.data(), a->nonce.size()) == 0 ||
                        sodium_memcmp(a->nonce.data(), antes_n.data(), a->nonce.size()) == 0;
    if (!fresco || !es_llave_valida(a->llave)) return std::nullopt;
    if (!net::verificar(a->llave, net::mensaje_auth(a->nonce, a->llave), a->firma)) return std::nullopt;
    if (!presencia_->enlazar(a->llave, origen, ahora)) return std::nullopt;
    return responder(origen, net::Welcome{origen, op_.keepalive_s}, tam);
  }
  if (const auto* b = std::get_if<net::Bye>(&*m)) {
    if (presencia_->direccion(b->llave, ahora) != origen) return std::nullopt;
    if (net::verificar(b->llave, net::mensaje_bye(b->llave, origen), b->firma)) presencia_->quitar(b->llave, origen);
    return std::nullopt;
  }
  if (const auto* p = std::get_if<net::Probe>(&*m)) {
    return responder(origen, net::ProbeReply{p->txid, origen}, tam);
  }
  // Messages that only a relay sends.
  return std::nullopt;
}

void Relevo::podar(Instante ahora) {
  presencia_->podar(ahora);
  bytes_llave_.podar(ahora);
  desconocidos_.podar(ahora);
  bytes_ip_.podar(ahora);
  control_ip_.podar(ahora);
}

}  // namespace kv::servidor
