// Starting the peer network for the application object.
#pragma once

#include "estado/estado.h"
#include "base/runtime.h"

#include <memory>
#include <string_view>

namespace kv::ui {

class Aplicacion;

// Spawns `start_network` on the runtime for the whole run, with the directory of the
// settings. A build without the QUIC transport has no network and this does nothing.
void arrancar_red(Aplicacion& app);

// The exit's network work: `Fin` on every session (incoming first), 250 ms for the writers
// when there was one, each connection closed with "programa cerrado", then the endpoint
// closed within 2 s.
Tarea<void> shutdown_network(ManejadorEstado estado);

// The transport's part of it; without the transport there is nothing to close.
void cerrar_enlace(const std::shared_ptr<net::Connection>& enlace, std::string_view motivo);
Tarea<void> cerrar_nodo(std::shared_ptr<net::Endpoint> nodo);

}  // namespace kv::ui
