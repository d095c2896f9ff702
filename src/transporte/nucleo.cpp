#include "transporte/nucleo.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/panico.h"
#include "transporte/gro.h"

namespace kv::net::detail {
namespace {

constexpr std::size_t MAX_PAQUETE = 1200;      // QUIC packets stay below this (relay header)
constexpr std::size_t MAX_LOTE = 64;           // segments per GSO send
constexpr std::size_t MAX_BYTES_LOTE = 65000;  // one GSO send is one IP datagram's payload at most
constexpr std::size_t MAX_DGR_COLA = 64;
constexpr std::size_t MAX_ENTRANTES = 64;
constexpr std::size_t MAX_CONEXIONES = 1024;
constexpr std::size_t MAX_PARES = 1024;
// Pings of ours waiting for their pong, per peer; a peer's pings are answered with one of ours
// to the same address at most every PAUSA_PING_INVERSO, and to at most MAX_PINGS addresses.
constexpr std::size_t MAX_PINGS = 256;
constexpr auto PAUSA_PING_INVERSO = std::chrono::milliseconds(200);
constexpr std::size_t LARGO_CID = 16;
constexpr std::size_t BLOQUE_RX = 32u << 10;  // receive buffer blocks grow up to twice this
constexpr std::array<int, 6> RAFAGA_MS{0, 250, 500, 1000, 2000, 3000};
// How often a live connection's path snapshot (the relay path's RTT) is refreshed.
constexpr auto REFRESCO_CAMINOS = std::chrono::seconds(1);
constexpr auto LATIDO = std::chrono::seconds(2);  // pings on trusted direct paths
constexpr auto RONDA = std::chrono::seconds(5);   // a new punching round without one
// A connection idle this long sends a PING, which the peer acknowledges.
constexpr ngtcp2_duration KEEP_ALIVE = NGTCP2_SECONDS;

ngtcp2_tstamp marca(Instante t) {
  return ngtcp2_tstamp(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
Instante instante(ngtcp2_tstamp t) {
  return Instante(std::chrono::duration_cast<Instante::duration>(std::chrono::nanoseconds(t)));
}

std::string clave_cid(const std::uint8_t* d, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(d), n);
}

Direccion desde_sockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& s = reinterpret_cast<const sockaddr_in&>(ss);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &s.sin_addr, 4);
    return Direccion(asio::ip::address_v4(b), ntohs(s.sin_port));
  }
  const auto& s = reinterpret_cast<const sockaddr_in6&>(ss);
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &s.sin6_addr, 16);
  return normalizar(Direccion(asio::ip::address_v6(b, s.sin6_scope_id), ntohs(s.sin6_port)));
}

socklen_t a_sockaddr(const Direccion& d, sockaddr_storage& ss, bool socket_v6) {
  std::memset(&ss, 0, sizeof ss);
  const auto a = d.address();
  if (!socket_v6) {
    if (!a.is_v4()) return 0;
    auto& s = reinterpret_cast<sockaddr_in&>(ss);
    s.sin_family = AF_INET;
    s.sin_port = htons(d.port());
    const auto b = a.to_v4().to_bytes();
    std::memcpy(&s.sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto& s = reinterpret_cast<sockaddr_in6&>(ss);
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(d.port());
  const auto v6 = a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
  const auto b = v6.to_bytes();
  std::memcpy(&s.sin6_addr, b.data(), 16);
  s.sin6_scope_id = v6.scope_id();
  return sizeof(sockaddr_in6);
}

// Virtual addresses that QUIC sees: fd6b:7600::1 locally, fd6b:7600::<n> for connection n.
sockaddr_in6 virtual_addr(std::uint64_t n) {
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(1);
  s.sin6_addr.s6_addr[0] = 0xfd;
  s.sin6_addr.s6_addr[1] = 0x6b;
  s.sin6_addr.s6_addr[2] = 0x76;
  for (int i = 0; i < 8; ++i) s.sin6_addr.s6_addr[15 - i] = std::uint8_t(n >> (8 * i));
  return s;
}

bool traza() {
  static const bool t = std::getenv("KIVOTEL_TRAZA_TRANSPORTE") != nullptr;
  return t;
}
#define TRAZA(...)                                       \
  do {                                                   \
    if (traza()) {                                       \
      std::fprintf(stderr, "[transporte] " __VA_ARGS__); \
      std::fputc('\n', stderr);                          \
    }                                                    \
  } while (0)

ConnImpl* de(void* user_data) { return static_cast<ConnImpl*>(user_data); }

// ------------------------------------------------------------------------------------------
// ngtcp2 callbacks. They run inside ngtcp2 calls made with the endpoint lock held.

void cb_rand(std::uint8_t* dest, std::size_t n, const ngtcp2_rand_ctx*) { randombytes_buf(dest, n); }

int cb_nuevo_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t largo, void* ud) {
  auto* c = de(ud);
  randombytes_buf(cid->data, largo);
  if (cid->data[0] == CID_PROHIBIDO_0) cid->data[0] ^= 0x20;
  cid->datalen = largo;
  crypto_generichash(token, NGTCP2_STATELESS_RESET_TOKENLEN, cid->data, largo, c->n->secreto_reset.data(),
                     c->n->secreto_reset.size());
  c->n->registrar_cid(*c, cid->data, largo);
  return 0;
}

int cb_quitar_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = de(ud);
  const auto k = clave_cid(cid->data, cid->datalen);
  c->n->olvidar_cid(cid->data, cid->datalen);
  std::erase(c->cids, k);
  return 0;
}

int cb_datos(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* datos,
             std::size_t n, void* ud, void*) {
  auto* c = de(ud);
  Flujo* f = c->flujo(id);
  if (!f) {
    // Already given up here: give the connection credit back at once.
    if (n > 0) ngtcp2_conn_extend_max_offset(c->conn, n);
    return 0;
  }
  if (n > 0 && !f->stop_local) {
    // Packets append to blocks that grow with what is waiting to be read: a bulk stream
    // allocates once per many packets, a stream of small messages keeps small blocks.
    auto& r = f->recibido;
    if (r.empty() || r.back().capacity() - r.back().size() < n) {
      r.emplace_back();
      r.back().reserve(std::max(n, 2 * std::min(BLOQUE_RX, f->pendiente + n)));
    }
    r.back().insert(r.back().end(), datos, datos + n);
    f->pendiente += n;
  } else if (n > 0) {
    // Nobody will read it: give the connection credit back at once.
    ngtcp2_conn_extend_max_offset(c->conn, n);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) f->fin_recibido = true;
  c->n->tocadas.insert(c);
  return 0;
}

int cb_confirmado(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t n, void* ud, void*) {
  auto* c = de(ud);
  Flujo* f = c->flujo(id);
  if (!f) return 0;
  f->confirmado += n;
  while (!f->trozos.empty() && f->base + f->trozos.front().size() <= f->confirmado && f->idx_envio > 0) {
    f->base += f->trozos.front().size();
    f->trozos.pop_front();
    --f->idx_envio;
  }
  c->n->soltar_flujo_si_libre(*c, id);
  return 0;
}

int cb_abierto(ngtcp2_conn* conn, std::int64_t id, void* ud) {
  auto* c = de(ud);
  TRAZA("flujo %lld abierto en %u", (long long)id, c->n->puerto_local);
  if (ngtcp2_conn_is_local_stream(conn, id)) return 0;
  Flujo& f = c->flujos[id];
  f.id = id;
  f.local = false;
  f.bidi = ngtcp2_is_bidi_stream(id);
  f.en_cola = true;
  (f.bidi ? c->entrantes_bidi : c->entrantes_uni).push_back(id);
  return 0;
}

int cb_cerrado(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t codigo, void* ud, void*) {
  auto* c = de(ud);
  TRAZA("flujo %lld cerrado en %u", (long long)id, c->n->puerto_local);
  if (Flujo* f = c->flujo(id)) {
    f->cerrado = true;
    // ngtcp2 answers a STOP_SENDING with a reset on its own and says nothing else: a send side
    // that closes before all of it was acknowledged was stopped by the peer.
    const bool envia = f->local || f->bidi;
    const std::uint64_t dado = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? codigo : 0;
    if (envia && f->detenido_sin_codigo && !f->reset_local)
      f->detenido = dado;  // a write found it shut first; the peer's code comes only now
    else if (envia && !f->reset_local && !f->detenido && !(f->fin_enviado && f->confirmado == f->escrito))
      f->detenido = dado;
    f->detenido_sin_codigo = false;
    if (!f->fin_recibido && !f->reset_recibido && !(f->local && !f->bidi))
      f->reset_recibido = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? codigo : 0;
    c->n->soltar_flujo_si_libre(*c, id);
  }
  return 0;
}

int cb_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t codigo, void* ud, void*) {
  auto* c = de(ud);
  if (Flujo* f = c->flujo(id)) f->reset_recibido = codigo;
  return 0;
}

int cb_datagrama(ngtcp2_conn*, std::uint32_t, const std::uint8_t* datos, std::size_t n, void* ud) {
  auto* c = de(ud);
  if (c->dgr_rx.size() >= MAX_DGR_COLA) c->dgr_rx.pop_front();
  c->dgr_rx.emplace_back(datos, datos + n);
  return 0;
}

int cb_handshake(ngtcp2_conn*, void* ud) {
  auto* c = de(ud);
  if (!c->remota) return NGTCP2_ERR_CALLBACK_FAILURE;  // never without a verified certificate
  c->handshake = true;
  const auto* p = ngtcp2_conn_get_remote_transport_params(c->conn);
  if (p && p->max_datagram_frame_size > 3) {
    std::lock_guard l(c->mi);
    c->max_dgr_inst = std::min<std::size_t>(p->max_datagram_frame_size - 3, 1150);
  }
  return 0;
}

// TLS: the peer's certificate must carry the key this connection is routed for.
int verificar_par(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  auto* c = static_cast<ConnImpl*>(ref->user_data);
  const auto k = llave_del_par(s);
  if (!k) {
    c->error_handshake =
        kv::Error("el otro equipo no presentó una clave válida", {}, int(Errc::HandshakeFailed));
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (sodium_memcmp(k->data(), c->par.data(), 32) != 0) {
    c->error_handshake =
        kv::Error("el equipo no respondió a la clave de seguridad", {}, int(Errc::PeerKeyMismatch));
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  c->remota = *k;
  return 0;
}

ngtcp2_conn* conn_de_ref(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn; }

}  // namespace

// ------------------------------------------------------------------------------------------

ConnImpl::ConnImpl(std::shared_ptr<Nucleo> nucleo) : n(std::move(nucleo)), timer(n->ex) {}

ConnImpl::~ConnImpl() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

Nucleo::Nucleo(asio::any_io_executor e, EndpointConfig c)
    : ex(e), hebra(asio::make_strand(e)), cfg(std::move(c)), sock(e), reloj_tic(hebra) {
  yo = llave_publica(cfg.secret.seed);
  randombytes_buf(secreto_reset.data(), secreto_reset.size());
  prueba = cfg.test;
}

Nucleo::~Nucleo() { sodium_memzero(cfg.secret.seed.data(), cfg.secret.seed.size()); }

void Nucleo::registrar_cid(ConnImpl& c, const std::uint8_t* d, std::size_t n) {
  auto k = clave_cid(d, n);
  por_cid[k] = &c;
  c.cids.push_back(std::move(k));
}

void Nucleo::olvidar_cid(const std::uint8_t* d, std::size_t n) { por_cid.erase(clave_cid(d, n)); }

void Nucleo::publicar_en_linea(bool v) {
  en_linea = v;
  std::lock_guard l(mi);
  en_linea_inst = v;
}

// ------------------------------------------------------------------------------------------
// Sending.

void Nucleo::enviar_udp(const Direccion& d, const std::uint8_t* datos, std::size_t n, std::size_t segmento) {
  if (cerrado || !sock.is_open()) return;
  sockaddr_storage ss;
  const bool v6 = socket_v6;
  const socklen_t largo = a_sockaddr(d, ss, v6);
  if (largo == 0) return;
  iovec iov{const_cast<std::uint8_t*>(datos), n};
  msghdr mh{};
  mh.msg_name = &ss;
  mh.msg_namelen = largo;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  if (segmento && segmento < n && gso) {
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const std::uint16_t s = std::uint16_t(segmento);
    std::memcpy(CMSG_DATA(cm), &s, sizeof s);
  }
  const ssize_t r = ::sendmsg(sock.native_handle(), &mh, MSG_DONTWAIT);
  if (r < 0)
    TRAZA("%u envío a %s:%u falló: %s", puerto_local, d.address().to_string().c_str(), d.port(),
          std::strerror(errno));
  if (r < 0 && mh.msg_control && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
    // No GSO here: send the segments one by one from now on.
    gso = false;
    for (std::size_t off = 0; off < n; off += segmento)
      enviar_udp(d, datos + off, std::min(segmento, n - off));
  }
  // Other errors (EAGAIN, unreachable) lose the datagram; QUIC recovers.
}

void Nucleo::enviar_relevo(const MensajeRelevo& mensaje) {
  if (via.por_tcp() && tcp) {
    tcp->encolar(codificar(mensaje), false);
    return;
  }
  enviar_relevo_udp(mensaje);
}

namespace {

// Packs QUIC packets for one destination into GSO batches, adding the relay header when needed.
class Lote {
 public:
  Lote(Nucleo& n, std::optional<Direccion> directa, const LlavePublica& par)
      : n_(n), directa_(directa), par_(par) {
    if (!directa_ && n.en_linea && !n.prueba.drop_relay) {
      if (n.via.por_tcp())
        tcp_ = n.tcp.get();
      else if (n.relevo)
        relevo_ = *n.relevo;
    }
    if (n.lote.size() < MAX_LOTE * (CABECERA_RELEVO + MAX_PAQUETE))
      n.lote.resize(MAX_LOTE * (CABECERA_RELEVO + MAX_PAQUETE));
  }
  ~Lote() { vaciar(); }
  bool hay_ruta() const { return directa_ || relevo_ || tcp_; }
  // Where the next packet is to be written, MAX_PAQUETE bytes: in place in the batch, after
  // the relay header, so that it is not copied again.
  std::uint8_t* destino() {
    if (tcp_) return n_.lote.data();
    if (cuenta_ == MAX_LOTE) vaciar();
    return n_.lote.data() + largo_ + cabecera();
  }
  // The packet written at destino() is `n` bytes long.
  void confirmar(std::size_t n) {
    if (!hay_ruta()) return;
    if (tcp_) {
      // Over the link each packet is one frame; when its queue is full the packet is lost.
      tcp_->encolar_relevo(Tipo::Send, par_, std::span(n_.lote.data(), n), true);
      return;
    }
    const std::size_t cab = cabecera();
    const std::size_t seg = cab + n;
    if (cuenta_ > 0 && (seg > segmento_ || corto_ || largo_ + seg > MAX_BYTES_LOTE)) {
      // It starts the next batch: send the ones before it, then move it to the front.
      const std::size_t desde = largo_;
      vaciar();
      std::memmove(n_.lote.data() + cab, n_.lote.data() + desde + cab, n);
    }
    if (cuenta_ == 0) segmento_ = seg;
    if (cab) escribir_cabecera_relevo(n_.lote.data() + largo_, Tipo::Send, par_);
    largo_ += seg;
    ++cuenta_;
    corto_ = seg < segmento_;
  }
  void agregar(const std::uint8_t* p, std::size_t n) {
    if (!hay_ruta()) return;
    std::memcpy(destino(), p, n);
    confirmar(n);
  }
  void vaciar() {
    if (cuenta_ == 0) return;
    n_.enviar_udp(directa_ ? *directa_ : *relevo_, n_.lote.data(), largo_, cuenta_ > 1 ? segmento_ : 0);
    cuenta_ = 0;
    largo_ = 0;
    corto_ = false;
  }

 private:
  Nucleo& n_;
  std::optional<Direccion> directa_, relevo_;
  CanalTramas* tcp_ = nullptr;
  std::size_t cabecera() const { return directa_ ? 0 : CABECERA_RELEVO; }

  LlavePublica par_;
  std::size_t segmento_ = 0, largo_ = 0, cuenta_ = 0;
  bool corto_ = false;
};

}  // namespace

std::optional<Direccion> Nucleo::ruta_directa(Par& p, Instante ahora) {
  if (prueba.drop_direct) return std::nullopt;
  return p.sel.mejor(ahora);
}

void Nucleo::escribir(ConnImpl& c) {
  if (!c.viva()) return;
  const Instante ahora = Reloj::now();
  const ngtcp2_tstamp ts = marca(ahora);
  Par* p = par(c.par, false);
  Lote lote(*this, p ? ruta_directa(*p, ahora) : std::nullopt, c.par);
  // Without a route nothing is written: QUIC keeps it for when one opens, instead of
  // counting it as sent and waiting out its backed-off retransmission timer.
  if (!lote.hay_ruta()) return;

  const std::size_t cuanto = ngtcp2_conn_get_send_quantum(c.conn);
  const std::size_t max_paquetes = std::clamp<std::size_t>(cuanto / MAX_PAQUETE, 2, MAX_LOTE);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::set<std::int64_t> bloqueados;
  std::size_t paquetes = 0;

  auto siguiente_flujo = [&]() -> Flujo* {
    if (c.flujos.empty()) return nullptr;
    auto it = c.flujos.upper_bound(c.ultimo_rr);
    for (std::size_t i = 0; i < c.flujos.size(); ++i, ++it) {
      if (it == c.flujos.end()) it = c.flujos.begin();
      Flujo& f = it->second;
      if (f.hay_envio() && !f.detenido && !f.reset_local && !bloqueados.count(f.id)) return &f;
    }
    return nullptr;
  };

  while (paquetes < max_paquetes) {
    // Datagrams first: they are for voice and must not wait behind bulk data.
    if (!c.dgr_tx.empty()) {
      ngtcp2_vec v{c.dgr_tx.front().data(), c.dgr_tx.front().size()};
      int aceptado = 0;
      const auto nw = ngtcp2_conn_writev_datagram(c.conn, &ps.path, &pi, lote.destino(), MAX_PAQUETE,
                                                  &aceptado, NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
      if (nw < 0) {
        if (nw == NGTCP2_ERR_INVALID_STATE || nw == NGTCP2_ERR_INVALID_ARGUMENT) {
          c.dgr_tx.pop_front();
          continue;
        }
        lote.vaciar();
        cerrar_por_error(c, int(nw));
        return;
      }
      if (aceptado) c.dgr_tx.pop_front();
      if (nw == 0) break;
      lote.confirmar(std::size_t(nw));
      ++paquetes;
      continue;
    }

    Flujo* f = siguiente_flujo();
    std::array<ngtcp2_vec, 16> vecs;
    std::size_t nv = 0, total = 0;
    std::uint32_t banderas = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t sid = -1;
    bool todo = true;
    if (f) {
      sid = f->id;
      for (std::size_t i = f->idx_envio; i < f->trozos.size(); ++i) {
        if (nv == vecs.size()) {
          todo = false;
          break;
        }
        const std::size_t off = i == f->idx_envio ? f->off_envio : 0;
        vecs[nv++] = {f->trozos[i].data() + off, f->trozos[i].size() - off};
        total += f->trozos[i].size() - off;
      }
      banderas |= NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (todo && f->fin_pedido) banderas |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize escrito_datos = -1;
    const auto nw = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, lote.destino(), MAX_PAQUETE,
                                              &escrito_datos, banderas, sid, vecs.data(), nv, ts);
    if (f) f = c.flujo(sid);  // a callback inside the write may have released it
    auto avanzar = [&](Flujo& fl, std::size_t k) {
      fl.anunciar = false;  // its frame is written
      while (k > 0 && fl.idx_envio < fl.trozos.size()) {
        const std::size_t resto = fl.trozos[fl.idx_envio].size() - fl.off_envio;
        const std::size_t t = std::min(resto, k);
        fl.off_envio += t;
        k -= t;
        if (fl.off_envio == fl.trozos[fl.idx_envio].size()) {
          ++fl.idx_envio;
          fl.off_envio = 0;
        }
      }
      if ((banderas & NGTCP2_WRITE_STREAM_FLAG_FIN) && fl.idx_envio == fl.trozos.size())
        fl.fin_enviado = true;
    };
    if (nw < 0) {
      if (nw == NGTCP2_ERR_WRITE_MORE) {
        if (f && escrito_datos >= 0) avanzar(*f, std::size_t(escrito_datos));
        if (f && escrito_datos == 0 && total == 0 && !f->hay_envio()) bloqueados.insert(f->id);
        if (f && total == 0 && f->fin_enviado) c.ultimo_rr = f->id;
        continue;
      }
      if (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED || nw == NGTCP2_ERR_STREAM_SHUT_WR ||
          nw == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (f) {
          bloqueados.insert(f->id);
          if (nw != NGTCP2_ERR_STREAM_DATA_BLOCKED && !f->detenido) {
            f->detenido = 0;
            f->detenido_sin_codigo = !f->cerrado;
          }
        }
        continue;
      }
      lote.vaciar();
      cerrar_por_error(c, int(nw));
      return;
    }
    if (f) {
      if (escrito_datos >= 0) avanzar(*f, std::size_t(escrito_datos));
      c.ultimo_rr = f->id;
    }
    if (nw == 0) break;
    lote.confirmar(std::size_t(nw));
    ++paquetes;
  }
  lote.vaciar();
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
}

// After an outage the loss-detection timer may have backed off to many seconds, and the data
// would wait that long after the path is back. So when something shows the peer reachable again
// (a packet of its own, a route confirmed anew or changed) and nothing ack-eliciting went out
// for a PTO, the timer fires at once. ngtcp2 0.12 has no call for that, so the expiry is
// handled at the timer's own deadline: the other timers that passes on the way are safe to run
// early (delayed acks, pacing, keep-alive, retired ids; path MTU discovery is off). The one
// that is not, the idle deadline, is checked first and changes nothing when it would fire: the
// connection then simply waits for its own timer.
void Nucleo::camino_vuelve(ConnImpl& c, Instante ahora) {
  if (!c.viva() || !c.handshake) return;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(c.conn, &st);
  const ngtcp2_tstamp ts = marca(ahora), t = st.loss_detection_timer;
  const auto ultimo = st.last_tx_pkt_ts[NGTCP2_PKTNS_ID_APPLICATION];
  if (st.pto_count < 2 || t == UINT64_MAX || t <= ts ||
      (ultimo != UINT64_MAX && ultimo + ngtcp2_conn_get_pto(c.conn) > ts))
    return;
  TRAZA("sonda adelantada en %u (pto_count %zu)", puerto_local, st.pto_count);
  const int rv = ngtcp2_conn_handle_expiry(c.conn, t);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) return;
  if (rv != 0) {
    cerrar_por_error(c, rv);
    return;
  }
  tocadas.insert(&c);
}

void Nucleo::programar(ConnImpl& c) {
  if (!c.conn || c.estado != ConnImpl::Estado::Abierta) return;
  const ngtcp2_tstamp vence = ngtcp2_conn_get_expiry(c.conn);
  const ngtcp2_tstamp ahora = marca(Reloj::now());
  // A timer armed for earlier than needed is harmless (it re-checks); re-arm only if sooner.
  if (c.armado != UINT64_MAX && c.armado > ahora && c.armado <= vence) return;
  if (vence == UINT64_MAX) return;
  c.armado = vence;
  c.timer.expires_at(instante(vence));
  std::weak_ptr<ConnImpl> w = c.shared_from_this();
  std::weak_ptr<Esperable> wn = weak_from_this();
  c.timer.async_wait([w, wn](asio::error_code ec) {
    if (ec) return;
    auto n = std::static_pointer_cast<Nucleo>(wn.lock());
    auto c = w.lock();
    if (!n || !c) return;
    std::lock_guard l(n->m);
    c->armado = UINT64_MAX;
    n->vencimiento(*c);
    n->despertar_bloqueado();
  });
}

void Nucleo::vencimiento(ConnImpl& c) {
  const Instante ahora = Reloj::now();
  if (!c.viva()) return;
  const int rv = ngtcp2_conn_handle_expiry(c.conn, marca(ahora));
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE)
      terminar(c, CloseReason{CloseReason::Kind::IdleTimeout, 0, ""});
    else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
      terminar(c, CloseReason{CloseReason::Kind::HandshakeFailed, 0, "tiempo de espera agotado"});
    else
      cerrar_por_error(c, rv);
    return;
  }
  escribir(c);
  programar(c);
}

// ------------------------------------------------------------------------------------------
// Closing.

void Nucleo::cerrar_local(ConnImpl& c, CloseReason::Kind tipo, std::uint64_t codigo, std::string_view razon) {
  if (c.estado != ConnImpl::Estado::Abierta) return;
  CloseReason r{tipo, codigo, std::string(razon)};
  if (!c.conn) {
    terminar(c, r);
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, codigo,
                                                      reinterpret_cast<const std::uint8_t*>(razon.data()),
                                                      std::min<std::size_t>(razon.size(), 1024));
  std::array<std::uint8_t, MAX_PAQUETE> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto nw = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr,
                                                     marca(Reloj::now()));
  if (nw > 0) {
    Lote lote(
        *this,
        [&]() -> std::optional<Direccion> {
          Par* p = par(c.par, false);
          return p ? ruta_directa(*p, Reloj::now()) : std::nullopt;
        }(),
        c.par);
    lote.agregar(buf.data(), std::size_t(nw));
  }
  const auto pto = ngtcp2_conn_get_pto(c.conn);
  if (nw > 0) {
    // Answer stray packets of the peer with the same close for 3 PTO.
    auto cierre = std::make_shared<Cierre>(Cierre{Bytes(buf.data(), buf.data() + nw), c.par,
                                                  Reloj::now() + std::chrono::nanoseconds(3 * pto), 0});
    for (const auto& k : c.cids) cierres[k] = cierre;
  }
  terminar(c, r);
}

void Nucleo::cerrar_por_aplicacion(ConnImpl& c, std::uint64_t codigo, std::string_view razon) {
  cerrar_local(c, CloseReason::Kind::LocalApplication, codigo, razon);
  despertar_bloqueado();
  avisar_tic();
}

void Nucleo::cerrar_por_error(ConnImpl& c, int rv) {
  TRAZA("%u conexión %llu error %s", puerto_local, (unsigned long long)c.num, ngtcp2_strerror(rv));
  if (!c.viva()) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(c.conn, &ccerr);
    CloseReason r;
    r.code = ccerr.error_code;
    r.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    switch (ccerr.type) {
      case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
        r.kind = CloseReason::Kind::PeerApplication;
        break;
      case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
        r.kind = CloseReason::Kind::IdleTimeout;
        break;
      default:
        r.kind = c.handshake ? CloseReason::Kind::PeerTransport : CloseReason::Kind::HandshakeFailed;
    }
    if (!c.handshake && ccerr.error_code == (0x100u | GNUTLS_A_NO_APPLICATION_PROTOCOL) && !c.error_handshake)
      c.error_handshake = kv::Error("el otro equipo no acepta este protocolo", {}, int(Errc::AlpnRefused));
    terminar(c, r);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_IDLE_CLOSE) {
    terminar(c, CloseReason{rv == NGTCP2_ERR_IDLE_CLOSE ? CloseReason::Kind::IdleTimeout
                                                        : CloseReason::Kind::LocalTransport,
                            0, ngtcp2_strerror(rv)});
    return;
  }
  // A local protocol or TLS failure: tell the peer once, then drop.
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (rv == NGTCP2_ERR_CRYPTO) {
    const auto alerta = ngtcp2_conn_get_tls_alert(c.conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alerta, nullptr, 0);
    if (alerta == GNUTLS_A_NO_APPLICATION_PROTOCOL && !c.error_handshake)
      c.error_handshake = kv::Error("el otro equipo no acepta este protocolo", {}, int(Errc::AlpnRefused));
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  std::array<std::uint8_t, MAX_PAQUETE> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto nw = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr,
                                                     marca(Reloj::now()));
  if (nw > 0) {
    Par* p = par(c.par, false);
    Lote lote(*this, p ? ruta_directa(*p, Reloj::now()) : std::nullopt, c.par);
    lote.agregar(buf.data(), std::size_t(nw));
  }
  terminar(
      c, CloseReason{c.handshake ? CloseReason::Kind::LocalTransport : CloseReason::Kind::HandshakeFailed, 0,
                     ngtcp2_strerror(rv)});
}

void Nucleo::terminar(ConnImpl& c, std::optional<CloseReason> razon) {
  TRAZA("%u conexión %llu termina: %s", puerto_local, (unsigned long long)c.num,
        razon ? razon->texto().c_str() : "");
  if (c.estado == ConnImpl::Estado::Terminada) return;
  if (!c.razon) c.razon = razon ? *razon : CloseReason{CloseReason::Kind::LocalTransport, 0, ""};
  {
    std::lock_guard l(c.mi);
    c.razon_inst = c.razon;
    c.caminos_inst.selected.reset();
  }
  if (c.conn) {
    ngtcp2_conn_del(c.conn);
    c.conn = nullptr;
  }
  if (c.tls) {
    gnutls_deinit(c.tls);
    c.tls = nullptr;
  }
  c.dgr_tx.clear();
  c.estado = ConnImpl::Estado::Terminada;
  c.timer.cancel();
  if (Par* p = par(c.par, false)) {
    --p->usos;
    p->ultimo_uso = Reloj::now();
  }
  quitar(c);
}

void Nucleo::quitar(ConnImpl& c) {
  c.estado = ConnImpl::Estado::Terminada;
  for (const auto& k : c.cids) {
    auto it = por_cid.find(k);
    if (it != por_cid.end() && it->second == &c) por_cid.erase(it);
  }
  c.cids.clear();
  tocadas.erase(&c);
  conexiones.erase(c.num);  // may drop the last reference: nothing may touch `c` after this
}

void Nucleo::soltar_flujo_si_libre(ConnImpl& c, std::int64_t id) {
  Flujo* f = c.flujo(id);
  if (!f || !(f->cerrado || f->terminado()) || f->mano_envio || f->mano_recepcion || f->en_cola) return;
  const bool remoto = !f->local, bidi = f->bidi;
  TRAZA("flujo %lld liberado", (long long)id);
  if (f->pendiente && c.conn) ngtcp2_conn_extend_max_offset(c.conn, f->pendiente);
  c.flujos.erase(id);
  // The peer gets a new stream only once this one is fully handled here.
  if (remoto && c.conn) {
    if (bidi)
      ngtcp2_conn_extend_max_streams_bidi(c.conn, 1);
    else
      ngtcp2_conn_extend_max_streams_uni(c.conn, 1);
  }
}

// ------------------------------------------------------------------------------------------
// Connections.

std::shared_ptr<ConnImpl> Nucleo::crear_conexion(bool servidor, const LlavePublica& k,
                                                 const ngtcp2_pkt_hd* hd, std::string alpn,
                                                 kv::Error* error) {
  auto self = std::static_pointer_cast<Nucleo>(shared_from_this());
  auto c = std::make_shared<ConnImpl>(self);
  c->num = siguiente_num++;
  c->servidor = servidor;
  c->par = k;
  c->alpn = std::move(alpn);
  c->local_virt = virtual_addr(1);
  c->remoto_virt = virtual_addr(0x10000 + c->num);
  c->camino.local = {reinterpret_cast<ngtcp2_sockaddr*>(&c->local_virt), sizeof(sockaddr_in6)};
  c->camino.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&c->remoto_virt), sizeof(sockaddr_in6)};
  c->ref.get_conn = conn_de_ref;
  c->ref.user_data = c.get();

  ngtcp2_callbacks cb{};
  if (servidor)
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  else
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_nuevo_cid;
  cb.remove_connection_id = cb_quitar_cid;
  cb.recv_stream_data = cb_datos;
  cb.acked_stream_data_offset = cb_confirmado;
  cb.stream_open = cb_abierto;
  cb.stream_close = cb_cerrado;
  cb.stream_reset = cb_reset;
  cb.recv_datagram = cb_datagrama;
  cb.handshake_completed = cb_handshake;

  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = marca(Reloj::now());
  s.initial_rtt = 10 * NGTCP2_MILLISECONDS;
  s.max_tx_udp_payload_size = MAX_PAQUETE;
  s.no_pmtud = 1;
  s.handshake_timeout = ngtcp2_duration(std::chrono::nanoseconds(prueba.handshake_timeout).count());
  s.max_window = 32u << 20;
  s.max_stream_window = 16u << 20;
  // Chosen by measurement: on a path with random loss the loss-based controllers (CUBIC,
  // Reno) crawl at a few packets per round trip, the model-based ones keep the path full; of
  // those BBR v2 moved files fastest there, and it costs nothing on a clean or narrow path.
  s.cc_algo = NGTCP2_CC_ALGO_BBR2;
  s.ack_thresh = 8;  // fewer pure ACK packets in bulk transfers

  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_data = VENTANA_CONEXION;
  p.initial_max_stream_data_bidi_local = VENTANA_FLUJO;
  p.initial_max_stream_data_bidi_remote = VENTANA_FLUJO;
  p.initial_max_stream_data_uni = VENTANA_FLUJO;
  p.initial_max_streams_bidi = 8;
  p.initial_max_streams_uni = FLUJOS_UNI_A_LA_VEZ;
  p.max_idle_timeout = ngtcp2_duration(std::chrono::nanoseconds(prueba.idle_timeout).count());
  p.max_datagram_frame_size = prueba.datagrams ? 1200 : 0;
  p.disable_active_migration = 1;
  p.grease_quic_bit = 0;

  ngtcp2_cid scid;
  scid.datalen = LARGO_CID;
  randombytes_buf(scid.data, LARGO_CID);
  if (scid.data[0] == CID_PROHIBIDO_0) scid.data[0] ^= 0x20;
  int rv;
  if (servidor) {
    p.original_dcid = hd->dcid;
    rv = ngtcp2_conn_server_new(&c->conn, &hd->scid, &scid, &c->camino, hd->version, &cb, &s, &p, nullptr,
                                c.get());
  } else {
    ngtcp2_cid dcid;
    dcid.datalen = LARGO_CID;
    randombytes_buf(dcid.data, LARGO_CID);
    rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->camino, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr,
                                c.get());
  }
  if (rv != 0) {
    if (error)
      *error = kv::Error("no se pudo crear la conexión", {ngtcp2_strerror(rv)}, int(Errc::HandshakeFailed));
    return nullptr;
  }

  const auto fallo_tls = [&](const char* que, int r) {
    if (error)
      *error = kv::Error("no se pudo preparar TLS", {std::string(que) + ": " + gnutls_strerror(r)},
                         int(Errc::HandshakeFailed));
    return nullptr;
  };
  int r = gnutls_init(&c->tls, (servidor ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS);
  if (r < 0) return fallo_tls("init", r);
  if ((r = gnutls_priority_set_direct(c->tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE",
                                      nullptr)) < 0)
    return fallo_tls("priority", r);
  if ((r = gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, identidad->credenciales())) < 0)
    return fallo_tls("credentials", r);
  std::vector<gnutls_datum_t> alpns;
  if (servidor) {
    for (auto& a : cfg.alpns)
      alpns.push_back({reinterpret_cast<unsigned char*>(a.data()), unsigned(a.size())});
  } else {
    alpns.push_back({reinterpret_cast<unsigned char*>(c->alpn.data()), unsigned(c->alpn.size())});
  }
  if ((r = gnutls_alpn_set_protocols(c->tls, alpns.data(), unsigned(alpns.size()), GNUTLS_ALPN_MANDATORY)) <
      0)
    return fallo_tls("alpn", r);
  gnutls_session_set_verify_function(c->tls, verificar_par);
  if (servidor) {
    gnutls_certificate_server_set_request(c->tls, GNUTLS_CERT_REQUIRE);
    if (ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0)
      return fallo_tls("quic", GNUTLS_E_INTERNAL_ERROR);
  } else {
    if (ngtcp2_crypto_gnutls_configure_client_session(c->tls) != 0)
      return fallo_tls("quic", GNUTLS_E_INTERNAL_ERROR);
    gnutls_server_name_set(c->tls, GNUTLS_NAME_DNS, "kv", 2);
  }
  gnutls_session_set_ptr(c->tls, &c->ref);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  // So a live peer is heard about once a second even when neither side has anything to say:
  // the session tells a silent peer from a quiet one by that (`since_last_heard`).
  ngtcp2_conn_set_keep_alive_timeout(c->conn, KEEP_ALIVE);

  registrar_cid(*c, scid.data, scid.datalen);
  if (servidor) registrar_cid(*c, hd->dcid.data, hd->dcid.datalen);
  conexiones[c->num] = c;
  if (Par* pp = par(k, true)) {
    ++pp->usos;
    pp->ultimo_uso = Reloj::now();
  }
  return c;
}

void Nucleo::actualizar_instantanea(ConnImpl& c, Instante ahora, bool anotar_ruta) {
  PathSnapshot s;
  Par* p = par(c.par, false);
  std::chrono::nanoseconds srtt{};
  if (c.conn) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(c.conn, &st);
    srtt = std::chrono::nanoseconds(st.smoothed_rtt);
  }
  const bool relevo_ok = en_linea && !prueba.drop_relay;
  std::optional<Direccion> directa = p ? ruta_directa(*p, ahora) : std::nullopt;
  if (relevo_ok || !directa)
    s.paths.push_back({0, PathKind::Relay, std::nullopt, directa ? std::chrono::nanoseconds{} : srtt});
  if (p) {
    for (const auto& e : p->sel.confiables(ahora)) {
      if (prueba.drop_direct) break;
      s.paths.push_back({e.id, PathKind::Direct, e.direccion, e.rtt});
    }
    if (anotar_ruta) p->ultima_ruta = directa;
  }
  if (c.viva()) {
    if (directa && p && p->sel.elegido())
      s.selected = *p->sel.elegido();
    else if (relevo_ok)
      s.selected = 0;
  }
  std::lock_guard l(c.mi);
  c.caminos_inst = std::move(s);
}

// ------------------------------------------------------------------------------------------
// Receiving.

void Nucleo::procesar(std::span<const std::uint8_t> d, const Direccion& desde, Instante ahora) {
  TRAZA("%u <- %s:%u %zu bytes clase %d primero %02x", puerto_local, desde.address().to_string().c_str(),
        desde.port(), d.size(), int(clasificar(d)), d.empty() ? 0 : d[0]);
  switch (clasificar(d)) {
    case Clase::Quic:
      if (!prueba.drop_direct) procesar_quic(d, std::nullopt, desde, ahora);
      break;
    case Clase::Relevo:
    case Clase::Descubrimiento:
      procesar_relevo(d, desde, ahora);
      break;
    case Clase::Camino:
      if (!prueba.drop_direct) procesar_camino(d, desde, ahora);
      break;
    case Clase::Desconocido:
      break;
  }
}

void Nucleo::procesar_quic(std::span<const std::uint8_t> d, std::optional<LlavePublica> via,
                           const Direccion& desde, Instante ahora) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), LARGO_CID) != 0) return;
  auto it = por_cid.find(clave_cid(vc.dcid, vc.dcidlen));
  std::shared_ptr<ConnImpl> c;
  if (it != por_cid.end()) {
    c = it->second->shared_from_this();
  } else if (auto ci = cierres.find(clave_cid(vc.dcid, vc.dcidlen)); ci != cierres.end()) {
    auto& cierre = *ci->second;
    if (cierre.reenvios++ < 8 && ahora < cierre.hasta) {
      Par* p = par(cierre.par, false);
      Lote lote(*this, p ? ruta_directa(*p, ahora) : std::nullopt, cierre.par);
      lote.agregar(cierre.paquete.data(), cierre.paquete.size());
    }
    return;
  } else {
    // A new connection only from a key the relay vouched for, or from an address a sealed
    // path check confirmed for that key; anything else is dropped without an answer.
    if (cerrado || !(d[0] & 0x80)) return;
    std::optional<LlavePublica> k = via;
    if (!k) {
      for (auto& [llave, p] : pares)
        if (p.sel.confiable(desde, ahora)) {
          k = llave;
          break;
        }
    }
    if (!k || entrantes.size() >= MAX_ENTRANTES || conexiones.size() >= MAX_CONEXIONES) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, d.data(), d.size()) != 0) return;
    kv::Error e("");
    c = crear_conexion(true, *k, &hd, "", &e);
    if (!c) return;
    actualizar_instantanea(*c, ahora, false);  // the accept side sees a direct path already known
    entrantes.push_back(c);
    if (Par* p = par(*k, false)) {
      enviar_candidatos(*k, *p);
      empezar_ronda(*k, *p, ahora);
    }
  }
  if (!c->viva()) return;
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(c->conn, &c->camino, &pi, d.data(), d.size(), marca(ahora));
  if (rv != 0) {
    cerrar_por_error(*c, rv);
    return;
  }
  c->oido.store(ahora, std::memory_order_relaxed);
  tocadas.insert(c.get());
  // The peer got through while our probes wait out a long backoff: ours may get through too.
  camino_vuelve(*c, ahora);
}

void Nucleo::procesar_relevo(std::span<const std::uint8_t> d, const Direccion& desde, Instante ahora) {
  // Only the relay host may speak these; probes are answered from either of its ports.
  const bool de_relevo = relevo && desde == *relevo;
  auto m = decodificar_relevo(d);
  if (!m) return;
  if (auto* r = std::get_if<ProbeReply>(&*m)) {
    for (const auto& s : sondas)
      if (s.txid == r->txid && s.destino == desde && sonda_activa) {
        respuestas.push_back({s.v6, r->observada});
        return;
      }
    return;
  }
  if (!de_relevo) return;
  ultimo_rx_relevo = oido_relevo = ahora;
  via.respuesta_udp();
  atender_relevo(*m, false, ahora);
}

void Nucleo::procesar_camino(std::span<const std::uint8_t> d, std::optional<Direccion> desde,
                             Instante ahora) {
  const auto k = remitente_camino(d);
  if (!k || *k == yo) return;
  Par* p = par(*k, false);
  if (!p) {
    // A ping from a key we have no business with yet (someone dialling us directly).
    // Bounded: new peers at most 20 per second and MAX_PARES in total.
    while (!pares_nuevos.empty() && ahora - pares_nuevos.front() > std::chrono::seconds(1))
      pares_nuevos.pop_front();
    if (!desde || pares_nuevos.size() >= 20) return;
    p = par(*k, true);
    if (!p) return;
    pares_nuevos.push_back(ahora);
    p->ultimo_uso = ahora;
  }
  const auto m = abrir_camino(d, p->clave);
  if (!m) return;
  if (auto* ping = std::get_if<Ping>(&*m)) {
    if (!desde) return;
    const auto pong = sellar_camino(yo, p->clave, Pong{ping->txid, *desde});
    enviar_udp(*desde, pong.data(), pong.size());
    // Check the way back ourselves: their ping alone does not prove the address is theirs.
    // Each address at most every 200 ms; those pinged back longer ago are forgotten, so that
    // pings from ever new (or forged) addresses leave at most a few hundred behind.
    if (!p->sel.confiable(*desde, ahora)) {
      std::erase_if(p->pings_inversos, [&](const auto& e) { return ahora - e.second > PAUSA_PING_INVERSO; });
      if (!p->pings_inversos.contains(*desde) && p->pings_inversos.size() < MAX_PINGS) {
        p->pings_inversos.emplace(*desde, ahora);
        enviar_ping(*k, *p, *desde, ahora);
      }
    }
  } else if (auto* pong = std::get_if<Pong>(&*m)) {
    if (!desde) return;
    auto it = p->pings.find(pong->txid);
    if (it == p->pings.end() || it->second.first != *desde) return;
    const bool nueva = !p->sel.confiable(*desde, ahora);
    p->sel.pong(*desde, ahora - it->second.second, ahora);
    p->pings.erase(it);
    if (nueva) {
      std::vector<std::shared_ptr<ConnImpl>> suyas;  // camino_vuelve may close one
      for (auto& [n, c] : conexiones)
        if (c->par == *k) {
          actualizar_instantanea(*c, ahora);
          tocadas.insert(c.get());
          suyas.push_back(c);
        }
      for (auto& c : suyas) camino_vuelve(*c, ahora);
    }
  } else if (auto* cand = std::get_if<Candidatos>(&*m)) {
    bool hay_nuevas = false;
    for (const auto& a : cand->direcciones) {
      const auto na = normalizar(a);
      if (na.port() == 0 || std::find(p->candidatos.begin(), p->candidatos.end(), na) != p->candidatos.end())
        continue;
      if (p->candidatos.size() >= MAX_CANDIDATOS) p->candidatos.erase(p->candidatos.begin());
      p->candidatos.push_back(na);
      hay_nuevas = true;
    }
    if (hay_nuevas && p->usos > 0 && ahora - p->inicio_ronda > std::chrono::milliseconds(500))
      empezar_ronda(*k, *p, ahora);
    else if (hay_nuevas && p->usos > 0)
      for (const auto& a : p->candidatos) enviar_ping(*k, *p, a, ahora);
  }
}

// ------------------------------------------------------------------------------------------
// Router.

Par* Nucleo::par(const LlavePublica& k, bool crear) {
  auto it = pares.find(k);
  if (it != pares.end()) return &it->second;
  if (!crear || pares.size() >= MAX_PARES) return nullptr;
  auto clave = clave_camino(cfg.secret.seed, k);
  if (!clave) return nullptr;
  Par& p = pares[k];
  p.clave = *clave;
  return &p;
}

void Nucleo::enviar_ping(const LlavePublica&, Par& p, const Direccion& a, Instante ahora) {
  // No hole punching while UDP does not even reach the relay; a confirmed path is still
  // checked, since its answers show that UDP gets through to the peer.
  if (prueba.drop_direct || (via.udp_bloqueado(ahora) && !p.sel.confiable(a, ahora))) return;
  IdTransaccion tx;
  randombytes_buf(tx.data(), tx.size());
  // Old pings no longer count.
  std::erase_if(p.pings, [&](const auto& e) { return ahora - e.second.second > std::chrono::seconds(5); });
  if (p.pings.size() >= MAX_PINGS) return;
  p.pings[tx] = {normalizar(a), ahora};
  TRAZA("%u ping a %s:%u", puerto_local, a.address().to_string().c_str(), a.port());
  const auto b = sellar_camino(yo, p.clave, Ping{tx});
  enviar_udp(a, b.data(), b.size());
}

std::vector<Direccion> Nucleo::mis_candidatos() {
  std::vector<Direccion> r;
  ifaddrs* lista = nullptr;
  if (getifaddrs(&lista) == 0) {
    for (ifaddrs* i = lista; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      if (i->ifa_addr->sa_family == AF_INET) {
        sockaddr_storage ss{};
        std::memcpy(&ss, i->ifa_addr, sizeof(sockaddr_in));
        r.push_back(Direccion(desde_sockaddr(ss).address(), puerto_local));
      } else if (i->ifa_addr->sa_family == AF_INET6 && socket_v6) {
        sockaddr_storage ss{};
        std::memcpy(&ss, i->ifa_addr, sizeof(sockaddr_in6));
        const auto a = desde_sockaddr(ss).address();
        if (a.is_v6() && a.to_v6().is_link_local()) continue;
        r.push_back(Direccion(a, puerto_local));
      }
      if (r.size() >= MAX_CANDIDATOS - 2) break;
    }
    freeifaddrs(lista);
  }
  if (observada) r.push_back(normalizar(*observada));
  // A single-family socket only reaches its own family.
  if (!socket_v6) std::erase_if(r, [](const Direccion& d) { return !d.address().is_v4(); });
  return r;
}

void Nucleo::enviar_candidatos(const LlavePublica& k, Par& p) {
  if (!relevo || !en_linea || prueba.drop_relay || via.udp_bloqueado(Reloj::now())) return;
  const auto sellado = sellar_camino(yo, p.clave, Candidatos{mis_candidatos()});
  if (sellado.size() > MAX_CARGA_RELEVO) return;
  enviar_relevo(Send{k, sellado});
}

void Nucleo::reiniciar_ronda(const LlavePublica& k, Par& p, Instante ahora) {
  p.inicio_ronda = ahora;
  p.paso = 0;
  enviar_candidatos(k, p);
}

void Nucleo::empezar_ronda(const LlavePublica& k, Par& p, Instante ahora) {
  reiniciar_ronda(k, p, ahora);
  tic(ahora);
}

void Nucleo::tic(Instante ahora) {
  if (cerrado) return;
  std::erase_if(cierres, [&](const auto& e) { return ahora >= e.second->hasta; });
  // Path checks for peers with live connections.
  for (auto it = pares.begin(); it != pares.end();) {
    auto& [k, p] = *it;
    if (p.usos <= 0) {
      if (ahora - p.ultimo_uso > std::chrono::seconds(30)) {
        it = pares.erase(it);
        continue;
      }
      ++it;
      continue;
    }
    const bool directa = !p.sel.confiables(ahora).empty();
    if (directa) {
      if (ahora - p.ultimo_latido >= LATIDO) {
        p.ultimo_latido = ahora;
        for (const auto& e : p.sel.confiables(ahora)) enviar_ping(k, p, e.direccion, ahora);
      }
    } else if (p.paso >= int(RAFAGA_MS.size()) && ahora - p.inicio_ronda >= RONDA) {
      reiniciar_ronda(k, p, ahora);  // "buscando directa": a new round every 5 s
    }
    while (p.paso < int(RAFAGA_MS.size()) &&
           ahora - p.inicio_ronda >= std::chrono::milliseconds(RAFAGA_MS[p.paso])) {
      ++p.paso;
      for (const auto& a : p.candidatos) enviar_ping(k, p, a, ahora);
    }
    ++it;
  }
  // Route changes show in the snapshots; a lapsed direct path falls back to the relay here.
  std::vector<std::shared_ptr<ConnImpl>> cambiadas;  // camino_vuelve may close one
  for (auto& [n, c] : conexiones) {
    if (!c->viva()) continue;
    Par* p = par(c->par, false);
    const auto antes = p ? p->ultima_ruta : std::nullopt;
    actualizar_instantanea(*c, ahora);
    if (p && antes != p->ultima_ruta) {
      tocadas.insert(c.get());
      cambiadas.push_back(c);
    }
  }
  for (auto& c : cambiadas) camino_vuelve(*c, ahora);  // the backoff measured the old route

  // Relay registration and keep-alive, over UDP or the TCP link.
  tic_relevo(ahora);

  // Network check: probes to both relay ports for every relay address, answers for 3 s; none
  // before those addresses are known. A round that probed nothing would report no UDP, and with
  // that no path check goes out any more: a direct path in use would lapse for good.
  if (!sonda_activa && resuelto && ahora >= proxima_sonda) {
    sondas.clear();
    respuestas.clear();
    for (const auto& r : relevo_dirs) {
      for (std::uint16_t puerto : {relevo_puerto, cfg.discovery_port}) {
        Sonda s;
        randombytes_buf(s.txid.data(), s.txid.size());
        s.destino = Direccion(r.address(), puerto);
        s.v6 = r.address().is_v6();
        sondas.push_back(s);
        const auto b = codificar(Probe{s.txid});
        enviar_udp(s.destino, b.data(), b.size());
      }
    }
    sonda_activa = true;
    fin_sonda = ahora + std::chrono::seconds(3);
  }
  if (sonda_activa && (ahora >= fin_sonda || (!sondas.empty() && respuestas.size() == sondas.size()))) {
    sonda_activa = false;
    proxima_sonda = ahora + std::chrono::seconds(60);
    auto informe = derivar_informe(respuestas);
    via.informe(informe);
    std::lock_guard l(mi);
    informe_inst = informe;
  }
}

// ------------------------------------------------------------------------------------------
// Loops.

void Nucleo::atender_tocadas() {
  std::vector<std::shared_ptr<ConnImpl>> v;
  for (auto* c : tocadas) v.push_back(c->shared_from_this());
  tocadas.clear();
  for (auto& c : v) {
    escribir(*c);
    programar(*c);
  }
  despertar_bloqueado();
  avisar_tic();
}

Tarea<void> Nucleo::bucle_recepcion([[maybe_unused]] std::shared_ptr<Nucleo> self) {
  std::vector<std::uint8_t> buf(65536);
  const int fd = sock.native_handle();
  bool pendiente = false;
  for (;;) {
    // The reactor wakes on new arrivals only: when a turn stopped with datagrams still queued,
    // yield and read on instead of waiting for the next one.
    asio::error_code ec;
    if (pendiente)
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    else
      co_await sock.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard l(m);
    // Once the endpoint is closed the socket is closed on this strand (here or by cerrar_todo's
    // job): the wait then ends aborted or with a bad descriptor, the normal end of this loop.
    if (cerrado) {
      sock.close(ec);
      co_return;
    }
    if (ec) throw asio::system_error(ec);
    const Instante ahora = Reloj::now();
    pendiente = true;
    for (int i = 0; i < 128; ++i) {
      sockaddr_storage ss{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr mh{};
      mh.msg_name = &ss;
      mh.msg_namelen = sizeof ss;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd, &mh, MSG_DONTWAIT);
      if (n < 0) {
        pendiente = errno == EINTR;
        break;
      }
      const Direccion desde = desde_sockaddr(ss);
      por_datagrama(mh, std::size_t(n), [&](std::size_t off, std::size_t largo) {
        procesar(std::span<const std::uint8_t>(buf.data() + off, largo), desde, ahora);
      });
    }
    atender_tocadas();
  }
}

// The tick sleeps until the earliest deadline of `tic`, so an idle endpoint wakes only for
// the relay's keep-alives and the network check. Whatever brings a deadline closer calls
// `avisar_tic`, which cuts the sleep short; an early wake-up is harmless.
Tarea<void> Nucleo::bucle_tic([[maybe_unused]] std::shared_ptr<Nucleo> self) {
  for (;;) {
    {
      std::lock_guard l(m);
      if (cerrado) co_return;
      tic(Reloj::now());
      atender_tocadas();
      tic_armado = proximo_tic(Reloj::now());
      reloj_tic.expires_at(tic_armado);
    }
    asio::error_code ec;
    co_await reloj_tic.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Instante Nucleo::proximo_tic(Instante ahora) const {
  using std::chrono::seconds;
  // Strict comparisons in `tic` fall due just after their instant.
  constexpr auto pasado = std::chrono::milliseconds(1);
  Instante r = Instante::max();
  auto antes = [&r](Instante t) { r = std::min(r, t); };
  if (std::any_of(conexiones.begin(), conexiones.end(), [](const auto& e) { return e.second->viva(); }))
    antes(ahora + REFRESCO_CAMINOS);
  // Peers in use: the next ping on their direct paths, the instant one of those lapses (the
  // route falls back to the relay then), the next step of a burst, the next round.
  for (const auto& [k, p] : pares) {
    if (p.usos <= 0) {
      antes(p.ultimo_uso + seconds(30) + pasado);
      continue;
    }
    if (const auto vence = p.sel.proximo_vencimiento(ahora)) {
      antes(p.ultimo_latido + LATIDO);
      antes(*vence);
    } else if (p.paso >= int(RAFAGA_MS.size())) {
      antes(p.inicio_ronda + RONDA);
    }
    if (p.paso < int(RAFAGA_MS.size())) antes(p.inicio_ronda + std::chrono::milliseconds(RAFAGA_MS[p.paso]));
  }
  for (const auto& [k, c] : cierres) antes(c->hasta);
  if (relevo) antes(proximo_relevo(ahora));
  if (sonda_activa)
    antes(fin_sonda);
  else if (resuelto)
    antes(proxima_sonda);
  return r;
}

void Nucleo::avisar_tic() {
  if (cerrado || proximo_tic(Reloj::now()) >= tic_armado) return;
  if (hebra.running_in_this_thread()) {
    reloj_tic.cancel();
    return;
  }
  asio::post(hebra, [w = std::weak_ptr<Nucleo>(std::static_pointer_cast<Nucleo>(shared_from_this()))] {
    if (auto n = w.lock()) {
      std::lock_guard l(n->m);
      if (!n->cerrado) n->reloj_tic.cancel();
    }
  });
}

Tarea<void> Nucleo::resolver_relevo([[maybe_unused]] std::shared_ptr<Nucleo> self) {
  asio::ip::udp::resolver resolutor(co_await asio::this_coro::executor);
  for (;;) {
    asio::error_code ec;
    auto r = co_await resolutor.async_resolve(relevo_host, std::to_string(relevo_puerto),
                                              asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      std::lock_guard l(m);
      relevo_dirs.clear();
      const bool v6 = socket_v6;
      for (const auto& e : r) {
        const Direccion d = normalizar(e.endpoint());
        if (!v6 && !d.address().is_v4()) continue;
        if (std::find(relevo_dirs.begin(), relevo_dirs.end(), d) == relevo_dirs.end())
          relevo_dirs.push_back(d);
      }
      if (!relevo_dirs.empty()) {
        // Prefer IPv4 for the relay itself: it is the family most networks carry.
        auto it = std::find_if(relevo_dirs.begin(), relevo_dirs.end(),
                               [](const Direccion& d) { return d.address().is_v4(); });
        relevo = it != relevo_dirs.end() ? *it : relevo_dirs.front();
        resuelto = true;
        via.reiniciar_hello();
        proxima_sonda = Reloj::now();
        avisar_tic();
        co_return;
      }
    }
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
}

void Nucleo::iniciar(std::shared_ptr<Nucleo> self) {
  t_recepcion = kv::lanzar(hebra, "transporte: recepción", bucle_recepcion(self));
  t_tic = kv::lanzar(hebra, "transporte: temporizador", bucle_tic(self));
  if (!relevo_host.empty()) t_resolver = kv::lanzar(hebra, "transporte: relevo", resolver_relevo(self));
}

void Nucleo::cerrar_todo() {
  if (cerrado) return;
  std::vector<std::shared_ptr<ConnImpl>> todas;
  for (auto& [n, c] : conexiones) todas.push_back(c);
  for (auto& c : todas) {
    if (c->viva())
      cerrar_local(*c, CloseReason::Kind::EndpointClosed, 0, "");
    else
      terminar(*c, CloseReason{CloseReason::Kind::EndpointClosed, 0, ""});
    c->timer.cancel();
    quitar(*c);
  }
  entrantes.clear();
  if (relevo && via.udp_en_linea() && observada)
    enviar_relevo_udp(Bye{yo, firmar(cfg.secret.seed, mensaje_bye(yo, *observada))});
  soltar_tcp(false, Reloj::now());  // leaving the link is leaving the relay
  publicar_en_linea(false);
  cerrado = true;
  t_tic.abortar();
  t_resolver.abortar();
  // Asio sockets are not safe for concurrent use: the receive loop's wait and any cancellation
  // of it run on `hebra`, so the socket is closed there too, never on the calling thread. The
  // close ends the loop's wait; nothing else touches the socket once `cerrado` is set.
  asio::post(hebra, [yo = std::static_pointer_cast<Nucleo>(shared_from_this())] {
    std::lock_guard l(yo->m);
    asio::error_code ec;
    yo->sock.close(ec);
  });
  pares.clear();
  despertar_bloqueado();
}

}  // namespace kv::net::detail
