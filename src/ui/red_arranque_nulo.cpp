#include "ui/red_arranque.h"

namespace kv::ui {

// This build has no QUIC transport, hence no network to start.
void arrancar_red(Aplicacion&) {}

void cerrar_enlace(const std::shared_ptr<net::Connection>&, std::string_view) {}

Tarea<void> cerrar_nodo(std::shared_ptr<net::Endpoint>) { co_return; }

}  // namespace kv::ui
