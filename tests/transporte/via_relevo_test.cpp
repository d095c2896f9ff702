// When the endpoint falls back to the TCP link and when it returns to UDP, on a fake clock.
#include "transporte/via_relevo.h"

#include <gtest/gtest.h>

namespace kv::net {
namespace {

using namespace std::chrono_literals;

class ViaRelevoTest : public ::testing::Test {
 protected:
  // Sends HELLOs as they fall due until `t`.
  void hasta(Instante t) {
    for (; ahora <= t; ahora += 50ms)
      if (v.hello_udp(ahora)) hellos.push_back(ahora - inicio);
    ahora = t;
  }
  ViaRelevo v;
  const Instante inicio = Instante{} + 1000s;
  Instante ahora = inicio;
  std::vector<std::chrono::steady_clock::duration> hellos;
};

TEST_F(ViaRelevoTest, SinRespuestaUdpPasaATcpALosTresSegundos) {
  hasta(inicio + 2950ms);
  EXPECT_EQ(hellos, (std::vector<std::chrono::steady_clock::duration>{0ms, 1s}));
  EXPECT_FALSE(v.udp_bloqueado(ahora));
  EXPECT_FALSE(v.abrir_tcp(ahora));
  hasta(inicio + 3s);
  EXPECT_TRUE(v.udp_bloqueado(ahora));
  EXPECT_TRUE(v.abrir_tcp(ahora));
  EXPECT_FALSE(v.abrir_tcp(ahora)) << "one link at a time";
  EXPECT_FALSE(v.en_linea());
  v.bienvenida_tcp();
  EXPECT_TRUE(v.en_linea());
  EXPECT_TRUE(v.por_tcp());
  EXPECT_TRUE(v.udp_bloqueado(ahora)) << "no hole punching while UDP is blocked";
  // UDP goes on in the background, at most every 8 s.
  hellos.clear();
  hasta(inicio + 60s);
  ASSERT_GE(hellos.size(), 6u);
  for (std::size_t i = 1; i < hellos.size(); ++i)
    EXPECT_LE(hellos[i] - hellos[i - 1], ViaRelevo::HELLO_MAXIMO);
}

TEST_F(ViaRelevoTest, UnaRespuestaUdpEvitaElTcp) {
  hasta(inicio + 1s);
  v.respuesta_udp();  // a CHALLENGE
  v.bienvenida_udp();
  hasta(inicio + 30s);
  EXPECT_FALSE(v.udp_bloqueado(ahora));
  EXPECT_FALSE(v.abrir_tcp(ahora));
  EXPECT_TRUE(v.en_linea());
  EXPECT_FALSE(v.por_tcp());
  EXPECT_EQ(hellos.size(), 2u) << "no HELLO once registered";
}

TEST_F(ViaRelevoTest, ElInformeSinUdpNoEsperaLosTresSegundos) {
  hasta(inicio + 1s);
  NetReport sin;
  v.informe(sin);
  EXPECT_TRUE(v.abrir_tcp(ahora));
  // A later report with UDP does not by itself end the link; a WELCOME over UDP does.
  NetReport con;
  con.udp_v4 = true;
  v.informe(con);
  v.bienvenida_tcp();
  EXPECT_FALSE(v.cerrar_tcp());
  v.respuesta_udp();
  v.bienvenida_udp();
  EXPECT_TRUE(v.cerrar_tcp());
  EXPECT_FALSE(v.por_tcp()) << "traffic goes over UDP at once";
  v.tcp_cerrado();
  EXPECT_FALSE(v.cerrar_tcp());
  EXPECT_TRUE(v.en_linea());
}

TEST_F(ViaRelevoTest, VueltaAUdpYNuevaCaida) {
  hasta(inicio + 3s);
  ASSERT_TRUE(v.abrir_tcp(ahora));
  v.bienvenida_tcp();
  hasta(inicio + 20s);
  v.respuesta_udp();
  v.bienvenida_udp();
  ASSERT_TRUE(v.cerrar_tcp());
  v.tcp_cerrado();
  EXPECT_FALSE(v.udp_bloqueado(ahora));
  // Keep-alives over UDP stop being answered: HELLO at once, TCP again 3 s later.
  hasta(inicio + 80s);
  v.udp_perdido();
  EXPECT_FALSE(v.en_linea());
  hellos.clear();
  const Instante caida = ahora;
  hasta(caida + 2900ms);
  EXPECT_EQ(hellos.front(), caida - inicio);
  EXPECT_FALSE(v.abrir_tcp(ahora));
  hasta(caida + 3s);
  EXPECT_TRUE(v.abrir_tcp(ahora));
}

TEST_F(ViaRelevoTest, EnlacesFallidosEsperanCadaVezMas) {
  hasta(inicio + 3s);
  std::vector<std::chrono::seconds> esperas;
  Instante intento = ahora;
  ASSERT_TRUE(v.abrir_tcp(ahora));
  for (int i = 0; i < 7; ++i) {
    v.tcp_caido(ahora);
    while (!v.abrir_tcp(ahora)) ahora += 100ms;
    esperas.push_back(std::chrono::round<std::chrono::seconds>(ahora - intento));
    intento = ahora;
  }
  EXPECT_EQ(esperas, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  // A link that registers starts the waits over.
  v.bienvenida_tcp();
  v.tcp_caido(ahora);
  EXPECT_FALSE(v.abrir_tcp(ahora + 900ms));
  EXPECT_TRUE(v.abrir_tcp(ahora + 1s));
}

// The endpoint sleeps until the instants these give: each must be exactly when the decision
// turns, or a HELLO or a link would come late (or the endpoint would wake for nothing).
TEST_F(ViaRelevoTest, LosProximosInstantesSonCuandoCambiaLaDecision) {
  EXPECT_EQ(v.proximo_hello(), Instante{}) << "the first HELLO is due at once";
  EXPECT_EQ(v.proximo_tcp(), std::nullopt) << "no link before a HELLO goes unanswered";
  for (int i = 0; i < 6; ++i) {
    const auto t = v.proximo_hello();
    ASSERT_TRUE(t);
    const Instante cuando = std::max(*t, ahora);
    if (cuando > ahora) {
      EXPECT_FALSE(v.hello_udp(cuando - 1ms));
    }
    EXPECT_TRUE(v.hello_udp(cuando));
    ahora = cuando;
    if (i == 0) {
      ASSERT_TRUE(v.proximo_tcp());
      EXPECT_EQ(*v.proximo_tcp(), ahora + ViaRelevo::SIN_RESPUESTA);
    }
  }
  const Instante abrir = *v.proximo_tcp();
  EXPECT_FALSE(v.abrir_tcp(abrir - 1ms));
  EXPECT_TRUE(v.abrir_tcp(abrir));
  EXPECT_EQ(v.proximo_tcp(), std::nullopt) << "one link at a time";
  v.tcp_caido(abrir + 2s);
  ASSERT_TRUE(v.proximo_tcp());
  EXPECT_FALSE(v.abrir_tcp(*v.proximo_tcp() - 1ms));
  EXPECT_TRUE(v.abrir_tcp(*v.proximo_tcp()));
  v.respuesta_udp();
  v.bienvenida_udp();
  EXPECT_EQ(v.proximo_hello(), std::nullopt) << "registered over UDP: keep-alives take over";
  v.tcp_cerrado();
  EXPECT_EQ(v.proximo_tcp(), std::nullopt);
}

}  // namespace
}  // namespace kv::net
