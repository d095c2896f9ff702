// The real server's relay over TCP: presence shared with UDP both ways, and hostile clients
// (garbage, impossible lengths, thousands of idle connections from one address, a byte a
// second) that are dropped while everyone else keeps being served, with bounded memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <random>

#include "cliente_relevo.h"
#include "proceso.h"

namespace kv::servidor::prueba {
namespace {

using namespace std::chrono_literals;

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string linea;
  while (std::getline(in, linea))
    if (linea.rfind("VmRSS:", 0) == 0) return std::stol(linea.substr(6));
  return -1;
}

class RelevoTcpServidor : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short waits, so that the drops happen within the test; a small cap per address.
    p_ = std::make_unique<Proceso>(c_.ruta(),
                                   std::vector<std::string>{"--relay-tcp", "0", "--relevo-tcp-espera", "2",
                                                            "--relevo-tcp-por-ip", "64"});
    ASSERT_TRUE(p_->listo());
    ASSERT_NE(p_->relevo_tcp(), 0);
  }

  // A TCP client and a UDP client of the relay reach each other, both ways: the relay serves.
  void sirve(const std::string& ip_tcp) {
    ClienteRelevoTcp t(p_->relevo_tcp(), ip_tcp);
    ASSERT_TRUE(t.tcp.conectado());
    const auto vista = t.autenticar();
    ASSERT_TRUE(vista);
    EXPECT_EQ(vista->address().to_string(), ip_tcp);
    ClienteRelevo u;
    ASSERT_TRUE(u.autenticar(p_->relevo()));

    u.send(p_->relevo(), t.llave, Bytes(1200, 0x11));
    auto m = t.mensaje();
    ASSERT_TRUE(m && std::holds_alternative<net::Recv>(*m));
    EXPECT_EQ(std::get<net::Recv>(*m).origen, u.llave);
    EXPECT_EQ(std::get<net::Recv>(*m).carga.size(), 1200u);

    t.tcp.enviar(net::codificar(net::Send{u.llave, Bytes(900, 0x22)}));
    auto r = u.mensaje();
    ASSERT_TRUE(r && std::holds_alternative<net::Recv>(*r));
    EXPECT_EQ(std::get<net::Recv>(*r).origen, t.llave);

    t.tcp.enviar(net::codificar(net::Keepalive{t.llave}));
    auto k = t.mensaje();
    ASSERT_TRUE(k && std::holds_alternative<net::KeepaliveAck>(*k));
  }

  Carpeta c_{"kv-relevo-tcp"};
  std::unique_ptr<Proceso> p_;
};

TEST_F(RelevoTcpServidor, PresenciaCompartidaConUdpEnAmbosSentidos) {
  sirve("127.0.0.1");
  // Two TCP clients reach each other too, and a link that closes takes its key off the relay.
  ClienteRelevoTcp a(p_->relevo_tcp());
  auto b = std::make_unique<ClienteRelevoTcp>(p_->relevo_tcp(), "127.0.0.2");
  ASSERT_TRUE(a.autenticar() && b->autenticar());
  a.tcp.enviar(net::codificar(net::Send{b->llave, Bytes(1500, 0x33)}));
  auto m = b->mensaje();
  ASSERT_TRUE(m && std::holds_alternative<net::Recv>(*m));
  EXPECT_EQ(std::get<net::Recv>(*m).carga.size(), 1500u);
  const auto llave_b = b->llave;
  b.reset();
  bool desconocida = false;
  for (int i = 0; i < 50 && !desconocida; ++i) {
    a.tcp.enviar(net::codificar(net::Send{llave_b, Bytes(10, 1)}));
    auto r = a.mensaje(200ms);
    desconocida = r && std::holds_alternative<net::UnknownPeer>(*r);
  }
  EXPECT_TRUE(desconocida);
}

TEST_F(RelevoTcpServidor, EntradaHostilSeCortaYLosDemasSiguen) {
  std::mt19937_64 gen(77);
  Bytes basura(64 << 10);
  for (auto& x : basura) x = std::uint8_t(gen());
  Bytes quic;
  net::escribir_trama(quic, Bytes(1200, 0xC0));
  const std::vector<std::pair<const char*, Bytes>> casos = {
      {"bytes al azar", basura},
      {"largo 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}},
      {"largo cero", {0, 0, 0, 0}},
      {"una trama que no es del relevo", quic},
      {"una petición HTTP",
       Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'}},
  };
  for (const auto& [nombre, datos] : casos) {
    Tcp t(p_->relevo_tcp(), "127.0.0.3");
    ASSERT_TRUE(t.conectado()) << nombre;
    t.enviar_bytes(datos);
    EXPECT_TRUE(t.cerrada_por_el_servidor(5s)) << nombre;
  }
  // More than a few messages before authenticating: dropped too.
  Tcp pesado(p_->relevo_tcp(), "127.0.0.3");
  for (int i = 0; i < 40; ++i) pesado.enviar(net::codificar(net::Hello{}));
  EXPECT_TRUE(pesado.cerrada_por_el_servidor(5s));
  sirve("127.0.0.4");
}

TEST_F(RelevoTcpServidor, MilesDeConexionesOciosasDesdeUnaDireccion) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  const std::size_t n = std::min<std::size_t>(10'000, rl.rlim_cur > 1024 ? rl.rlim_cur - 512 : 0);
  ASSERT_GE(n, 2000u) << "too few file descriptors for this test";
  const long antes = rss_kib(p_->pid());

  // Non-blocking connects from one address, never a byte sent.
  std::vector<int> fds;
  const auto o = direccion_ipv4("127.0.0.9", 0);
  const auto d = direccion_ipv4("127.0.0.1", p_->relevo_tcp());
  for (std::size_t i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    ::bind(fd, reinterpret_cast<const ::sockaddr*>(&o), sizeof o);
    ::connect(fd, reinterpret_cast<const ::sockaddr*>(&d), sizeof d);
    fds.push_back(fd);
  }
  // Meanwhile the relay serves others.
  sirve("127.0.0.1");

  // Each of them ends: at once beyond the cap, after the wait for authentication otherwise.
  std::vector<bool> cerrada(n, false);
  std::size_t cerradas = 0;
  std::array<std::uint8_t, 64> b;
  const auto fin = std::chrono::steady_clock::now() + 60s;
  while (cerradas < n && std::chrono::steady_clock::now() < fin) {
    for (std::size_t i = 0; i < n; ++i) {
      if (cerrada[i]) continue;
      const auto r = ::recv(fds[i], b.data(), b.size(), 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                     errno != ENOTCONN && errno != EINPROGRESS)) {
        cerrada[i] = true;
        ++cerradas;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  const long despues = rss_kib(p_->pid());
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(cerradas, n) << "idle connections the server kept";
  ASSERT_GT(antes, 0);
  EXPECT_LT(despues - antes, 64 * 1024) << "server memory grew from " << antes << " to " << despues << " KiB";
  sirve("127.0.0.5");
}

TEST_F(RelevoTcpServidor, UnByteCadaSegundoSeCorta) {
  Bytes hola;
  net::escribir_trama(hola, net::codificar(net::Hello{}));
  Tcp lento(p_->relevo_tcp(), "127.0.0.6");
  ASSERT_TRUE(lento.conectado());
  bool cortado = false;
  for (std::size_t i = 0; i < hola.size() && !cortado; ++i) {
    lento.enviar_bytes(Bytes{hola[i]});
    cortado = lento.cerrada_por_el_servidor(1s);
    if (i == 1) sirve("127.0.0.7");  // others are served while it trickles
  }
  EXPECT_TRUE(cortado) << "a frame begun and not finished within the wait";
}

TEST_F(RelevoTcpServidor, ParaLimpioConEnlacesAbiertos) {
  ClienteRelevoTcp a(p_->relevo_tcp());
  ASSERT_TRUE(a.autenticar());
  Tcp ocioso(p_->relevo_tcp(), "127.0.0.8");
  Tcp a_medias(p_->relevo_tcp(), "127.0.0.8");
  a_medias.enviar_bytes({0, 0, 0, 96, 0, 'K'});
  EXPECT_EQ(p_->parar(SIGTERM), 0);
  EXPECT_TRUE(a.tcp.cerrada_por_el_servidor(5s));
}

}  // namespace
}  // namespace kv::servidor::prueba
