// The device identity: an Ed25519 key kept in "equipo.key" (0600) with a copy in the
// per-user value store; each copy repairs the other. Also the short code's variant.
#pragma once

#include <array>
#include <cstdint>

#include "base/codigo.h"

namespace kv {

class LlaveEquipo {
 public:
  using Semilla = std::array<std::uint8_t, 32>;

  explicit LlaveEquipo(const Semilla& semilla);
  LlaveEquipo(const LlaveEquipo&) = default;
  LlaveEquipo& operator=(const LlaveEquipo&) = default;
  ~LlaveEquipo();

  const Semilla& semilla() const noexcept { return semilla_; }
  // The public key: the device's address.
  const LlavePublica& publica() const noexcept { return publica_; }

 private:
  Semilla semilla_;
  LlavePublica publica_;
};

// Loads the key, creating and storing one when no valid copy exists, and repairs the
// copies. Never fails; write errors are ignored.
LlaveEquipo load_device_key();

// Writes the value-store copy of the key; errors are ignored.
void save_device_key_backup(const LlaveEquipo::Semilla& semilla);

// The stored code variant; 0 when missing or invalid. Values above 15 count as absent.
std::uint8_t load_variant();

// Parses the text of "variante": trimmed, optional "+", decimal digits, at most 255;
// values above 15 give 0, as does anything else.
std::uint8_t parse_variant(std::string_view texto);

// Writes "variante" with the decimal text of `variante`; errors are ignored.
void save_variant(std::uint8_t variante);

}  // namespace kv
