// Two peers behind their own NAT routers, each in a network namespace made by the test, with
// the real server on an "internet" bridge. Documentation address ranges only, inside the
// namespaces; everything is removed at the end. Needs root and `ip netns`; skips otherwise.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "../servidor/proceso.h"
#include "ayuda.h"
#include "directorio/directorio.h"

extern char** environ;

namespace kv::net::prueba {
namespace {

// Runs a shell command with its output discarded and is true only on exit status 0. Every
// namespace, link and nft step goes through it, chained with &&, so the first failure stops the
// rest.
bool sh(const std::string& orden) { return std::system((orden + " >/dev/null 2>&1").c_str()) == 0; }

// SinUdp: side a's router drops every UDP packet both ways (until `abrir_udp`); b is Normal.
enum class Nat { Normal, Estricto, SoloRelevo, SinUdp };

class Red {
 public:
  // The suffix is the process id modulo 100000, at most five digits, and it is appended to every
  // namespace and interface name so concurrent runs do not clash. With the two-letter prefixes,
  // interface names such as kwa12345 stay well within Linux's 15-character limit.
  explicit Red(Nat modo) : s_(std::to_string(::getpid() % 100000)) {
    // Without root, or when even the first namespace cannot be added, nothing is created and
    // creada_ stays false, so the destructor deletes nothing.
    if (::geteuid() != 0 || !sh("ip netns add " + ns("i"))) return;
    creada_ = true;
    bool ok = true;
    // Five namespaces: i holds the bridge that stands for the internet, na and nb are the routers,
    // and a and b are the peers.
    for (const char* n : {"na", "nb", "a", "b"}) ok = ok && sh("ip netns add " + ns(n));
    const std::string i = "ip -n " + ns("i") + " ";
    ok = ok && sh(i + "link set lo up") && sh(i + "link add br0 type bridge") &&
         sh(i + "addr add 203.0.113.1/24 dev br0") && sh(i + "link set br0 up");
    ok = ok && router("a", "203.0.113.2", "198.51.100.1/25", "198.51.100.2/25", "198.51.100.1", modo);
    ok = ok && router("b", "203.0.113.3", "198.51.100.129/25", "198.51.100.130/25", "198.51.100.129", modo);
    // True only if every step succeeded; a partly built network is still deleted, because creada_
    // is already set.
    lista_ = ok;
  }
  ~Red() {
    if (!creada_) return;
    for (const char* n : {"a", "b", "na", "nb", "i"}) sh("ip netns del " + ns(n));
  }
  bool lista() const { return lista_; }
  // Side a's router passes UDP again.
  bool abrir_udp() { return sh("ip netns exec " + ns("na") + " nft delete table ip bloqueo"); }
  // Full namespace name for a short role; for example, ns("a") with suffix 4242 gives kva4242.
  std::string ns(const std::string& n) const { return "kv" + n + s_; }

 private:
  // Builds router namespace n<x> and peer namespace <x>. One veth pair joins the router's WAN side
  // to the bridge, and another joins the router to the peer, whose default route goes through
  // `gw`. Returns false at the first failing command.
  bool router(const std::string& x, const std::string& wan, const std::string& lan_router,
              const std::string& lan_peer, const std::string& gw, Nat modo) {
    const std::string r = ns("n" + x), p = ns(x);
    // The kw/ki ends of the WAN pair sit in the router and on the bridge; the kl/kp ends of the
    // LAN pair sit in the router and the peer.
    const std::string w = "kw" + x + s_, wi = "ki" + x + s_, l = "kl" + x + s_, lp = "kp" + x + s_;
    bool ok = sh("ip link add " + w + " type veth peer name " + wi) &&
              sh("ip link set " + w + " netns " + r) && sh("ip link set " + wi + " netns " + ns("i")) &&
              sh("ip -n " + ns("i") + " link set " + wi + " master br0") &&
              sh("ip -n " + ns("i") + " link set " + wi + " up");
    ok = ok && sh("ip -n " + r + " addr add " + wan + "/24 dev " + w) &&
         sh("ip -n " + r + " link set " + w + " up") && sh("ip -n " + r + " link set lo up");
    ok = ok && sh("ip link add " + l + " type veth peer name " + lp) &&
         sh("ip link set " + l + " netns " + r) && sh("ip link set " + lp + " netns " + p);
    ok = ok && sh("ip -n " + r + " addr add " + lan_router + " dev " + l) &&
         sh("ip -n " + r + " link set " + l + " up");
    ok = ok && sh("ip -n " + p + " addr add " + lan_peer + " dev " + lp) &&
         sh("ip -n " + p + " link set " + lp + " up") && sh("ip -n " + p + " link set lo up") &&
         sh("ip -n " + p + " route add default via " + gw);
    // Forwarding must be on in the router namespace, or the peer's traffic never leaves its LAN.
    ok = ok && sh("ip netns exec " + r + " sysctl -w net.ipv4.ip_forward=1");
    const std::string nft = "ip netns exec " + r + " nft ";
    // Source NAT on the WAN interface. Estricto adds fully-random, which randomises the source
    // port per mapping, so different destinations see different mappings, as NatEstricto expects.
    ok = ok && sh(nft + "add table ip nat") &&
         sh(nft + "'add chain ip nat post { type nat hook postrouting priority 100 ; }'") &&
         sh(nft + "add rule ip nat post oifname " + w + " masquerade" +
            (modo == Nat::Estricto ? " fully-random" : ""));
    // Like a home router: unsolicited UDP arriving on the WAN side is dropped before the
    // router's own conntrack keeps it (otherwise a peer's early ping claims the mapping).
    ok = ok && sh(nft + "add table ip entrada") &&
         sh(nft + "'add chain ip entrada entra { type filter hook input priority 0 ; }'") &&
         sh(nft + "add rule ip entrada entra iifname " + w + " ip protocol udp ct state new drop");
    // Applies only to a's router, and only in SinUdp: all forwarded UDP is dropped at priority
    // -10. abrir_udp deletes this whole table to lift the block.
    if (modo == Nat::SinUdp && x == "a")
      ok = ok && sh(nft + "add table ip bloqueo") &&
           sh(nft + "'add chain ip bloqueo reenvio { type filter hook forward priority -10 ; }'") &&
           sh(nft + "add rule ip bloqueo reenvio ip protocol udp drop");
    // Applies to both routers in SoloRelevo: forwarded UDP passes only when it goes to or comes
    // from the server's address, so the peers reach the relay but never each other.
    if (modo == Nat::SoloRelevo)
      ok = ok && sh(nft + "add table ip filtro") &&
           sh(nft + "'add chain ip filtro reenvio { type filter hook forward priority 0 ; }'") &&
           sh(nft +
              "add rule ip filtro reenvio ip protocol udp ip daddr != 203.0.113.1 ip saddr != 203.0.113.1 "
              "drop");
    return ok;
  }

  // Name suffix shared by every namespace and interface of this network.
  std::string s_;
  bool creada_ = false, lista_ = false;
};

// A runtime whose threads live in network namespace `ns` (threads inherit it from their creator).
std::unique_ptr<Runtime> runtime_en(const std::string& ns) {
  std::unique_ptr<Runtime> rt;
  // The Runtime is built on a throwaway thread that first joins the namespace through its
  // /var/run/netns handle. Threads the Runtime starts inherit that namespace, while the test
  // thread stays where it was. If the handle cannot be opened or joined, rt stays null and montar
  // gives up.
  std::thread t([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    rt = std::make_unique<Runtime>(2, 2);
  });
  t.join();
  return rt;
}

// The real server inside the "internet" namespace, on fixed ports of its bridge address.
struct Servidor {
  std::filesystem::path datos;
  std::optional<servidor::prueba::Proceso> proceso;
  explicit Servidor(const std::string& ns) {
    char plantilla[] = "/tmp/kv-netns-XXXXXX";
    // A fresh data folder for each run, removed in the destructor.
    datos = ::mkdtemp(plantilla);
    std::vector<std::string> args = {"/usr/sbin/ip",
                                     "netns",
                                     "exec",
                                     ns,
                                     KIVOTEL_SERVIDOR_BIN,
                                     "--http",
                                     "203.0.113.1:0",
                                     "--relay-udp",
                                     "203.0.113.1:7843",
                                     "--discovery-udp",
                                     "203.0.113.1:7842",
                                     "--datos",
                                     datos.string()};
    proceso.emplace(std::move(args));  // ready once it printed its addresses
  }
  ~Servidor() {
    // The process is stopped before its data folder is removed.
    proceso.reset();
    std::filesystem::remove_all(datos);
  }
  std::string base() const { return "http://203.0.113.1:" + std::to_string(proceso->http()); }
};

struct Escenario {
  std::unique_ptr<Red> red;
  std::unique_ptr<Servidor> srv;
  std::unique_ptr<Runtime> ra, rb;
  std::shared_ptr<Endpoint> a, b;
  std::shared_ptr<Connection> ca, cb;

  // `por_codigo`: b finds a by its short code in the directory, as the technician's side does;
  // otherwise a dials b's key.
  bool montar(Nat modo, bool por_codigo = false) {
    // Setup runs in dependency order: network, server in i, one runtime per peer namespace,
    // endpoints, then the connection. Any false return makes MONTAR skip the test.
    red = std::make_unique<Red>(modo);
    if (!red->lista()) return false;
    srv = std::make_unique<Servidor>(red->ns("i"));
    ra = runtime_en(red->ns("a"));
    rb = runtime_en(red->ns("b"));
    if (!ra || !rb) return false;
    // a's secret is kept as a member because the by-code path signs a's registration with it.
    secreto_a = llave_aleatoria();
    auto cfg = [] {
      EndpointConfig c;
      c.secret = llave_aleatoria();
      c.relay_url = "kivotel://203.0.113.1:7843";
      c.discovery_port = 7842;
      return c;
    };
    auto ca_cfg = cfg();
    ca_cfg.secret = secreto_a;
    a = correr(*ra, Endpoint::bind(ra->ejecutor(), std::move(ca_cfg)));
    b = correr(*rb, Endpoint::bind(rb->ejecutor(), cfg()));
    // Each endpoint has 20 s to come online; otherwise setup fails.
    if (!correr(*ra, con_limite(a->online(), 20s)) || !correr(*rb, con_limite(b->online(), 20s)))
      return false;
    // Acceptor coroutine that waits for one incoming connection and completes it.
    auto aceptar = [](std::shared_ptr<Endpoint> b) -> Tarea<std::shared_ptr<Connection>> {
      auto inc = co_await b->accept();
      co_return co_await inc->complete();
    };
    if (por_codigo) {
      const auto llave_a = a->id();
      const auto secreto = secreto_a;
      const std::string base = srv->base();
      // Registration and lookup are blocking HTTP: run them on each side's own threads.
      auto registro = correr(*ra, en_bloqueo(ra->bloqueo(), [&] {
        return register_once(
            base, llave_a, [&](std::span<const std::uint8_t> m) { return secreto.sign(m); }, 0,
            *unix_now_checked());
      }));
      // Anything other than a success that carries a code aborts setup, and so does a failed
      // lookup on the next step.
      if (registro.tipo != RespuestaRegistro::Tipo::Exito || !registro.codigo) return false;
      auto llave =
          correr(*rb, en_bloqueo(rb->bloqueo(), [&] { return lookup_code(base, *registro.codigo); }));
      if (!llave) return false;
      // a's acceptor is started before b dials, and its future is waited on for at most 20 s.
      auto futuro = asio::co_spawn(ra->ejecutor(), aceptar(a), asio::use_future);
      NodeAddr d{*llave, b->addr().relay_url, {}};
      cb = correr(*rb, b->connect(d, std::string(ALPN_KIVOTEL)));
      if (futuro.wait_for(20s) != std::future_status::ready) return false;
      ca = futuro.get();
      return ca && cb;
    }
    auto futuro = asio::co_spawn(rb->ejecutor(), aceptar(b), asio::use_future);
    // a dials with b's key and the shared relay URL but no direct addresses, so the connection
    // begins through the relay.
    NodeAddr d{b->id(), a->addr().relay_url, {}};
    ca = correr(*ra, a->connect(d, std::string(ALPN_KIVOTEL)));
    if (futuro.wait_for(20s) != std::future_status::ready) return false;
    cb = futuro.get();
    return ca && cb;
  }
  // a's secret key, set by montar and passed in a's EndpointConfig.
  SecretKey secreto_a;
  // Teardown order: connections first, then endpoints closed on their own runtimes, then the
  // runtimes and the server, and finally the namespaces they all ran in.
  ~Escenario() {
    ca.reset();
    cb.reset();
    if (a) correr(*ra, a->close());
    if (b) correr(*rb, b->close());
    a.reset();
    b.reset();
    ra.reset();
    rb.reset();
    srv.reset();
    red.reset();
  }
};

// True only when a path is selected and that path has kind Direct; a selected id missing from the
// list counts as not direct.
bool directo(const Connection& c) {
  const auto p = c.paths();
  if (!p.selected) return false;
  for (const auto& x : p.paths)
    if (x.id == *p.selected) return x.kind == PathKind::Direct;
  return false;
}

// Polls every 100 ms until the selected path is direct or `limite` has passed.
bool esperar_directo(const Connection& c, std::chrono::seconds limite) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fin) {
    if (directo(c)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Polls up to 100 times at 100 ms, about 10 s, for a report with udp_v4 set. After that it returns
// the latest report anyway, which may lack udp_v4 or be empty.
std::optional<NetReport> informe(const Endpoint& e) {
  for (int i = 0; i < 100; ++i) {
    auto r = e.latest_report();
    if (r && r->udp_v4) return r;
    std::this_thread::sleep_for(100ms);
  }
  return e.latest_report();
}

// Skips rather than fails when not running as root or when the network cannot be built.
#define MONTAR(esc, ...)                                                            \
  if (::geteuid() != 0) GTEST_SKIP() << "hace falta root para los espacios de red"; \
  Escenario esc;                                                                    \
  if (!esc.montar(__VA_ARGS__)) GTEST_SKIP() << "no se pudo montar la red de prueba"

TEST(NatEnEspaciosDeRed, NatNormalPerforaACaminoDirecto) {
  MONTAR(e, Nat::Normal);
  EXPECT_EQ(e.ca->remote_key(), e.b->id());
  // A direct path on both sides within 12 s shows that the hole punch got through both NATs.
  EXPECT_TRUE(esperar_directo(*e.ca, 12s));
  EXPECT_TRUE(esperar_directo(*e.cb, 12s));
  const auto r = informe(*e.a);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->udp_v4);
  // A mapping that does not vary means the masquerade kept one mapping across destinations.
  EXPECT_EQ(r->mapping_varies_v4, false);
}

TEST(NatEnEspaciosDeRed, NatEstrictoSigueEnElRelevo) {
  MONTAR(e, Nat::Estricto);
  const auto r = informe(*e.a);
  ASSERT_TRUE(r);
  // The fully-random NAT makes the mapping vary. The connection must then stay relayed, with no
  // direct path within 7 s, and still be open.
  EXPECT_EQ(r->mapping_varies_v4, true);
  EXPECT_FALSE(esperar_directo(*e.ca, 7s));
  EXPECT_FALSE(e.ca->close_reason());
}

TEST(NatEnEspaciosDeRed, UdpSoloHaciaElRelevo) {
  MONTAR(e, Nat::SoloRelevo);
  // UDP reaches only the server, so the connection stays relayed yet remains open.
  EXPECT_FALSE(esperar_directo(*e.ca, 7s));
  EXPECT_FALSE(e.ca->close_reason());
}

TEST(NatEnEspaciosDeRed, SinUdpPorTcpYDeVueltaAUdpSinCortar) {
  MONTAR(e, Nat::SinUdp, true);
  // Found by its code and reached through the relay over TCP.
  EXPECT_EQ(e.cb->remote_key(), e.a->id());
  // With all UDP blocked on a's side neither end is direct, yet a path is still selected.
  EXPECT_FALSE(directo(*e.ca));
  EXPECT_FALSE(directo(*e.cb));
  ASSERT_TRUE(e.ca->paths().selected);
  const auto r = e.a->latest_report();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->udp_v4) << "the report says why it is relayed";

  // A stream a few MB long (50 MB by hand: KIVOTEL_NETNS_MB), checked by SHA-256, that goes
  // on while a's router lets UDP through again: the connection moves to UDP and then to a
  // direct path, without a cut.
  const char* mb = std::getenv("KIVOTEL_NETNS_MB");
  // Size in MiB taken from KIVOTEL_NETNS_MB, at least 1 and 6 by default. Unset gives 6 << 20 =
  // 6291456 bytes, and "0" or "-3" gives 1 MiB.
  const std::size_t total = std::size_t(mb ? std::max(1, std::atoi(mb)) : 6) << 20;
  Bytes datos(total);
  // A fixed seed yields the same bytes on every run, and their SHA-256 is handed to the receiver
  // for checking.
  randombytes_buf_deterministic(datos.data(), datos.size(), std::array<std::uint8_t, 32>{5}.data());
  std::array<std::uint8_t, 32> esperado;
  crypto_hash_sha256(esperado.data(), datos.data(), datos.size());
  std::atomic<bool> paso_a_directo{false};
  auto recibido =
      asio::co_spawn(e.rb->ejecutor(), recibir_comprobado(e.cb, total, esperado), asio::use_future);
  auto enviado = asio::co_spawn(
      e.ra->ejecutor(),
      [](std::shared_ptr<Connection> c, const Bytes& d, std::atomic<bool>& fin) -> Tarea<void> {
        auto tx = co_await c->open_uni();
        // The first half at once over TCP; the rest paced so that it spans the move.
        const std::size_t mitad = d.size() / 2;
        co_await tx.write_all(std::span(d).first(mitad));
        // The rest goes in 32 KiB pieces with 200 ms between them until the direct path is seen.
        // With the default 6 MiB the second half is 96 pieces, up to about 19 s of pacing. Once
        // paso_a_directo is set, the remainder goes without pauses.
        for (std::size_t off = mitad; off < d.size(); off += 32u << 10) {
          co_await tx.write_all(std::span(d).subspan(off, std::min<std::size_t>(32u << 10, d.size() - off)));
          if (!fin) co_await dormir(200ms);
        }
        co_await tx.finish();
        co_await tx.stopped_or_acked();
      }(e.ca, datos, paso_a_directo),
      asio::use_future);
  // UDP is reopened while the paced send is still running.
  ASSERT_TRUE(e.red->abrir_udp());
  EXPECT_TRUE(esperar_directo(*e.ca, 30s)) << "UDP open again: a direct path within 30 s";
  paso_a_directo = true;
  // The sender gets up to 120 s and the receiver a further 60 s; get() below rethrows any
  // exception from either coroutine.
  ASSERT_EQ(enviado.wait_for(120s), std::future_status::ready);
  ASSERT_EQ(recibido.wait_for(60s), std::future_status::ready);
  EXPECT_NO_THROW(enviado.get());
  EXPECT_NO_THROW(recibido.get());
  // Neither side closed, so the move between transports did not cut the connection.
  EXPECT_FALSE(e.ca->close_reason());
  EXPECT_FALSE(e.cb->close_reason());
}

}  // namespace
}  // namespace kv::net::prueba
