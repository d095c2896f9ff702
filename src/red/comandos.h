// The technician's remote commands: one `Ejecutar` per command, its `Resultado` matched by id.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/compartidos.h"
#include "estado/estado.h"
#include "proto/mensaje.h"

namespace kv {

inline constexpr std::chrono::seconds ESPERA_RESULTADO{90};
inline constexpr std::string_view SIN_SESION_COMANDO = "La sesión ya terminó; no se ejecutó.";
inline constexpr std::string_view SIN_RESULTADO = "El equipo no devolvió la salida (¿se cortó la sesión?).";

// Sends `comando` on the technician session and waits at most 90 s (`espera` in tests) for its
// result. Ids come from one counter for the whole run, starting at 1.
Tarea<SalidaComando> run_command_on_peer(ManejadorEstado estado, std::string comando,
                                         Reloj::duration espera = ESPERA_RESULTADO);

// The technician session's handling of `Resultado`: under the state lock and then the
// session's `comandos` lock it takes the waiting slot out and, with both released, fills it.
// A result without a session, without a slot or without a waiter is dropped.
void deliver_command_result(const ManejadorEstado& estado, proto::Resultado r);

// The technician's own command: runs it, sets its card (by card id) to done with the output
// and exit code, and leaves the note "{comando} → {resumen}" for the assistant.
Tarea<void> run_manual_command(std::string comando, ManejadorEstado estado, std::shared_ptr<Repintador> gui,
                               std::uint64_t tarjeta);

// The first three lines of `salida` joined with " / ", or "(sin salida)".
std::string resumen_salida(std::string_view salida);

}  // namespace kv
