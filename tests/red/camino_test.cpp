// Route texts, the network facts and the advice rules, as tables.
#include "red/camino.h"

#include <gtest/gtest.h>

#include "red/firewall.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using net::PathKind;

net::PathSnapshot caminos(std::vector<net::PathInfo> lista, std::optional<std::uint64_t> elegido) {
  return net::PathSnapshot{std::move(lista), elegido};
}

// The relay path (id 1) and a direct one (id 2), with their round-trip times.
net::PathInfo por_relevo(std::chrono::microseconds rtt) { return {1, PathKind::Relay, std::nullopt, rtt}; }
net::PathInfo directa(std::chrono::microseconds rtt) {
  return {2, PathKind::Direct, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9), rtt};
}

TEST(Ruta, Textos) {
  const auto relevo = por_relevo(41'700us);
  const auto directo = directa(900us);
  struct Caso {
    net::PathSnapshot c;
    std::string texto;
    bool directa;
  };
  const Caso casos[] = {
      {caminos({relevo, directo}, 2), "Directa P2P · 0 ms", true},
      {caminos({relevo, directo}, 1), "Por relevo cifrado · 41 ms (buscando directa)", false},
      {caminos({{7, PathKind::Direct, std::nullopt, 1'234'500us}}, 7), "Directa P2P · 1234 ms", true},
      {caminos({relevo}, std::nullopt), "Estableciendo ruta…", false},
      {caminos({relevo}, 9), "Estableciendo ruta…", false},
      {caminos({}, std::nullopt), "Estableciendo ruta…", false},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(describe_route(c.c), c.texto);
    EXPECT_EQ(is_direct(c.c), c.directa) << c.texto;
  }
}

// The session line's route after the peer was last heard some time ago: the route with its
// round-trip time while the peer answers, and no time at all once it has been silent a while.
TEST(Ruta, SegunCuandoSeOyoAlOtro) {
  const auto relevo = por_relevo(10'400us);
  const auto directo = directa(3ms);
  struct Caso {
    net::PathSnapshot c;
    std::chrono::steady_clock::duration sin_oir;
    std::string texto;
  };
  const Caso casos[] = {
      {caminos({relevo}, 1), 0s, "Por relevo cifrado · 10 ms (buscando directa)"},
      {caminos({relevo}, 1), 3'999ms, "Por relevo cifrado · 10 ms (buscando directa)"},
      {caminos({relevo}, 1), 4s, "El otro equipo no responde"},
      {caminos({relevo, directo}, 2), 1500ms, "Directa P2P · 3 ms"},
      {caminos({relevo, directo}, 2), 40s, "El otro equipo no responde"},
      {caminos({}, std::nullopt), 2s, "Estableciendo ruta…"},
      {caminos({}, std::nullopt), 10s, "El otro equipo no responde"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(session_route(c.c, c.sin_oir), c.texto);
    EXPECT_EQ(peer_silent(c.sin_oir), c.texto == TEXTO_OTRO_CALLADO) << c.texto;
  }
}

TEST(BanderasRed, ConYSinInforme) {
  struct Caso {
    std::optional<net::NetReport> informe;
    bool firewall;
    InfoRed esperado;
  };
  net::NetReport completo;
  completo.udp_v4 = true;
  completo.mapping_varies_v4 = false;
  net::NetReport solo_v6;
  solo_v6.udp_v6 = true;
  solo_v6.global_v6 = asio::ip::make_address_v6("2001:db8::7");
  solo_v6.mapping_varies_v6 = true;
  net::NetReport sin_respuestas;  // no UDP and no answer about the mapping
  net::NetReport varia_v4;
  varia_v4.udp_v4 = true;
  varia_v4.mapping_varies_v4 = true;
  const Caso casos[] = {
      {std::nullopt, false, {0, 0, 0, 0, 0}},   {std::nullopt, true, {0, 0, 0, 0, 1}},
      {completo, false, {1, 1, 0, 0, 0}},       {solo_v6, true, {1, 1, 1, 1, 1}},
      {sin_respuestas, false, {1, 0, 0, 0, 0}}, {varia_v4, false, {1, 1, 0, 1, 0}},
  };
  for (const auto& c : casos) EXPECT_EQ(network_flags(c.informe, c.firewall), c.esperado);
}

TEST(Consejo, Reglas) {
  const std::string routers = "Los routers todavía no dejan pasar la conexión directa; se sigue intentando.";
  const std::string ambos =
      "Los dos equipos están detrás de un NAT estricto (red de celular o CGNAT del proveedor): "
      "entre ellos no se puede abrir camino directo.";
  const std::string este =
      "Este equipo está detrás de un NAT estricto (red de celular o CGNAT del proveedor); puede "
      "impedir el camino directo.";
  const std::string otro_nat =
      "Ana está detrás de un NAT estricto (red de celular o CGNAT del proveedor); puede "
      "impedir el camino directo.";
  const std::string fw_este =
      "Este equipo: el Firewall de Windows bloquea a Kivotel. Permítalo para conectar directo.";
  const std::string fw_otro =
      "Ana: el Firewall de Windows bloquea a Kivotel. Permítalo para conectar directo.";
  const std::string udp_este =
      "Este equipo: su red no deja pasar UDP (firewall de empresa o antivirus). Así sólo se puede por "
      "relevo.";
  const std::string udp_otro =
      "Ana: su red no deja pasar UDP (firewall de empresa o antivirus). Así sólo se puede por "
      "relevo.";
  const InfoRed normal{1, 1, 0, 0, 0}, estricto{1, 1, 0, 1, 0}, estricto_v6{1, 1, 1, 1, 0},
      sin_udp{1, 0, 0, 0, 0}, firewall{1, 1, 0, 0, 1}, sin_informe{0, 0, 0, 0, 0},
      nada = INFO_RED_SIN_RECIBIR;
  struct Caso {
    bool directa;
    InfoRed propio, otro;
    std::string texto;
  };
  const Caso casos[] = {
      // A direct path needs no advice, whatever the facts.
      {true, firewall, firewall, ""},
      {true, estricto, sin_udp, ""},
      // Firewall: this computer first.
      {false, firewall, firewall, fw_este},
      {false, normal, firewall, fw_otro},
      {false, InfoRed{1, 0, 0, 1, 1}, normal, fw_este},
      // No UDP, only with a report.
      {false, sin_udp, normal, udp_este},
      {false, normal, sin_udp, udp_otro},
      {false, sin_udp, firewall, fw_otro},
      {false, sin_informe, normal, routers},
      {false, sin_informe, nada, routers},
      {false, sin_informe, estricto, otro_nat},
      // Strict NAT; a public IPv6 address makes it not count.
      {false, estricto, estricto, ambos},
      {false, estricto, normal, este},
      {false, normal, estricto, otro_nat},
      {false, estricto_v6, estricto, otro_nat},
      {false, estricto, estricto_v6, este},
      {false, estricto, nada, este},
      // The peer's facts count only once received: its first byte 2 is "nothing yet".
      {false, normal, InfoRed{2, 0, 0, 1, 1}, routers},
      {false, normal, normal, routers},
      // Without an endpoint this computer's facts are all false (the firewall too).
      {false, InfoRed{}, normal, routers},
  };
  for (const auto& c : casos) EXPECT_EQ(choose_advice(c.directa, c.propio, c.otro, "Ana"), c.texto);
}

}  // namespace
}  // namespace kv
