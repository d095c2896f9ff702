#include "base/panico.h"
#include "base/texto.h"
#include "red/clave.h"
#include "red/escritor.h"
#include "red/red.h"

namespace kv {

Tarea<void> run_assisted_session(std::shared_ptr<net::Connection> conexion,
                                 std::unique_ptr<EntradaQuic> entrada, std::unique_ptr<SalidaQuic> salida,
                                 std::string tecnico, ContextoRed ctx, std::uint32_t textura_max,
                                 Permisos permisos, bool recordado) {
  const auto& srv = *ctx.servicios;
  const auto& h = ctx.estado;
  auto ex = co_await asio::this_coro::executor;

  // Start.
  auto [cola_tx, cola_rx] = cola<Mensaje>();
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
    auto [tx, rx] = cola<Mensaje>();
    srv.iniciar_control(std::move(rx));
    entrada_control = std::move(tx);
  }
  std::optional<Emisor<std::string>> portapapeles;
  if (permisos.portapapeles && srv.iniciar_portapapeles) {
    auto [tx, rx] = cola<std::string>();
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
  auto cerrojo_comandos = std::make_shared<CerrojoAsincrono>();
  {
    GuardaEstado g = lock_state(h);
    if (g->nodo && srv.banderas_red) cola_tx.enviar(Mensaje(srv.banderas_red(*g->nodo)));
  }

  // Receive loop.
  std::string fin = "Se perdió la conexión con el técnico.";
  for (;;) {
    auto r = co_await proto::read_message(*entrada);
    if (!r) break;
    Mensaje& m = *r;
    const auto tag = proto::etiqueta(m);
    if (tag >= 1 && tag <= 6) {
      if (entrada_control) entrada_control->enviar(std::move(m));
    } else if (auto* p = std::get_if<proto::ElegirPantalla>(&m)) {
      celdas->pantalla_elegida = p->indice;
    } else if (auto* c = std::get_if<proto::Portapapeles>(&m)) {
      if (portapapeles) portapapeles->enviar(std::move(c->texto));
    } else if (std::holds_alternative<proto::Fin>(m)) {
      fin = "El técnico terminó la sesión.";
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
      if (permisos.control) {
        push_chat_message(h, *ctx.gui, rellenar("Comando ejecutado por el técnico: {}", {ej->comando}));
        lanzar(ex, "comando remoto",
               run_remote_command(std::move(ej->comando), ej->id, cola_tx, cerrojo_comandos, *ctx.bloqueo,
                                  run_console_command));
      } else {
        cola_tx.enviar(Mensaje(proto::Resultado{
            ej->id, "La persona del equipo no autorizó el control; no se ejecutó.", std::nullopt}));
      }
    }
  }

  // End.
  celdas->detener = true;
  entrada_control.reset();
  portapapeles.reset();
  conexion->close(0, "fin");
  if (pantalla.valido()) pantalla.abortar();
  if (flujos.valido()) flujos.abortar();
  if (camino.valido()) camino.abortar();
  escritor.abortar();
  change_state(h, *ctx.gui, [](Estado& e) {
    e.sesion_entrante.reset();
    e.texto_estado = std::string(TEXTO_LISTO);
  });
  push_notice_text(h, *ctx.gui, fin, AVISO_ADVERTENCIA);
}

}  // namespace kv
