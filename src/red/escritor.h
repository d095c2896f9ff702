// The session's message writer and the remote-command task of the assisted side: the pieces of
// a session that only need a byte stream and the outgoing queue.
#pragma once

#include <memory>
#include <string>

#include "base/cerrojo.h"
#include "base/runtime.h"
#include "proto/marco.h"
#include "proto/mensaje.h"

namespace kv {

// Writes every queued message, in order, as one frame each. Stops after `Fin`, at the first
// write failure (silently; later messages are dropped) or once every sender is gone, then
// finishes the stream (errors ignored) and releases it with the queue.
Tarea<void> message_writer(Receptor<Mensaje> cola, std::unique_ptr<proto::FlujoSalida> flujo);

// How a console command is run; `run_powershell` in the program, something quicker in tests.
using EjecutorComando = std::function<proto::Resultado(std::uint32_t id, const std::string& comando)>;

// Runs one technician command while holding the session's command lock, on the blocking pool,
// and queues its `Resultado` (dropped when the queue is closed). A failed job answers
// "No se pudo ejecutar." without an exit code.
Tarea<void> run_remote_command(std::string comando, std::uint32_t id, Emisor<Mensaje> salida,
                               std::shared_ptr<CerrojoAsincrono> cerrojo, PoolBloqueo& bloqueo,
                               EjecutorComando ejecutar);

// The program's command runner for `run_remote_command`.
proto::Resultado run_console_command(std::uint32_t id, const std::string& comando);

}  // namespace kv
