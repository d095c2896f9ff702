#include "red/camino.h"

#include <chrono>

#include "base/texto.h"
#include "red/firewall.h"

namespace kv {

using namespace std::chrono_literals;

namespace {

const net::PathInfo* elegido(const net::PathSnapshot& caminos) {
  if (!caminos.selected) return nullptr;
  for (const auto& c : caminos.paths) {
    if (c.id == *caminos.selected) return &c;
  }
  return nullptr;
}

bool conocido(const InfoRed& i) { return i.informe != INFO_RED_SIN_RECIBIR.informe; }

}  // namespace

bool is_direct(const net::PathSnapshot& caminos) {
  const auto* c = elegido(caminos);
  return c && c->kind == net::PathKind::Direct;
}

std::string describe_route(const net::PathSnapshot& caminos) {
  const auto* c = elegido(caminos);
  if (!c) return "Estableciendo ruta…";
  const auto ms = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c->rtt).count());
  return c->kind == net::PathKind::Direct ? rellenar("Directa P2P · {} ms", {ms})
                                          : rellenar("Por relevo cifrado · {} ms (buscando directa)", {ms});
}

std::string describe_route(const net::Connection& conexion) { return describe_route(conexion.paths()); }

bool peer_silent(std::chrono::steady_clock::duration sin_oir) { return sin_oir >= SILENCIO_OTRO_CALLADO; }

std::string session_route(const net::PathSnapshot& caminos, std::chrono::steady_clock::duration sin_oir) {
  return peer_silent(sin_oir) ? std::string(TEXTO_OTRO_CALLADO) : describe_route(caminos);
}

InfoRed network_flags(const std::optional<net::NetReport>& informe, bool firewall) {
  InfoRed r;
  r.firewall = firewall ? 1 : 0;
  if (!informe) return r;
  r.informe = 1;
  r.udp = informe->udp_v4 || informe->udp_v6;
  r.ipv6 = informe->global_v6.has_value();
  r.nat_estricto = informe->mapping_varies_v4.value_or(false) || informe->mapping_varies_v6.value_or(false);
  return r;
}

InfoRed network_flags(const net::Endpoint& nodo) {
  const bool firewall = firewall_blocked.load(std::memory_order_relaxed);
  return network_flags(nodo.latest_report(), firewall);
}

std::string choose_advice(bool directa, const InfoRed& propio, const InfoRed& otro,
                          std::string_view nombre_otro) {
  if (directa) return {};
  struct Lado {
    const InfoRed& info;
    std::string_view sujeto;
  };
  const Lado lados[] = {{propio, ESTE_EQUIPO}, {otro, nombre_otro}};
  for (const auto& l : lados) {
    if (conocido(l.info) && l.info.firewall)
      return rellenar("{}: el Firewall de Windows bloquea a Kivotel. Permítalo para conectar directo.",
                      {l.sujeto});
  }
  for (const auto& l : lados) {
    if (conocido(l.info) && l.info.informe && !l.info.udp)
      return rellenar(
          "{}: su red no deja pasar UDP (firewall de empresa o antivirus). Así sólo se puede por relevo.",
          {l.sujeto});
  }
  auto estricto = [](const InfoRed& i) { return conocido(i) && i.nat_estricto && !i.ipv6; };
  const bool yo = estricto(propio), el = estricto(otro);
  if (yo && el)
    return "Los dos equipos están detrás de un NAT estricto (red de celular o CGNAT del proveedor): entre "
           "ellos no se "
           "puede abrir camino directo.";
  if (yo)
    return "Este equipo está detrás de un NAT estricto (red de celular o CGNAT del proveedor); puede impedir "
           "el "
           "camino directo.";
  if (el)
    return rellenar(
        "{} está detrás de un NAT estricto (red de celular o CGNAT del proveedor); puede impedir el camino "
        "directo.",
        {nombre_otro});
  return "Los routers todavía no dejan pasar la conexión directa; se sigue intentando.";
}

Tarea<void> diagnose_path(std::shared_ptr<net::Connection> conexion, ManejadorEstado estado,
                          std::shared_ptr<Repintador> gui, LadoSesion lado) {
  for (;;) {
    const auto caminos = conexion->paths();
    const auto sin_oir = conexion->since_last_heard();
    std::string ruta = session_route(caminos, sin_oir);
    const bool directa = is_direct(caminos);
    InfoRed propio{};
    {
      GuardaEstado g = lock_state(estado);
      if (g->nodo) propio = network_flags(*g->nodo);
    }
    {
      GuardaEstado g = lock_state(estado);
      auto& slot = lado == LadoSesion::Entrante ? g->sesion_entrante : g->sesion_saliente;
      // Only the session of this connection: a later session in the same slot is not ours.
      if (slot && slot->enlace == conexion) {
        slot->ruta = std::move(ruta);
        slot->consejo = choose_advice(directa, propio, slot->red_otro, slot->nombre);
        slot->sin_respuesta = peer_silent(sin_oir);
      }
    }
    gui->pedir_repintado();
    co_await dormir(1s);
  }
}

}  // namespace kv
