// Start at login as an XDG autostart entry: `$XDG_CONFIG_HOME/autostart/Kivotel.desktop`
// (default `~/.config/autostart`) that runs the current executable with "--al-iniciar".
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace kv {

// The path of the autostart entry.
std::filesystem::path ruta_autostart();

// The full path of the running executable.
Resultado<std::filesystem::path> ruta_ejecutable();

// The Exec value that runs `programa` with "--al-iniciar": the path in double quotes with
// the Desktop Entry escapes (argument quoting, "%%", then string escapes). Fails for a path
// that is not UTF-8 or holds control characters other than tab, line feed and return.
Resultado<std::string> linea_exec(const std::filesystem::path& programa);

// The whole autostart entry for `programa`.
Resultado<std::string> contenido_autostart(const std::filesystem::path& programa);

// Writes (on) or removes (off) the autostart entry for the running executable. Removing a
// missing entry is no error. Errors carry the user-facing texts of the settings page.
Resultado<void> set_autostart(bool on);

// True when the autostart entry exists as a regular file with an Exec line and is not hidden.
bool autostart_enabled();

}  // namespace kv
