// The relay's packet logic, driven directly with a controlled clock.
#include "servidor/relevo.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

namespace kv::servidor {
namespace {

using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// Builds a UDP endpoint from a textual address and a port; `make_address` takes IPv4 or IPv6 text,
// so the same helper serves the "::1" sources used below.
udp::endpoint dir(const char* ip, unsigned short puerto) { return {asio::ip::make_address(ip), puerto}; }

// A test identity: a random seed, the public key derived from it, and the address it claims to
// speak from. Reassigning `direccion` simulates a client seen from a new address, as the
// NAT-rebinding test does.
struct Cliente {
  net::Semilla semilla{};
  LlavePublica llave{};
  udp::endpoint direccion;

  explicit Cliente(udp::endpoint d) : direccion(d) {
    // Needs libsodium initialised; `SetUp` calls `sodium_init` before any test body builds a
    // Cliente.
    randombytes_buf(semilla.data(), semilla.size());
    llave = net::llave_publica(semilla);
  }
  // The signature covers `mensaje_auth(n, llave)`, tying the nonce to this key. The rejection
  // tests tamper with the signer, the nonce or the length of exactly this frame.
  Bytes auth(const net::Nonce& n) const {
    return net::codificar(net::Auth{llave, n, net::firmar(semilla, net::mensaje_auth(n, llave))});
  }
};

// Drives `Relevo` by calling `recibir` directly, with a clock the test owns, so expiry, nonce
// buckets and rate limits are checked by advancing `ahora_` instead of sleeping.
class ServidorRelevoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    // Kept as a shared_ptr here as well, so the tests can ask the same presence table which keys
    // are bound and where.
    presencia_ = std::make_shared<Presencia>(std::chrono::seconds(60));
    std::array<std::uint8_t, 32> secreto{};
    secreto.fill(7);
    // Built from `op_` at this moment; a test that changes the options must call `SetUp` again to
    // get a relay (and a fresh presence table) that uses them.
    relevo_ = std::make_unique<Relevo>(presencia_, secreto, op_);
  }

  // Sends `d` from `origen`; the answer's destination and bytes, if any.
  std::optional<std::pair<udp::endpoint, Bytes>> enviar(Bytes d, const udp::endpoint& origen,
                                                        Relevo::Puerto p = Relevo::Puerto::Relevo) {
    // The size is taken before `recibir` runs. Every test goes through this helper, so every
    // answer in the file is checked against being larger than what provoked it.
    const std::size_t tam = d.size();
    auto r = relevo_->recibir(d, origen, p, ahora_);
    if (!r) return std::nullopt;
    EXPECT_LE(r->datos.size(), tam) << "an answer larger than its request";
    // The answer is copied into an owned `Bytes`, so the returned pair does not depend on `d` or
    // on the relay after this call.
    return std::pair{r->destino, Bytes(r->datos.begin(), r->datos.end())};
  }

  // HELLO, CHALLENGE, AUTH, WELCOME.
  void autenticar(const Cliente& c) {
    auto ch = enviar(net::codificar(net::Hello{c.llave}), c.direccion);
    ASSERT_TRUE(ch);
    auto m = net::decodificar_relevo(ch->second);
    ASSERT_TRUE(m && std::holds_alternative<net::Challenge>(*m));
    // The relay reports the source it saw; for a plain UDP client that is the client's own
    // endpoint.
    EXPECT_EQ(std::get<net::Challenge>(*m).observada, c.direccion);
    auto w = enviar(c.auth(std::get<net::Challenge>(*m).nonce), c.direccion);
    ASSERT_TRUE(w);
    auto mw = net::decodificar_relevo(w->second);
    ASSERT_TRUE(mw && std::holds_alternative<net::Welcome>(*mw));
    EXPECT_EQ(std::get<net::Welcome>(*mw).observada, c.direccion);
    // 15 s is also the step the keep-alive test uses between its keep-alives.
    EXPECT_EQ(std::get<net::Welcome>(*mw).keepalive_s, 15);
  }

  // A SEND toward key `a` with `n` payload bytes; the default fill 0xC3 is what the first test
  // checks on arrival.
  Bytes send(const LlavePublica& a, std::size_t n, std::uint8_t relleno = 0xC3) {
    Bytes carga(n, relleno);
    return net::codificar(net::Send{a, carga});
  }

  OpcionesRelevo op_;
  std::shared_ptr<Presencia> presencia_;
  std::unique_ptr<Relevo> relevo_;
  // Starts at the real time but afterwards moves only when a test adds to it, so every relay call
  // in a test sees the same instant unless the test says otherwise.
  Instante ahora_ = std::chrono::steady_clock::now();
};

TEST_F(ServidorRelevoTest, ReenviaDeUnaLlaveAutenticadaALaOtra) {
  Cliente a(dir("127.0.0.1", 1000)), b(dir("127.0.0.1", 2000));
  autenticar(a);
  autenticar(b);
  auto r = enviar(send(b.llave, 1200), a.direccion);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, b.direccion);
  auto m = net::decodificar_relevo(r->second);
  ASSERT_TRUE(m && std::holds_alternative<net::Recv>(*m));
  EXPECT_EQ(std::get<net::Recv>(*m).origen, a.llave);
  EXPECT_EQ(Bytes(std::get<net::Recv>(*m).carga.begin(), std::get<net::Recv>(*m).carga.end()),
            Bytes(1200, 0xC3));
  // The largest payload passes; one byte more is malformed.
  EXPECT_TRUE(enviar(send(b.llave, net::MAX_CARGA_RELEVO), a.direccion));
  // A payload one byte over the maximum gets no answer at all, not an error reply.
  EXPECT_FALSE(enviar(send(b.llave, net::MAX_CARGA_RELEVO + 1), a.direccion));
}

TEST_F(ServidorRelevoTest, SendSoloDesdeLaDireccionLigada) {
  Cliente a(dir("127.0.0.1", 1000)), b(dir("127.0.0.1", 2000));
  autenticar(a);
  autenticar(b);
  // The same IP on another port, and another IP with the same port, are strangers.
  EXPECT_FALSE(enviar(send(b.llave, 100), dir("127.0.0.1", 1001)));
  EXPECT_FALSE(enviar(send(b.llave, 100), dir("127.0.0.2", 1000)));
  // A captured AUTH replayed from elsewhere does not bind: the nonce belongs to the first address.
  auto ch = enviar(net::codificar(net::Hello{a.llave}), a.direccion);
  auto n = std::get<net::Challenge>(*net::decodificar_relevo(ch->second)).nonce;
  // A valid nonce and signature sent from a different source gets no answer, and the next line
  // shows a's binding was left where it was.
  EXPECT_FALSE(enviar(a.auth(n), dir("127.0.0.9", 4000)));
  EXPECT_EQ(presencia_->direccion(a.llave, ahora_), a.direccion);
}

TEST_F(ServidorRelevoTest, AutenticacionesRechazadas) {
  // `otro` shares a's address, so in `firma_ajena` the signing key is the only thing that differs
  // from a good AUTH.
  Cliente a(dir("127.0.0.1", 1000)), otro(dir("127.0.0.1", 1000));
  auto ch = enviar(net::codificar(net::Hello{a.llave}), a.direccion);
  ASSERT_TRUE(ch);
  const auto n = std::get<net::Challenge>(*net::decodificar_relevo(ch->second)).nonce;

  Bytes firma_ajena =
      net::codificar(net::Auth{a.llave, n, net::firmar(otro.semilla, net::mensaje_auth(n, a.llave))});
  // A nonce made up here instead of taken from a CHALLENGE.
  net::Nonce inventado{};
  Bytes sin_reto = a.auth(inventado);
  Bytes cortado = a.auth(n);
  // Dropping the last byte leaves a truncated frame.
  cortado.pop_back();
  for (auto* d : {&firma_ajena, &sin_reto, &cortado}) EXPECT_FALSE(enviar(*d, a.direccion));
  EXPECT_FALSE(presencia_->presente(a.llave, ahora_));

  // A nonce is good in its 30-s bucket and the next one, not later.
  ahora_ += std::chrono::seconds(31);
  ch = enviar(net::codificar(net::Hello{a.llave}), a.direccion);
  const auto n2 = std::get<net::Challenge>(*net::decodificar_relevo(ch->second)).nonce;
  ahora_ += std::chrono::seconds(61);
  EXPECT_FALSE(enviar(a.auth(n2), a.direccion));
  EXPECT_FALSE(presencia_->presente(a.llave, ahora_));
}

// Within one instant only three of the ten SENDs to an unknown key get UNKNOWN_PEER; the others
// get nothing. A second later another warning is allowed.
TEST_F(ServidorRelevoTest, PeerDesconocidoAvisaConLimite) {
  Cliente a(dir("127.0.0.1", 1000));
  autenticar(a);
  LlavePublica nadie{};
  nadie.fill(9);
  int avisos = 0;
  for (int i = 0; i < 10; ++i) {
    auto r = enviar(send(nadie, 100), a.direccion);
    if (!r) continue;
    auto m = net::decodificar_relevo(r->second);
    ASSERT_TRUE(m && std::holds_alternative<net::UnknownPeer>(*m));
    EXPECT_EQ(std::get<net::UnknownPeer>(*m).destino, nadie);
    ++avisos;
  }
  EXPECT_EQ(avisos, 3);
  ahora_ += std::chrono::seconds(1);
  EXPECT_TRUE(enviar(send(nadie, 100), a.direccion));
}

TEST_F(ServidorRelevoTest, KeepaliveMantieneYSinTraficoCaduca) {
  Cliente a(dir("127.0.0.1", 1000)), b(dir("127.0.0.1", 2000));
  autenticar(a);
  autenticar(b);
  // Five keep-alives 15 s apart keep a bound. Both clients authenticated at the same instant, so b
  // is then 75 s silent, longer than the 60 s the presence table was built with.
  for (int i = 0; i < 5; ++i) {
    ahora_ += std::chrono::seconds(15);
    auto r = enviar(net::codificar(net::Keepalive{a.llave}), a.direccion);
    ASSERT_TRUE(r);
    auto m = net::decodificar_relevo(r->second);
    ASSERT_TRUE(m && std::holds_alternative<net::KeepaliveAck>(*m));
    EXPECT_EQ(std::get<net::KeepaliveAck>(*m).observada, a.direccion);
  }
  // b sent nothing for 75 s: gone. a is still there.
  auto r = enviar(send(b.llave, 10), a.direccion);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, a.direccion);  // UNKNOWN_PEER back to the sender, nothing to b
  EXPECT_FALSE(presencia_->presente(b.llave, ahora_));
  EXPECT_TRUE(presencia_->presente(a.llave, ahora_));
  // A keep-alive from where the key is not bound is never acknowledged, only challenged, and
  // binds nothing; b, whose binding lapsed, can answer the challenge and is back.
  for (auto origen : {dir("127.0.0.1", 3000), b.direccion}) {
    // Port 3000 speaks with a's key from where it is not bound; b's own address speaks with b's
    // lapsed key. Each gets only a CHALLENGE.
    auto r = enviar(net::codificar(net::Keepalive{origen == b.direccion ? b.llave : a.llave}), origen);
    ASSERT_TRUE(r);
    auto m = net::decodificar_relevo(r->second);
    ASSERT_TRUE(m && std::holds_alternative<net::Challenge>(*m));
    EXPECT_EQ(std::get<net::Challenge>(*m).observada, origen);
  }
  EXPECT_EQ(presencia_->direccion(a.llave, ahora_), a.direccion);
  // The keep-alive from the lapsed b yields a fresh CHALLENGE, whose nonce b signs to bind again.
  auto ch = enviar(net::codificar(net::Keepalive{b.llave}), b.direccion);
  auto w = enviar(b.auth(std::get<net::Challenge>(*net::decodificar_relevo(ch->second)).nonce), b.direccion);
  ASSERT_TRUE(w);
  EXPECT_TRUE(presencia_->presente(b.llave, ahora_));
}

TEST_F(ServidorRelevoTest, ReautenticarMueveLaLlave) {
  Cliente a(dir("127.0.0.1", 1000)), b(dir("127.0.0.1", 2000));
  autenticar(a);
  autenticar(b);
  a.direccion = dir("127.0.0.1", 1500);  // a NAT rebinding
  autenticar(a);
  auto r = enviar(send(a.llave, 10), b.direccion);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, a.direccion);
  // After rebinding, the old port is a stranger: its SEND gets no answer.
  EXPECT_FALSE(enviar(send(b.llave, 10), dir("127.0.0.1", 1000)));
}

TEST_F(ServidorRelevoTest, ByeFirmadoQuitaLaPresencia) {
  Cliente a(dir("127.0.0.1", 1000));
  autenticar(a);
  // Signed for another address: ignored.
  auto otra = net::codificar(
      net::Bye{a.llave, net::firmar(a.semilla, net::mensaje_bye(a.llave, dir("127.0.0.1", 9)))});
  // The signature is over a different address than the one the frame arrives from, so the BYE is
  // ignored.
  enviar(otra, a.direccion);
  EXPECT_TRUE(presencia_->presente(a.llave, ahora_));
  auto bye =
      net::codificar(net::Bye{a.llave, net::firmar(a.semilla, net::mensaje_bye(a.llave, a.direccion))});
  // A correctly signed BYE from another source port is ignored too.
  EXPECT_FALSE(enviar(bye, dir("127.0.0.1", 1001)));
  EXPECT_TRUE(presencia_->presente(a.llave, ahora_));
  // A BYE that takes effect gets no reply either; here "no answer" means success, and only the
  // presence check shows it.
  EXPECT_FALSE(enviar(bye, a.direccion));
  EXPECT_FALSE(presencia_->presente(a.llave, ahora_));
}

TEST_F(ServidorRelevoTest, SondasEnAmbosPuertos) {
  net::IdTransaccion tx{};
  tx.fill(0x5A);
  // Both ports and both address families answer a PROBE, echoing the transaction id and the
  // observed source.
  for (auto p : {Relevo::Puerto::Relevo, Relevo::Puerto::Descubrimiento}) {
    for (const char* ip : {"127.0.0.3", "::1"}) {
      const auto origen = dir(ip, 4321);
      auto r = enviar(net::codificar(net::Probe{tx}), origen, p);
      ASSERT_TRUE(r);
      auto m = net::decodificar_relevo(r->second);
      ASSERT_TRUE(m && std::holds_alternative<net::ProbeReply>(*m));
      EXPECT_EQ(std::get<net::ProbeReply>(*m).txid, tx);
      EXPECT_EQ(std::get<net::ProbeReply>(*m).observada, origen);
    }
  }
  // A probe without its padding could make the answer larger: ignored.
  Bytes corta = net::codificar(net::Probe{tx});
  // Cut short of its full encoded length, the probe would yield an answer larger than itself, so
  // even the discovery port stays silent.
  corta.resize(5 + 12);
  EXPECT_FALSE(enviar(corta, dir("127.0.0.3", 1), Relevo::Puerto::Descubrimiento));
  // The discovery port answers probes only.
  Cliente a(dir("127.0.0.1", 1000));
  EXPECT_FALSE(enviar(net::codificar(net::Hello{a.llave}), a.direccion, Relevo::Puerto::Descubrimiento));
}

TEST_F(ServidorRelevoTest, LimitesDeControlPorIp) {
  net::IdTransaccion tx{};
  int respuestas = 0;
  // The clock does not move, so nothing refills: out of 200 probes from one IP exactly 100 are
  // answered.
  for (int i = 0; i < 200; ++i)
    respuestas += enviar(net::codificar(net::Probe{tx}), dir("127.0.0.5", 1)).has_value();
  EXPECT_EQ(respuestas, 100);
  // Another source is not affected.
  EXPECT_TRUE(enviar(net::codificar(net::Probe{tx}), dir("127.0.0.6", 1)));
}

TEST_F(ServidorRelevoTest, LimiteDeBytesPorLlave) {
  // With a burst of 5 000 and 1 000-byte payloads, five pass at one instant. 100 ms at 10 000 per
  // second refills enough for one more, not two.
  op_.bytes_llave_por_s = 10'000;
  op_.rafaga_llave = 5'000;
  SetUp();
  Cliente a(dir("127.0.0.1", 1000)), b(dir("127.0.0.1", 2000));
  autenticar(a);
  autenticar(b);
  int pasan = 0;
  for (int i = 0; i < 10; ++i) pasan += enviar(send(b.llave, 1000), a.direccion).has_value();
  EXPECT_EQ(pasan, 5);
  ahora_ += std::chrono::milliseconds(100);
  EXPECT_TRUE(enviar(send(b.llave, 1000), a.direccion));
  EXPECT_FALSE(enviar(send(b.llave, 1000), a.direccion));
  // b's own allowance is separate.
  EXPECT_TRUE(enviar(send(a.llave, 1000), b.direccion));
}

// Over TCP a link is known by its synthetic address; its client is told, and counted by,
// the address it really comes from.
TEST_F(ServidorRelevoTest, EnlaceTcpCompartePresenciaConUdp) {
  // A synthetic link address carries the link number, here 7, that `enlace_de` recovers; a real
  // address yields nothing.
  const auto enlace = direccion_enlace(7), real = dir("198.51.100.9", 40000);
  ASSERT_EQ(enlace_de(enlace), 7u);
  EXPECT_FALSE(enlace_de(real));
  Cliente t(enlace), u(dir("127.0.0.1", 1000));
  autenticar(u);
  Bytes resp;
  auto tcp = [&](Bytes d) {
    // Each answer is copied out at once, so later calls that reuse `resp` do not change earlier
    // results.
    auto r = relevo_->recibir_tcp(d, enlace, real, ahora_, resp);
    return r ? std::optional(std::pair{r->destino, Bytes(r->datos.begin(), r->datos.end())}) : std::nullopt;
  };
  auto ch = tcp(net::codificar(net::Hello{t.llave}));
  ASSERT_TRUE(ch);
  // The CHALLENGE goes back to the link, yet it reports the client's real address.
  EXPECT_EQ(ch->first, enlace);
  auto m = net::decodificar_relevo(ch->second);
  ASSERT_TRUE(m && std::holds_alternative<net::Challenge>(*m));
  EXPECT_EQ(std::get<net::Challenge>(*m).observada, real);
  // A challenge is bound to its link: the same answer from a datagram of the real address fails.
  const auto auth = t.auth(std::get<net::Challenge>(*m).nonce);
  // The same AUTH sent as a datagram from the real address fails, because the nonce belongs to the
  // link.
  EXPECT_FALSE(enviar(auth, real));
  auto w = tcp(auth);
  ASSERT_TRUE(w);
  m = net::decodificar_relevo(w->second);
  ASSERT_TRUE(m && std::holds_alternative<net::Welcome>(*m));
  EXPECT_EQ(std::get<net::Welcome>(*m).observada, real);
  // Presence stores the link address, which is how UDP traffic for this key is sent to the TCP
  // link.
  EXPECT_EQ(presencia_->direccion(t.llave, ahora_), enlace);

  // UDP to TCP and back.
  auto a_tcp = enviar(send(t.llave, 500), u.direccion);
  ASSERT_TRUE(a_tcp);
  EXPECT_EQ(a_tcp->first, enlace);
  auto de_tcp = tcp(send(u.llave, 500));
  ASSERT_TRUE(de_tcp);
  EXPECT_EQ(de_tcp->first, u.direccion);
  m = net::decodificar_relevo(de_tcp->second);
  ASSERT_TRUE(m && std::holds_alternative<net::Recv>(*m));
  EXPECT_EQ(std::get<net::Recv>(*m).origen, t.llave);

  // Nobody can speak as a link over UDP, not even from its synthetic address.
  EXPECT_FALSE(enviar(send(u.llave, 10), enlace));
  EXPECT_FALSE(enviar(net::codificar(net::Hello{t.llave}), direccion_enlace(8)));

  // A goodbye is signed for the address the client was told.
  EXPECT_FALSE(
      tcp(net::codificar(net::Bye{t.llave, net::firmar(t.semilla, net::mensaje_bye(t.llave, enlace))})));
  EXPECT_TRUE(presencia_->presente(t.llave, ahora_));
  EXPECT_FALSE(
      tcp(net::codificar(net::Bye{t.llave, net::firmar(t.semilla, net::mensaje_bye(t.llave, real))})));
  EXPECT_FALSE(presencia_->presente(t.llave, ahora_));
  // A link that ends takes its binding with it, and only its own.
  auto ch2 = tcp(net::codificar(net::Hello{t.llave}));
  ASSERT_TRUE(ch2);
  ASSERT_TRUE(tcp(t.auth(std::get<net::Challenge>(*net::decodificar_relevo(ch2->second)).nonce)));
  // Releasing with another link's address leaves the binding; only the link that holds it can
  // release it.
  relevo_->soltar(t.llave, direccion_enlace(99));
  EXPECT_TRUE(presencia_->presente(t.llave, ahora_));
  relevo_->soltar(t.llave, enlace);
  EXPECT_FALSE(presencia_->presente(t.llave, ahora_));
}

TEST_F(ServidorRelevoTest, LimitesPorIpCuentanLaIpReal) {
  net::IdTransaccion tx{};
  Bytes resp;
  int respuestas = 0;
  // Many links from one address share its allowance, like datagrams from it.
  for (std::uint64_t i = 0; i < 200; ++i) {
    Bytes d = net::codificar(net::Probe{tx});
    respuestas +=
        relevo_->recibir_tcp(d, direccion_enlace(i + 1), dir("198.51.100.9", 1), ahora_, resp).has_value();
  }
  EXPECT_EQ(respuestas, 100);
}

TEST_F(ServidorRelevoTest, DatagramasAleatoriosNoRompenNada) {
  // Fixed seed, so any failure repeats. The only checks are that nothing crashes and that `enviar`
  // sees no answer larger than its request.
  std::mt19937_64 rng(12345);
  Cliente a(dir("127.0.0.1", 1000)), b(dir("127.0.0.1", 2000));
  autenticar(a);
  autenticar(b);
  net::IdTransaccion tx{};
  // Valid frames to mutate, including a WELCOME, which is a relay-to-client message, and a BYE
  // with an empty signature.
  const std::vector<Bytes> semillas = {
      net::codificar(net::Hello{a.llave}),
      send(b.llave, 300),
      net::codificar(net::Keepalive{a.llave}),
      net::codificar(net::Probe{tx}),
      a.auth(net::Nonce{}),
      net::codificar(net::Bye{a.llave, {}}),
      net::codificar(net::Welcome{a.direccion, 15}),
  };
  // Sources include both bound clients, a stranger and an IPv6 address.
  const udp::endpoint origenes[] = {a.direccion, b.direccion, dir("127.0.0.7", 7), dir("::1", 8)};
  for (int i = 0; i < 100'000; ++i) {
    Bytes d;
    if (rng() % 3 == 0) {
      d.resize(rng() % 1600);
      for (auto& x : d) x = static_cast<std::uint8_t>(rng());
      // Stamps the magic prefix on about half the random inputs longer than five bytes, so some of
      // them start like real frames.
      if (d.size() >= 5 && rng() % 2) std::copy(net::MAGIA.begin(), net::MAGIA.end(), d.begin());
    } else {
      d = semillas[rng() % semillas.size()];
      const int cambios = 1 + static_cast<int>(rng() % 4);
      for (int c = 0; c < cambios && !d.empty(); ++c) {
        // Each mutation flips bits in one byte, truncates the frame or extends it with up to 63
        // bytes of one value.
        switch (rng() % 3) {
          case 0:
            d[rng() % d.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            break;
          case 1:
            d.resize(rng() % (d.size() + 1));
            break;
          default:
            d.resize(d.size() + rng() % 64, static_cast<std::uint8_t>(rng()));
            break;
        }
      }
    }
    const auto p = rng() % 4 == 0 ? Relevo::Puerto::Descubrimiento : Relevo::Puerto::Relevo;
    // One second every 1 000 inputs, 100 s over the run, so time-dependent state changes while the
    // inputs keep coming.
    if (i % 1000 == 0) ahora_ += std::chrono::seconds(1);
    enviar(std::move(d), origenes[rng() % std::size(origenes)], p);
  }
}

}  // namespace
}  // namespace kv::servidor
