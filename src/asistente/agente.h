// The assistant's agent loop on the technician's computer, and the panel's writers of the
// console state (the technician's command, a request to the assistant, a decision, the stop).
//
// A run holds its context's lock from start to end. Every wait of a run (the lock, the
// provider, the technician's decision, the remote command, the screenshot) ends at once when
// its task is aborted. Each run carries the panel's generation: a run that was stopped, or
// whose panel was reset, writes nothing more into the console state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asistente/contexto.h"
#include "base/runtime.h"
#include "estado/estado.h"

namespace kv {

inline constexpr std::size_t TOPE_PASOS = 25;
inline constexpr std::string_view NOTA_DETENIDO = "Asistente detenido.";
inline constexpr std::string_view RESPUESTA_DETENIDO = "No se ejecutó: el técnico detuvo al asistente.";
inline constexpr std::string_view RESPUESTA_TOPE =
    "No se ejecutó: se llegó al tope de pasos; el técnico decidirá si sigue.";
inline constexpr std::string_view LINEA_CAPTURA_ADJUNTA = "\n[captura de la pantalla adjunta]";

// What the assistant's tasks need of the program.
struct EntornoAsistente {
  ManejadorEstado estado;
  std::shared_ptr<Repintador> gui;
  PoolBloqueo* bloqueo = nullptr;  // HTTP exchanges and the screenshot
  asio::any_io_executor ejecutor;  // where the panel starts tasks
};

// Appends one (id, text) answer per id, in order, to the context's owed answers.
void answer_pending_calls(ContextoIA& contexto, const std::vector<std::string>& ids, std::string_view texto);

// The loop of one request: `texto` as the panel composed it, `captura` the JPEG the
// technician attached, `generacion` the panel's generation when the request started, `turno`
// the place in the context's line taken when the request was made (a new one when empty).
Tarea<void> run_agent(std::string texto, std::optional<std::string> captura, EntornoAsistente entorno,
                      std::shared_ptr<ClienteAsistente> cliente, std::uint64_t generacion,
                      CerrojoAsincrono::Turno turno = {});

// The task the panel spawns: `run_agent`, then (while the generation is current) `ocupado`
// false and no open calls.
Tarea<void> start_agent(std::string texto, std::optional<std::string> captura, EntornoAsistente entorno,
                        std::shared_ptr<ClienteAsistente> cliente, std::uint64_t generacion,
                        CerrojoAsincrono::Turno turno = {});

// After a stop: waits for the context's lock (behind the aborted run) and answers every call
// of the interrupted reply with "No se ejecutó: el técnico detuvo al asistente.".
Tarea<void> stop_assistant(std::vector<std::string> ids, std::shared_ptr<ClienteAsistente> cliente,
                           CerrojoAsincrono::Turno turno = {});

// ---- The panel's writers (user-interface thread) ------------------------------------------

// The technician's own command: a running card, then the command on the assisted computer.
void submit_manual_command(const EntornoAsistente& entorno, std::string comando);

// A request to the assistant: makes the context on the first request (provider and model of
// `config`, `clave`, the session's computer and system), appends the technician's text (with
// the attachment line when `captura` is given), takes the manual-command notes into the text
// sent, and starts the run.
void submit_assistant_request(const EntornoAsistente& entorno, std::string texto,
                              std::optional<std::string> captura, const Config& config,
                              std::string_view clave, const DestinosIA& destinos = {});

// The technician's answer to proposal `id`; nothing happens when it no longer waits.
void decide_proposal(const ManejadorEstado& estado, Repintador& gui, std::uint64_t id, Decision decision);

// The stop button: no more waiting proposals, the assistant's running and waiting cards
// stopped, the note "Asistente detenido.", the run aborted and its open calls answered.
void press_stop_assistant(const EntornoAsistente& entorno);

// The text sent for a request: "(El técnico ejecutó manualmente: {})\n\n{}" with the notes
// joined by "; " when there are any, else the technician's text.
std::string compose_request_text(const std::vector<std::string>& notas, std::string_view texto);

// The answer text of a command result (see the card's output and exit code).
std::string command_result_text(const SalidaComando& s, const std::optional<std::string>& editado);

}  // namespace kv
