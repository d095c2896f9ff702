#include <fmt/format.h>

#include <string>

#include "base/panico.h"
#include "base/texto.h"
#include "red/clave.h"
#include "red/colas.h"
#include "red/escritor.h"
#include "red/red.h"

namespace kv {

namespace {

constexpr std::string_view PREFIJO_AVISO_COMANDO = "Comando ejecutado por el técnico:";
constexpr std::size_t INICIO_AVISO_COMANDO = MAX_AVISO_COMANDO / 2;
constexpr std::size_t FINAL_AVISO_COMANDO = MAX_AVISO_COMANDO - INICIO_AVISO_COMANDO;

Tarea<void> ejecutar_comandos(Receptor<proto::Ejecutar> rx, Emisor<Mensaje> salida, PoolBloqueo& bloqueo,
                              std::function<void(const std::string&)> empieza, std::function<void()> fin) {
  EjecutorComando ejecutar = run_console_command;
  co_await run_remote_commands(std::move(rx), std::move(salida), bloqueo, std::move(ejecutar),
                               std::move(empieza));
  if (fin) fin();
}

}  // namespace

std::string aviso_de_comando(std::string_view comando) {
  std::string reemplazado;
  if (!es_utf8(comando)) {
    reemplazado = utf8_con_reemplazo(comando);
    comando = reemplazado;
  }
  // Its lines as lines (the shell runs each as a command of its own): each run of white space
  // is one line break when it holds one, else one space; other control characters and the
  // invisible format characters show as U+FFFD. Only its first and last characters are kept as
  // it is read (the last ones in a ring), so that a long command costs no more than a short one.
  std::u32string inicio;
  std::u32string final(FINAL_AVISO_COMANDO, U' ');
  std::size_t total = 0;
  bool lineas = false;
  auto poner = [&](char32_t c) {
    if (inicio.size() < INICIO_AVISO_COMANDO) inicio.push_back(c);
    final[total % FINAL_AVISO_COMANDO] = c;
    ++total;
  };
  bool blanco = false, salto = false;
  for (std::size_t i = 0; i < comando.size();) {
    const char32_t c = siguiente_escalar(comando, i);
    if (es_espacio(c)) {
      blanco = true;
      salto = salto || c == U'\n';
      continue;
    }
    if (blanco && total > 0) {
      poner(salto ? U'\n' : U' ');
      lineas = lineas || salto;
    }
    blanco = salto = false;
    poner(es_control(c) || es_formato(c) ? MARCA_REEMPLAZO : c);
  }
  auto utf8 = [](std::u32string_view v) {
    std::string out;
    for (char32_t c : v) anadir_utf8(out, c);
    return out;
  };
  // The last `n` characters (at most FINAL_AVISO_COMANDO), in order.
  auto ultimos = [&](std::size_t n) {
    std::u32string v;
    for (std::size_t k = total - n; k < total; ++k) v.push_back(final[k % FINAL_AVISO_COMANDO]);
    return v;
  };
  // A command of several lines starts on a line of its own, so that each of its lines starts
  // at the left edge.
  std::string texto(PREFIJO_AVISO_COMANDO);
  texto += lineas ? '\n' : ' ';
  if (total <= MAX_AVISO_COMANDO) return texto + utf8(inicio) + utf8(ultimos(total - inicio.size()));
  // Long: its start and its end, and how much was left out between them.
  const std::size_t omitidos = total - MAX_AVISO_COMANDO;
  texto += recortar_final(utf8(inicio));
  texto += omitidos == 1 ? std::string(" … [se omite 1 carácter] … ")
                         : fmt::format(" … [se omiten {} caracteres] … ", omitidos);
  texto += recortar_inicio(utf8(ultimos(FINAL_AVISO_COMANDO)));
  return texto;
}

Tarea<void> run_assisted_session(std::shared_ptr<net::Connection> conexion,
                                 std::unique_ptr<EntradaQuic> entrada, std::unique_ptr<SalidaQuic> salida,
                                 std::string tecnico, ContextoRed ctx, std::uint32_t textura_max,
                                 Permisos permisos, bool recordado) {
  const auto& srv = *ctx.servicios;
  const auto& h = ctx.estado;
  auto ex = co_await asio::this_coro::executor;

  // Start.
  auto [cola_tx, cola_rx] = cola_salida();
  push_notice(h, *ctx.gui, rellenar("{} está conectado a este equipo", {tecnico}), AVISO_EXITO);
  change_state(h, *ctx.gui, [&](Estado& e) {
    Sesion s;
    s.enlace = conexion;
    s.salida = cola_tx;
    s.nombre = tecnico;
    if (srv.sesion.describir_ruta) s.ruta = srv.sesion.describir_ruta(conexion);
    if (srv.sesion.iniciar_voz) s.voz = srv.sesion.iniciar_voz(conexion);
    s.inicio = Reloj::now();
    s.permisos = permisos;
    s.recordado = recordado;
    e.sesion_entrante = std::move(s);
    e.entrante_reservada = false;
    e.chat.clear();
    e.chat_sin_leer = 0;
    new_access_key(e, Reloj::now());
  });
  ManejadorTarea escritor =
      lanzar(ex, "escritor de sesión", message_writer(std::move(cola_rx), std::move(salida)));
  auto celdas = std::make_shared<CeldasPantalla>();
  std::optional<Emisor<Mensaje>> entrada_control;
  if (permisos.control && srv.iniciar_control) {
    auto [tx, rx] = cola_entrada();
    conexion->keep_alive(LATIDO_ENTRADA);
    srv.iniciar_control(std::move(rx), [c = std::weak_ptr<net::Connection>(conexion)] {
      const auto k = c.lock();
      return !k || k->since_last_heard() > SILENCIO_ENTRADA;
    });
    entrada_control = std::move(tx);
  }
  std::optional<Emisor<std::string>> portapapeles;
  if (permisos.portapapeles && srv.iniciar_portapapeles) {
    auto [tx, rx] = cola_portapapeles();
    srv.iniciar_portapapeles(std::move(rx), cola_tx);
    portapapeles = std::move(tx);
  }
  ManejadorTarea pantalla, flujos, camino;
  if (srv.enviar_pantalla)
    pantalla = lanzar(ex, "envío de pantalla", srv.enviar_pantalla(conexion, celdas, textura_max));
  if (srv.aceptar_flujos)
    flujos = lanzar(ex, "flujos de sesión",
                    srv.aceptar_flujos(conexion, ctx, LadoSesion::Entrante, permisos.archivos));
  if (srv.diagnosticar_camino)
    camino = lanzar(ex, "diagnóstico de camino", srv.diagnosticar_camino(conexion, h, LadoSesion::Entrante));
  // The technician's commands, one at a time; each is shown in the chat as it starts.
  std::optional<Emisor<proto::Ejecutar>> comandos;
  if (permisos.control) {
    auto [tx, rx] = cola_comandos();
    auto empieza = [h, gui = ctx.gui](const std::string& comando) {
      push_chat_notice(h, *gui, aviso_de_comando(comando));
    };
    lanzar(ex, "comandos remotos",
           ejecutar_comandos(std::move(rx), cola_tx, *ctx.bloqueo, empieza,
                             srv.comandos_terminados_for_testing));
    if (srv.comandos_iniciados_for_testing) srv.comandos_iniciados_for_testing(tx);
    comandos = std::move(tx);
  }
  {
    GuardaEstado g = lock_state(h);
    if (g->nodo && srv.banderas_red) cola_tx.enviar(Mensaje(srv.banderas_red(*g->nodo)));
  }

  // Receive loop. What waits here for this computer goes into bounded queues: when one is
  // full the loop waits for room before it reads on, so the technician is read more slowly.
  bool fin_leido = false;
  for (;;) {
    auto r = co_await proto::read_message(*entrada);
    if (!r) break;
    Mensaje& m = *r;
    const auto tag = proto::etiqueta(m);
    if (tag >= 1 && tag <= 6) {
      if (entrada_control) co_await poner_esperando(*entrada_control, std::move(m), *conexion);
    } else if (auto* p = std::get_if<proto::ElegirPantalla>(&m)) {
      celdas->pantalla_elegida = p->indice;
    } else if (auto* c = std::get_if<proto::Portapapeles>(&m)) {
      if (portapapeles) co_await poner_esperando(*portapapeles, std::move(c->texto), *conexion);
    } else if (std::holds_alternative<proto::Fin>(m)) {
      fin_leido = true;
      break;
    } else if (auto* c = std::get_if<proto::Chat>(&m)) {
      push_chat_message(h, *ctx.gui, std::move(c->texto));
    } else if (auto* res = std::get_if<proto::Resolucion>(&m)) {
      celdas->resolucion_elegida = res->valor;
    } else if (auto* i = std::get_if<proto::InfoRed>(&m)) {
      change_state(h, *ctx.gui, [&](Estado& e) {
        if (e.sesion_entrante) e.sesion_entrante->red_otro = *i;
      });
    } else if (auto* ej = std::get_if<proto::Ejecutar>(&m)) {
      if (comandos) {
        co_await poner_esperando(*comandos, std::move(*ej), *conexion);
      } else {
        Mensaje rechazo = proto::Resultado{
            ej->id, "La persona del equipo no autorizó el control; no se ejecutó.", std::nullopt};
        co_await poner_esperando(cola_tx, std::move(rechazo), *conexion);
      }
    }
  }

  // End. Nothing of the session starts after it: queued input, clipboard texts and commands
  // are dropped (a command already running goes on to its own limit, its result dropped).
  // How the connection ended is read before this side closes it.
  const std::optional<net::CloseReason> razon = conexion->close_reason();
  celdas->detener = true;
  if (entrada_control) entrada_control->descartar();
  if (portapapeles) portapapeles->descartar();
  if (comandos) comandos->descartar();
  entrada_control.reset();
  portapapeles.reset();
  comandos.reset();
  conexion->close(0, "fin");
  if (pantalla.valido()) pantalla.abortar();
  if (flujos.valido()) flujos.abortar();
  if (camino.valido()) camino.abortar();
  escritor.abortar();
  cola_tx.descartar();
  bool aqui = false;
  change_state(h, *ctx.gui, [&](Estado& e) {
    aqui = ended_here(e.sesion_entrante, conexion);
    e.sesion_entrante.reset();
    e.texto_estado = std::string(TEXTO_LISTO);
  });
  push_notice_text(h, *ctx.gui,
                   session_end_text(LadoSesion::Entrante, how_session_ended(aqui, fin_leido, razon)),
                   AVISO_ADVERTENCIA);
}

}  // namespace kv
