// Endpoints whose UDP gets no answer from the relay, against the real kivotel-servidor: they
// fall back to the relay over TCP (in TLS for kivotel+tls://) and still reach UDP peers and
// each other. The relay's TCP port is a reserved number whose UDP side the test holds with a
// socket it never reads: the UDP packets sent there meet nobody, and no UDP service of the
// server can be given that number. For the endpoint, exactly a network that drops UDP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "../servidor/proceso.h"
#include "ayuda.h"
#include "certificado.h"

namespace kv::net::prueba {
namespace {

// A UDP socket on 127.0.0.1:`puerto` that is never read: what is sent to its port gets no
// answer, and while it is held no other UDP socket takes that port.
class SumideroUdp {
 public:
  explicit SumideroUdp(std::uint16_t puerto) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(puerto);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    puerto_ = puerto;
  }
  ~SumideroUdp() {
    if (fd_ >= 0) ::close(fd_);
  }
  SumideroUdp(const SumideroUdp&) = delete;
  SumideroUdp& operator=(const SumideroUdp&) = delete;
  std::uint16_t puerto() const { return puerto_; }

 private:
  int fd_ = -1;
  std::uint16_t puerto_ = 0;
};

class RelevoTcp : public ::testing::Test {
 protected:
  void arrancar(bool tls) {
    char plantilla[] = "/tmp/kv-relevo-tcp-XXXXXX";
    ASSERT_NE(::mkdtemp(plantilla), nullptr);
    datos_ = plantilla;
    if (tls) cert_ = kv::prueba::certificado_propio(datos_, "relevo", {"127.0.0.1"});
    // A reserved number: outside the ephemeral range and locked for this test, so its TCP side
    // is still free when the server binds it.
    ASSERT_TRUE(reserva_.completa()) << "no se pudo reservar un puerto";
    sumidero_.emplace(reserva_[0]);
    ASSERT_NE(sumidero_->puerto(), 0);
    std::vector<std::string> extra = {"--relay-tcp", "127.0.0.1:" + std::to_string(sumidero_->puerto())};
    if (tls)
      extra.insert(extra.end(), {"--certificado", cert_.cert.string(), "--llave-tls", cert_.llave.string()});
    servidor_ = std::make_unique<servidor::prueba::Proceso>(datos_ / "servidor", extra);
    ASSERT_TRUE(servidor_->listo());
    ASSERT_EQ(servidor_->relevo_tcp(), sumidero_->puerto());
  }
  void TearDown() override {
    for (auto& e : puntos_) correr(rt, e->close());
    servidor_.reset();
    ::unsetenv("KIVOTEL_RELEVO_CA");
    if (!datos_.empty()) std::filesystem::remove_all(datos_);
  }

  // An endpoint that reaches the relay over UDP.
  std::shared_ptr<Endpoint> con_udp() {
    auto c = config("kivotel://127.0.0.1:" + std::to_string(servidor_->relevo()));
    c.discovery_port = servidor_->descubrimiento();
    return punto(std::move(c));
  }
  // One whose UDP meets nobody: HELLOs and probes go to the sink behind the TCP port's number.
  std::shared_ptr<Endpoint> sin_udp(const std::string& esquema = "kivotel") {
    auto c = config(esquema + "://127.0.0.1:" + std::to_string(servidor_->relevo_tcp()));
    c.discovery_port = servidor_->relevo_tcp();
    return punto(std::move(c));
  }
  std::shared_ptr<Endpoint> punto(EndpointConfig c) {
    auto e = correr(rt, Endpoint::bind(rt.ejecutor(), std::move(c)));
    puntos_.push_back(e);
    return e;
  }

  // A few MB one way, checked by SHA-256 on arrival.
  void transferir(std::shared_ptr<Connection> tx, std::shared_ptr<Connection> rx, std::size_t total) {
    Bytes datos(total);
    randombytes_buf_deterministic(datos.data(), datos.size(), std::array<std::uint8_t, 32>{9}.data());
    std::array<std::uint8_t, 32> esperado;
    crypto_hash_sha256(esperado.data(), datos.data(), datos.size());
    correr(
        rt,
        [](std::shared_ptr<Connection> tx, std::shared_ptr<Connection> rx, const Bytes& datos,
           std::array<std::uint8_t, 32> esperado) -> Tarea<void> {
          using namespace asio::experimental::awaitable_operators;
          auto enviar = [](std::shared_ptr<Connection> c, const Bytes& d) -> Tarea<void> {
            auto s = co_await c->open_uni();
            co_await s.write_all(d);
            co_await s.finish();
            co_await s.stopped_or_acked();
          };
          co_await (enviar(tx, datos) && recibir_comprobado(rx, datos.size(), esperado));
        }(tx, rx, datos, esperado),
        std::chrono::seconds(120));
  }

  static bool por_relevo(const Connection& c) {
    const auto p = c.paths();
    if (!p.selected) return false;
    for (const auto& x : p.paths)
      if (x.id == *p.selected) return x.kind == PathKind::Relay;
    return false;
  }

  Runtime rt{4, 4};
  servidor::prueba::PuertosReservados reserva_{1};
  std::optional<SumideroUdp> sumidero_;
  std::filesystem::path datos_;
  kv::prueba::Certificado cert_;
  std::unique_ptr<servidor::prueba::Proceso> servidor_;
  std::vector<std::shared_ptr<Endpoint>> puntos_;
};

TEST_F(RelevoTcp, SinRespuestaUdpSeUnePorTcpYLlegaAUnEquipoConUdp) {
  arrancar(false);
  auto a = sin_udp(), b = con_udp();
  // The fallback waits about 3 s for UDP; the limit is generous for a busy machine.
  ASSERT_TRUE(correr(rt, con_limite(a->online(), 20s)));
  ASSERT_TRUE(correr(rt, con_limite(b->online(), 20s)));
  // Both ways: a key bound over TCP is reached from UDP, and the other way round.
  auto [ca, cb] = conectar_por_relevo(rt, a, b);
  EXPECT_EQ(ca->remote_key(), b->id());
  transferir(ca, cb, 4u << 20);
  auto [cb2, ca2] = conectar_por_relevo(rt, b, a);
  transferir(cb2, ca2, 1u << 20);
  EXPECT_TRUE(por_relevo(*ca));
  EXPECT_TRUE(por_relevo(*ca2));
  // The network report says what the endpoint saw: no UDP at all.
  std::optional<NetReport> r;
  for (int i = 0; i < 200 && !r; ++i) {
    r = a->latest_report();
    if (!r) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->udp_v4);
  // Without UDP to the relay no hole punching is tried, so the path stays on the relay.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(por_relevo(*ca));
  EXPECT_FALSE(ca->close_reason());
}

TEST_F(RelevoTcp, DosEquiposSinUdpPorTlsConCertificadoPropio) {
  arrancar(true);
  ::setenv("KIVOTEL_RELEVO_CA", cert_.cert.c_str(), 1);
  auto a = sin_udp("kivotel+tls"), b = sin_udp("kivotel+tls");
  ASSERT_TRUE(correr(rt, con_limite(a->online(), 20s)));
  ASSERT_TRUE(correr(rt, con_limite(b->online(), 20s)));
  auto [ca, cb] = conectar_por_relevo(rt, a, b);
  transferir(ca, cb, 4u << 20);
  EXPECT_TRUE(por_relevo(*cb));
}

TEST_F(RelevoTcp, TlsConOtraAutoridadNoSeUne) {
  arrancar(true);
  const auto ajeno = kv::prueba::certificado_propio(datos_, "ajeno", {"127.0.0.1"});
  ::setenv("KIVOTEL_RELEVO_CA", ajeno.cert.c_str(), 1);
  auto a = sin_udp("kivotel+tls");
  // Past the 3 s fallback and a first link attempt, still not online.
  EXPECT_FALSE(correr(rt, con_limite(a->online(), 6s)));
  EXPECT_FALSE(a->is_online());
}

TEST_F(RelevoTcp, CerrarTerminaElEnlace) {
  arrancar(false);
  auto a = sin_udp();
  ASSERT_TRUE(correr(rt, con_limite(a->online(), 20s)));
  // Close waits (bounded) for the link to say goodbye and end.
  ASSERT_TRUE(correr(rt, con_limite(a->close(), 10s)));
  EXPECT_FALSE(a->is_online());
}

}  // namespace
}  // namespace kv::net::prueba
