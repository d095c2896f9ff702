// The assisted side's screen hooks on the X11 capture source.
#include "captura/fuente.h"
#include "red/pantalla.h"

namespace kv {

void usar_pantalla_x11(ServiciosRed& srv, std::string display,
                       std::shared_ptr<captura::EstadisticasCaptura> estadisticas) {
  srv.listar_pantallas = [display] { return captura::list_screens(*captura::abrir_fuente_x11(display)); };
  srv.enviar_pantalla = [display, estadisticas](std::shared_ptr<net::Connection> conexion,
                                                std::shared_ptr<CeldasPantalla> celdas,
                                                std::uint32_t textura_max) -> Tarea<void> {
    OpcionesEnvioPantalla op;
    op.abrir_fuente = [display] { return captura::abrir_fuente_x11(display); };
    op.estadisticas = estadisticas;
    // The result is not looked at: the session only keeps the task to cancel it.
    (void)co_await send_screen(std::move(conexion), std::move(celdas), textura_max, std::move(op));
  };
}

}  // namespace kv
