// Endpoints against the real kivotel-servidor process: registration, relayed dials, the switch
// between relay and direct path, and the network report.
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>

#include "../servidor/proceso.h"
#include "ayuda.h"

namespace kv::net::prueba {
namespace {

class ConServidor : public ::testing::Test {
 protected:
  void SetUp() override {
    char plantilla[] = "/tmp/kv-transporte-XXXXXX";
    ASSERT_NE(::mkdtemp(plantilla), nullptr);
    datos_ = plantilla;
    // On held ports, so that no other server of the run answers there once a test stops it.
    ASSERT_TRUE(puertos_.listos()) << "no se pudieron reservar puertos";
    servidor_ = std::make_unique<servidor::prueba::Proceso>(datos_, puertos_);
    ASSERT_TRUE(servidor_->listo());
    url_ = "kivotel://127.0.0.1:" + std::to_string(servidor_->relevo());
  }
  void TearDown() override {
    for (auto& e : puntos_) correr(rt, e->close());
    servidor_.reset();
    std::filesystem::remove_all(datos_);
  }

  std::shared_ptr<Endpoint> punto(bool sin_directa = false) {
    auto c = config(url_);
    c.discovery_port = servidor_->descubrimiento();
    c.test.drop_direct = sin_directa;
    auto e = correr(rt, Endpoint::bind(rt.ejecutor(), std::move(c)));
    puntos_.push_back(e);
    return e;
  }

  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> conectar(std::shared_ptr<Endpoint> a,
                                                                               std::shared_ptr<Endpoint> b) {
    return conectar_por_relevo(rt, std::move(a), std::move(b));
  }

  // Polls `c`'s selected path until it is of `tipo` or `limite` passes.
  bool esperar_ruta(const Connection& c, PathKind tipo, std::chrono::seconds limite) {
    const auto fin = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fin) {
      const auto p = c.paths();
      if (p.selected)
        for (const auto& x : p.paths)
          if (x.id == *p.selected && x.kind == tipo) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  Runtime rt{4, 4};
  std::filesystem::path datos_;
  const servidor::prueba::PuertosServidor puertos_;  // before the server: it outlives it
  std::unique_ptr<servidor::prueba::Proceso> servidor_;
  std::string url_;
  std::vector<std::shared_ptr<Endpoint>> puntos_;
};

TEST_F(ConServidor, EnLineaEInformeDeRed) {
  auto a = punto();
  EXPECT_EQ(a->addr().relay_url, url_);
  EXPECT_TRUE(correr(rt, con_limite(a->online(), 10s)));
  EXPECT_TRUE(a->is_online());
  std::optional<NetReport> r;
  for (int i = 0; i < 200 && !r; ++i) {
    r = a->latest_report();
    if (!r) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->udp_v4);
  EXPECT_FALSE(r->udp_v6);
  // One socket to two relay ports on loopback: the same mapping both times.
  EXPECT_EQ(r->mapping_varies_v4, false);
  EXPECT_FALSE(r->global_v6);
}

TEST_F(ConServidor, PorRelevoCifradoYLuegoDirecto) {
  auto a = punto(true), b = punto(true);
  auto [ca, cb] = conectar(a, b);
  EXPECT_EQ(ca->remote_key(), b->id());
  EXPECT_EQ(cb->remote_key(), a->id());
  EXPECT_TRUE(esperar_ruta(*ca, PathKind::Relay, 5s));
  // An echo through the relay.
  correr(rt, [](std::shared_ptr<Connection> ca, std::shared_ptr<Connection> cb) -> Tarea<void> {
    using namespace asio::experimental::awaitable_operators;
    auto eco = [](std::shared_ptr<Connection> cb) -> Tarea<void> {
      auto [tx, rx] = co_await cb->accept_bi();
      Bytes b(100000);
      co_await rx.read_exact(b);
      co_await tx.write_all(b);
      co_await tx.finish();
    };
    auto pedir = [](std::shared_ptr<Connection> ca) -> Tarea<void> {
      auto [tx, rx] = co_await ca->open_bi();
      Bytes b(100000, 0x42), r(100000);
      co_await tx.write_all(b);
      co_await rx.read_exact(r);
      EXPECT_EQ(r, b);
    };
    co_await (eco(cb) && pedir(ca));
  }(ca, cb));
  const auto p = ca->paths();
  ASSERT_TRUE(p.selected);
  EXPECT_EQ(*p.selected, 0u);

  // Direct allowed again: hole punching finds it (a new round every 5 s at most).
  EndpointConfig::Test t;
  a->set_test_hooks_for_testing(t);
  b->set_test_hooks_for_testing(t);
  EXPECT_TRUE(esperar_ruta(*ca, PathKind::Direct, 12s));
  EXPECT_TRUE(esperar_ruta(*cb, PathKind::Direct, 12s));
}

TEST_F(ConServidor, CambioDeCaminoSinCortarLaTransferencia) {
  auto a = punto(), b = punto();
  auto [ca, cb] = conectar(a, b);
  ASSERT_TRUE(esperar_ruta(*ca, PathKind::Direct, 5s));

  static constexpr std::size_t TOTAL = 48u << 20;
  Bytes datos(TOTAL);
  randombytes_buf_deterministic(datos.data(), datos.size(), std::array<std::uint8_t, 32>{3}.data());
  std::array<std::uint8_t, 32> esperado;
  crypto_hash_sha256(esperado.data(), datos.data(), datos.size());

  std::atomic<bool> hecho{false};
  std::thread conmutar([&] {
    EndpointConfig::Test sin;
    sin.drop_direct = true;
    EndpointConfig::Test con;
    // Direct dies: back to the relay within about 5 s; then direct again.
    a->set_test_hooks_for_testing(sin);
    b->set_test_hooks_for_testing(sin);
    EXPECT_TRUE(esperar_ruta(*ca, PathKind::Relay, 10s));
    a->set_test_hooks_for_testing(con);
    b->set_test_hooks_for_testing(con);
    EXPECT_TRUE(esperar_ruta(*ca, PathKind::Direct, 12s));
    hecho = true;
  });
  correr(
      rt,
      [](std::shared_ptr<Connection> ca, std::shared_ptr<Connection> cb, const Bytes& datos,
         std::array<std::uint8_t, 32> esperado, std::atomic<bool>& hecho) -> Tarea<void> {
        using namespace asio::experimental::awaitable_operators;
        auto enviar = [](std::shared_ptr<Connection> ca, const Bytes& d,
                         std::atomic<bool>& hecho) -> Tarea<void> {
          auto tx = co_await ca->open_uni();
          // Paced so that the transfer spans both switches.
          for (std::size_t off = 0; off < d.size(); off += 1u << 20) {
            co_await tx.write_all(std::span(d).subspan(off, 1u << 20));
            if (!hecho) co_await dormir(150ms);
          }
          co_await tx.finish();
          co_await tx.stopped_or_acked();
        };
        co_await (enviar(ca, datos, hecho) && recibir_comprobado(cb, TOTAL, esperado));
      }(ca, cb, datos, esperado, hecho),
      std::chrono::seconds(120));
  conmutar.join();
  EXPECT_FALSE(ca->close_reason());
}

TEST_F(ConServidor, MarcarAUnEquipoAusenteAgotaElTiempoDelLlamador) {
  auto a = punto();
  ASSERT_TRUE(correr(rt, con_limite(a->online(), 10s)));
  NodeAddr d{llave_aleatoria().public_key(), a->addr().relay_url, {}};
  // No transport error before the caller's own limit: the program then says "not found".
  EXPECT_FALSE(correr(rt, con_limite(a->connect(d, std::string(ALPN_KIVOTEL)), 2s)));
}

// A dial whose handshake gives up because nothing ever answered says so by its code, which the
// program reads as the dial running out of time. Meanwhile the relay answered the beat asked of
// it; once the server is gone, a beat asked goes unanswered and the relay counts as gone at once,
// long before its keep-alive would tell.
TEST_F(ConServidor, MarcadoSinRespuestaYServidorQueCalla) {
  auto c = config(url_);
  c.discovery_port = servidor_->descubrimiento();
  c.test.idle_timeout = 1000ms;
  auto a = correr(rt, Endpoint::bind(rt.ejecutor(), std::move(c)));
  puntos_.push_back(a);
  ASSERT_TRUE(correr(rt, con_limite(a->online(), 10s)));
  const auto inicio = Reloj::now();
  a->ask_relay();
  NodeAddr d{llave_aleatoria().public_key(), a->addr().relay_url, {}};
  espera_error([&] { correr(rt, a->connect(d, std::string(ALPN_KIVOTEL))); }, Errc::NoAnswer);
  EXPECT_TRUE(a->relay_heard_since(inicio));
  EXPECT_FALSE(a->relay_silent_since(inicio));
  EXPECT_TRUE(a->is_online());

  ASSERT_EQ(servidor_->parar(), 0);
  const auto sin_servidor = Reloj::now();
  a->ask_relay();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(a->relay_heard_since(sin_servidor));
  EXPECT_TRUE(a->relay_silent_since(sin_servidor));
  EXPECT_FALSE(a->is_online());
  EXPECT_EQ(correr(rt, con_limite(a->online_changed(true), 5s)), std::optional<bool>(false));
}

TEST_F(ConServidor, SinRelevoNoHayLinea) {
  // A port where no relay listens: never online, and the report says no UDP.
  servidor::prueba::Udp ocupado;
  auto c = config("kivotel://127.0.0.1:" + std::to_string(ocupado.local().port()));
  c.discovery_port = ocupado.local().port();
  auto e = correr(rt, Endpoint::bind(rt.ejecutor(), std::move(c)));
  puntos_.push_back(e);
  EXPECT_FALSE(correr(rt, con_limite(e->online(), 1500ms)));
  EXPECT_FALSE(e->is_online());
  std::optional<NetReport> r;
  for (int i = 0; i < 200 && !r; ++i) {
    r = e->latest_report();
    if (!r) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->udp_v4);
  EXPECT_FALSE(r->mapping_varies_v4);
}

}  // namespace
}  // namespace kv::net::prueba
