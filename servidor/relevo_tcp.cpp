/*
 * Serves relay clients over TCP. An acceptor coroutine takes each connection, counts it against
 * the total and per-IP caps in the shared `Comun`, and spawns an `Enlace` on its own strand. Each
 * link registers in `EnlacesTcp` under a number whose synthetic address stands for it inside
 * `Relevo`. It hands every frame to `recibir_tcp` and routes the answer back to itself, to another
 * link, or out through the UDP callback. A watcher coroutine races the channel, and when the last
 * owner of an `Enlace` goes it unregisters, drops its key binding and frees its cap slot.
 */
#include "servidor/relevo_tcp.h"

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <cstring>
#include <mutex>

#include "base/panico.h"
#include "base/runtime.h"
#include "transporte/canal_tramas.h"

namespace kv::servidor {

namespace {

using namespace asio::experimental::awaitable_operators;
using Reloj = std::chrono::steady_clock;

// Messages a link may send before it has authenticated (HELLO, AUTH and a few repeats).
constexpr std::size_t MAX_PREVIOS = 16;

}  // namespace

// ---------------------------------------------------------------------------------------------

std::uint64_t EnlacesTcp::agregar(std::weak_ptr<Destino> d) {
  std::unique_lock l(m_);
  // Numbers start at 1 and only grow, so 0 is never handed out and `~Enlace` can read `num_ == 0`
  // as never registered.
  const std::uint64_t n = siguiente_++;
  enlaces_.emplace(n, std::move(d));
  return n;
}

void EnlacesTcp::quitar(std::uint64_t n) {
  std::unique_lock l(m_);
  enlaces_.erase(n);
}

void EnlacesTcp::entregar(const asio::ip::udp::endpoint& a, std::span<const std::uint8_t> mensaje) const {
  // An address outside the link prefix yields no number, so nothing is delivered.
  const auto n = enlace_de(a);
  if (!n) return;
  std::shared_ptr<Destino> d;
  {
    std::shared_lock l(m_);
    auto it = enlaces_.find(*n);
    if (it == enlaces_.end()) return;
    // Delivery happens after the shared lock is released. A link whose `Enlace` is already gone
    // locks to null and is skipped.
    d = it->second.lock();
  }
  if (d) d->entregar(mensaje);
}

std::size_t EnlacesTcp::tamano() const {
  std::shared_lock l(m_);
  return enlaces_.size();
}

// ---------------------------------------------------------------------------------------------

struct ServidorRelevoTcp::Comun {
  std::shared_ptr<Relevo> relevo;
  std::shared_ptr<EnlacesTcp> enlaces;
  EnviarUdp a_udp;
  OpcionesRelevoTcp op;
  std::shared_ptr<const net::CredencialesTls> credenciales;
  std::shared_ptr<net::PresupuestoCola> presupuesto;

  std::mutex m;
  std::unordered_map<asio::ip::address, std::size_t> por_ip;
  std::size_t total = 0;

  // Counts a new link from `ip`; false when a cap says no.
  bool admitir(const asio::ip::address& ip) {
    std::lock_guard l(m);
    // The total cap is checked first. With `max_por_ip` 256, the 257th link from one address is
    // refused while other addresses still connect.
    if (total >= op.max_enlaces) return false;
    auto it = por_ip.find(ip);
    if (it != por_ip.end() && it->second >= op.max_por_ip) return false;
    // The entry is created only after both checks pass, so a refusal never leaves a zero count in
    // the map.
    if (it == por_ip.end()) it = por_ip.emplace(ip, 0).first;
    ++it->second;
    ++total;
    return true;
  }
  void liberar(const asio::ip::address& ip) {
    std::lock_guard l(m);
    // Each call must pair with one successful `admitir` for the same address. The per-IP entry is
    // erased at zero, so the map holds only addresses with open links.
    --total;
    auto it = por_ip.find(ip);
    if (it != por_ip.end() && --it->second == 0) por_ip.erase(it);
  }
};

namespace {

using Comun = ServidorRelevoTcp::Comun;

// One client's link, on its own strand.
class Enlace final : public EnlacesTcp::Destino, public std::enable_shared_from_this<Enlace> {
 public:
  Enlace(std::shared_ptr<Comun> c, asio::ip::tcp::socket s, asio::ip::address ip,
         asio::ip::udp::endpoint observada)
      : c_(std::move(c)),
        ip_(ip),
        observada_(observada),
        canal_(std::make_shared<net::CanalTramas>(
            std::move(s), net::CanalTramas::Opciones{c_->op.cola, c_->presupuesto})) {}

  ~Enlace() override {
    // Guards skip steps never reached: `num_` stays 0 if `atender` never ran, and `llave_` is set
    // only after a WELCOME.
    if (num_) c_->enlaces->quitar(num_);
    if (llave_) c_->relevo->soltar(*llave_, sintetica_);
    c_->liberar(ip_);
  }

  void entregar(std::span<const std::uint8_t> mensaje) override { canal_->encolar(mensaje, true); }

  static Tarea<void> atender(std::shared_ptr<Enlace> e) {
    // The registry holds a weak pointer, so it never keeps a finished link alive.
    e->num_ = e->c_->enlaces->agregar(e);
    e->sintetica_ = direccion_enlace(e->num_);
    e->inicio_ = e->ultimo_ = Reloj::now();
    if (e->c_->credenciales) {
      auto t = net::CanalTls::servidor(e->c_->credenciales);
      // If no TLS session can be made, the coroutine ends and the link closes unserved.
      if (!t) co_return;
      e->canal_->usar_tls(std::move(*t));
    }
    // A raw pointer suffices because `e` lives in this coroutine frame until both coroutines below
    // have ended.
    Enlace* p = e.get();
    // Named, not a temporary inside the co_await: GCC 12 may destroy such temporaries twice.
    net::CanalTramas::AlRecibir al_recibir = [p](net::CanalTramas::Mensajes m) { return p->al_recibir(m); };
    auto canal = e->canal_->correr(std::move(al_recibir));
    auto vigilante = e->vigilar();
    // Whichever ends first, the channel closing or the watcher timing out, cancels the other and
    // ends the link.
    co_await (std::move(canal) || std::move(vigilante));
  }

 private:
  bool al_recibir(net::CanalTramas::Mensajes mensajes) {
    const auto ahora = Reloj::now();
    ultimo_ = ahora;
    a_medias_desde_.reset();
    for (const auto& m : mensajes) {
      // Anything but relay messages means this is not one of our clients.
      if (net::clasificar(m) != net::Clase::Relevo) return false;
      // An unauthenticated link may send at most `MAX_PREVIOS` messages; the 17th closes it before
      // it reaches the relay.
      if (!autenticado_ && ++previos_ > MAX_PREVIOS) return false;
      // The type is read before `recibir_tcp`, because forwarding may rewrite the message in
      // place.
      const auto tipo = net::Tipo(m[4]);
      const auto envio = c_->relevo->recibir_tcp(m, sintetica_, observada_, ahora, respuesta_);
      if (!envio) continue;
      // An answer to this link itself after an AUTH is taken as WELCOME. The key is copied from
      // the bytes right after the header.
      if (tipo == net::Tipo::Auth && envio->destino == sintetica_) {
        // WELCOME: the key in the AUTH is bound to this link now.
        LlavePublica k{};
        std::memcpy(k.data(), m.data() + net::CABECERA, k.size());
        llave_ = k;
        autenticado_ = true;
      }
      // Forwarded SEND traffic is queued with the same flag that deliveries from other links use;
      // control answers are queued without it.
      const bool reenvio = tipo == net::Tipo::Send;
      // The answer goes back to this link, to another TCP link by its synthetic address, or
      // otherwise out of the UDP socket.
      if (envio->destino == sintetica_)
        canal_->encolar(envio->datos, reenvio);
      else if (enlace_de(envio->destino))
        c_->enlaces->entregar(envio->destino, envio->datos);
      else
        c_->a_udp(envio->destino, envio->datos);
    }
    return true;
  }

  // Ends the link when it overstays: unauthenticated, idle, or with a frame begun too long ago.
  Tarea<void> vigilar() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Checks run every quarter of `espera`, but no more often than every 250 ms. With `espera` 10
    // s that is every 2.5 s, so a deadline is overshot by at most one step.
    const auto paso = std::max<Reloj::duration>(std::chrono::milliseconds(250), c_->op.espera / 4);
    for (;;) {
      t.expires_after(paso);
      co_await t.async_wait(asio::use_awaitable);
      const auto ahora = Reloj::now();
      // Before authentication, the time since the link began counts against `espera`. After it,
      // the time since the last frame counts against `inactividad`.
      if (!autenticado_ && ahora - inicio_ > c_->op.espera) co_return;
      if (autenticado_ && ahora - ultimo_ > c_->op.inactividad) co_return;
      // The first tick that sees a partial frame starts its clock and a tick without one clears
      // it. `al_recibir` also clears it on every completed batch.
      if (!canal_->a_medias())
        a_medias_desde_.reset();
      else if (!a_medias_desde_)
        a_medias_desde_ = ahora;
      else if (ahora - *a_medias_desde_ > c_->op.espera)
        co_return;
    }
  }

  std::shared_ptr<Comun> c_;
  asio::ip::address ip_;
  asio::ip::udp::endpoint observada_, sintetica_;
  std::shared_ptr<net::CanalTramas> canal_;
  std::uint64_t num_ = 0;
  std::optional<LlavePublica> llave_;
  bool autenticado_ = false;
  std::size_t previos_ = 0;
  Reloj::time_point inicio_{}, ultimo_{};
  std::optional<Reloj::time_point> a_medias_desde_;
  std::vector<std::uint8_t> respuesta_;
};

Tarea<void> aceptar(std::shared_ptr<Comun> c, asio::ip::tcp::acceptor a) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pausa(ex);
  for (;;) {
    asio::error_code ec;
    auto s = co_await a.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Cancellation means shutdown, so the acceptor stops.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or memory: the connection waits in the backlog; try again soon
      // instead of spinning on it.
      pausa.expires_after(std::chrono::milliseconds(100));
      co_await pausa.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const auto remoto = s.remote_endpoint(ec);
    // The peer may already have gone; its socket closes as the loop moves on.
    if (ec) continue;
    // The normalized address is what the caps count and what the client is told.
    const auto observada = net::normalizar({remoto.address(), remoto.port()});
    // A refused socket is destroyed at the end of this iteration, which closes the connection.
    if (!c->admitir(observada.address())) continue;  // over a cap: closed at once
    auto e = std::make_shared<Enlace>(c, std::move(s), observada.address(), observada);
    // Each link gets its own strand, so its two coroutines never run at once, while different
    // links run in parallel on the pool's threads.
    asio::co_spawn(asio::make_strand(a.get_executor()), Enlace::atender(std::move(e)),
                   [](std::exception_ptr x) {
                     if (x && !es_cancelacion(x)) informar_panico("relevo TCP: enlace", x);
                   });
  }
}

}  // namespace

Resultado<std::unique_ptr<ServidorRelevoTcp>> ServidorRelevoTcp::iniciar(std::shared_ptr<Relevo> relevo,
                                                                         std::shared_ptr<EnlacesTcp> enlaces,
                                                                         EnviarUdp a_udp,
                                                                         OpcionesRelevoTcp op) {
  std::unique_ptr<ServidorRelevoTcp> s(new ServidorRelevoTcp());
  auto c = std::make_shared<Comun>();
  c->relevo = std::move(relevo);
  c->enlaces = std::move(enlaces);
  c->a_udp = std::move(a_udp);
  // Links never take the descriptors that the directory and the UDP relay need.
  if (rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    op.max_enlaces =
        std::min<std::size_t>(op.max_enlaces, rl.rlim_cur > 512 ? rl.rlim_cur - 256 : rl.rlim_cur / 2);
  c->op = op;
  c->presupuesto = std::make_shared<net::PresupuestoCola>(op.cola_total);
  // Setting exactly one of certificate and key is a configuration error.
  if (op.certificado.empty() != op.llave_tls.empty())
    return fallo("No se pudo iniciar el relevo TCP", {"faltan el certificado o su llave"});
  if (!op.certificado.empty()) {
    auto cr = net::CredencialesTls::cargar(op.certificado, op.llave_tls);
    if (!cr) return fallo("No se pudo iniciar el relevo TCP", {cr.error().completo()});
    c->credenciales = std::move(*cr);
  }
  s->comun_ = c;

  s->ctx_ = std::make_unique<asio::io_context>();
  asio::ip::tcp::acceptor a(*s->ctx_);
  asio::error_code ec;
  a.open(op.direccion.protocol(), ec);
  // Turning `v6_only` off lets an IPv6 listener also accept IPv4 clients.
  if (!ec && op.direccion.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(op.direccion, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fallo(
        "No se pudo iniciar el relevo TCP",
        {op.direccion.address().to_string() + ":" + std::to_string(op.direccion.port()), ec.message()});
  }
  s->direccion_ = a.local_endpoint();
  asio::co_spawn(asio::make_strand(*s->ctx_), aceptar(c, std::move(a)), [](std::exception_ptr x) {
    if (x && !es_cancelacion(x)) informar_panico("relevo TCP: aceptar", x);
  });

  unsigned hilos = op.hilos;
  // With 16 processors this gives 4 threads, with 2 it gives 1, and with 1 the clamp raises 0 to
  // 1.
  if (hilos == 0) hilos = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  for (unsigned i = 0; i < hilos; ++i)
    s->hilos_.emplace_back([p = s.get()] {
      con_captura("relevo TCP", [&] {
        // The guard keeps `run` from returning when the context is briefly idle; only `stop` ends
        // it.
        auto guardia = asio::make_work_guard(*p->ctx_);
        p->ctx_->run();
      });
    });
  return s;
}

void ServidorRelevoTcp::detener() {
  // `stop` makes `run` return on every thread. A second call finds no threads, so it does nothing.
  if (ctx_) ctx_->stop();
  for (auto& h : hilos_)
    if (h.joinable()) h.join();
  hilos_.clear();
}

ServidorRelevoTcp::~ServidorRelevoTcp() { detener(); }

}  // namespace kv::servidor
