// The session's message writer and the remote-command task of the assisted side: the pieces of
// a session that only need a byte stream and the outgoing queue.
#pragma once

#include <functional>
#include <memory>
#include <string>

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

// Runs one technician command on the blocking pool and queues its `Resultado`, waiting for
// room in the outgoing queue (dropped when that queue is closed). A failed job answers
// "No se pudo ejecutar." without an exit code.
Tarea<void> run_remote_command(std::string comando, std::uint32_t id, Emisor<Mensaje> salida,
                               PoolBloqueo& bloqueo, EjecutorComando ejecutar);

// Runs the commands of one session's queue in order, one at a time (`run_remote_command`);
// `empieza` is told each one as it starts. Ends once the queue is closed and drained: the
// session's end discards what has not started, so nothing starts after it, while the command
// already running goes on to its own limit.
Tarea<void> run_remote_commands(Receptor<proto::Ejecutar> comandos, Emisor<Mensaje> salida,
                                PoolBloqueo& bloqueo, EjecutorComando ejecutar,
                                std::function<void(const std::string& comando)> empieza);

// The program's command runner for `run_remote_command`.
proto::Resultado run_console_command(std::uint32_t id, const std::string& comando);

}  // namespace kv
