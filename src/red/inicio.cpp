#include <atomic>

#include "estado/local.h"
#include "base/texto.h"
#include "red/clave.h"
#include "red/red.h"
#include "red/registro.h"

namespace kv {

using namespace std::chrono_literals;

std::string relay_url() {
  if (auto v = entorno_utf8("KIVOTEL_RELEVO"); v && !v->empty()) return *v;
  return KIVOTEL_RELEVO_DEFECTO;
}

namespace {

// The handshake and session of one incoming connection, holding one of the places counted in
// `ocupadas` (taken by the caller) until it ends.
Tarea<void> atender_entrante(std::shared_ptr<std::atomic<int>> ocupadas, std::shared_ptr<net::Incoming> entrante,
                             std::shared_ptr<net::Endpoint> nodo, ContextoRed ctx,
                             std::shared_ptr<CerrojoAsincrono> cerrojo_claves) {
  struct Devolver {
    std::atomic<int>& n;
    ~Devolver() { --n; }
  } devolver{*ocupadas};
  co_await accept_incoming(std::move(entrante), std::move(nodo), std::move(ctx), std::move(cerrojo_claves));
}

}  // namespace

Tarea<void> wait_online(std::shared_ptr<net::Endpoint> nodo, ContextoRed ctx) {
  bool en_linea = false;
  try {
    en_linea = co_await con_limite(nodo->online(), 20s);
  } catch (const Error&) {
    co_return;  // the endpoint closed first (the program is ending): nothing to report
  }
  change_state(ctx.estado, *ctx.gui, [en_linea](Estado& e) {
    e.en_linea = en_linea ? 1 : 0;
    e.texto_estado = en_linea ? std::string(TEXTO_LISTO) : "Sin internet: sólo equipos de la misma red";
  });
}

Tarea<void> start_network(std::string base, ContextoRed ctx, OpcionesRed op) {
  auto ex = co_await asio::this_coro::executor;
  const LlaveEquipo llave = op.llave ? *op.llave : load_device_key();

  // 1: the endpoint.
  net::EndpointConfig config;
  config.secret.seed = llave.semilla();
  config.alpns = {std::string(net::ALPN_KIVOTEL)};
  config.relay_url = op.relevo.empty() ? relay_url() : op.relevo;
  config.discovery_port = op.puerto_descubrimiento ? op.puerto_descubrimiento
                                                   : static_cast<std::uint16_t>(KIVOTEL_PUERTO_DESCUBRIMIENTO);
  config.bind = op.enlace;
  std::shared_ptr<net::Endpoint> nodo;
  std::optional<Error> fallo_red;
  try {
    nodo = co_await net::Endpoint::bind(ex, std::move(config));
  } catch (...) {
    fallo_red = error_actual();
  }
  if (fallo_red) {
    change_state(ctx.estado, *ctx.gui, [&](Estado& e) {
      e.texto_estado = "No se pudo iniciar la red: " + fallo_red->completo();
    });
    co_return;
  }

  // 2–4: publish it.
  change_state(ctx.estado, *ctx.gui, [&](Estado& e) { e.nodo = nodo; });
  if (ctx.servicios->comprobar_firewall) asio::post(*ctx.bloqueo, ctx.servicios->comprobar_firewall);
  const LlavePublica id = nodo->id().b;
  const std::uint8_t variante = load_variant();
  change_state(ctx.estado, *ctx.gui, [&](Estado& e) {
    e.mi_id = address_text(id);
    e.mi_codigo = derive_short_code(id, variante);
    e.texto_estado = "Conectando a la red…";
  });

  // 5–8: background tasks. They live as long as the endpoint accepts connections.
  std::vector<ManejadorTarea> fondo;
  fondo.push_back(lanzar(ex, "renovación de clave", renew_key_tick(ctx.estado, ctx.gui)));
  fondo.push_back(lanzar(ex, "registro en el directorio",
                         register_in_directory(base, llave, ctx.estado, ctx.gui, *ctx.bloqueo)));
  fondo.push_back(lanzar(ex, "espera de conexión", wait_online(nodo, ctx)));
  auto cerrojo_claves = std::make_shared<CerrojoAsincrono>();

  // 9: the accept loop. Capture mode holds built-in keys as remembered technicians: it never
  // accepts anybody, and its background tasks run on until the program ends.
  if (capture_mode()) co_return;
  auto ocupadas = std::make_shared<std::atomic<int>>(0);
  for (;;) {
    auto entrante = co_await nodo->accept();
    if (!entrante) break;
    // All places taken: dropping the connection closes it with no work done.
    if (ocupadas->load() >= MAX_ENTRANTES_A_LA_VEZ) continue;
    ++*ocupadas;
    lanzar(ex, "sesión entrante", atender_entrante(ocupadas, std::move(entrante), nodo, ctx, cerrojo_claves));
  }
  for (auto& t : fondo) t.abortar();
}

}  // namespace kv
