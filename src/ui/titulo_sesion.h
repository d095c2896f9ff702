// The session's title strip at the end of the top bar: the computer's name as the technician
// named it (renamed in place), whether the path is direct, "Sólo ver" without control, and
// the route with the session's running time. UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "estado/ajustes.h"

namespace kv::ui {

inline constexpr const char* TEXTO_AYUDA_NOMBRE = "Pulse para ponerle nombre a esta conexi\u00f3n";
inline constexpr const char* TEXTO_SOLO_VER = "S\u00f3lo ver";
inline constexpr const char* TEXTO_AYUDA_SOLO_VER = "La persona del equipo no autoriz\u00f3 el control";

// The name shown for the history entry `id`: its alias when it has a letter that is not white
// space (as stored), else its `equipo`; the session's `nombre` when no entry has the id.
// Control characters are left out.
std::string title_name(const std::vector<Conexion>& historial, std::string_view id, std::string_view nombre);

// "{ruta} · {hh:mm:ss}", then " · acceso recordado" for a remembered access.
std::string session_line(std::string_view ruta, std::uint64_t segundos, bool recordado);

// Rename mode for `id`, starting from the entry's alias (empty without an entry).
void start_rename(const std::vector<Conexion>& historial, const std::string& id,
                  std::optional<std::pair<std::string, std::string>>& renombrando);

// One frame of the rename editor: Enter as the field lost the focus, or "Guardar", saves the
// text as the entry's alias (trimmed, at most 60 characters, the settings file written) and
// ends rename mode; Escape ends it without saving.
struct EventosNombre {
  bool intro = false;
  bool guardar = false;
  bool escape = false;
};
void rename_step(Ajustes& ajustes, std::optional<std::pair<std::string, std::string>>& renombrando,
                 const EventosNombre& ev);

}  // namespace kv::ui
