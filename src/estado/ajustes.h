// The settings and connection history, kept in "ajustes.json" in the config folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum class Proveedor : std::uint8_t { Claude, DeepSeek, Otro };

// The assistant's settings.
struct Config {
  Proveedor proveedor = Proveedor::Claude;
  std::string modelo;
  friend bool operator==(const Config&, const Config&) = default;
};

// One history entry, one per other computer.
struct Conexion {
  std::string id;
  std::string codigo;
  std::string equipo;
  std::string alias;
  std::uint64_t primera = 0;
  std::uint64_t ultima = 0;
  std::uint32_t veces = 0;
  bool recordado = false;
  friend bool operator==(const Conexion&, const Conexion&) = default;
};

// An entry of the older history list; read, moved into `historial`, never written.
struct Reciente {
  std::string id;
  std::string nombre;
  std::string codigo;
  friend bool operator==(const Reciente&, const Reciente&) = default;
};

struct Ajustes {
  std::string tecnico;
  std::vector<Conexion> historial;
  std::string directorio;
  Config ia;
  std::vector<Reciente> recientes;
  friend bool operator==(const Ajustes&, const Ajustes&) = default;
};

inline constexpr std::size_t MAX_HISTORIAL = 500;
inline constexpr std::size_t MAX_ALIAS = 60;

// The provider's name in the file.
std::string_view nombre_proveedor(Proveedor p) noexcept;

// The file's text for `ajustes` (without `recientes`): two-space indentation, members in
// declaration order, "[]" for an empty history, no final line end.
std::string settings_json(const Ajustes& ajustes);

// The record in `texto`, or none when it is not a valid `Ajustes`: bad syntax, a member of
// the wrong type, twice in one object, a negative, fractional or too wide number.
std::optional<Ajustes> parse_settings(std::string_view texto);

// Reads "ajustes.json"; the defaults when it is missing, unreadable or invalid.
Ajustes load_settings();

// Writes "ajustes.json" whole (never in capture mode); errors are ignored.
void save_settings(const Ajustes& ajustes);

// Moves the older list into the history: an entry whose `id` is already there is dropped;
// the others get `primera` = `ultima` = 1,000,000 − position and `veces` 1.
void migrate_recent_list(Ajustes& ajustes);

// Newest first (stable for equal `ultima`), at most 500 entries.
void sort_history(Ajustes& ajustes);

// Sets the alias of the first entry with `id` (trimmed, cut to 60 scalar values) and saves;
// nothing happens when no entry has that `id`.
void rename_history_entry(Ajustes& ajustes, std::string_view id, std::string_view nombre);

// The first entry whose `id` equals `id` byte for byte.
const Conexion* find_history_entry(const std::vector<Conexion>& historial, std::string_view id);
Conexion* find_history_entry(std::vector<Conexion>& historial, std::string_view id);

// The assistant's model id: `modelo` trimmed when not empty, else the provider's default
// ("deepseek-chat" for DeepSeek, "claude-opus-5" otherwise).
std::string effective_model(const Config& config);

// The directory base URL: the trimmed setting when not empty, else `KIVOTEL_DIRECTORIO`,
// else the built-in default.
std::string directory_base_url(std::string_view directorio);

}  // namespace kv
