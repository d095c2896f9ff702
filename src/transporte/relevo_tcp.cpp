// The endpoint's way to its home relay: registration and keep-alive over UDP and, when UDP does
// not get through, over a TCP link (inside TLS for kivotel+tls://) that carries the relayed
// QUIC packets until UDP answers again. The choice itself is ViaRelevo's.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/texto.h"
#include "transporte/nucleo.h"

namespace kv::net::detail {

namespace {

constexpr auto CONEXION_TCP = std::chrono::seconds(5);   // per relay address
constexpr auto REGISTRO_TCP = std::chrono::seconds(10);  // connect, TLS and WELCOME together
constexpr auto CIERRE_TCP = std::chrono::seconds(2);     // to flush and say goodbye at close

void trazar(const char* que, const std::optional<kv::Error>& e) {
  static const bool t = std::getenv("KIVOTEL_TRAZA_TRANSPORTE") != nullptr;
  if (t)
    std::fprintf(stderr, "[transporte] enlace TCP: %s%s%s\n", que, e ? ": " : "",
                 e ? e->completo().c_str() : "");
}

// A TLS client for the link. The trust is read on the first link only (the system's store is
// large) and kept by the endpoint; a failed read is tried again on the next link.
Resultado<std::unique_ptr<CanalTls>> cliente_tls(const std::weak_ptr<Nucleo>& w, const std::string& host,
                                                 const std::string& ca) {
  auto n = w.lock();
  if (!n) return std::unexpected(kv::Error("el punto de conexión se cerró"));
  std::shared_ptr<const CredencialesTls> confianza;
  {
    std::lock_guard l(n->m);
    confianza = n->confianza_relevo;
  }
  if (!confianza) {
    auto leida = CredencialesTls::confianza(ca);
    if (!leida) return std::unexpected(leida.error());
    confianza = std::move(*leida);
    std::lock_guard l(n->m);
    n->confianza_relevo = confianza;
  }
  return CanalTls::cliente(host, std::move(confianza));
}

// The link's task: connect, TLS when asked, then hand every frame to the endpoint.
Tarea<void> enlace_tcp(std::weak_ptr<Nucleo> w, std::shared_ptr<CanalTramas> canal,
                       std::vector<asio::ip::tcp::endpoint> destinos, std::string host, bool tls,
                       std::string ca) {
  bool listo = co_await canal->conectar(std::move(destinos), CONEXION_TCP);
  if (listo && tls) {
    auto t = cliente_tls(w, host, ca);
    if (t)
      canal->usar_tls(std::move(*t));
    else
      trazar("TLS", t.error());
    listo = t.has_value();
  }
  if (listo) {
    // Named, not a temporary inside the co_await: GCC 12 may destroy such temporaries twice.
    CanalTramas::AlRecibir al_recibir = [w, c = canal.get()](CanalTramas::Mensajes mensajes) {
      auto n = w.lock();
      if (!n) return false;
      std::lock_guard l(n->m);
      if (n->cerrado || n->tcp.get() != c) return false;
      const Instante ahora = Reloj::now();
      for (const auto& m : mensajes) n->procesar_relevo_tcp(m, ahora);
      n->atender_tocadas();
      return true;
    };
    co_await canal->correr(std::move(al_recibir));
  }
  trazar(
      fmt::format("terminado, {}", contar(canal->descartadas(), "paquete descartado", "paquetes descartados"))
          .c_str(),
      canal->error());
  if (auto n = w.lock()) {
    std::lock_guard l(n->m);
    if (n->tcp == canal) n->soltar_tcp(true, Reloj::now());
    n->atender_tocadas();
  }
}

}  // namespace

void Nucleo::enviar_relevo_udp(const MensajeRelevo& m) {
  if (!relevo) return;
  const auto b = codificar(m);
  enviar_udp(*relevo, b.data(), b.size());
}

void Nucleo::actualizar_en_linea() {
  const bool antes = en_linea, tcp_antes = via_tcp_publicada;
  via_tcp_publicada = via.por_tcp();
  if (via.en_linea() != antes) publicar_en_linea(via.en_linea());
  // A new way to the relay: what waited for a route may go now.
  if (en_linea && (!antes || tcp_antes != via_tcp_publicada))
    for (auto& [k, c] : conexiones) tocadas.insert(c.get());
}

void Nucleo::preguntar_relevo() {
  if (!relevo || cerrado) return;
  if (via.udp_en_linea())
    enviar_relevo_udp(Keepalive{yo});
  else if (tcp && via.tcp_en_linea())
    tcp->encolar(codificar(Keepalive{yo}), false);
}

void Nucleo::relevo_perdido(Instante ahora) {
  if (via.udp_en_linea()) via.udp_perdido();
  if (tcp && via.tcp_en_linea()) soltar_tcp(true, ahora);
  actualizar_en_linea();
}

void Nucleo::tic_relevo(Instante ahora) {
  if (!relevo) return;
  // UDP: registration and keep-alive; in the background too while the link carries the traffic.
  if (!via.udp_en_linea()) {
    if (via.hello_udp(ahora)) enviar_relevo_udp(Hello{yo});
  } else {
    if (ahora - ultimo_ka >= std::chrono::seconds(ka_s)) {
      ultimo_ka = ahora;
      enviar_relevo_udp(Keepalive{yo});
    }
    if (ahora - ultimo_rx_relevo > std::chrono::seconds(3 * ka_s)) via.udp_perdido();
  }

  // TCP: opened when UDP gets no answer, closed once it does again.
  if (tcp && via.cerrar_tcp()) {
    soltar_tcp(false, ahora);
    // The link was bound last if it registered after UDP did: bind UDP again.
    enviar_relevo_udp(Hello{yo});
  }
  if (!tcp && via.abrir_tcp(ahora)) abrir_tcp(ahora);
  if (tcp) {
    if (!via.tcp_en_linea()) {
      if (ahora - tcp_desde > REGISTRO_TCP) soltar_tcp(true, ahora);
    } else {
      if (ahora - ultimo_ka_tcp >= std::chrono::seconds(ka_tcp_s)) {
        ultimo_ka_tcp = ahora;
        tcp->encolar(codificar(Keepalive{yo}), false);
      }
      if (ahora - ultimo_rx_tcp > std::chrono::seconds(3 * ka_tcp_s)) soltar_tcp(true, ahora);
    }
  }
  actualizar_en_linea();
}

Instante Nucleo::proximo_relevo(Instante ahora) const {
  using std::chrono::seconds;
  constexpr auto pasado = std::chrono::milliseconds(1);  // strict comparisons fall due just after
  Instante r = Instante::max();
  auto antes = [&r](Instante t) { r = std::min(r, t); };
  if (!via.udp_en_linea()) {
    if (auto t = via.proximo_hello()) antes(*t);
  } else {
    antes(ultimo_ka + seconds(ka_s));
    antes(ultimo_rx_relevo + seconds(3 * ka_s) + pasado);
  }
  if (tcp && via.cerrar_tcp()) antes(ahora);
  if (!tcp) {
    if (auto t = via.proximo_tcp()) antes(*t);
  } else if (!via.tcp_en_linea()) {
    antes(tcp_desde + REGISTRO_TCP + pasado);
  } else {
    antes(ultimo_ka_tcp + seconds(ka_tcp_s));
    antes(ultimo_rx_tcp + seconds(3 * ka_tcp_s) + pasado);
  }
  return r;
}

void Nucleo::abrir_tcp(Instante ahora) {
  // The relay's TCP port has the number of its UDP port; the address UDP used goes first.
  std::vector<asio::ip::tcp::endpoint> destinos;
  if (relevo) destinos.emplace_back(relevo->address(), relevo_puerto);
  for (const auto& d : relevo_dirs)
    if (!relevo || d != *relevo) destinos.emplace_back(d.address(), relevo_puerto);
  tcp = std::make_shared<CanalTramas>(asio::ip::tcp::socket(ex), CanalTramas::Opciones{});
  tcp_desde = ultimo_rx_tcp = ahora;
  tcp->encolar(codificar(Hello{yo}), false);  // leaves as soon as the link is up
  std::erase_if(tcp_cerrando, [](const kv::ManejadorTarea& t) { return t.terminada(); });
  const std::weak_ptr<Nucleo> yo_mismo = std::static_pointer_cast<Nucleo>(shared_from_this());
  t_tcp = kv::lanzar(hebra, "transporte: enlace TCP con el relevo",
                     enlace_tcp(yo_mismo, tcp, std::move(destinos), relevo_host, relevo_tls, relevo_ca));
}

void Nucleo::soltar_tcp(bool fallo, Instante ahora) {
  if (!tcp) return;
  if (fallo)
    tcp->cortar();
  else
    tcp->cerrar();
  tcp.reset();
  tcp_cerrando.push_back(std::move(t_tcp));
  t_tcp = {};
  if (fallo)
    via.tcp_caido(ahora);
  else
    via.tcp_cerrado();
  actualizar_en_linea();
}

Tarea<void> Nucleo::esperar_fin_tcp() {
  std::vector<kv::ManejadorTarea> v;
  {
    std::lock_guard l(m);
    v.swap(tcp_cerrando);
  }
  for (auto& t : v) {
    if (co_await con_limite(t.esperar(), CIERRE_TCP)) continue;
    t.abortar();
    co_await con_limite(t.esperar(), CIERRE_TCP);
  }
}

void Nucleo::procesar_relevo_tcp(std::span<const std::uint8_t> d, Instante ahora) {
  const auto m = decodificar_relevo(d);
  if (!m) return;
  ultimo_rx_tcp = oido_relevo = ahora;
  atender_relevo(*m, true, ahora);
}

void Nucleo::atender_relevo(const MensajeRelevo& mensaje, bool por_tcp, Instante ahora) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Challenge>) {
          const Auth a{yo, x.nonce, firmar(cfg.secret.seed, mensaje_auth(x.nonce, yo))};
          if (!por_tcp)
            enviar_relevo_udp(a);
          else if (tcp)
            tcp->encolar(codificar(a), false);
        } else if constexpr (std::is_same_v<T, Welcome>) {
          if (por_tcp) {
            ka_tcp_s = std::clamp<std::uint16_t>(x.keepalive_s, 1, 60);
            ultimo_ka_tcp = ahora;
            via.bienvenida_tcp();
          } else {
            observada = x.observada;
            ka_s = std::clamp<std::uint16_t>(x.keepalive_s, 1, 60);
            ultimo_ka = ahora;
            const bool volvio = !via.udp_en_linea() && via.por_tcp();
            via.bienvenida_udp();
            if (volvio) {
              // UDP is back: check the network again and look for direct paths at once.
              proxima_sonda = ahora;
              for (auto& [k, p] : pares)
                if (p.usos > 0) reiniciar_ronda(k, p, ahora);
            }
          }
          actualizar_en_linea();
        } else if constexpr (std::is_same_v<T, KeepaliveAck>) {
          if (!por_tcp && observada && normalizar(x.observada) != normalizar(*observada)) {
            // The NAT gave us a new mapping: register again and re-check the network.
            via.udp_perdido();
            proxima_sonda = ahora;
            actualizar_en_linea();
          }
        } else if constexpr (std::is_same_v<T, Recv>) {
          if (prueba.drop_relay) return;
          const auto clase = clasificar(x.carga);
          if (clase == Clase::Quic)
            procesar_quic(x.carga, x.origen, relevo.value_or(Direccion{}), ahora);
          else if (clase == Clase::Camino && remitente_camino(x.carga) == x.origen)
            procesar_camino(x.carga, std::nullopt, ahora);
        }
      },
      mensaje);
}

}  // namespace kv::net::detail
