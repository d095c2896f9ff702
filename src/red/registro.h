// Directory registration of this computer, writing its results into the shared state.
#pragma once

#include <memory>
#include <string>

#include "estado/estado.h"
#include "estado/llave.h"
#include "transporte/transporte.h"

namespace kv {

// Keeps this computer's short code registered (see `registration_loop`): `registrado` and
// `mi_codigo` go to the state, the variant to its file. When `nodo`'s relay answers again after
// a loss, the pause before the next registration is cut short, so that the code's mark follows
// the server at once. Runs until cancelled.
Tarea<void> register_in_directory(std::string base, LlaveEquipo llave, ManejadorEstado estado,
                                  std::shared_ptr<Repintador> gui, PoolBloqueo& bloqueo,
                                  std::shared_ptr<net::Endpoint> nodo);

}  // namespace kv
