// The name-this-connection dialog "nombrar", shown after a technician session has ended: the
// technician may give the computer just served a name (its alias in the history). UI thread
// only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "estado/ajustes.h"

namespace kv::ui {

class Aplicacion;

// The outcome of one frame.
enum class ResultadoNombrar : std::uint8_t { Seguir, Omitir, Guardar };

// Combines one frame's events: a button sets its outcome, Enter (the field left with Enter)
// saves, and Escape skips; Escape is taken last, so it wins.
ResultadoNombrar decidir_nombrar(bool omitir, bool guardar, bool intro, bool escape);

// The field's hint: the entry's computer name when found and not empty, else "Nombre".
std::string pista_nombrar(const std::vector<Conexion>& historial, std::string_view id);

// Draws the dialog content, 380 points wide, editing `texto`; sets `salida` on a button or
// Enter (Escape is the caller's, see `name_dialog_step`).
void name_connection_dialog(std::string& texto, std::string_view pista, ResultadoNombrar& salida);
void name_dialog_buttons(ResultadoNombrar& salida);

// Applies an outcome to the prompt `pendiente` (id, text): Seguir puts it back, Omitir drops
// it, Guardar drops it and sets the alias (cleared when the trimmed text is the computer name).
void apply_naming_outcome(Ajustes& ajustes, std::optional<std::pair<std::string, std::string>>& pendiente,
                          std::pair<std::string, std::string> prompt, ResultadoNombrar r);

// The frame's step: while `nombrar_conexion` holds a prompt, draws the dialog and applies its
// outcome.
void name_dialog_step(Aplicacion& app);

}  // namespace kv::ui
