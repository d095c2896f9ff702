// Whole-file reads, atomic whole-file writes and the program's own temporary files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv {

// The file system that holds `ruta`: the bytes an unprivileged program may still write on it
// and its size.
struct EspacioDisco {
  std::uint64_t libre = 0;
  std::uint64_t total = 0;
};
Resultado<EspacioDisco> espacio_disco(const std::filesystem::path& ruta);

// Writes all of `datos` to `fd`; false on a failure, with errno set.
bool escribir_todo(int fd, std::string_view datos);

// The names in the folder open as `carpeta`, "." and ".." left out; none when it cannot be read.
std::vector<std::string> nombres_en(int carpeta);

// Reads the whole regular file at `ruta`, refusing files larger than `max_bytes`.
Resultado<std::string> leer_archivo(const std::filesystem::path& ruta, std::size_t max_bytes);

// Replaces `ruta` with `datos` atomically: a temporary file in the same folder (see
// `crear_temporal`) is written with `modo`, flushed to disk and renamed over the old file, so a
// crash leaves either the old or the new content, never a mix. The folder must exist.
Resultado<void> escribir_atomico(const std::filesystem::path& ruta, std::string_view datos, mode_t modo);

// Every temporary file of the program is named "<PREFIJO_TEMPORAL><label>.XXXXXX" (six letters
// or digits): hidden, and told apart from anything else kept in the same folders.
inline constexpr std::string_view PREFIJO_TEMPORAL = ".kivotel-tmp.";

// An open temporary file: `fd` is open for writing and holds an exclusive lock on the file for
// as long as it stays open, which marks the file as in use for `limpiar_temporales`.
struct Temporal {
  int fd = -1;
  std::string nombre;  // inside its folder
};

// Creates a new temporary file labelled `etiqueta` (cut to 64 bytes) in the folder open as
// `carpeta`: exclusively and never through a link, with `modo` under the umask and without
// execute bits, locked.
Resultado<Temporal> crear_temporal(int carpeta, std::string_view etiqueta, mode_t modo);

// Gives the file `desde` of the folder open as `carpeta` the name `hacia`, unless something
// (a dangling link too) already has that name: then false and nothing changes. Never replaces.
Resultado<bool> nombrar_sin_reemplazar(int carpeta, const std::string& desde, const std::string& hacia);

// Opens the file `nombre` of the folder open as `carpeta` when it is a regular file of this user
// that no running program holds locked (as `crear_temporal` leaves its files), and takes its
// lock: the descriptor, which holds the lock until it is closed, or -1.
int abrir_abandonado(int carpeta, const std::string& nombre);

// True for a name that `crear_temporal` gives.
bool es_nombre_temporal(std::string_view nombre);

// Removes from `carpeta` the temporary files that programs which ended without finishing their
// work left behind: those named by `crear_temporal`, and those named "." + one of `antiguos` +
// ".XXXXXX" (six letters or digits, the older form of this folder's temporaries). Only regular
// files of the current user that no running program holds locked are removed; everything else,
// links and folders included, stays. Returns how many were removed; a folder that cannot be
// opened (or is a link) removes nothing. Blocking.
std::size_t limpiar_temporales(const std::filesystem::path& carpeta,
                               std::span<const std::string_view> antiguos = {});

// Creates `carpeta` and its missing parents; the folders it creates get mode 0700. The
// final folder must then be a real folder (not a link) owned by the current user, and so
// must the private temporary root when `carpeta` lies inside it.
Resultado<void> crear_carpeta_privada(const std::filesystem::path& carpeta);

}  // namespace kv
