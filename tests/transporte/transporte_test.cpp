// Two real endpoints on loopback over a direct path (no relay).
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <numeric>

#include "../apoyo/espera.h"
#include "ayuda.h"
#include "transporte/paquetes.h"

namespace kv::net::prueba {
namespace {

using Par = std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>;
using kv::prueba::esperar_que;

class Directo : public ::testing::Test {
 protected:
  void SetUp() override { arrancar(config(), config()); }
  void TearDown() override {
    if (a) correr(rt, a->close());
    if (b) correr(rt, b->close());
  }

  void arrancar(EndpointConfig ca, EndpointConfig cb) {
    a = correr(rt, Endpoint::bind(rt.ejecutor(), std::move(ca)));
    b = correr(rt, Endpoint::bind(rt.ejecutor(), std::move(cb)));
  }

  NodeAddr destino_b() const { return NodeAddr{b->id(), std::nullopt, {loopback(*b)}}; }

  // A dials B directly; returns (A's connection, B's connection).
  Par conectar() {
    return correr(rt, [](std::shared_ptr<Endpoint> a, std::shared_ptr<Endpoint> b, NodeAddr d) -> Tarea<Par> {
      using namespace asio::experimental::awaitable_operators;
      auto aceptar = [](std::shared_ptr<Endpoint> b) -> Tarea<std::shared_ptr<Connection>> {
        auto inc = co_await b->accept();
        co_return co_await inc->complete();
      };
      auto [ca, cb] = co_await (a->connect(d, std::string(ALPN_KIVOTEL)) && aceptar(b));
      co_return Par{ca, cb};
    }(a, b, destino_b()));
  }

  Runtime rt{4, 4};
  std::shared_ptr<Endpoint> a, b;
};

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_F(Directo, ConectaYAmbosLadosVenLaClaveDelOtro) {
  auto [ca, cb] = conectar();
  EXPECT_EQ(ca->remote_key(), b->id());
  EXPECT_EQ(cb->remote_key(), a->id());
  // The route is the confirmed direct path, given as unmapped IPv4.
  const auto p = ca->paths();
  ASSERT_TRUE(p.selected);
  bool visto = false;
  for (const auto& c : p.paths)
    if (c.id == *p.selected) {
      EXPECT_EQ(c.kind, PathKind::Direct);
      ASSERT_TRUE(c.remote);
      EXPECT_TRUE(c.remote->address().is_v4());
      EXPECT_EQ(c.remote->port(), loopback(*b).port());
      visto = true;
    }
  EXPECT_TRUE(visto);
}

// Before its handshake completes, an incoming connection already tells its claimed key and the
// direct path known for that key (a direct dial is only taken from a confirmed address).
TEST_F(Directo, EntranteMuestraSuClaveYCaminoAntesDeCompletar) {
  const auto puerto_a = loopback(*a).port();
  correr(rt,
         [](std::shared_ptr<Endpoint> a, std::shared_ptr<Endpoint> b, NodeAddr d,
            std::uint16_t puerto_a) -> Tarea<void> {
           using namespace asio::experimental::awaitable_operators;
           auto aceptar = [](std::shared_ptr<Endpoint> a, std::shared_ptr<Endpoint> b,
                             std::uint16_t puerto_a) -> Tarea<std::shared_ptr<Connection>> {
             auto inc = co_await b->accept();
             EXPECT_EQ(inc->claimed_key(), a->id());
             const auto p = inc->paths();
             EXPECT_TRUE(p.selected);
             for (const auto& c : p.paths)
               if (p.selected && c.id == *p.selected) {
                 EXPECT_EQ(c.kind, PathKind::Direct);
                 EXPECT_EQ(c.remote ? c.remote->port() : 0, puerto_a);
               }
             auto c = co_await inc->complete();
             EXPECT_EQ(c->remote_key(), a->id());
             EXPECT_EQ(inc->claimed_key(), LlavePublica{});
             co_return c;  // kept open until the dialling side is done too
           };
           auto [x, y] = co_await (a->connect(d, std::string(ALPN_KIVOTEL)) && aceptar(a, b, puerto_a));
           (void)x;
           (void)y;
         }(a, b, destino_b(), puerto_a));
}

TEST_F(Directo, EcoPorFlujoBidireccional) {
  auto [ca, cb] = conectar();
  correr(rt, [](std::shared_ptr<Connection> ca, std::shared_ptr<Connection> cb) -> Tarea<void> {
    using namespace asio::experimental::awaitable_operators;
    auto eco = [](std::shared_ptr<Connection> cb) -> Tarea<void> {
      auto [tx, rx] = co_await cb->accept_bi();
      std::array<std::uint8_t, 5> b{};
      co_await rx.read_exact(b);
      co_await tx.write_all(b);
      co_await tx.finish();
      std::array<std::uint8_t, 1> x{};
      EXPECT_EQ(co_await rx.read_some(x), 0u);
    };
    auto cliente = [](std::shared_ptr<Connection> ca) -> Tarea<void> {
      auto [tx, rx] = co_await ca->open_bi();
      co_await tx.write_all(bytes("hola!"));
      co_await tx.finish();
      std::array<std::uint8_t, 5> b{};
      co_await rx.read_exact(b);
      EXPECT_EQ(Bytes(b.begin(), b.end()), bytes("hola!"));
      std::array<std::uint8_t, 1> x{};
      EXPECT_EQ(co_await rx.read_some(x), 0u);
    };
    co_await (eco(cb) && cliente(ca));
  }(ca, cb));
}

TEST_F(Directo, CientoCincuentaFlujosSeguidosYCincuentaMegasConSuma) {
  auto [ca, cb] = conectar();
  correr(rt, [](std::shared_ptr<Connection> ca, std::shared_ptr<Connection> cb) -> Tarea<void> {
    using namespace asio::experimental::awaitable_operators;
    auto enviar = [](std::shared_ptr<Connection> ca) -> Tarea<void> {
      for (int i = 0; i < 150; ++i) {
        auto tx = co_await ca->open_uni();
        const std::uint8_t v = std::uint8_t(i);
        co_await tx.write_all(std::span(&v, 1));
        co_await tx.finish();
      }
    };
    // Streams are accepted as their first packet arrives: a lost packet lets a later stream in
    // first, so each value must come once, in any order.
    auto recibir = [](std::shared_ptr<Connection> cb) -> Tarea<void> {
      std::vector<int> vistos;
      for (int i = 0; i < 150; ++i) {
        auto rx = co_await cb->accept_uni();
        std::array<std::uint8_t, 1> v{};
        co_await rx.read_exact(v);
        vistos.push_back(v[0]);
        EXPECT_EQ(co_await rx.read_some(v), 0u);
      }
      std::sort(vistos.begin(), vistos.end());
      std::vector<int> todos(150);
      std::iota(todos.begin(), todos.end(), 0);
      EXPECT_EQ(vistos, todos);
    };
    co_await (enviar(ca) && recibir(cb));

    // 50 MB with a SHA-256 check.
    static constexpr std::size_t TOTAL = 50'000'000;
    Bytes datos(TOTAL);
    randombytes_buf_deterministic(datos.data(), datos.size(), std::array<std::uint8_t, 32>{7}.data());
    std::array<std::uint8_t, 32> esperado;
    crypto_hash_sha256(esperado.data(), datos.data(), datos.size());
    auto grande = [](std::shared_ptr<Connection> ca, const Bytes& d) -> Tarea<void> {
      auto tx = co_await ca->open_uni();
      co_await tx.write_all(d);
      co_await tx.finish();
      co_await tx.stopped_or_acked();
    };
    co_await (grande(ca, datos) && recibir_comprobado(cb, TOTAL, esperado));
  }(ca, cb));
}

TEST_F(Directo, ContrapresionDeUnLectorLento) {
  auto [ca, cb] = conectar();
  correr(rt, [](std::shared_ptr<Connection> ca, std::shared_ptr<Connection> cb) -> Tarea<void> {
    using namespace asio::experimental::awaitable_operators;
    static constexpr std::size_t TOTAL = 64u << 20;  // far above every window and buffer
    auto tx = co_await ca->open_uni();
    const Bytes datos(TOTAL, 0x5A);
    // The whole write cannot complete while nobody reads.
    auto r = co_await (tx.write_all(datos) || dormir(800ms));
    EXPECT_EQ(r.index(), 1u);
    // A fresh write on a new stream, then drain it all on the other side.
    auto tx2 = co_await ca->open_uni();
    auto escribir = [](SendStream tx, const Bytes& d) -> Tarea<void> {
      co_await tx.write_all(d);
      co_await tx.finish();
      co_await tx.stopped_or_acked();
    };
    auto leer = [](std::shared_ptr<Connection> cb) -> Tarea<void> {
      for (;;) {
        auto rx = co_await cb->accept_uni();
        std::vector<std::uint8_t> buf(1 << 20);
        std::size_t total = 0;
        for (;;) {
          std::size_t k = 0;
          try {
            k = co_await rx.read_some(buf);
          } catch (const kv::Error& e) {
            // The first stream was dropped unfinished (reset).
            EXPECT_EQ(codigo_de(e), Errc::StreamReset);
            break;
          }
          if (k == 0) break;
          total += k;
        }
        if (total == TOTAL) co_return;
      }
    };
    { auto soltar = std::move(tx); }
    co_await (escribir(std::move(tx2), datos) && leer(cb));
  }(ca, cb));
}

// Without a relay there is nothing to probe, so no network report: one made of no answers would
// say that UDP does not work, and the path checks that keep the direct path would stop. The
// wait outlasts the first network check (3 s after the start, answers for 3 s) and the 5 s a
// direct path stays confirmed after its last check; the connection must still carry data.
TEST_F(Directo, SinRelevoNiInformeElCaminoDirectoSigue) {
  auto [ca, cb] = conectar();
  correr(rt, dormir(12s));
  EXPECT_FALSE(a->latest_report());
  EXPECT_FALSE(b->latest_report());
  enviar_cien_mil(rt, ca, cb);
  EXPECT_FALSE(ca->close_reason());
}

TEST_F(Directo, StopHaceFallarLaEscrituraYStoppedOrAckedVuelve) {
  auto [ca, cb] = conectar();
  correr(rt, [](std::shared_ptr<Connection> ca, std::shared_ptr<Connection> cb) -> Tarea<void> {
    auto tx = co_await ca->open_uni();
    co_await tx.write_all(bytes("x"));
    auto rx = co_await cb->accept_uni();
    rx.stop(0);
    co_await tx.stopped_or_acked();
    bool fallo = false;
    try {
      const Bytes mucho(1 << 20, 1);
      for (int i = 0; i < 100; ++i) co_await tx.write_all(mucho);
    } catch (const kv::Error& e) {
      EXPECT_EQ(codigo_de(e), Errc::StreamStopped) << e.completo();
      fallo = true;
    }
    EXPECT_TRUE(fallo);

    // A finished stream: stopped_or_acked returns once everything is acknowledged.
    auto tx2 = co_await ca->open_uni();
    co_await tx2.write_all(Bytes(100000, 3));
    co_await tx2.finish();
    co_await tx2.stopped_or_acked();
    auto rx2 = co_await cb->accept_uni();
    Bytes b(100000);
    co_await rx2.read_exact(b);
  }(ca, cb));
}

// The code a reader stops a stream with reaches the writer, also when the writer has megabytes
// queued and finds the stream shut before the code has arrived.
TEST_F(Directo, ElCodigoDeUnStopLlegaAlQueEscribe) {
  auto [ca, cb] = conectar();
  correr(rt, [](std::shared_ptr<Connection> ca, std::shared_ptr<Connection> cb) -> Tarea<void> {
    for (const bool mucho : {false, true}) {
      auto tx = co_await ca->open_uni();
      co_await tx.write_all(bytes("x"));
      auto rx = co_await cb->accept_uni();
      Bytes b(1);
      co_await rx.read_exact(b);
      bool detenido = false;
      try {
        if (mucho) {
          // The reader stops while the data flows: the writer has more queued than the
          // stream's window, and sends as fast as the reader takes.
          auto leer = [](RecvStream& rx) -> Tarea<void> {
            Bytes b(2 << 20);
            co_await rx.read_exact(b);
            rx.stop(42);
          };
          auto escribir = [](SendStream& tx) -> Tarea<void> {
            const Bytes datos(8 << 20, 7);
            for (int i = 0; i < 100; ++i) co_await tx.write_all(datos);
          };
          using namespace asio::experimental::awaitable_operators;
          co_await (leer(rx) && escribir(tx));
        } else {
          rx.stop(42);
        }
        co_await tx.acknowledged();
      } catch (const kv::Error& e) {
        EXPECT_EQ(codigo_de(e), Errc::StreamStopped) << e.completo();
        detenido = true;
      }
      EXPECT_TRUE(detenido) << mucho;
      EXPECT_EQ(co_await tx.stop_code(), std::optional<std::uint64_t>(42)) << mucho;
    }
  }(ca, cb));
}

TEST_F(Directo, AcknowledgedDiceComoTermino) {
  auto [ca, cb] = conectar();
  correr(rt, [](std::shared_ptr<Connection> ca, std::shared_ptr<Connection> cb) -> Tarea<void> {
    // Everything read and acknowledged.
    auto tx = co_await ca->open_uni();
    co_await tx.write_all(Bytes(50000, 5));
    co_await tx.finish();
    auto rx = co_await cb->accept_uni();
    Bytes b(50000);
    co_await rx.read_exact(b);
    co_await tx.acknowledged();
    EXPECT_EQ(co_await tx.stop_code(), std::nullopt);  // nobody stopped it

    // Stopped by the peer before the end: the wait returns, its outcome is the stop.
    auto tx2 = co_await ca->open_uni();
    co_await tx2.write_all(bytes("x"));
    auto rx2 = co_await cb->accept_uni();
    rx2.stop(9);
    bool detenido = false;
    try {
      co_await tx2.acknowledged();
    } catch (const kv::Error& e) {
      EXPECT_EQ(codigo_de(e), Errc::StreamStopped) << e.completo();
      EXPECT_EQ(e.mensaje(), "el otro equipo detuvo el envío");
      detenido = true;
    }
    EXPECT_TRUE(detenido);

    // The connection ends before the end of the stream.
    auto tx3 = co_await ca->open_uni();
    co_await tx3.write_all(bytes("y"));
    ca->close(0, "fin");
    bool perdida = false;
    try {
      co_await tx3.acknowledged();
    } catch (const kv::Error& e) {
      EXPECT_EQ(codigo_de(e), Errc::ConnectionLost) << e.completo();
      // Closed here on purpose: not called lost.
      EXPECT_EQ(e.completo(), "la conexión se cerró: fin");
      perdida = true;
    }
    EXPECT_TRUE(perdida);
  }(ca, cb));
}

TEST_F(Directo, Datagramas) {
  auto [ca, cb] = conectar();
  ASSERT_TRUE(ca->max_datagram_size());
  EXPECT_GE(*ca->max_datagram_size(), 1100u);
  correr(rt, [](std::shared_ptr<Connection> ca, std::shared_ptr<Connection> cb) -> Tarea<void> {
    const Bytes voz(321, 0x11);
    for (auto [de, a] : {std::pair{ca, cb}, std::pair{cb, ca}}) {
      // Best effort: repeat until one arrives.
      using namespace asio::experimental::awaitable_operators;
      for (;;) {
        de->send_datagram(voz);
        auto r = co_await (a->read_datagram() || dormir(200ms));
        if (r.index() == 0) {
          EXPECT_EQ(std::get<0>(r), voz);
          break;
        }
      }
    }
  }(ca, cb));
  espera_error([&] { ca->send_datagram(Bytes(2000, 0)); }, Errc::DatagramTooLarge);
}

TEST_F(Directo, PeerSinDatagramas) {
  auto cb = config();
  cb.test.datagrams = false;
  correr(rt, a->close());
  correr(rt, b->close());
  arrancar(config(), std::move(cb));
  auto [ca, cbn] = conectar();
  EXPECT_FALSE(ca->max_datagram_size());
  espera_error([&] { ca->send_datagram(Bytes(321, 0)); }, Errc::DatagramUnsupported);
}

TEST_F(Directo, CierreConRazonYDatosLegiblesDespues) {
  auto [ca, cb] = conectar();
  correr(rt, [](std::shared_ptr<Connection> ca, std::shared_ptr<Connection> cb) -> Tarea<void> {
    auto tx = co_await ca->open_uni();
    co_await tx.write_all(bytes("Fin"));
    co_await tx.finish();
    co_await tx.stopped_or_acked();
    ca->close(0, "fin");
    ca->close(7, "otra");  // idempotent
    const auto r = co_await cb->closed();
    EXPECT_EQ(r.kind, CloseReason::Kind::PeerApplication);
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.reason, "fin");
    // Received before the close: still readable, then the clean end.
    auto rx = co_await cb->accept_uni();
    std::array<std::uint8_t, 3> b{};
    co_await rx.read_exact(b);
    EXPECT_EQ(Bytes(b.begin(), b.end()), bytes("Fin"));
    EXPECT_EQ(co_await rx.read_some(b), 0u);
    // Then the connection is gone.
    bool perdida = false;
    try {
      co_await cb->accept_uni();
    } catch (const kv::Error& e) {
      perdida = codigo_de(e) == Errc::ConnectionLost;
      EXPECT_EQ(e.completo(), "la conexión se cerró: fin");
    }
    EXPECT_TRUE(perdida);
    const auto local = ca->close_reason();
    EXPECT_TRUE(local);
    if (local) {
      EXPECT_EQ(local->kind, CloseReason::Kind::LocalApplication);
      EXPECT_EQ(local->reason, "fin");
    }
  }(ca, cb));
}

TEST_F(Directo, SoltarElUltimoManejadorCierra) {
  auto [ca, cb] = conectar();
  ca.reset();
  const auto r = correr(rt, cb->closed());
  EXPECT_EQ(r.kind, CloseReason::Kind::PeerApplication);
}

TEST_F(Directo, AlpnDistintoSeRechaza) {
  correr(rt, [](std::shared_ptr<Endpoint> a, std::shared_ptr<Endpoint> b, NodeAddr d) -> Tarea<void> {
    using namespace asio::experimental::awaitable_operators;
    auto aceptar = [](std::shared_ptr<Endpoint> b) -> Tarea<void> {
      auto inc = co_await b->accept();
      try {
        co_await inc->complete();
        ADD_FAILURE() << "el servidor aceptó otro protocolo";
      } catch (const kv::Error& e) {
        EXPECT_EQ(codigo_de(e), Errc::AlpnRefused) << e.completo();
      }
    };
    auto marcar = [](std::shared_ptr<Endpoint> a, NodeAddr d) -> Tarea<void> {
      try {
        co_await a->connect(d, "otro/protocolo/9");
        ADD_FAILURE() << "conectó con otro protocolo";
      } catch (const kv::Error& e) {
        EXPECT_EQ(codigo_de(e), Errc::AlpnRefused) << e.completo();
      }
    };
    co_await (marcar(a, d) && aceptar(b));
  }(a, b, destino_b()));
}

TEST_F(Directo, ClaveEquivocadaNuncaLlegaAlOtro) {
  // Pings sealed for another key go unanswered: no QUIC is ever sent to that address and the
  // dial ends by the caller's own limit.
  NodeAddr d = destino_b();
  d.id = llave_aleatoria().public_key();
  const auto r = correr(rt, con_limite(a->connect(d, std::string(ALPN_KIVOTEL)), 1500ms));
  EXPECT_FALSE(r);
}

TEST_F(Directo, CancelarElMarcadoYCerrarElPunto) {
  NodeAddr d = destino_b();
  d.direct = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9)};  // nobody there
  EXPECT_FALSE(correr(rt, con_limite(a->connect(d, std::string(ALPN_KIVOTEL)), 300ms)));
  correr(rt, b->close());
  EXPECT_EQ(correr(rt, b->accept()), nullptr);
  espera_error([&] { correr(rt, b->connect(destino_b(), std::string(ALPN_KIVOTEL))); }, Errc::EndpointClosed);
}

// A connection asked to keep its peer heard pings it when quiet: with neither program sending
// anything, the peer's acknowledgements come every fraction of a second (the default keep-alive
// would wait 10 s).
TEST_F(Directo, ConLatidoSeOyeAlOtroLadoSinQueNadieEscriba) {
  auto [x, y] = conectar();
  x->keep_alive(200ms);
  auto oido = x->last_heard();
  for (int i = 0; i < 10; ++i) {
    const auto antes = oido;
    ASSERT_TRUE(kv::prueba::esperar_que([&] { return (oido = x->last_heard()) > antes; }, 30s)) << i;
    EXPECT_LT(oido - antes, 5s) << i;
  }
}

TEST_F(Directo, InactividadCierraLaConexion) {
  auto ca = config(), cb = config();
  ca.test.idle_timeout = 1000ms;
  cb.test.idle_timeout = 1000ms;
  correr(rt, a->close());
  correr(rt, b->close());
  arrancar(std::move(ca), std::move(cb));
  auto [x, y] = conectar();
  // B goes silent: A only learns it by the idle timeout.
  EndpointConfig::Test t;
  t.drop_direct = true;
  b->set_test_hooks_for_testing(t);
  const auto r = correr(rt, x->closed());
  EXPECT_EQ(r.kind, CloseReason::Kind::IdleTimeout);
}

// With nothing to say, both sides still hear each other about every second (keep-alives and
// their acknowledgements), so a quiet peer is never long unheard; once B goes silent, A's
// silence grows.
TEST_F(Directo, UnaConexionCalladaOyeAlOtroCadaSegundo) {
  auto [x, y] = conectar();
  const Connection* lados[2] = {x.get(), y.get()};
  std::array<std::chrono::steady_clock::duration, 2> antes{}, mayor{};
  std::array<int, 2> oidos{};
  const bool bastan = esperar_que(
      [&] {
        for (std::size_t i = 0; i < 2; ++i) {
          const auto ahora = lados[i]->since_last_heard();
          if (ahora < antes[i]) ++oidos[i];
          antes[i] = ahora;
          mayor[i] = std::max(mayor[i], ahora);
        }
        return oidos[0] >= 4 && oidos[1] >= 4;
      },
      60s);
  EXPECT_TRUE(bastan) << oidos[0] << " " << oidos[1];
  for (const auto m : mayor) EXPECT_LT(m, 3s) << std::chrono::duration<double>(m).count();

  EndpointConfig::Test t;
  t.drop_direct = true;
  b->set_test_hooks_for_testing(t);
  EXPECT_TRUE(esperar_que([&] { return x->since_last_heard() > 3s; }, 20s));
}

// Sealed pings from a key nobody dialled, each from another address, as a forger of source
// addresses sends them: each is answered, yet the endpoint keeps no more addresses than the
// pings of its own that may wait for an answer.
TEST_F(Directo, PingsDeDireccionesSiempreNuevasNoDejanRastro) {
  const SecretKey extrano = llave_aleatoria();
  const auto clave = clave_camino(extrano.seed, a->id());
  ASSERT_TRUE(clave);
  asio::io_context io;
  constexpr int N = 2000;
  int respondidos = 0;
  for (int i = 0; i < N; ++i) {
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    IdTransaccion tx{};
    randombytes_buf(tx.data(), tx.size());
    const auto ping = sellar_camino(extrano.public_key(), *clave, Ping{tx});
    s.send_to(asio::buffer(ping), loopback(*a));
    // Its pong (or our address pinged back) says the endpoint has dealt with it.
    timeval espera{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &espera, sizeof espera);
    std::array<std::uint8_t, 1500> b{};
    asio::error_code e;
    if (s.receive(asio::buffer(b), 0, e) > 0 && !e) ++respondidos;
  }
  EXPECT_EQ(respondidos, N);
  const std::size_t quedan = a->path_addresses_for_testing();
  std::printf("%d pings de direcciones nuevas: quedan %zu\n", N, quedan);
  EXPECT_GT(quedan, 0u);
  EXPECT_LE(quedan, 256u);
}

TEST(ClavePublica, TextoDelTransporte) {
  const auto k = llave_aleatoria().public_key();
  EXPECT_EQ(hex(k).size(), 64u);
  EXPECT_EQ(transport_text(k).size(), 52u);
  EXPECT_EQ(parse_transport_text(hex(k)), k);
  EXPECT_EQ(parse_transport_text(transport_text(k)), k);
  std::string mayus = transport_text(k);
  for (auto& ch : mayus) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(parse_transport_text(mayus), k);
  EXPECT_FALSE(parse_transport_text(hex(k).substr(1)));
  EXPECT_FALSE(parse_transport_text(std::string(52, '1')));
  EXPECT_FALSE(key_from_bytes(std::vector<std::uint8_t>(32, 0xFF)));
  EXPECT_FALSE(key_from_bytes(std::vector<std::uint8_t>(31, 0)));
  SecretKey s = llave_aleatoria();
  const Bytes m = bytes("mensaje");
  const auto f = s.sign(m);
  EXPECT_EQ(crypto_sign_verify_detached(f.data(), m.data(), m.size(), s.public_key().data()), 0);
}

TEST(Punto, UrlDeRelevoInvalida) {
  Runtime rt(2, 2);
  for (const char* url :
       {"relevo.ejemplo", "://x", "kivotel://", "kivotel://h:0", "kivotel://h:70000", "kivotel://[::1"}) {
    auto c = config(url);
    espera_error([&] { correr(rt, Endpoint::bind(rt.ejecutor(), c)); }, Errc::BadRelayUrl);
  }
  // A name that does not resolve still binds: the relay is retried in the background.
  auto e = correr(rt, Endpoint::bind(rt.ejecutor(), config("https://relevo.invalid")));
  EXPECT_FALSE(e->is_online());
  EXPECT_EQ(e->addr().relay_url, "https://relevo.invalid");
  correr(rt, e->close());
}

}  // namespace
}  // namespace kv::net::prueba

namespace kv::net::prueba {
namespace {

TEST(DobleFamilia, UnSocketParaIPv4EIPv6) {
  Runtime rt(4, 4);
  auto ca = config(), cb = config();
  ca.bind = cb.bind = asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0);  // the default
  auto a = correr(rt, Endpoint::bind(rt.ejecutor(), ca));
  auto b = correr(rt, Endpoint::bind(rt.ejecutor(), cb));
  const auto puerto = b->local_endpoint().port();
  NodeAddr d{b->id(), std::nullopt, {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), puerto)}};
  auto ruta = correr(
      rt, [](std::shared_ptr<Endpoint> a, std::shared_ptr<Endpoint> b, NodeAddr d) -> Tarea<PathSnapshot> {
        using namespace asio::experimental::awaitable_operators;
        auto aceptar = [](std::shared_ptr<Endpoint> b) -> Tarea<std::shared_ptr<Connection>> {
          auto inc = co_await b->accept();
          co_return co_await inc->complete();
        };
        auto [x, y] = co_await (a->connect(d, std::string(ALPN_KIVOTEL)) && aceptar(b));
        EXPECT_EQ(x->remote_key(), b->id());
        // The peer's address reaches the program as plain IPv4, never as ::ffff:a.b.c.d.
        for (int i = 0; i < 50; ++i) {
          auto p = y->paths();
          for (const auto& c : p.paths)
            if (c.kind == PathKind::Direct && c.remote) co_return p;
          co_await dormir(20ms);
        }
        co_return y->paths();
      }(a, b, d));
  bool visto = false;
  for (const auto& c : ruta.paths)
    if (c.kind == PathKind::Direct) {
      ASSERT_TRUE(c.remote);
      EXPECT_TRUE(c.remote->address().is_v4()) << c.remote->address().to_string();
      visto = true;
    }
  EXPECT_TRUE(visto);
  correr(rt, a->close());
  correr(rt, b->close());
}

}  // namespace
}  // namespace kv::net::prueba

namespace kv::net::prueba {
namespace {

// Keeps writing on its own stream (and sending datagrams) until the connection goes.
Tarea<void> trafico(std::shared_ptr<Connection> c) {
  const Bytes trozo(16 * 1024, 0x5a);
  try {
    auto tx = co_await c->open_uni();
    for (;;) {
      co_await tx.write_all(trozo);
      if (c->max_datagram_size()) c->send_datagram(std::span(trozo).first(200));
    }
  } catch (const kv::Error&) {
  }
}

// Reads whatever the peer's streams carry until the connection goes.
Tarea<void> sumidero(std::shared_ptr<Connection> c) {
  std::vector<std::uint8_t> b(64 * 1024);
  try {
    auto rx = co_await c->accept_uni();
    while (co_await rx.read_some(b) > 0) {
    }
  } catch (const kv::Error&) {
  }
}

// Endpoints opened and closed many times with traffic in flight, closed from both ends, one
// end, concurrently, mid-handshake or by dropping the last handle: the close never races the
// receive loop (no crash, no panic), and once close() returns the socket is closed.
TEST(Cierre, AbrirYCerrarConTraficoEnVuelo) {
  std::atomic<int> panicos{0};
  auto previo = instalar_gancho_panico([&](std::string_view lugar, std::string_view msg) {
    ++panicos;
    std::fprintf(stderr, "panic en %.*s: %.*s\n", int(lugar.size()), lugar.data(), int(msg.size()),
                 msg.data());
  });
  Runtime rt{4, 4};
  for (int i = 0; i < 48; ++i) {
    auto a = correr(rt, Endpoint::bind(rt.ejecutor(), config()));
    auto b = correr(rt, Endpoint::bind(rt.ejecutor(), config()));
    const NodeAddr d{b->id(), std::nullopt, {loopback(*b)}};
    const int modo = i % 4;
    auto ronda = [](std::shared_ptr<Endpoint> a, std::shared_ptr<Endpoint> b, NodeAddr d,
                    int modo) -> Tarea<void> {
      using namespace asio::experimental::awaitable_operators;
      auto ex = co_await asio::this_coro::executor;
      if (modo == 3) {
        // Mid-handshake: the dial and the accept are still running when both ends close.
        lanzar(ex, "marcado", [](std::shared_ptr<Endpoint> a, NodeAddr d) -> Tarea<void> {
          try {
            co_await a->connect(d, std::string(ALPN_KIVOTEL));
          } catch (const kv::Error&) {
          }
        }(a, d));
        co_await dormir(std::chrono::milliseconds(2));
        co_await (a->close() && b->close());
        co_return;
      }
      auto aceptar = [](std::shared_ptr<Endpoint> b) -> Tarea<std::shared_ptr<Connection>> {
        auto inc = co_await b->accept();
        co_return co_await inc->complete();
      };
      auto [ca, cb] = co_await (a->connect(d, std::string(ALPN_KIVOTEL)) && aceptar(b));
      for (auto& c : {ca, cb}) {
        lanzar(ex, "tráfico", trafico(c));
        lanzar(ex, "sumidero", sumidero(c));
      }
      co_await dormir(std::chrono::milliseconds(15));
      if (modo == 0) {
        co_await (a->close() && b->close());
      } else if (modo == 1) {
        co_await a->close();
        co_await dormir(std::chrono::milliseconds(5));
        co_await b->close();
      }
      // modo 2: the caller drops both endpoints without closing them.
    };
    correr(rt, ronda(a, b, d, modo), std::chrono::seconds(30));
    if (modo != 2) {
      // close() returned: the socket is closed already.
      EXPECT_EQ(a->local_endpoint().port(), 0) << i;
      EXPECT_EQ(b->local_endpoint().port(), 0) << i;
    }
  }
  rt.detener();
  instalar_gancho_panico(previo);
  EXPECT_EQ(panicos.load(), 0);
}

}  // namespace
}  // namespace kv::net::prueba
