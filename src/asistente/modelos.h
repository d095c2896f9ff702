// The providers' model lists, the choice of a model from a list, and the model of each
// assistant request.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asistente/contexto.h"
#include "asistente/http_ia.h"
#include "base/runtime.h"

namespace kv {

inline constexpr std::string_view MODELO_CLAUDE = "claude-opus-5";
inline constexpr std::string_view MODELO_DEEPSEEK = "deepseek-chat";
inline constexpr std::chrono::seconds LIMITE_LISTA_MODELOS{15};

// One listed model: its id (what requests send) and its display name.
using ModeloIA = std::pair<std::string, std::string>;

struct EstadoModelos {
  enum class Tipo : std::uint8_t { Inactivo, Cargando, Cargado, Error };
  Tipo tipo = Tipo::Inactivo;
  std::string error;  // the text shown for `Error`
  friend bool operator==(const EstadoModelos&, const EstadoModelos&) = default;
};

// Shared by the settings window and the fetch task; every field under `m`, held briefly.
struct ModelosIA {
  std::mutex m;
  std::optional<std::vector<ModeloIA>> lista_claude;  // also Otro's
  std::optional<std::vector<ModeloIA>> lista_deepseek;
  // A key that passed a validating fetch, with its provider; the settings page takes it and
  // saves it.
  std::optional<std::pair<Proveedor, std::string>> validada;
  EstadoModelos estado_modelos;
};

// "deepseek-chat" for DeepSeek, "claude-opus-5" for Claude and Otro.
std::string_view default_model(Proveedor p) noexcept;

// The model of a request: the context's model trimmed, or the provider's default when empty.
std::string effective_model(const ContextoIA& contexto);

// The configured model when the list offers it (trimmed), else the default when listed, else
// the first listed model, else the default.
std::string pick_model(Proveedor p, const std::vector<ModeloIA>& lista, std::string_view configurado);

// One step of the walk over a reply's "data" list from `i`: the next entry with a text "id"
// (display name "display_name" when a text, else the id), or none at the list's end.
std::optional<ModeloIA> parse_model_list(const JsonIA& data, std::size_t& i);

// The request for a provider's model list (GET with its key header and a 15-s limit).
PeticionIA model_list_request(Proveedor p, std::string_view clave, const DestinosIA& destinos);

// Reads a model-list reply: the models, or the failure text (status other than 200, or no
// model with a text "id").
Resultado<std::vector<ModeloIA>> read_model_list(Proveedor p, const RespuestaHttpIA& r);

// Fetches the provider's list with `clave` and stores the outcome in `modelos` (the list, and
// the key in `validada` when `validar`), then asks for a repaint.
Tarea<void> fetch_model_list(std::string clave, std::shared_ptr<ModelosIA> modelos,
                             std::shared_ptr<Repintador> gui, bool validar, Proveedor proveedor,
                             PoolBloqueo& bloqueo, DestinosIA destinos = {});

}  // namespace kv
