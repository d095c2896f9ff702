// The real kivotel-servidor process on loopback: HTTP directory, relay, discovery, restarts.
#include "proceso.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "apoyo.h"
#include "cliente_relevo.h"

namespace kv::servidor::prueba {
namespace {

using Json = nlohmann::json;

std::int64_t ahora_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ServidorProcesoTest, EscribeSusPuertosYParaLimpioConCadaSenal) {
  Carpeta c("kv-servidor-senales");
  for (int senal : {SIGTERM, SIGINT}) {
    Proceso p(c.ruta() / "datos");
    ASSERT_TRUE(p.listo());
    EXPECT_NE(p.http(), 0);
    EXPECT_NE(p.relevo(), p.descubrimiento());
    EXPECT_EQ(p.parar(senal), 0);
  }
  // The database was closed properly: no write-ahead log left behind.
  EXPECT_TRUE(std::filesystem::exists(c.ruta() / "datos" / "directorio.sqlite"));
  EXPECT_FALSE(std::filesystem::exists(c.ruta() / "datos" / "directorio.sqlite-wal"));
}

TEST(ServidorProcesoTest, RegistroYConsultaSobrevivenAlReinicio) {
  Carpeta c("kv-servidor-reinicio");
  Equipo e;
  const std::string codigo = derive_short_code(e.publica, 3);
  const std::string cuerpo = e.registro(3, ahora_unix());
  {
    Proceso p(c.ruta());
    ASSERT_TRUE(p.listo());
    auto r = http(p.http(), "POST", "/v1/registro", cuerpo);
    ASSERT_EQ(r.estado, 200) << r.cuerpo;
    EXPECT_EQ(Json::parse(r.cuerpo).at("codigo"), codigo);
    auto q = http(p.http(), "GET", "/v1/equipo/" + codigo);
    ASSERT_EQ(q.estado, 200);
    EXPECT_EQ(Json::parse(q.cuerpo).at("id"), e.id());
    EXPECT_EQ(http(p.http(), "GET", "/v1/equipo/" + derive_short_code(e.publica, 4)).estado, 404);
    EXPECT_EQ(p.parar(), 0);
  }
  Proceso p(c.ruta());
  ASSERT_TRUE(p.listo());
  auto q = http(p.http(), "GET", "/v1/equipo/" + codigo);
  ASSERT_EQ(q.estado, 200);
  EXPECT_EQ(Json::parse(q.cuerpo).at("id"), e.id());
  // The used signature is remembered across the restart too.
  EXPECT_EQ(http(p.http(), "POST", "/v1/registro", cuerpo).estado, 403);
}

TEST(ServidorProcesoTest, HttpRechazaLoDemas) {
  Carpeta c("kv-servidor-http");
  Proceso p(c.ruta());
  ASSERT_TRUE(p.listo());
  EXPECT_EQ(http(p.http(), "POST", "/v1/registro", std::string(10'000, ' ')).estado, 413);
  EXPECT_EQ(http(p.http(), "POST", "/v1/registro", "{}").estado, 400);
  EXPECT_EQ(http(p.http(), "GET", "/v1/registro").estado, 404);
  EXPECT_EQ(http(p.http(), "GET", "/v1/equipo/ABC/DEF").estado, 404);
  EXPECT_EQ(http(p.http(), "GET", "/").estado, 404);
  // Lookups are limited per IP: a burst of 30, then half a lookup a second.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(http(p.http(), "GET", "/v1/equipo/ABCDEFGHJKLM", {}, "127.0.9.9").estado, 404) << i;
  }
  int limitadas = 0;
  for (int i = 0; i < 10; ++i)
    limitadas += http(p.http(), "GET", "/v1/equipo/ABCDEFGHJKLM", {}, "127.0.9.9").estado == 429;
  EXPECT_GE(limitadas, 5);
  EXPECT_EQ(http(p.http(), "GET", "/v1/equipo/ABCDEFGHJKLM", {}, "127.0.9.10").estado, 404);
}

TEST(ServidorProcesoTest, ArgumentosYPuertosOcupados) {
  Carpeta c("kv-servidor-args");
  Proceso a(c.ruta() / "a");
  ASSERT_TRUE(a.listo());
  // The same relay port again cannot be bound: the second process says so and exits.
  Proceso b(c.ruta() / "b", {"--relay-udp", std::to_string(a.relevo())});
  EXPECT_FALSE(b.listo());
  EXPECT_EQ(b.parar(0), 1);
  Proceso d(c.ruta() / "d", {"--opcion-rara", "1"});
  EXPECT_FALSE(d.listo());
  EXPECT_EQ(d.parar(0), 2);
}

// Reserved numbers lie outside the ephemeral range and are locked while held, against this
// process as against any other of the test run (the lock belongs to the open file); given back
// when the reservation ends.
TEST(ServidorProcesoTest, PuertosReservadosFueraDelRangoEfimeroYCerrados) {
  unsigned desde = 0, hasta = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> desde >> hasta;
  ASSERT_LT(desde, hasta);
  auto se_puede_cerrar = [](std::uint16_t p) {
    const int fd = ::open(PuertosReservados::cerrojo(p).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
  };
  std::set<std::uint16_t> vistos;
  {
    PuertosReservados a(5), b(5);
    ASSERT_TRUE(a.completa() && b.completa());
    for (const auto* r : {&a, &b})
      for (std::size_t i = 0; i < 5; ++i) {
        const auto p = (*r)[i];
        EXPECT_TRUE(p < desde || p > hasta) << p;
        EXPECT_GE(p, 1024) << p;
        EXPECT_TRUE(vistos.insert(p).second) << p << " repetido";
        EXPECT_FALSE(se_puede_cerrar(p)) << p;
      }
  }
  for (const auto p : vistos) EXPECT_TRUE(se_puede_cerrar(p)) << p;
}

// Started on reserved ports, the server is there on each of them, and after a stop it comes
// back on the same ones.
TEST(ServidorProcesoTest, VuelveEnSusPuertosReservados) {
  Carpeta c("kv-servidor-reservados");
  const PuertosServidor puertos;
  ASSERT_TRUE(puertos.listos());
  for (int vez = 0; vez < 2; ++vez) {
    Proceso p(c.ruta(), puertos);
    ASSERT_TRUE(p.listo()) << vez;
    EXPECT_EQ(p.http(), puertos.http());
    EXPECT_EQ(p.relevo(), puertos.relevo());
    EXPECT_EQ(p.relevo_tcp(), puertos.relevo());
    EXPECT_EQ(p.descubrimiento(), puertos.descubrimiento());
    EXPECT_EQ(http(p.http(), "GET", "/").estado, 404);
    ClienteRelevo a;
    EXPECT_TRUE(a.autenticar(p.relevo()));
    EXPECT_EQ(p.parar(), 0);
  }
}

TEST(ServidorProcesoTest, RelevoReenviaSoloDesdeLaDireccionLigada) {
  Carpeta c("kv-servidor-relevo");
  Proceso p(c.ruta());
  ASSERT_TRUE(p.listo());
  ClienteRelevo a, b, intruso;
  ASSERT_TRUE(a.autenticar(p.relevo()));
  ASSERT_TRUE(b.autenticar(p.relevo()));

  // The intruder claims nothing it proved: its SEND, even naming b, is dropped.
  intruso.send(p.relevo(), b.llave, Bytes(50, 0xEE));
  // A replay of a's AUTH from the intruder's socket does not bind it either.
  a.udp.enviar(p.relevo(), net::codificar(net::Hello{a.llave}));
  auto ch = a.mensaje();
  ASSERT_TRUE(ch && std::holds_alternative<net::Challenge>(*ch));
  const auto n = std::get<net::Challenge>(*ch).nonce;
  intruso.udp.enviar(p.relevo(), net::codificar(net::Auth{
                                     a.llave, n, net::firmar(a.semilla, net::mensaje_auth(n, a.llave))}));
  intruso.send(p.relevo(), b.llave, Bytes(50, 0xEF));
  EXPECT_FALSE(intruso.mensaje(std::chrono::milliseconds(300)));

  a.send(p.relevo(), b.llave, Bytes(1200, 0xAB));
  auto m = b.mensaje();
  ASSERT_TRUE(m && std::holds_alternative<net::Recv>(*m));
  const auto& recv = std::get<net::Recv>(*m);
  EXPECT_EQ(recv.origen, a.llave);
  EXPECT_EQ(Bytes(recv.carga.begin(), recv.carga.end()), Bytes(1200, 0xAB));  // the first thing b got

  // Both ways, and keep-alives are acknowledged with the observed address.
  b.send(p.relevo(), a.llave, Bytes(10, 1));
  m = a.mensaje();
  ASSERT_TRUE(m && std::holds_alternative<net::Recv>(*m));
  EXPECT_EQ(std::get<net::Recv>(*m).origen, b.llave);
  a.udp.enviar(p.relevo(), net::codificar(net::Keepalive{a.llave}));
  m = a.mensaje();
  ASSERT_TRUE(m && std::holds_alternative<net::KeepaliveAck>(*m));
  EXPECT_EQ(std::get<net::KeepaliveAck>(*m).observada, a.udp.local());

  // An unknown destination is reported, not forwarded.
  LlavePublica nadie{};
  nadie.fill(3);
  a.send(p.relevo(), nadie, Bytes(10, 1));
  m = a.mensaje();
  ASSERT_TRUE(m && std::holds_alternative<net::UnknownPeer>(*m));
  EXPECT_EQ(std::get<net::UnknownPeer>(*m).destino, nadie);
}

TEST(ServidorProcesoTest, UnaRafagaLlegaEnteraYEnOrden) {
  Carpeta c("kv-servidor-rafaga");
  Proceso p(c.ruta());
  ASSERT_TRUE(p.listo());
  ClienteRelevo a, b;
  ASSERT_TRUE(a.autenticar(p.relevo()));
  ASSERT_TRUE(b.autenticar(p.relevo()));
  // Runs of one size, a shorter one closing a run, and a size change: the forwarded datagrams
  // keep their own boundaries, contents and order, however they are batched on the way.
  std::vector<Bytes> cargas;
  for (int i = 0; i < 12; ++i) cargas.push_back(Bytes(1200, std::uint8_t(i)));
  cargas.push_back(Bytes(700, 0x70));
  for (int i = 0; i < 6; ++i) cargas.push_back(Bytes(900, std::uint8_t(0x90 + i)));
  cargas.push_back(Bytes(1200, 0xFF));
  for (const auto& k : cargas) a.send(p.relevo(), b.llave, k);
  for (const auto& k : cargas) {
    auto m = b.mensaje();
    ASSERT_TRUE(m && std::holds_alternative<net::Recv>(*m));
    const auto& r = std::get<net::Recv>(*m);
    EXPECT_EQ(r.origen, a.llave);
    EXPECT_EQ(Bytes(r.carga.begin(), r.carga.end()), k);
  }
}

TEST(ServidorProcesoTest, UnTrenGsoSeReenviaDatagramaPorDatagrama) {
  Carpeta c("kv-servidor-tren");
  Proceso p(c.ruta());
  ASSERT_TRUE(p.listo());
  ClienteRelevo a, b;
  ASSERT_TRUE(a.autenticar(p.relevo()));
  ASSERT_TRUE(b.autenticar(p.relevo()));
  // A sender batching its packets hands the relay one train of 40 SENDs: 1,163 bytes each (a
  // 1,200-byte datagram), one of them spoilt, the last shorter. Each good one arrives whole and
  // in order; the spoilt one alone is dropped.
  constexpr std::size_t CARGA = 1163, N = 40, MALO = 17;
  std::vector<Bytes> cargas;
  Bytes tren;
  for (std::size_t i = 0; i < N; ++i) {
    cargas.push_back(Bytes(i + 1 == N ? 300 : CARGA, std::uint8_t(i)));
    Bytes d = net::codificar(net::Send{b.llave, cargas.back()});
    if (i == MALO) d[4] = 0x7F;  // a type the relay does not know
    tren.insert(tren.end(), d.begin(), d.end());
  }
  const auto segmento = static_cast<std::uint16_t>(net::CABECERA_RELEVO + CARGA);
  if (!a.udp.enviar_tren(p.relevo(), tren, segmento)) GTEST_SKIP() << "sin GSO en este núcleo";
  for (std::size_t i = 0; i < N; ++i) {
    if (i == MALO) continue;
    auto m = b.mensaje();
    ASSERT_TRUE(m && std::holds_alternative<net::Recv>(*m)) << i;
    const auto& r = std::get<net::Recv>(*m);
    EXPECT_EQ(r.origen, a.llave);
    EXPECT_EQ(Bytes(r.carga.begin(), r.carga.end()), cargas[i]) << i;
  }
  EXPECT_FALSE(b.mensaje(std::chrono::milliseconds(300)));
}

TEST(ServidorProcesoTest, SondasEnElPuertoDeDescubrimientoYEnElDelRelevo) {
  Carpeta c("kv-servidor-sondas");
  Proceso p(c.ruta());
  ASSERT_TRUE(p.listo());
  ClienteRelevo s("127.0.0.42");
  net::IdTransaccion tx{};
  for (std::uint16_t puerto : {p.descubrimiento(), p.relevo()}) {
    tx[0] = static_cast<std::uint8_t>(puerto);
    s.udp.enviar(puerto, net::codificar(net::Probe{tx}));
    auto m = s.mensaje();
    ASSERT_TRUE(m && std::holds_alternative<net::ProbeReply>(*m)) << puerto;
    EXPECT_EQ(std::get<net::ProbeReply>(*m).txid, tx);
    EXPECT_EQ(std::get<net::ProbeReply>(*m).observada, s.udp.local());
  }
  // Anything but a probe on the discovery port gets no answer.
  s.udp.enviar(p.descubrimiento(), net::codificar(net::Hello{s.llave}));
  EXPECT_FALSE(s.mensaje(std::chrono::milliseconds(300)));
}

TEST(ServidorProcesoTest, BasuraEnLosPuertosUdpNoLoDetiene) {
  Carpeta c("kv-servidor-basura");
  Proceso p(c.ruta());
  ASSERT_TRUE(p.listo());
  Udp basura("127.0.0.77");
  std::mt19937 rng(99);
  for (int i = 0; i < 3000; ++i) {
    Bytes d(rng() % 1600);
    for (auto& x : d) x = static_cast<std::uint8_t>(rng());
    if (d.size() >= 5 && i % 2) {
      std::copy(net::MAGIA.begin(), net::MAGIA.end(), d.begin());
      d[4] = static_cast<std::uint8_t>(rng() % 0x22);
    }
    basura.enviar(i % 3 ? p.relevo() : p.descubrimiento(), d);
  }
  // Still serving, from another address (the junk's may be over its limit).
  ClienteRelevo a("127.0.0.78"), b("127.0.0.79");
  ASSERT_TRUE(a.autenticar(p.relevo()));
  ASSERT_TRUE(b.autenticar(p.relevo()));
  a.send(p.relevo(), b.llave, Bytes(64, 7));
  auto m = b.mensaje();
  ASSERT_TRUE(m && std::holds_alternative<net::Recv>(*m));
  EXPECT_EQ(std::get<net::Recv>(*m).origen, a.llave);
  EXPECT_EQ(p.parar(), 0);
}

}  // namespace
}  // namespace kv::servidor::prueba
