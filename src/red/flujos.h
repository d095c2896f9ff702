// The acceptor of a session's unidirectional streams: each stream's first byte (`TipoFlujo`)
// says what it carries, and the acceptor hands it to that kind's receiver.
#pragma once

#include <memory>

#include "base/runtime.h"
#include "red/servicios.h"

namespace kv {

// Accepts the peer's unidirectional streams until the connection ends (or the task is
// aborted). Each stream gets a task of its own that reads its kind byte and runs its receiver,
// so a slow stream never holds up the next.
//   - Technician side (`Saliente`): files are always taken; screen frames go to the screen
//     receiver.
//   - Assisted side (`Entrante`): without `archivos` every stream is stopped at once with code
//     0, unread; with it only files are taken.
// Anything else, and a stream that ends or fails before its first byte, is dropped. The
// receivers are not tied to the acceptor: they end when their stream does.
Tarea<void> accept_file_streams(std::shared_ptr<net::Connection> conexion, ContextoRed ctx, LadoSesion lado,
                                bool archivos);

}  // namespace kv
