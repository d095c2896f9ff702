/*
 * Tests path selection between direct addresses and the relay, and how a network report is derived
 * from probe answers. Every pong records an address and its round-trip time at a given instant. An
 * address lapses five seconds after its last pong. `mejor` names the chosen direct address, or
 * none, which means the relay. Switching to a faster address needs a clear margin, and round-trip
 * times are smoothed across pongs.
 */
#include "transporte/camino.h"

#include <gtest/gtest.h>

using namespace kv::net;
using namespace std::chrono_literals;

namespace {
Direccion dir(const char* ip, std::uint16_t p) { return Direccion(asio::ip::make_address(ip), p); }
}  // namespace

TEST(SeleccionCamino, PongDaDirectaYSilencioVuelveAlRelevo) {
  SeleccionCamino s;
  const Instante t0{};
  EXPECT_FALSE(s.mejor(t0));
  s.pong(dir("::ffff:192.0.2.1", 5), 10ms, t0);
  EXPECT_EQ(s.mejor(t0 + 1s), dir("192.0.2.1", 5));
  EXPECT_TRUE(s.confiable(dir("192.0.2.1", 5), t0 + 4s));
  // Five seconds without a pong: back to the relay.
  EXPECT_FALSE(s.mejor(t0 + 5s));
  // A lapsed address is not kept as the choice, so the next pong has to earn it again.
  EXPECT_FALSE(s.elegido());
  s.pong(dir("192.0.2.1", 5), 10ms, t0 + 6s);
  EXPECT_TRUE(s.mejor(t0 + 6s));
}

TEST(SeleccionCamino, ProximoVencimientoEsElDelPrimeroQueCaduca) {
  SeleccionCamino s;
  const Instante t0{};
  EXPECT_FALSE(s.proximo_vencimiento(t0));
  s.pong(dir("192.0.2.1", 1), 10ms, t0);
  s.pong(dir("198.51.100.1", 1), 30ms, t0 + 2s);
  // The first pong, at 0 s, lapses at 5 s and the second, at 2 s, lapses at 7 s, so the earlier
  // deadline is reported.
  EXPECT_EQ(s.proximo_vencimiento(t0 + 2s), t0 + 5s);
  // At its own instant the first one has lapsed: the other is next, then none.
  EXPECT_EQ(s.proximo_vencimiento(t0 + 5s), t0 + 7s);
  EXPECT_FALSE(s.proximo_vencimiento(t0 + 7s));
  // A pong renews it.
  s.pong(dir("192.0.2.1", 1), 10ms, t0 + 8s);
  // The pong at 8 s moves this address's deadline to 8 + 5 = 13 s.
  EXPECT_EQ(s.proximo_vencimiento(t0 + 8s), t0 + 13s);
}

TEST(SeleccionCamino, HisteresisAlCambiar) {
  struct Caso {
    std::chrono::milliseconds actual, nueva;
    bool cambia;
  };
  // Each case checks whether a second address, pinged at the same instant, takes over from the
  // first. A faster address wins only when it is better by enough in both milliseconds and
  // percentage: a 1 ms gain on 20 ms and a 5 % gain on 100 ms both keep the current path.
  const Caso casos[] = {
      {20ms, 19ms, false},   // better, but by less than 2 ms
      {20ms, 17ms, true},    // 15 % and 3 ms better
      {100ms, 95ms, false},  // 5 ms but only 5 %
      {100ms, 80ms, true},  {20ms, 30ms, false},
  };
  for (const auto& c : casos) {
    SeleccionCamino s;
    const Instante t0{};
    s.pong(dir("192.0.2.1", 1), c.actual, t0);
    ASSERT_EQ(s.mejor(t0), dir("192.0.2.1", 1));
    s.pong(dir("198.51.100.1", 1), c.nueva, t0);
    EXPECT_EQ(s.mejor(t0) == dir("198.51.100.1", 1), c.cambia) << c.actual.count() << " " << c.nueva.count();
  }
}

TEST(SeleccionCamino, PromedioMovil) {
  SeleccionCamino s;
  const Instante t0{};
  s.pong(dir("192.0.2.1", 1), 10ms, t0);
  s.pong(dir("192.0.2.1", 1), 20ms, t0 + 1s);
  const auto e = s.confiables(t0 + 1s);
  ASSERT_EQ(e.size(), 1u);
  // The second sample, 20 ms, pulls the 10 ms estimate only part of the way, to 13 ms, rather than
  // replacing it.
  EXPECT_EQ(e[0].rtt, 13ms);
}

// Pongs from ever new addresses, each lapsing before the next: only the trusted ones stay.
TEST(SeleccionCamino, DireccionesCaducadasSeOlvidan) {
  SeleccionCamino s;
  const Instante t0{};
  for (std::uint16_t i = 0; i < 10000; ++i) s.pong(dir("192.0.2.1", std::uint16_t(i + 1)), 10ms, t0 + i * 1s);
  // Pongs come one second apart and lapse after five seconds, so at 9999 s the ports pinged from
  // 9995 s to 9999 s remain and older ones have been dropped.
  EXPECT_EQ(s.direcciones(), 5u);  // the last five seconds' addresses
  EXPECT_EQ(s.confiables(t0 + 9999s).size(), 5u);
  // At 10010 s all earlier addresses have lapsed, and this pong leaves only its own entry.
  s.pong(dir("198.51.100.1", 1), 10ms, t0 + 10010s);
  EXPECT_EQ(s.direcciones(), 1u);
}

TEST(InformeRed, Derivacion) {
  struct Caso {
    std::vector<RespuestaSonda> r;
    bool v4, v6;
    std::optional<bool> varia4, varia6;
    bool global6;
  };
  // The first field of an answer marks it as IPv6. Whether the mapping varies is known only from
  // two or more answers of one family: the same port gives false and a different port gives true.
  // Unique-local (fd00::) and link-local (fe80::) answers count as IPv6 reachability, but never as
  // a global address.
  const std::vector<Caso> casos = {
      {{}, false, false, std::nullopt, std::nullopt, false},
      {{{false, dir("203.0.113.5", 4000)}}, true, false, std::nullopt, std::nullopt, false},
      {{{false, dir("203.0.113.5", 4000)}, {false, dir("203.0.113.5", 4000)}},
       true,
       false,
       false,
       std::nullopt,
       false},
      {{{false, dir("203.0.113.5", 4000)}, {false, dir("203.0.113.5", 4001)}},
       true,
       false,
       true,
       std::nullopt,
       false},
      {{{true, dir("2001:db8::1", 1)}, {true, dir("2001:db8::1", 1)}},
       false,
       true,
       std::nullopt,
       false,
       true},
      {{{true, dir("fd00::1", 1)}}, false, true, std::nullopt, std::nullopt, false},
      {{{true, dir("fe80::1", 1)}}, false, true, std::nullopt, std::nullopt, false},
  };
  for (std::size_t i = 0; i < casos.size(); ++i) {
    const auto& c = casos[i];
    const auto r = derivar_informe(c.r);
    EXPECT_EQ(r.udp_v4, c.v4) << i;
    EXPECT_EQ(r.udp_v6, c.v6) << i;
    EXPECT_EQ(r.mapping_varies_v4, c.varia4) << i;
    EXPECT_EQ(r.mapping_varies_v6, c.varia6) << i;
    EXPECT_EQ(r.global_v6.has_value(), c.global6) << i;
  }
}
