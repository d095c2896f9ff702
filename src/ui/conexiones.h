// The connection history kept by the frame: each technician session entered when it opens,
// the remembered mark the other computer reports, and the offer to name the computer when
// the session window closes (the prompt itself and the history page's outcomes are the
// pages'). Every change is saved at once. UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/codigo.h"
#include "estado/ajustes.h"

namespace kv::ui {

class Aplicacion;

// Enters a session with the computer `llave` named `nombre` at Unix second `t`: the entry
// with its id gets the name, the code, `ultima` = t and one more use (alias, `primera` and
// the remembered mark stay); a new one is added with one use. The code is `codigo_intentado`
// when it belongs to the key, else the key's variant-0 code. Sorts, keeps 500 and saves.
// Returns the entry's id.
std::string record_connection(Ajustes& ajustes, const LlavePublica& llave, std::string_view nombre,
                              const std::optional<std::string>& codigo_intentado, std::uint64_t t);

// The remembered mark `recordado` reported for `id`: applied (and saved when it changes) to
// the first entry with that id. False when the mark must wait for its entry (none yet and
// the mark is true); true when the report is consumed.
bool apply_remembered_flag(Ajustes& ajustes, const std::string& id, bool recordado);

// Frame step: enters the running technician session once (`conexion_registrada`) and empties
// the connect form's key, which that session used; without the session record yet, a later
// frame tries again.
void first_connection_step(Aplicacion& app);

// Frame step: applies and clears `conectado_a` once its entry exists (or the mark is false).
void remembered_flag_step(Aplicacion& app);

// When the technician window is left: the prompt for `ultima_conexion` with the entry's
// alias (when not blank) or its computer name; any alias editor left open is dropped.
void prepare_naming_prompt(Aplicacion& app);

}  // namespace kv::ui
