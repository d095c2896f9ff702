#include "ui/red_arranque.h"

#include "estado/ajustes.h"
#include "red/camino.h"
#include "red/firewall.h"
#include "red/red.h"
#include "ui/app.h"
#include "voz/audio_sdl.h"
#include "voz/voz.h"

namespace kv::ui {

// The session pieces of this build; each subsystem fills its own hooks.
std::shared_ptr<const ServiciosRed> servicios_red(Aplicacion& app) {
  auto srv = std::make_shared<ServiciosRed>();
  // Route text and voice of every session record; path diagnosis, network facts, firewall.
  srv->sesion.describir_ruta = [](const std::shared_ptr<net::Connection>& c) { return describe_route(*c); };
  srv->sesion.iniciar_voz = [ex = app.ejecutor->ejecutor()](const std::shared_ptr<net::Connection>& c) {
    return start_voice(ex, c, sdl_audio_system());
  };
  srv->banderas_red = [](const net::Endpoint& nodo) { return network_flags(nodo); };
  srv->diagnosticar_camino = [gui = app.repintador](std::shared_ptr<net::Connection> c, ManejadorEstado h,
                                                    LadoSesion lado) {
    return diagnose_path(std::move(c), std::move(h), gui, lado);
  };
  srv->comprobar_firewall = [] { check_firewall(*platform_firewall()); };
  return srv;
}

void arrancar_red(Aplicacion& app) {
  ContextoRed ctx;
  ctx.servicios = servicios_red(app);
  ctx.estado = app.estado_compartido;
  ctx.gui = app.repintador;
  ctx.bloqueo = &app.ejecutor->bloqueo();
  // The task runs until the endpoint closes; its handle is not kept.
  lanzar(app.ejecutor->ejecutor(), "red", start_network(directory_base_url(app.ajustes.directorio), std::move(ctx)));
}

void cerrar_enlace(const std::shared_ptr<net::Connection>& enlace, std::string_view motivo) {
  if (enlace) enlace->close(0, motivo);
}

Tarea<void> cerrar_nodo(std::shared_ptr<net::Endpoint> nodo) {
  if (nodo) co_await nodo->close();
}

}  // namespace kv::ui
