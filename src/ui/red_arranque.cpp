#include "ui/red_arranque.h"

#include "estado/ajustes.h"
#include "red/red.h"
#include "ui/app.h"

namespace kv::ui {

void arrancar_red(Aplicacion& app) {
  ContextoRed ctx;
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
