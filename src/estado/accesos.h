// The remembered technicians and their file "accesos.json" (0600) in the config folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codigo.h"
#include "base/compartidos.h"

namespace kv {

// One remembered technician, keyed by the 52-sign address of its computer.
struct Acceso {
  std::string llave;
  std::string tecnico;
  std::uint64_t desde = 0;
  std::uint64_t ultimo = 0;
  Permisos permisos;
  friend bool operator==(const Acceso&, const Acceso&) = default;
};

// The file's text for `accesos`: two-space indentation, no final line end; "[]" when empty.
std::string accesses_json(const std::vector<Acceso>& accesos);

// The list in `texto`, or none when the text is not a valid list (every member required,
// no member twice, no negative or fractional time).
std::optional<std::vector<Acceso>> parse_accesses(std::string_view texto);

// Reads "accesos.json": empty when missing or invalid, and without reading in capture mode.
std::vector<Acceso> load_accesses();

// Writes "accesos.json" whole (not in capture mode); errors are ignored.
void save_accesses(const std::vector<Acceso>& accesos);

// A copy of the first access whose `llave` is the address of `llave`, compared exactly.
std::optional<Acceso> find_remembered_access(const std::vector<Acceso>& accesos, const LlavePublica& llave);

// Removes every access with this `llave`, keeping the others' order, then saves the list
// (also when nothing was removed).
void remove_remembered_access(std::vector<Acceso>& accesos, std::string_view llave);

}  // namespace kv
