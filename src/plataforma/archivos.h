// Whole-file reads and atomic whole-file writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv {

// Reads the whole regular file at `ruta`, refusing files larger than `max_bytes`.
Resultado<std::string> leer_archivo(const std::filesystem::path& ruta, std::size_t max_bytes);

// Replaces `ruta` with `datos` atomically: a temporary file in the same folder is written
// with `modo`, flushed to disk and renamed over the old file, so a crash leaves either the
// old or the new content, never a mix. The folder must exist.
Resultado<void> escribir_atomico(const std::filesystem::path& ruta, std::string_view datos, mode_t modo);

// Creates `carpeta` and its missing parents; the folders it creates get mode 0700. The
// final folder must then be a real folder (not a link) owned by the current user, and so
// must the private temporary root when `carpeta` lies inside it.
Resultado<void> crear_carpeta_privada(const std::filesystem::path& carpeta);

}  // namespace kv
