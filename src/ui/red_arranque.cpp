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

}  // namespace kv::ui
