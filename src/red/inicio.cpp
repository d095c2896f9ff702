#include <mutex>

#include "base/texto.h"
#include "estado/local.h"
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

// The handle of a task, for the task itself (set right after it starts).
struct TareaPropia {
  std::mutex m;
  ManejadorTarea h;
};

// One incoming connection: a place for its handshake, a wait in line for one, or the refusal.
Tarea<void> atender_entrante(std::shared_ptr<Admision> admision, std::shared_ptr<net::Incoming> entrante,
                             std::shared_ptr<net::Endpoint> nodo, ContextoRed ctx,
                             std::shared_ptr<CerrojoAsincrono> cerrojo_claves,
                             std::shared_ptr<TareaPropia> propia) {
  const std::string origen = incoming_source(entrante->claimed_key(), entrante->paths());
  auto plaza = co_await admision->plazas.tomar(origen);
  if (plaza) {
    // Taken back for the line while still silent: the whole handshake ends.
    plaza->al_revocar([propia] {
      std::lock_guard l(propia->m);
      propia->h.abortar();
    });
    co_await accept_incoming(std::move(entrante), std::move(nodo), std::move(ctx), std::move(cerrojo_claves),
                             std::move(admision), std::move(*plaza));
    co_return;
  }
  // No place: told so while a refusal place is free, else closed at once (dropped here).
  auto rechazo = co_await admision->rechazos.tomar(origen);
  if (!rechazo) co_return;
  std::shared_ptr<net::Connection> conexion;
  const auto limite = Reloj::now() + PLAZO_SALUDO;
  try {
    auto c = co_await con_limite(entrante->complete(), PLAZO_SALUDO);
    if (!c) co_return;
    conexion = std::move(*c);
  } catch (const Error&) {
    co_return;  // its handshake failed: nobody to tell
  }
  co_await reject_busy(std::move(conexion), std::move(*rechazo), limite);
}

}  // namespace

void note_relay_contact(Estado& e, bool en_linea) {
  if (e.en_linea == 2) return;
  e.en_linea = en_linea ? 1 : 0;
  e.texto_estado = en_linea ? TEXTO_LISTO : TEXTO_SIN_INTERNET;
  // With the server out of reach nobody can look the code up: its mark says so until the next
  // registration, which the relay's return brings forward.
  if (!en_linea && e.registrado == 1) e.registrado = 0;
}

void note_directory_contact(Estado& e, bool contestada) {
  if (!e.nodo) return;
  note_relay_contact(e, contestada && e.nodo->is_online());
}

Tarea<void> wait_online(std::shared_ptr<net::Endpoint> nodo, ContextoRed ctx) {
  bool en_linea = false;
  try {
    en_linea = co_await con_limite(nodo->online(), 20s);
  } catch (const Error&) {
    co_return;  // the endpoint closed first (the program is ending): nothing to report
  }
  change_state(ctx.estado, *ctx.gui, [en_linea](Estado& e) {
    e.en_linea = en_linea ? 1 : 0;
    e.texto_estado = en_linea ? TEXTO_LISTO : TEXTO_SIN_INTERNET;
  });
  // The server may come later, or go: each change of the relay's answer is told at once.
  for (;;) {
    try {
      en_linea = co_await nodo->online_changed(en_linea);
    } catch (const Error&) {
      co_return;
    }
    change_state(ctx.estado, *ctx.gui, [en_linea](Estado& e) { note_relay_contact(e, en_linea); });
  }
}

Tarea<void> start_network(std::string base, ContextoRed ctx, OpcionesRed op) {
  auto ex = co_await asio::this_coro::executor;
  const LlaveEquipo llave = op.llave ? *op.llave : load_device_key();

  // 1: the endpoint.
  net::EndpointConfig config;
  config.secret.seed = llave.semilla();
  config.alpns = {std::string(net::ALPN_KIVOTEL)};
  config.relay_url = op.relevo.empty() ? relay_url() : op.relevo;
  config.discovery_port = op.puerto_descubrimiento
                              ? op.puerto_descubrimiento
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
    change_state(ctx.estado, *ctx.gui,
                 [&](Estado& e) { e.texto_estado = "No se pudo iniciar la red: " + fallo_red->completo(); });
    co_return;
  }

  // 2–4: publish it.
  change_state(ctx.estado, *ctx.gui, [&](Estado& e) { e.nodo = nodo; });
  if (ctx.servicios->comprobar_firewall) asio::post(*ctx.bloqueo, ctx.servicios->comprobar_firewall);
  const LlavePublica id = nodo->id();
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
                         register_in_directory(base, llave, ctx.estado, ctx.gui, *ctx.bloqueo, nodo)));
  fondo.push_back(lanzar(ex, "espera de conexión", wait_online(nodo, ctx)));
  auto cerrojo_claves = std::make_shared<CerrojoAsincrono>();

  // 9: the accept loop. Capture mode holds built-in keys as remembered technicians: it lets
  // nobody in, closing every connection at once (dropping it closes it with no work done)
  // rather than leaving the technician waiting, and its background tasks run on until the
  // program ends.
  if (capture_mode()) {
    while (co_await nodo->accept()) {
    }
    co_return;
  }
  auto admision = op.admision ? op.admision : std::make_shared<Admision>();
  for (;;) {
    auto entrante = co_await nodo->accept();
    if (!entrante) break;
    auto propia = std::make_shared<TareaPropia>();
    std::lock_guard l(propia->m);
    propia->h = lanzar(ex, "sesión entrante",
                       atender_entrante(admision, std::move(entrante), nodo, ctx, cerrojo_claves, propia));
  }
  for (auto& t : fondo) t.abortar();
}

}  // namespace kv
