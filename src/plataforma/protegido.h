// Data protection for the current user, in place of the system's per-user encryption of
// small secrets: a libsodium secretbox under a random 32-byte master key of this user, kept
// in a 0600 file outside the config folder, so a copied config folder opens for nobody else
// and deleting it keeps the master key.
//
// Blob layout: "KVP1", a 24-byte nonce, then the box (16-byte tag and the sealed bytes).
// Errors never carry the protected bytes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv {

// Where the master key lives: `carpeta_datos()/"proteccion.key"`, or the private temporary
// folder when there is no home.
std::filesystem::path master_key_path();

// Seals `datos` for the current user, creating the master key on first use.
Resultado<std::string> proteger_datos(std::string_view datos);

// The bytes sealed in `blob`, or none: a damaged or foreign blob, or no master key at all.
// Never creates the master key.
std::optional<std::string> desproteger_datos(std::string_view blob);

}  // namespace kv
