// The technician's API keys, one protected file per provider in the config folder: "ia.key"
// (Claude and Otro) and "ia-deepseek.key". The key never appears in a log, notice or error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "estado/ajustes.h"

namespace kv {

// The provider's key file in the config folder (the folder is not created).
std::filesystem::path api_key_path(Proveedor p);

// The provider's key, or none: no file, unreadable, sealed for another user or another master
// key, no valid UTF-8, or blank.
std::optional<std::string> load_api_key(Proveedor p);

// Stores the key trimmed, sealed for this user, in a 0600 file written atomically; creates the
// folders first. Error: "No se pudo guardar la API key: {}" with the system's description.
Resultado<void> save_api_key(Proveedor p, std::string_view clave);

// Deletes the provider's key file; a missing file is no error.
Resultado<void> remove_api_key(Proveedor p);

}  // namespace kv
