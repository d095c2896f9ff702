// A hostile or broken relay cannot make a connection report a key its peer does not hold.
// The relay here is a small test double built on the shared codec: it registers endpoints
// with the signed challenge and forwards by key, and a test can make it lie about keys.
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "ayuda.h"
#include "transporte/paquetes.h"

namespace kv::net::prueba {
namespace {

class Socket {
 public:
  Socket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    puerto_ = ntohs(a.sin_port);
  }
  ~Socket() { ::close(fd_); }
  std::uint16_t puerto() const { return puerto_; }
  void enviar(const Direccion& d, std::span<const std::uint8_t> b) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(d.port());
    const auto ip = d.address().to_v4().to_bytes();
    std::memcpy(&a.sin_addr, ip.data(), 4);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::optional<std::pair<Bytes, Direccion>> recibir(int ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    Bytes b(2048);
    sockaddr_in a{};
    socklen_t n = sizeof a;
    const auto k = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), &n);
    if (k < 0) return std::nullopt;
    b.resize(std::size_t(k));
    asio::ip::address_v4::bytes_type ip;
    std::memcpy(ip.data(), &a.sin_addr, 4);
    return std::pair{b, Direccion(asio::ip::address_v4(ip), ntohs(a.sin_port))};
  }

 private:
  int fd_ = -1;
  std::uint16_t puerto_ = 0;
};

class RelevoFalso {
 public:
  // Rewrites (source, destination) of a SEND before it is forwarded.
  using Reescritura = std::function<void(LlavePublica& origen, LlavePublica& destino)>;

  // `keepalive_s`: the keep-alive interval its WELCOME asks for.
  explicit RelevoFalso(std::uint16_t keepalive_s = 15)
      : keepalive_s_(keepalive_s), hilo_([this] { bucle(); }) {}
  ~RelevoFalso() {
    fin_ = true;
    hilo_.join();
  }
  std::string url() const { return "kivotel://127.0.0.1:" + std::to_string(s_.puerto()); }
  void reescribir(Reescritura r) {
    std::lock_guard l(m_);
    reescritura_ = std::move(r);
  }
  // From now on it answers and forwards nothing, as a relay that went away.
  void callar() { callado_ = true; }
  // The first SEND payload that was a QUIC long-header packet, once seen.
  std::optional<Bytes> inicial() {
    std::lock_guard l(m_);
    return inicial_;
  }

 private:
  void bucle() {
    while (!fin_) {
      auto r = s_.recibir(50);
      if (!r || callado_) continue;
      const auto& [b, desde] = *r;
      auto m = decodificar_relevo(b);
      if (!m) continue;
      std::lock_guard l(m_);
      if (auto* h = std::get_if<Hello>(&*m)) {
        Nonce n;
        randombytes_buf(n.data(), n.size());
        retos_[desde] = n;
        (void)h;
        s_.enviar(desde, codificar(Challenge{n, desde}));
      } else if (auto* a = std::get_if<Auth>(&*m)) {
        auto it = retos_.find(desde);
        if (it == retos_.end() || it->second != a->nonce ||
            !verificar(a->llave, mensaje_auth(a->nonce, a->llave), a->firma))
          continue;
        ligados_[a->llave] = desde;
        s_.enviar(desde, codificar(Welcome{desde, keepalive_s_}));
      } else if (std::get_if<Keepalive>(&*m)) {
        s_.enviar(desde, codificar(KeepaliveAck{desde}));
      } else if (auto* p = std::get_if<Probe>(&*m)) {
        s_.enviar(desde, codificar(ProbeReply{p->txid, desde}));
      } else if (auto* snd = std::get_if<Send>(&*m)) {
        std::optional<LlavePublica> origen;
        for (const auto& [k, d] : ligados_)
          if (d == desde) origen = k;
        if (!origen) continue;
        LlavePublica destino = snd->destino;
        if (!inicial_ && clasificar(snd->carga) == Clase::Quic && (snd->carga[0] & 0x80))
          inicial_ = Bytes(snd->carga.begin(), snd->carga.end());
        if (reescritura_) reescritura_(*origen, destino);
        auto it = ligados_.find(destino);
        if (it == ligados_.end()) continue;
        s_.enviar(it->second, codificar(Recv{*origen, snd->carga}));
      }
    }
  }

  Socket s_;
  const std::uint16_t keepalive_s_;
  std::atomic<bool> fin_{false}, callado_{false};
  std::mutex m_;
  std::map<Direccion, Nonce> retos_;
  std::map<LlavePublica, Direccion> ligados_;
  Reescritura reescritura_;
  std::optional<Bytes> inicial_;
  std::thread hilo_;
};

class ConRelevoFalso : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& e : puntos_) correr(rt, e->close());
  }
  std::shared_ptr<Endpoint> punto() {
    auto c = config(relevo_.url());
    c.test.drop_direct = true;  // everything through the relay under test
    c.test.handshake_timeout = 5000ms;
    auto e = correr(rt, Endpoint::bind(rt.ejecutor(), std::move(c)));
    EXPECT_TRUE(correr(rt, con_limite(e->online(), 10s)));
    puntos_.push_back(e);
    return e;
  }

  RelevoFalso relevo_;
  Runtime rt{4, 4};
  std::vector<std::shared_ptr<Endpoint>> puntos_;
};

// Waits for one incoming connection on `e` and tries to complete it; the error code, or
// Ninguno when it completed, or none when nothing came within `limite`.
Tarea<std::optional<Errc>> completar_entrante(std::shared_ptr<Endpoint> e, std::chrono::milliseconds limite,
                                              std::optional<LlavePublica>* clave) {
  auto inc = co_await con_limite(e->accept(), limite);
  if (!inc || !*inc) co_return std::nullopt;
  try {
    auto c = co_await (*inc)->complete();
    *clave = c->remote_key();
    co_return Errc::Ninguno;
  } catch (const kv::Error& err) {
    co_return codigo_de(err);
  }
}

TEST_F(ConRelevoFalso, ElEquipoEquivocadoNoPasaPorElMarcado) {
  auto a = punto(), b = punto();
  const LlavePublica x = llave_aleatoria().public_key();
  // The relay delivers what A sends to X to B instead.
  // By value: the relay's thread may still run it after this body's locals are gone.
  relevo_.reescribir([x, bb = b->id()](LlavePublica&, LlavePublica& destino) {
    if (destino == x) destino = bb;
  });
  std::optional<LlavePublica> vista;
  auto [marcado, entrante] = correr(
      rt,
      [](std::shared_ptr<Endpoint> a, std::shared_ptr<Endpoint> b, LlavePublica x,
         std::optional<LlavePublica>* vista) -> Tarea<std::pair<std::optional<Errc>, std::optional<Errc>>> {
        using namespace asio::experimental::awaitable_operators;
        auto marcar = [](std::shared_ptr<Endpoint> a, LlavePublica x) -> Tarea<std::optional<Errc>> {
          try {
            NodeAddr d{x, a->addr().relay_url, {}};  // a named local: GCC 12 mishandles temporaries here
            co_await a->connect(d, std::string(ALPN_KIVOTEL));
            co_return Errc::Ninguno;
          } catch (const kv::Error& e) {
            co_return codigo_de(e);
          }
        };
        auto [r1, r2] = co_await (marcar(a, x) && completar_entrante(b, 8000ms, vista));
        co_return std::pair{r1, r2};
      }(a, b, x, &vista));
  EXPECT_EQ(marcado, Errc::PeerKeyMismatch);
  EXPECT_NE(entrante, Errc::Ninguno);
  EXPECT_FALSE(vista);
}

TEST_F(ConRelevoFalso, UnRecvFalsificadoNoSuplantaALaVictima) {
  auto victima = punto(), atacante = punto(), s = punto();
  // The relay claims that whatever the attacker sends comes from the victim, and hands the
  // attacker what S sends back to the victim: S's TLS check is all that is left.
  // By value: the relay's thread may still run it after this body's locals are gone.
  relevo_.reescribir(
      [at = atacante->id(), vi = victima->id(), ss = s->id()](LlavePublica& origen, LlavePublica& destino) {
        if (origen == at) origen = vi;
        if (origen == ss && destino == vi) destino = at;
      });
  std::optional<LlavePublica> vista;
  auto entrante =
      correr(rt,
             [](std::shared_ptr<Endpoint> atacante, std::shared_ptr<Endpoint> s,
                std::optional<LlavePublica>* vista) -> Tarea<std::optional<Errc>> {
               using namespace asio::experimental::awaitable_operators;
               auto marcar = [](std::shared_ptr<Endpoint> a, LlavePublica destino) -> Tarea<void> {
                 try {
                   NodeAddr d{destino, a->addr().relay_url, {}};
                   // In TLS 1.3 the client finishes before the server checks its certificate; S's
                   // refusal then ends the connection at once.
                   auto c = co_await a->connect(d, std::string(ALPN_KIVOTEL));
                   EXPECT_TRUE(co_await con_limite(c->closed(), 5s));
                 } catch (const kv::Error&) {
                 }
               };
               co_return co_await (marcar(atacante, s->id()) && completar_entrante(s, 8000ms, vista));
             }(atacante, s, &vista));
  ASSERT_TRUE(entrante);
  EXPECT_EQ(*entrante, Errc::PeerKeyMismatch);
  EXPECT_FALSE(vista);
}

TEST_F(ConRelevoFalso, PaquetesQueFingenVenirDelRelevoSeIgnoran) {
  auto a = punto(), b = punto();
  // Capture a real Initial through the relay (the dial itself goes nowhere).
  relevo_.reescribir([](LlavePublica&, LlavePublica& destino) { destino.fill(0); });
  NodeAddr d{b->id(), a->addr().relay_url, {}};
  EXPECT_FALSE(correr(rt, con_limite(a->connect(d, std::string(ALPN_KIVOTEL)), 500ms)));
  const auto inicial = relevo_.inicial();
  ASSERT_TRUE(inicial);
  // The same packet wrapped as a RECV from a's key, but sent from another address.
  Socket intruso;
  const auto falso = codificar(Recv{a->id(), *inicial});
  intruso.enviar(Direccion(asio::ip::make_address("127.0.0.1"), b->local_endpoint().port()), falso);
  auto r = correr(rt, con_limite(b->accept(), 800ms));
  EXPECT_FALSE(r);
}

bool directa(const Connection& c) {
  const auto p = c.paths();
  return std::any_of(p.paths.begin(), p.paths.end(),
                     [&](const PathInfo& i) { return p.selected == i.id && i.kind == PathKind::Direct; });
}

// A direct path in use outlives its relay. Once the relay stops answering over UDP no new path
// is punched, but the checks that keep a confirmed path go on: its answers show that UDP gets
// through to the peer. The wait outlasts the 3 s after which UDP counts as not reaching the
// relay and the 5 s a path stays confirmed after its last check.
TEST(RelevoCallado, ElCaminoDirectoConfirmadoSigue) {
  RelevoFalso relevo(1);  // keep-alives every second: the silence shows within 3 s
  Runtime rt(4, 4);
  auto a = correr(rt, Endpoint::bind(rt.ejecutor(), config(relevo.url())));
  auto b = correr(rt, Endpoint::bind(rt.ejecutor(), config(relevo.url())));
  auto [ca, cb] = conectar_por_relevo(rt, a, b);
  for (int i = 0; i < 400 && !(directa(*ca) && directa(*cb)); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(directa(*ca) && directa(*cb));

  relevo.callar();
  for (int i = 0; i < 400 && (a->is_online() || b->is_online()); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(a->is_online() || b->is_online());
  correr(rt, dormir(10s));
  enviar_cien_mil(rt, ca, cb);
  EXPECT_FALSE(ca->close_reason());
  ca.reset();
  cb.reset();
  correr(rt, a->close());
  correr(rt, b->close());
}

TEST(SinCamino, NuncaQuicAUnaDireccionSinConfirmar) {
  // Someone who is not the dialled key: it sees path-check pings only, never QUIC.
  Runtime rt(2, 2);
  Socket otro;
  auto a = correr(rt, Endpoint::bind(rt.ejecutor(), config()));
  NodeAddr d{llave_aleatoria().public_key(),
             std::nullopt,
             {Direccion(asio::ip::make_address("127.0.0.1"), otro.puerto())}};
  EXPECT_FALSE(correr(rt, con_limite(a->connect(d, std::string(ALPN_KIVOTEL)), 1200ms)));
  int pings = 0;
  while (auto r = otro.recibir(100)) {
    EXPECT_EQ(clasificar(r->first), Clase::Camino);
    ++pings;
  }
  EXPECT_GT(pings, 0);
  correr(rt, a->close());
}

}  // namespace
}  // namespace kv::net::prueba
