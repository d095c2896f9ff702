// Finding programs to start: the PATH walk shared by the console and the platform dialogs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Whether `ruta` names a regular file this process may execute.
bool es_ejecutable(const std::string& ruta);

// The first executable `nombre` in the directories of PATH, in order; an empty entry is the
// current directory. None when PATH is unset or no directory holds it.
std::optional<std::string> buscar_en_path(std::string_view nombre);

}  // namespace kv
