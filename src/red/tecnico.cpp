#include <asio/experimental/awaitable_operators.hpp>

#include "base/texto.h"
#include "directorio/directorio.h"
#include "red/colas.h"
#include "red/comandos.h"
#include "red/escritor.h"
#include "red/red.h"

namespace kv {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view PIDE_CLAVE = "Este equipo pide la clave.";

void fijar_fase(const ContextoRed& ctx, std::string texto) {
  change_state(ctx.estado, *ctx.gui, [&](Estado& e) { e.remoto.fase = Conectando{std::move(texto)}; });
}

// The online wait and the dial may together take 40 s: a person still looking at "Buscando el
// equipo…" after `tras` is told why it takes long, while the attempt goes on. The server counts
// as there only once it has answered during the attempt (the dial asks it at its start).
Tarea<void> avisar_espera(ContextoRed ctx, std::shared_ptr<net::Endpoint> nodo, Reloj::duration tras) {
  const auto inicio = Reloj::now();
  co_await dormir(tras);
  const bool en_linea = nodo->is_online() && nodo->relay_heard_since(inicio);
  change_state(ctx.estado, *ctx.gui, [&](Estado& e) {
    auto* c = std::get_if<Conectando>(&e.remoto.fase);
    if (!c || c->paso != TEXTO_BUSCANDO) return;
    c->paso = en_linea ? std::string(TEXTO_SIN_RESPUESTA) : std::string(TEXTO_SIN_SERVIDOR);
  });
}

}  // namespace

std::string texto_mostrable(std::string_view s) {
  return es_utf8(s) ? sin_controles(s) : sin_controles(utf8_con_reemplazo(s));
}

Error connect_error_context(const Error& causa) {
  return causa.con_contexto("No se pudo conectar con el equipo");
}

Tarea<void> wait_direct_path(std::shared_ptr<net::Connection> conexion) {
  const auto limite = Reloj::now() + 4s;
  for (;;) {
    if (Reloj::now() >= limite) co_return;
    if (conexion->close_reason()) co_return;
    const auto caminos = conexion->paths();
    if (caminos.selected) {
      for (const auto& c : caminos.paths) {
        if (c.id == *caminos.selected && c.kind == net::PathKind::Direct) co_return;
      }
    }
    co_await dormir(100ms);
  }
}

Tarea<void> close_after_delay(std::shared_ptr<net::Connection> conexion) {
  co_await dormir(300ms);
  conexion->close(0, "fin");
}

Tarea<Resultado<std::string>> connect_to_peer(std::string tecnico, std::string clave,
                                              std::shared_ptr<net::Endpoint> nodo, ContextoRed ctx,
                                              LlavePublica otro) {
  const auto& srv = *ctx.servicios;
  // A word within 10 s while nothing answers; stopped once the dial is over.
  const asio::any_io_executor ex_aviso = co_await asio::this_coro::executor;
  const ManejadorTarea aviso = lanzar(ex_aviso, "aviso de espera", avisar_espera(ctx, nodo, 10s));
  struct Parar {
    const ManejadorTarea& t;
    ~Parar() { t.abortar(); }
  } parar{aviso};
  // 1–3: dial through the home relay; direct paths are found by the transport. The online
  // wait goes on whatever happens: an endpoint closed meanwhile is reported by the dial.
  try {
    co_await con_limite(nodo->online(), 10s);
  } catch (const Error&) {
  }
  net::NodeAddr direccion;
  direccion.id = otro;
  direccion.relay_url = nodo->addr().relay_url;
  std::shared_ptr<net::Connection> conexion;
  std::optional<Error> fallido;
  // The dial is evidence of the server too: asked now, it answers within a round trip.
  const auto inicio = Reloj::now();
  nodo->ask_relay();
  try {
    std::string alpn(net::ALPN_KIVOTEL);
    auto r = co_await con_limite(nodo->connect(std::move(direccion), std::move(alpn)), 30s);
    if (r) conexion = std::move(*r);
  } catch (...) {
    fallido = error_actual();
    // The handshake gave up because nothing ever answered: the dial ran out of time, whichever
    // of the two limits came first.
    if (net::codigo_de(*fallido) == net::Errc::NoAnswer) fallido.reset();
  }
  if (!conexion) {
    // Out of time, or the handshake failed. A server that never answered during the dial is
    // gone, whatever its last keep-alive said: the other computer was never even looked for,
    // and this computer is offline from now on (its pill and status line too).
    if (nodo->relay_silent_since(inicio)) {
      change_state(ctx.estado, *ctx.gui, [](Estado& e) { note_relay_contact(e, false); });
      co_return fallo(std::string(TEXTO_SERVIDOR_INALCANZABLE));
    }
    if (fallido) co_return std::unexpected(connect_error_context(*fallido));
    co_return fallo(std::string(TEXTO_NO_ENCONTRADO));
  }
  aviso.abortar();
  fijar_fase(ctx, "Abriendo conexión directa…");
  co_await wait_direct_path(conexion);

  std::unique_ptr<EntradaQuic> entrada;
  std::unique_ptr<SalidaQuic> salida;
  try {
    auto [tx, rx] = co_await conexion->open_bi();
    salida = std::make_unique<SalidaQuic>(std::move(tx));
    entrada = std::make_unique<EntradaQuic>(std::move(rx));
  } catch (...) {
    co_return std::unexpected(error_actual());
  }

  // Greeting.
  const std::uint32_t textura_max = textura_maxima(srv);
  std::string mi_codigo;
  {
    GuardaEstado g = lock_state(ctx.estado);
    mi_codigo = g->mi_codigo.value_or("");
  }
  const bool sin_clave = recortar(clave).empty();
  {
    Mensaje saludo = proto::Saludo{proto::VERSION_PROTOCOLO, tecnico, clave, textura_max, mi_codigo};
    auto w = co_await proto::write_message(*salida, saludo);
    if (!w) co_return std::unexpected(w.error());
  }
  fijar_fase(ctx,
             sin_clave ? "Entrando con acceso recordado…" : "Esperando que la persona del equipo acepte…");

  auto respuesta = co_await con_limite(proto::read_message(*entrada), 75s);
  if (!respuesta) co_return fallo("El equipo no respondió a tiempo.");
  if (!*respuesta) co_return std::unexpected(respuesta->error().con_contexto("El equipo cerró la conexión"));
  Mensaje m = std::move(**respuesta);
  if (auto* r = std::get_if<proto::Rechazo>(&m)) {
    if (r->motivo == PIDE_CLAVE) record_peer_key_required(ctx.estado, *ctx.gui, otro);
    co_return fallo(texto_mostrable(r->motivo));
  }
  auto* bienvenida = std::get_if<proto::Bienvenida>(&m);
  if (!bienvenida) co_return fallo("Respuesta inesperada del equipo.");

  // Session start.
  record_peer_accepted(ctx.estado, *ctx.gui, otro, bienvenida->recordado);
  auto [cola_tx, cola_rx] = cola_salida();
  const Permisos permisos{bienvenida->control, bienvenida->archivos, bienvenida->portapapeles};
  {
    PartesSesion partes;
    partes.nombre = texto_mostrable(bienvenida->equipo);
    partes.sistema = texto_mostrable(bienvenida->sistema);
    partes.enlace = conexion;
    partes.salida = cola_tx;
    partes.permisos = permisos;
    partes.recordado = bienvenida->recordado;
    // At most MAX_PANTALLAS screens with short names, as the decoder took them.
    for (auto& p : bienvenida->pantallas) p.nombre = texto_mostrable(p.nombre);
    partes.pantallas = std::move(bienvenida->pantallas);
    install_outgoing_session(ctx.estado, *ctx.gui, std::move(partes), srv.sesion);
  }
  auto ex = co_await asio::this_coro::executor;
  ManejadorTarea escritor =
      lanzar(ex, "escritor de sesión", message_writer(std::move(cola_rx), std::move(salida)));
  std::optional<Emisor<std::string>> portapapeles;
  if (permisos.portapapeles && srv.iniciar_portapapeles) {
    auto [ptx, prx] = cola_portapapeles();
    srv.iniciar_portapapeles(std::move(prx), cola_tx);
    portapapeles = std::move(ptx);
  }
  ManejadorTarea flujos, camino;
  if (srv.aceptar_flujos)
    flujos = lanzar(ex, "flujos de sesión",
                    srv.aceptar_flujos(conexion, ctx, LadoSesion::Saliente, permisos.archivos));
  if (srv.diagnosticar_camino)
    camino = lanzar(ex, "diagnóstico de camino",
                    srv.diagnosticar_camino(conexion, ctx.estado, LadoSesion::Saliente));
  {
    GuardaEstado g = lock_state(ctx.estado);
    if (g->nodo && srv.banderas_red) cola_tx.enviar(Mensaje(srv.banderas_red(*g->nodo)));
  }

  // Session loop. A clipboard text waits for room in its bounded queue before the loop reads
  // on, so the peer is read no faster than the clipboard thread takes its texts.
  bool fin_leido = false;
  for (;;) {
    auto r = co_await proto::read_message(*entrada);
    if (!r) break;
    if (auto* p = std::get_if<proto::Portapapeles>(&*r)) {
      if (portapapeles) co_await poner_esperando(*portapapeles, std::move(p->texto), *conexion);
    } else if (std::holds_alternative<proto::Fin>(*r)) {
      fin_leido = true;
      break;
    } else if (auto* c = std::get_if<proto::Chat>(&*r)) {
      push_chat_message(ctx.estado, *ctx.gui, std::move(c->texto));
    } else if (auto* i = std::get_if<proto::InfoRed>(&*r)) {
      change_state(ctx.estado, *ctx.gui, [&](Estado& e) {
        if (e.sesion_saliente) e.sesion_saliente->red_otro = *i;
      });
    } else if (auto* res = std::get_if<proto::Resultado>(&*r)) {
      deliver_command_result(ctx.estado, std::move(*res));
    }
  }

  // End of the session: clipboard texts not yet taken are dropped. How it ended is read before
  // this side closes the connection.
  const std::optional<net::CloseReason> razon = conexion->close_reason();
  const bool aqui = ended_here(lock_state(ctx.estado)->sesion_saliente, conexion);
  if (portapapeles) portapapeles->descartar();
  portapapeles.reset();
  conexion->close(0, "fin");
  if (flujos.valido()) flujos.abortar();
  if (camino.valido()) camino.abortar();
  escritor.abortar();
  cola_tx.descartar();
  co_return std::string(session_end_text(LadoSesion::Saliente, how_session_ended(aqui, fin_leido, razon)));
}

Tarea<void> connect_by_code(std::string destino, std::string tecnico, std::string clave, std::string base,
                            std::shared_ptr<net::Endpoint> nodo, ContextoRed ctx) {
  change_state(ctx.estado, *ctx.gui, [](Estado& e) {
    e.remoto = Remoto{};
    e.remoto.fase = Conectando{std::string(TEXTO_BUSCANDO)};
  });

  auto intento = [&]() -> Tarea<Resultado<std::string>> {
    LlavePublica otro{};
    if (auto codigo = normalize_code(destino)) {
      auto consulta = [base, c = *codigo] { return lookup_code(base, c); };
      auto r = co_await en_bloqueo(*ctx.bloqueo, std::move(consulta));
      const bool contestada = r || r.error().codigo() != ERROR_DIRECTORIO_SIN_RESPUESTA;
      change_state(ctx.estado, *ctx.gui, [contestada](Estado& e) { note_directory_contact(e, contestada); });
      if (!r) co_return std::unexpected(r.error());
      otro = *r;
    } else {
      auto r = parse_peer_address(destino);
      if (!r) co_return std::unexpected(r.error());
      otro = *r;
    }
    if (!nodo) co_return std::unexpected(connect_error_context(Error("la red no está iniciada")));
    if (nodo->id() == otro) co_return fallo("Ese es el código de este mismo equipo.");
    co_return co_await connect_to_peer(tecnico, clave, nodo, ctx, otro);
  };
  auto resultado = co_await intento();
  // Aborted ("Cancelar") while a wait that cannot be interrupted ran, such as the directory
  // lookup: the attempt is over and writes nothing more.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;

  const std::string aviso = resultado ? *resultado : resultado.error().completo();
  push_notice(ctx.estado, *ctx.gui, aviso, AVISO_ADVERTENCIA);
  change_state(ctx.estado, *ctx.gui, [](Estado& e) {
    e.sesion_saliente.reset();
    reset_assistant_state(e.consola);
    e.remoto.fase = Fallo{};
    e.remoto.textura.reset();
  });
}

}  // namespace kv
