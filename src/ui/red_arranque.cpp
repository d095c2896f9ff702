#include "ui/red_arranque.h"

#include "control/control.h"
#include "estado/ajustes.h"
#include "portapapeles/portapapeles.h"
#include "red/red.h"
#include "ui/app.h"

namespace kv::ui {

// The session pieces of this build; each subsystem fills its own hooks.
std::shared_ptr<const ServiciosRed> servicios_red(Aplicacion& app) {
  auto srv = std::make_shared<ServiciosRed>();
  (void)app;
  srv->iniciar_control = [](Receptor<Mensaje> cola) { control::iniciar_hilo_control(std::move(cola)); };
  srv->iniciar_portapapeles = [](Receptor<std::string> textos, Emisor<Mensaje> salida) {
    portapapeles::iniciar_hilo_portapapeles(std::move(textos), std::move(salida), portapapeles::sistema());
  };
  return srv;
}

void arrancar_red(Aplicacion& app) {
  ContextoRed ctx;
  ctx.servicios = servicios_red(app);
  ctx.estado = app.estado_compartido;
  ctx.gui = app.repintador;
  ctx.bloqueo = &app.ejecutor->bloqueo();
  // The connect form's attempts share the network's context.
  app.ganchos.conectar = [ex = app.ejecutor->ejecutor(), ctx](PeticionConexion p) {
    return lanzar(ex, "conectar",
                  connect_by_code(std::move(p.destino), std::move(p.tecnico), std::move(p.clave),
                                  std::move(p.directorio), std::move(p.nodo), ctx));
  };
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
