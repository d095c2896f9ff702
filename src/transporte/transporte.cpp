/*
 * Implements the public endpoint, connection and stream API on top of the shared core Nucleo. Most
 * calls take the core's mutex m, change ConnImpl or Flujo state, and then call escribir and
 * programar so the core produces packets and re-arms its timer. Blocking calls co_await esperar
 * with a predicate, then take the lock again and turn the final state into a result or a kv::Error
 * carrying an Errc code. Snapshot readers such as is_online, paths and close_reason take the
 * separate mutex mi instead. Stream handles give up their side of a Flujo in soltar, on
 * destruction or move-assignment.
 */
#include "transporte/transporte.h"

#include <fmt/format.h>
#include <netinet/udp.h>
#include <sodium.h>
#include <sys/socket.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "base/codigo.h"
#include "base/texto.h"
#include "transporte/nucleo.h"

namespace kv::net {

using detail::ConnImpl;
using detail::Flujo;
using detail::Nucleo;

namespace {

// A writer may have at most 4 MiB per stream written but not yet acknowledged. REANUDAR_ENVIO is 1
// MiB below that.
constexpr std::uint64_t LIMITE_ENVIO = 4u << 20;  // unacknowledged bytes per stream
// A writer held at the limit goes on once this much of it is acknowledged, and then queues in
// large chunks, rather than waking for every acknowledgement to add a sliver.
constexpr std::uint64_t REANUDAR_ENVIO = LIMITE_ENVIO - (1u << 20);
// The largest piece of a write_all buffer that is copied into a stream's queue as one chunk.
constexpr std::size_t TROZO = 64u << 10;

// The Errc is stored as the integer code of the kv::Error.
kv::Error error(Errc c, std::string mensaje, std::vector<std::string> causas = {}) {
  return kv::Error(std::move(mensaje), std::move(causas), int(c));
}

kv::Error perdida(const ConnImpl& c) {
  // With no recorded reason yet, the connection counts as a local transport failure.
  const CloseReason r = c.razon ? *c.razon : CloseReason{CloseReason::Kind::LocalTransport, 0, ""};
  // A connection that either program closed on purpose was not lost: its text says who closed it.
  if (r.kind == CloseReason::Kind::PeerApplication || r.kind == CloseReason::Kind::LocalApplication)
    return error(Errc::ConnectionLost, r.texto());
  // Any other reason gets a generic text, with the reason's own text kept as the cause.
  return error(Errc::ConnectionLost, "se perdió la conexión", {r.texto()});
}

kv::Error error_de_enlace(const ConnImpl& c) {
  // A recorded handshake error takes precedence over the close reason.
  if (c.error_handshake) return *c.error_handshake;
  const CloseReason r = c.razon ? *c.razon : CloseReason{CloseReason::Kind::HandshakeFailed, 0, ""};
  if (r.kind == CloseReason::Kind::EndpointClosed) return error(Errc::EndpointClosed, "la red se cerró");
  // An idle timeout before the handshake finished means the peer never answered, so it maps to
  // NoAnswer rather than HandshakeFailed.
  const Errc codigo = r.kind == CloseReason::Kind::IdleTimeout ? Errc::NoAnswer : Errc::HandshakeFailed;
  return error(codigo, "no se pudo establecer el enlace seguro", {r.texto()});
}

// Splits "esquema://host[:puerto][/...]"; host may be a bracketed IPv6 literal.
std::optional<std::pair<std::string, std::uint16_t>> partir_url(std::string_view url) {
  const auto p = url.find("://");
  // A missing "://" or an empty scheme is rejected.
  if (p == std::string_view::npos || p == 0) return std::nullopt;
  for (char ch : url.substr(0, p))
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.')
      return std::nullopt;
  std::string_view resto = url.substr(p + 3);
  resto = resto.substr(0, resto.find_first_of("/?#"));
  std::string_view host = resto, puerto;
  if (resto.starts_with('[')) {
    const auto c = resto.find(']');
    if (c == std::string_view::npos) return std::nullopt;
    host = resto.substr(1, c - 1);
    const auto tras = resto.substr(c + 1);
    if (!tras.empty()) {
      if (tras[0] != ':') return std::nullopt;
      puerto = tras.substr(1);
    }
  } else if (const auto c = resto.rfind(':'); c != std::string_view::npos) {
    host = resto.substr(0, c);
    puerto = resto.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char ch : host)
    if (std::isspace(static_cast<unsigned char>(ch)) || ch == '@') return std::nullopt;
  // This is the default port when the URL gives none.
  std::uint16_t n = 7843;
  if (!puerto.empty()) {
    unsigned v = 0;
    auto [q, ec] = std::from_chars(puerto.data(), puerto.data() + puerto.size(), v);
    // from_chars must consume the whole port text, so "80x" fails. The value 0 and values above
    // 65535 are refused too.
    if (ec != std::errc() || q != puerto.data() + puerto.size() || v == 0 || v > 65535) return std::nullopt;
    n = std::uint16_t(v);
  }
  return std::pair{std::string(host), n};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Keys.

LlavePublica SecretKey::public_key() const { return llave_publica(seed); }

std::array<std::uint8_t, 64> SecretKey::sign(std::span<const std::uint8_t> m) const {
  return firmar(seed, m);
}

std::string CloseReason::texto() const {
  switch (kind) {
    case Kind::LocalApplication:
      return reason.empty() ? "la conexión se cerró" : "la conexión se cerró: " + reason;
    case Kind::PeerApplication:
      return reason.empty() ? "el otro equipo cerró la conexión" : "la conexión se cerró: " + reason;
    case Kind::PeerTransport:
      return "el otro equipo cortó la conexión por un error";
    case Kind::LocalTransport:
      return reason.empty() ? "la conexión falló" : "la conexión falló: " + reason;
    case Kind::IdleTimeout:
      return "el otro equipo dejó de responder";
    case Kind::StatelessReset:
      return "el otro equipo ya no reconoce la conexión";
    case Kind::EndpointClosed:
      return "la red se cerró";
    case Kind::HandshakeFailed:
      return reason.empty() ? "no se completó el enlace seguro"
                            : "no se completó el enlace seguro: " + reason;
  }
  // This is reached only for a kind value outside the enumerators.
  return "la conexión se cerró";
}

// ---------------------------------------------------------------------------------------------
// Endpoint.

Tarea<std::shared_ptr<Endpoint>> Endpoint::bind(asio::any_io_executor ex, EndpointConfig cfg) {
  // sodium_init returns a negative value only on failure. Calling it again after an earlier
  // success is accepted.
  if (sodium_init() < 0) throw error(Errc::BindFailed, "no se pudo iniciar la criptografía");
  std::optional<std::pair<std::string, std::uint16_t>> relevo;
  if (!cfg.relay_url.empty()) {
    // The URL is checked before the core exists, so a bad URL throws before any socket is opened.
    relevo = partir_url(cfg.relay_url);
    if (!relevo) throw error(Errc::BadRelayUrl, "la dirección del relevo no es válida", {cfg.relay_url});
  }
  auto n = std::make_shared<Nucleo>(ex, std::move(cfg));
  auto id = detail::Identidad::crear(n->cfg.secret.seed);
  // The identity's message and causes are kept, but the code becomes BindFailed.
  if (!id) throw kv::Error(id.error().mensaje(), id.error().causas(), int(Errc::BindFailed));
  n->identidad = std::move(*id);
  if (relevo) {
    n->relevo_host = relevo->first;
    n->relevo_puerto = relevo->second;
    // Over TCP (when UDP does not get through), the link runs inside TLS for this scheme.
    n->relevo_tls = n->cfg.relay_url.starts_with("kivotel+tls://");
    // The optional trust source is kept in relevo_ca and is read only when a TLS link to the relay
    // is first opened.
    if (const char* ca = std::getenv("KIVOTEL_RELEVO_CA")) n->relevo_ca = ca;
  }

  asio::error_code ec;
  // Each attempt closes the previous socket first, so the IPv4 retry starts from a fresh socket.
  // Turning v6_only off lets an IPv6 socket also carry IPv4-mapped traffic.
  auto abrir = [&](const asio::ip::udp::endpoint& b) {
    ec.clear();
    if (n->sock.is_open()) n->sock.close(ec);
    n->sock.open(b.protocol(), ec);
    if (!ec && b.address().is_v6()) n->sock.set_option(asio::ip::v6_only(false), ec);
    if (!ec) n->sock.bind(b, ec);
  };
  const auto& b = n->cfg.bind;
  abrir(b);
  // Hosts without IPv6 still get a socket: the same port on IPv4 only.
  if (ec && b.address().is_v6() && b.address().to_v6().is_unspecified())
    abrir(asio::ip::udp::endpoint(asio::ip::address_v4::any(), b.port()));
  // Only the error of the last attempt is reported.
  if (ec) throw error(Errc::BindFailed, "no se pudo abrir el puerto UDP", {ec.message()});
  // Failures of the options below are not checked: the socket works without them.
  n->sock.non_blocking(true, ec);
  n->sock.set_option(asio::socket_base::receive_buffer_size(8 << 20), ec);
  n->sock.set_option(asio::socket_base::send_buffer_size(8 << 20), ec);
  const int uno = 1;
  ::setsockopt(n->sock.native_handle(), SOL_UDP, UDP_GRO, &uno, sizeof uno);  // optional
  // The port actually bound is recorded, which differs from the configured one when that was 0.
  n->puerto_local = n->sock.local_endpoint().port();
  n->socket_v6 = n->sock.local_endpoint().address().is_v6();
  {
    std::lock_guard l(n->m);
    // iniciar runs under the lock and receives the core's own shared pointer.
    n->iniciar(n);
  }
  co_return std::make_shared<Endpoint>(n);
}

// Closes everything under the lock. Unlike close(), it does not wait for the relay link, receive
// and tick tasks to end.
Endpoint::~Endpoint() {
  std::lock_guard l(n_->m);
  n_->cerrar_todo();
}

LlavePublica Endpoint::id() const { return n_->yo; }

Tarea<void> Endpoint::online() {
  auto n = n_;
  // When en_linea and cerrado both hold, the closed state wins and throws below.
  co_await n->esperar([&] { return n->en_linea || n->cerrado; });
  std::lock_guard l(n->m);
  if (n->cerrado) throw error(Errc::EndpointClosed, "la red se cerró");
}

Tarea<bool> Endpoint::online_changed(bool visto) {
  auto n = n_;
  // Returns the new state only once it differs from visto, so a caller can loop by passing back
  // the last value it got.
  co_await n->esperar([&] { return n->en_linea != visto || n->cerrado; });
  std::lock_guard l(n->m);
  if (n->cerrado) throw error(Errc::EndpointClosed, "la red se cerró");
  co_return n->en_linea;
}

void Endpoint::ask_relay() {
  std::lock_guard l(n_->m);
  n_->preguntar_relevo();
}

bool Endpoint::relay_heard_since(Reloj::time_point desde) const {
  std::lock_guard l(n_->m);
  // oido_relevo is the time of the last relay message recorded by the core.
  return n_->oido_relevo >= desde;
}

bool Endpoint::relay_silent_since(Reloj::time_point desde) {
  std::lock_guard l(n_->m);
  // The relay is declared lost only if nothing has been heard from it since desde. That drops the
  // UDP registration and a registered TCP link, and then serves the connections this touched.
  if (n_->cerrado || n_->oido_relevo >= desde) return false;
  n_->relevo_perdido(Reloj::now());
  n_->atender_tocadas();
  return true;
}

bool Endpoint::is_online() const {
  std::lock_guard l(n_->mi);
  // Reads the snapshot under mi, so this call does not wait for the core's main lock.
  return n_->en_linea_inst;
}

NodeAddr Endpoint::addr() const {
  NodeAddr a;
  a.id = id();
  // The address carries only the key and the configured relay URL, no direct addresses.
  if (!n_->cfg.relay_url.empty()) a.relay_url = n_->cfg.relay_url;
  return a;
}

std::optional<NetReport> Endpoint::latest_report() const {
  std::lock_guard l(n_->mi);
  return n_->informe_inst;
}

asio::ip::udp::endpoint Endpoint::local_endpoint() const {
  std::lock_guard l(n_->m);
  asio::error_code ec;
  // On error ec is set and a default endpoint is returned; the error is not reported.
  auto e = n_->sock.local_endpoint(ec);
  return e;
}

void Endpoint::set_test_hooks_for_testing(EndpointConfig::Test t) {
  std::lock_guard l(n_->m);
  n_->prueba.drop_direct = t.drop_direct;
  n_->prueba.drop_relay = t.drop_relay;
  // Wakes the tick so the new hooks take effect without waiting for the next timer.
  n_->avisar_tic();
}

std::size_t Endpoint::path_addresses_for_testing() const {
  std::lock_guard l(n_->m);
  std::size_t n = 0;
  // Sums, over all peers, the reverse-ping addresses and the addresses the path selector holds.
  for (const auto& [k, p] : n_->pares) n += p.pings_inversos.size() + p.sel.direcciones();
  return n;
}

Tarea<std::shared_ptr<Connection>> Endpoint::connect(NodeAddr addr, std::string alpn) {
  auto n = n_;
  std::shared_ptr<ConnImpl> c;
  {
    std::lock_guard l(n->m);
    if (n->cerrado) throw error(Errc::EndpointClosed, "la red se cerró");
    const auto ahora = Reloj::now();
    // The true flag creates the peer entry if it is absent. Null means the key itself is unusable.
    detail::Par* p = n->par(addr.id, true);
    if (!p) throw error(Errc::NoRoute, "la clave del otro equipo no es válida");
    // Direct addresses are merged in normalized form, skipping ones already known and stopping at
    // MAX_CANDIDATOS.
    for (const auto& d : addr.direct) {
      const auto nd = normalizar(d);
      if (std::find(p->candidatos.begin(), p->candidatos.end(), nd) == p->candidatos.end() &&
          p->candidatos.size() < MAX_CANDIDATOS)
        p->candidatos.push_back(nd);
    }
    // crear_conexion fills e when it returns null.
    kv::Error e("");
    c = n->crear_conexion(false, addr.id, nullptr, std::move(alpn), &e);
    if (!c) throw e;
    // A path round starts, the first packets are written, the timer is armed and the tick is
    // woken, all before the lock is released.
    n->empezar_ronda(addr.id, *p, ahora);
    n->escribir(*c);
    n->programar(*c);
    n->avisar_tic();
  }
  try {
    co_await n->esperar([&] { return c->handshake || !c->viva(); });
  } catch (...) {
    std::lock_guard l(n->m);
    n->cerrar_por_aplicacion(*c, 0, "");
    throw;
  }
  std::lock_guard l(n->m);
  if (c->handshake && c->viva()) {
    // publica marks the connection as handed to the program, and the snapshot is refreshed before
    // it is returned.
    c->publica = true;
    n->actualizar_instantanea(*c, Reloj::now());
    co_return std::make_shared<Connection>(c);
  }
  throw error_de_enlace(*c);
}

Tarea<std::shared_ptr<Incoming>> Endpoint::accept() {
  auto n = n_;
  co_await n->esperar([&] { return !n->entrantes.empty() || n->cerrado; });
  std::lock_guard l(n->m);
  // When the endpoint is closed, accept returns null instead of throwing.
  if (n->cerrado || n->entrantes.empty()) co_return nullptr;
  auto c = std::move(n->entrantes.front());
  n->entrantes.pop_front();
  co_return std::make_shared<Incoming>(std::move(c));
}

Tarea<void> Endpoint::close() {
  auto n = n_;
  {
    std::lock_guard l(n->m);
    n->cerrar_todo();
  }
  // The link to the relay over TCP ends on its own strand (a bounded wait); the UDP socket is
  // closed on the receive loop's strand, which ends that loop. Once both loops are done nothing
  // of this endpoint runs any more, so the caller may stop the runtime or bind the port again.
  co_await n->esperar_fin_tcp();
  co_await n->t_recepcion.esperar();
  co_await n->t_tic.esperar();
}

// ---------------------------------------------------------------------------------------------
// Incoming and Connection.

Incoming::~Incoming() {
  // An Incoming that was never completed closes its connection. complete() clears c_, so ownership
  // passes to the Connection.
  if (!c_) return;
  std::lock_guard l(c_->n->m);
  c_->n->cerrar_por_aplicacion(*c_, 0, "");
}

Tarea<std::shared_ptr<Connection>> Incoming::complete() {
  auto c = c_;
  // A second call to complete(), after the first succeeded, lands here.
  if (!c) throw error(Errc::HandshakeFailed, "la conexión entrante ya se usó");
  auto* n = c->n.get();
  co_await n->esperar([&] { return c->handshake || !c->viva(); });
  std::lock_guard l(n->m);
  if (c->handshake && c->viva()) {
    c->publica = true;
    c_.reset();
    n->actualizar_instantanea(*c, Reloj::now());
    co_return std::make_shared<Connection>(c);
  }
  throw error_de_enlace(*c);
}

// Once the Incoming has been used, a default-constructed key is returned.
LlavePublica Incoming::claimed_key() const { return c_ ? c_->par : LlavePublica{}; }

PathSnapshot Incoming::paths() const {
  if (!c_) return {};
  std::lock_guard l(c_->mi);
  return c_->caminos_inst;
}

Connection::~Connection() {
  std::lock_guard l(c_->n->m);
  c_->n->cerrar_por_aplicacion(*c_, 0, "");
}

LlavePublica Connection::remote_key() const {
  // Set by the TLS check before the handshake completed and never changed afterwards; a
  // Connection only exists after that, so no lock is needed.
  return c_->remota.value_or(LlavePublica{});
}

Tarea<std::pair<SendStream, RecvStream>> Connection::open_bi() {
  auto c = c_;
  auto* n = c->n.get();
  // Looping covers an open that still fails after credit was seen; the code then waits again for
  // stream credit.
  for (;;) {
    co_await n->esperar([&] { return !c->viva() || ngtcp2_conn_get_streams_bidi_left(c->conn) > 0; });
    std::lock_guard l(n->m);
    if (!c->viva()) throw perdida(*c);
    std::int64_t id;
    if (ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr) != 0) continue;
    Flujo& f = c->flujos[id];
    f.id = id;
    f.local = true;
    f.bidi = true;
    // These flags record that a handle holds each side of the stream. The handles' soltar clears
    // them.
    f.mano_envio = f.mano_recepcion = true;
    co_return std::pair{SendStream(c, id), RecvStream(c, id)};
  }
}

Tarea<SendStream> Connection::open_uni() {
  auto c = c_;
  auto* n = c->n.get();
  for (;;) {
    co_await n->esperar([&] { return !c->viva() || ngtcp2_conn_get_streams_uni_left(c->conn) > 0; });
    std::lock_guard l(n->m);
    if (!c->viva()) throw perdida(*c);
    std::int64_t id;
    if (ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr) != 0) continue;
    Flujo& f = c->flujos[id];
    f.id = id;
    f.local = true;
    f.bidi = false;
    f.mano_envio = true;
    f.fin_recibido = true;  // nothing to receive
    co_return SendStream(c, id);
  }
}

Tarea<std::pair<SendStream, RecvStream>> Connection::accept_bi() {
  auto c = c_;
  auto* n = c->n.get();
  co_await n->esperar([&] { return !c->entrantes_bidi.empty() || !c->viva(); });
  std::lock_guard l(n->m);
  // An empty queue after the wait can only mean the connection died.
  if (c->entrantes_bidi.empty()) throw perdida(*c);
  const auto id = c->entrantes_bidi.front();
  c->entrantes_bidi.pop_front();
  Flujo& f = c->flujos[id];
  // The stream is no longer waiting in the accept queue.
  f.en_cola = false;
  f.mano_envio = f.mano_recepcion = true;
  co_return std::pair{SendStream(c, id), RecvStream(c, id)};
}

Tarea<RecvStream> Connection::accept_uni() {
  auto c = c_;
  auto* n = c->n.get();
  co_await n->esperar([&] { return !c->entrantes_uni.empty() || !c->viva(); });
  std::lock_guard l(n->m);
  if (c->entrantes_uni.empty()) throw perdida(*c);
  const auto id = c->entrantes_uni.front();
  c->entrantes_uni.pop_front();
  Flujo& f = c->flujos[id];
  f.en_cola = false;
  f.mano_recepcion = true;
  co_return RecvStream(c, id);
}

void Connection::send_datagram(std::span<const std::uint8_t> d) {
  auto* n = c_->n.get();
  std::lock_guard l(n->m);
  if (!c_->viva()) throw perdida(*c_);
  const auto* p = ngtcp2_conn_get_remote_transport_params(c_->conn);
  if (!p || p->max_datagram_frame_size == 0)
    throw error(Errc::DatagramUnsupported, "el otro equipo no admite datagramas");
  // The peer's frame limit minus 3, capped at 1150. A peer limit of 1200 gives min(1197, 1150) =
  // 1150; a limit of 2 gives 0, so any non-empty datagram is too large.
  const std::size_t max =
      std::min<std::size_t>(p->max_datagram_frame_size > 3 ? p->max_datagram_frame_size - 3 : 0, 1150);
  if (d.size() > max)
    throw error(Errc::DatagramTooLarge, fmt::format("el datagrama es demasiado grande ({} bytes)", d.size()));
  // At most 64 datagrams wait to be sent; the oldest one is dropped to make room.
  if (c_->dgr_tx.size() >= 64) c_->dgr_tx.pop_front();
  c_->dgr_tx.emplace_back(d.begin(), d.end());
  n->escribir(*c_);
  n->programar(*c_);
}

std::optional<std::size_t> Connection::max_datagram_size() const {
  std::lock_guard l(c_->mi);
  return c_->max_dgr_inst;
}

Tarea<Bytes> Connection::read_datagram() {
  auto c = c_;
  auto* n = c->n.get();
  co_await n->esperar([&] { return !c->dgr_rx.empty() || !c->viva(); });
  std::lock_guard l(n->m);
  if (c->dgr_rx.empty()) throw perdida(*c);
  Bytes b = std::move(c->dgr_rx.front());
  c->dgr_rx.pop_front();
  co_return b;
}

void Connection::close(std::uint64_t code, std::string_view reason) noexcept {
  std::lock_guard l(c_->n->m);
  c_->n->cerrar_por_aplicacion(*c_, code, reason);
}

std::optional<CloseReason> Connection::close_reason() const {
  std::lock_guard l(c_->mi);
  return c_->razon_inst;
}

Tarea<CloseReason> Connection::closed() {
  auto c = c_;
  co_await c->n->esperar([&] { return c->razon.has_value(); });
  std::lock_guard l(c->n->m);
  co_return *c->razon;
}

PathSnapshot Connection::paths() const {
  std::lock_guard l(c_->mi);
  return c_->caminos_inst;
}

// oido is atomic and read with relaxed ordering, so no lock is taken.
Reloj::time_point Connection::last_heard() const { return c_->oido.load(std::memory_order_relaxed); }

std::chrono::steady_clock::duration Connection::since_last_heard() const {
  // The result is clamped at zero in case last_heard is later than the time just read.
  return std::max(Reloj::now() - last_heard(), Instante::duration::zero());
}

void Connection::keep_alive(std::chrono::milliseconds cada) noexcept {
  auto* n = c_->n.get();
  std::lock_guard l(n->m);
  if (!c_->viva()) return;
  // The interval is converted from milliseconds to the nanoseconds ngtcp2_duration counts in.
  ngtcp2_conn_set_keep_alive_timeout(c_->conn, ngtcp2_duration(std::chrono::nanoseconds(cada).count()));
  n->programar(*c_);
}

// ---------------------------------------------------------------------------------------------
// Streams.

SendStream::SendStream(std::shared_ptr<ConnImpl> c, std::int64_t id) : c_(std::move(c)), id_(id) {}
SendStream::SendStream(SendStream&& o) noexcept : c_(std::move(o.c_)), id_(o.id_) {}
// The stream this handle already holds is released before the other one is taken over.
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    soltar();
    c_ = std::move(o.c_);
    id_ = o.id_;
  }
  return *this;
}
SendStream::~SendStream() { soltar(); }

void SendStream::soltar() noexcept {
  if (!c_) return;
  // Moving c_ out leaves the handle empty, so a second soltar, from the destructor after a move,
  // does nothing.
  auto c = std::move(c_);
  auto* n = c->n.get();
  std::lock_guard l(n->m);
  if (Flujo* f = c->flujo(id_)) {
    f->mano_envio = false;
    // A send side dropped without finish or reset is shut down with code 0.
    if (!f->fin_pedido && !f->reset_local && c->viva()) {
      ngtcp2_conn_shutdown_stream_write(c->conn, id_, 0);
      f->reset_local = true;
    }
    n->soltar_flujo_si_libre(*c, id_);
    if (c->viva()) {
      n->escribir(*c);
      n->programar(*c);
    }
  }
  // Blocked waiters are woken even when the stream is already gone.
  n->despertar_bloqueado();
}

Tarea<void> SendStream::write_all(std::span<const std::uint8_t> datos) {
  auto c = c_;
  if (!c) throw error(Errc::StreamReset, "el envío ya no existe");
  auto* n = c->n.get();
  const auto id = id_;
  std::size_t hecho = 0;
  // The first wait passes as soon as anything is below the limit. Later waits use REANUDAR_ENVIO.
  // A 10 MiB write from an idle stream queues 4 MiB in 64 KiB chunks, waits until no more than 3
  // MiB are unacknowledged, and then adds about 1 MiB at a time.
  std::uint64_t umbral = LIMITE_ENVIO - 1;
  while (hecho < datos.size()) {
    co_await n->esperar([&] {
      Flujo* f = c->flujo(id);
      return !f || !c->viva() || f->detenido || f->reset_local || f->sin_confirmar() <= umbral;
    });
    std::lock_guard l(n->m);
    Flujo* f = c->flujo(id);
    if (!f) throw perdida(*c);
    if (f->detenido) throw error(Errc::StreamStopped, "el otro equipo detuvo el envío");
    // fin_pedido means finish() was already called on this stream.
    if (f->reset_local || f->fin_pedido) throw error(Errc::StreamReset, "el envío ya terminó");
    if (!c->viva()) throw perdida(*c);
    while (hecho < datos.size() && f->sin_confirmar() < LIMITE_ENVIO) {
      const std::size_t k =
          std::min({datos.size() - hecho, TROZO, std::size_t(LIMITE_ENVIO - f->sin_confirmar())});
      f->trozos.emplace_back(datos.begin() + std::ptrdiff_t(hecho),
                             datos.begin() + std::ptrdiff_t(hecho + k));
      f->escrito += k;
      hecho += k;
    }
    umbral = REANUDAR_ENVIO;
    n->escribir(*c);
    n->programar(*c);
    // escribir can end the connection, and waiters must then learn of it.
    if (!c->viva()) n->despertar_bloqueado();
  }
}

Tarea<void> SendStream::finish() {
  auto c = c_;
  if (!c) co_return;
  auto* n = c->n.get();
  std::lock_guard l(n->m);
  Flujo* f = c->flujo(id_);
  if (!f) throw perdida(*c);
  if (f->detenido) throw error(Errc::StreamStopped, "el otro equipo detuvo el envío");
  if (!c->viva()) throw perdida(*c);
  if (f->reset_local) throw error(Errc::StreamReset, "el envío ya se anuló");
  // finish() only asks for the end of the stream and returns. acknowledged() is the call that
  // waits for the peer's acknowledgement.
  f->fin_pedido = true;
  n->escribir(*c);
  n->programar(*c);
}

Tarea<void> SendStream::stopped_or_acked() {
  auto c = c_;
  if (!c) co_return;
  auto* n = c->n.get();
  const auto id = id_;
  // The wait ends on any outcome without telling which one; acknowledged() sorts them out.
  co_await n->esperar([&] {
    Flujo* f = c->flujo(id);
    return !f || !c->viva() || f->detenido || f->reset_local ||
           (f->fin_enviado && f->confirmado == f->escrito);
  });
}

Tarea<void> SendStream::acknowledged() {
  co_await stopped_or_acked();
  auto c = c_;
  if (!c) throw error(Errc::StreamReset, "el envío ya no existe");
  std::lock_guard l(c->n->m);
  Flujo* f = c->flujo(id_);
  if (!f) throw perdida(*c);
  // Success is checked first, so a stop that arrives after everything was acknowledged does not
  // count as a failure.
  if (f->fin_enviado && f->confirmado == f->escrito) co_return;
  if (f->detenido) throw error(Errc::StreamStopped, "el otro equipo detuvo el envío");
  if (f->reset_local) throw error(Errc::StreamReset, "el envío ya se anuló");
  throw perdida(*c);
}

Tarea<std::optional<std::uint64_t>> SendStream::stop_code() {
  auto c = c_;
  if (!c) co_return std::nullopt;
  auto* n = c->n.get();
  const auto id = id_;
  // The wait ends when the stream or connection ends, or once the stop state is known. The result
  // is the peer's stop code, or empty if none came.
  co_await n->esperar([&] {
    Flujo* f = c->flujo(id);
    return !f || !c->viva() || f->cerrado || !f->detenido_sin_codigo;
  });
  std::lock_guard l(n->m);
  const Flujo* f = c->flujo(id);
  if (!f) co_return std::nullopt;
  co_return f->detenido;
}

std::uint64_t SendStream::acknowledged_bytes() const {
  if (!c_) return 0;
  std::lock_guard l(c_->n->m);
  const Flujo* f = c_->flujo(id_);
  return f ? f->confirmado : 0;
}

Tarea<std::uint64_t> SendStream::acknowledged_beyond(std::uint64_t n) {
  auto c = c_;
  if (!c) co_return 0;
  auto* nu = c->n.get();
  const auto id = id_;
  std::uint64_t r = 0;
  co_await nu->esperar([&] {
    Flujo* f = c->flujo(id);
    // r keeps the last value seen: it stays 0 if the stream was already gone, and otherwise is the
    // acknowledged count when any end condition fired.
    if (f) r = f->confirmado;
    return !f || !c->viva() || f->detenido || f->reset_local || r > n ||
           (f->fin_enviado && f->confirmado == f->escrito);
  });
  co_return r;
}

Tarea<void> SendStream::unacknowledged_at_most(std::uint64_t n) {
  auto c = c_;
  if (!c) co_return;
  const auto id = id_;
  co_await c->n->esperar([&] {
    Flujo* f = c->flujo(id);
    return !f || !c->viva() || f->detenido || f->reset_local || f->sin_confirmar() <= n;
  });
}

void SendStream::announce_for_testing() {
  if (!c_) return;
  auto* n = c_->n.get();
  std::lock_guard l(n->m);
  Flujo* f = c_->flujo(id_);
  // Only a live stream with nothing written yet is flagged.
  if (!f || !c_->viva() || f->escrito > 0) return;
  f->anunciar = true;
  n->escribir(*c_);
  n->programar(*c_);
}

void SendStream::reset(std::uint64_t code) noexcept {
  if (!c_) return;
  auto* n = c_->n.get();
  std::lock_guard l(n->m);
  Flujo* f = c_->flujo(id_);
  // A second reset, or a reset on a dead connection, does nothing.
  if (!f || f->reset_local || !c_->viva()) return;
  ngtcp2_conn_shutdown_stream_write(c_->conn, id_, code);
  f->reset_local = true;
  n->escribir(*c_);
  n->programar(*c_);
  n->despertar_bloqueado();
}

RecvStream::RecvStream(std::shared_ptr<ConnImpl> c, std::int64_t id) : c_(std::move(c)), id_(id) {}
RecvStream::RecvStream(RecvStream&& o) noexcept : c_(std::move(o.c_)), id_(o.id_) {}
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    soltar();
    c_ = std::move(o.c_);
    id_ = o.id_;
  }
  return *this;
}
RecvStream::~RecvStream() { soltar(); }

void RecvStream::soltar() noexcept {
  if (!c_) return;
  auto c = std::move(c_);
  auto* n = c->n.get();
  std::lock_guard l(n->m);
  if (Flujo* f = c->flujo(id_)) {
    f->mano_recepcion = false;
    if (c->viva()) {
      // An unread receive side is shut down with code 0, unless it is already finished, reset or
      // stopped.
      if (!f->fin_recibido && !f->reset_recibido && !f->stop_local)
        ngtcp2_conn_shutdown_stream_read(c->conn, id_, 0);
      // Bytes that were buffered but never read go back to the connection-level credit, so
      // discarding them does not shrink the connection's window.
      if (f->pendiente) ngtcp2_conn_extend_max_offset(c->conn, f->pendiente);
    }
    f->stop_local = true;
    f->recibido.clear();
    f->pendiente = 0;
    n->soltar_flujo_si_libre(*c, id_);
    if (c->viva()) {
      n->escribir(*c);
      n->programar(*c);
    }
  }
}

Tarea<std::size_t> RecvStream::read_some(std::span<std::uint8_t> buf) {
  auto c = c_;
  if (!c) throw error(Errc::StreamReset, "la recepción ya no existe");
  // An empty buffer returns 0 at once. The caller cannot tell this 0 from the end of the stream.
  if (buf.empty()) co_return 0;
  auto* n = c->n.get();
  const auto id = id_;
  co_await n->esperar([&] {
    Flujo* f = c->flujo(id);
    return !f || f->pendiente > 0 || f->fin_recibido || f->reset_recibido || f->stop_local || !c->viva();
  });
  std::lock_guard l(n->m);
  Flujo* f = c->flujo(id);
  if (!f) throw perdida(*c);
  if (f->pendiente > 0) {
    std::size_t k = 0;
    // Copying may span several received chunks. off_lectura is the read position inside the front
    // chunk.
    while (k < buf.size() && !f->recibido.empty()) {
      auto& front = f->recibido.front();
      const std::size_t t = std::min(buf.size() - k, front.size() - f->off_lectura);
      std::memcpy(buf.data() + k, front.data() + f->off_lectura, t);
      k += t;
      f->off_lectura += t;
      if (f->off_lectura == front.size()) {
        f->recibido.pop_front();
        f->off_lectura = 0;
      }
    }
    f->pendiente -= k;
    if (c->viva()) {
      // Credit goes back only as the program consumes: this is the back-pressure.
      ngtcp2_conn_extend_max_stream_offset(c->conn, id, k);
      // Connection-level credit is returned alongside the stream's own.
      ngtcp2_conn_extend_max_offset(c->conn, k);
      n->escribir(*c);
      n->programar(*c);
      if (!c->viva()) n->despertar_bloqueado();
    }
    co_return k;
  }
  // Buffered data is always delivered first. After that, a local stop throws, a finished stream
  // returns 0, and a peer reset throws.
  if (f->stop_local) throw error(Errc::StreamReset, "la recepción ya se detuvo");
  if (f->fin_recibido) co_return 0;
  if (f->reset_recibido) throw error(Errc::StreamReset, "el otro equipo anuló el envío");
  throw perdida(*c);
}

Tarea<void> RecvStream::read_exact(std::span<std::uint8_t> buf) {
  std::size_t hecho = 0;
  while (hecho < buf.size()) {
    const std::size_t k = co_await read_some(buf.subspan(hecho));
    // If 4 of 10 bytes arrived before the end, the cause reads "faltaban 6 de 10 bytes".
    if (k == 0)
      throw error(Errc::FinishedEarly, "el otro equipo terminó antes de tiempo",
                  {fmt::format("{} {} de {}", buf.size() - hecho == 1 ? "faltaba" : "faltaban",
                               buf.size() - hecho, contar(buf.size(), "byte", "bytes"))});
    hecho += k;
  }
}

void RecvStream::stop(std::uint64_t code) noexcept {
  if (!c_) return;
  auto* n = c_->n.get();
  std::lock_guard l(n->m);
  Flujo* f = c_->flujo(id_);
  // A repeated stop does nothing. Unlike soltar, the handle stays usable and sends the given code.
  if (!f || f->stop_local) return;
  f->stop_local = true;
  if (c_->viva()) {
    if (!f->fin_recibido && !f->reset_recibido) ngtcp2_conn_shutdown_stream_read(c_->conn, id_, code);
    // As in soltar, bytes that were never read go back to the connection-level credit.
    if (f->pendiente) ngtcp2_conn_extend_max_offset(c_->conn, f->pendiente);
    n->escribir(*c_);
    n->programar(*c_);
  }
  f->recibido.clear();
  f->pendiente = 0;
  n->despertar_bloqueado();
}

}  // namespace kv::net
