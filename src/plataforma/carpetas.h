// Per-user folders of the program. Every function computes its path afresh from the
// environment (nothing is cached) and creates nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kv {

inline constexpr std::string_view FABRICANTE = "Tarvessa";
inline constexpr std::string_view PRODUCTO = "Kivotel";

// The private temporary folder used when a user folder cannot be found:
// `$XDG_RUNTIME_DIR/kivotel`, else `/tmp/kivotel-<uid>`. Writers create it 0700 and refuse
// it when someone else owns it (see crear_carpeta_privada).
std::filesystem::path carpeta_temporal_privada();

// The config folder: `$XDG_CONFIG_HOME` (default `~/.config`), then "Tarvessa", "Kivotel",
// "config"; the private temporary folder when no home can be found.
std::filesystem::path config_folder();

// The folder for received files: the XDG download folder (from `user-dirs.dirs`, else
// `~/Downloads`), then "Kivotel"; "Kivotel" in the private temporary folder without a home.
std::filesystem::path received_files_folder();

// `$XDG_DATA_HOME` (default `~/.local/share`), then "Tarvessa", "Kivotel"; none without a
// home. Kept apart from the config folder so that deleting that one keeps what lives here.
std::optional<std::filesystem::path> carpeta_datos();

// The config folder joined with "accesos.json".
std::filesystem::path accesses_path();

// Removes the temporary files that earlier runs left behind (killed while saving or receiving)
// from the config folder, the data folder and its key/value store, and the received-files
// folder; see `limpiar_temporales`. Only files of the program that no running program holds
// are removed. Blocking: run it off the user-interface thread.
void remove_stale_temporaries();

// The download folder named by the text of a `user-dirs.dirs` file, given the home folder;
// none when the file names none or names the home itself.
std::optional<std::filesystem::path> carpeta_descargas_de(std::string_view user_dirs,
                                                          const std::filesystem::path& home);

}  // namespace kv
