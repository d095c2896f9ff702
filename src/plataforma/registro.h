// A small typed key/value store for per-user values that must outlive the config folder.
// Each value is one file (0600) in `carpeta_datos()/registro` (a 0700 folder) holding a short
// header with the value's type, then its bytes; a value of another type reads as missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv {

enum class TipoValor : std::uint8_t { Binario, Texto };

struct ValorRegistro {
  TipoValor tipo = TipoValor::Binario;
  std::string datos;
};

// Value names are 1 to 64 of [A-Za-z0-9_-].
bool nombre_valor_valido(std::string_view nombre) noexcept;

// The value `nombre`, or none when it is missing, unreadable or damaged.
std::optional<ValorRegistro> leer_valor(std::string_view nombre);

// Reads `nombre` only when it has type `tipo`.
std::optional<std::string> leer_valor(std::string_view nombre, TipoValor tipo);

// Creates or replaces the value `nombre`.
Resultado<void> escribir_valor(std::string_view nombre, const ValorRegistro& valor);

// Removes the value `nombre`; a missing value is no error.
Resultado<void> borrar_valor(std::string_view nombre);

}  // namespace kv
