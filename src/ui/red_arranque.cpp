#include "ui/red_arranque.h"

#include "estado/ajustes.h"
#include "red/flujos.h"
#include "red/red.h"
#include "ui/app.h"

namespace kv::ui {

// The session pieces of this build; each subsystem fills its own hooks.
std::shared_ptr<const ServiciosRed> servicios_red(Aplicacion& app) {
  auto srv = std::make_shared<ServiciosRed>();
  (void)app;
  srv->aceptar_flujos = accept_file_streams;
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
