// The settings page's section "Asistente de IA": the provider (Claude or DeepSeek), the API
// key (validated by fetching the account's model list, then stored sealed in the provider's
// key file), and the model. Nothing here talks to a provider: the section starts the
// model-list task and reads its outcome back from `modelos_ia`. UI thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asistente/modelos.h"
#include "estado/ajustes.h"

namespace kv::ui {

class Aplicacion;

// The provider as the section shows it: `Otro` is served like Claude.
Proveedor proveedor_mostrado(Proveedor p) noexcept;

// The hint of the key field: the beginning of the provider's keys and "…".
std::string_view pista_clave(Proveedor p) noexcept;

// Eight bullets and the key's last four characters (all of them when it has fewer).
std::string clave_enmascarada(std::string_view clave);

// "Validar y guardar" is enabled when nothing loads and the trimmed key has 10 bytes or more.
bool puede_validar(std::string_view escrita, bool cargando);
// What pressing it says when the typed key cannot be validated (none, or too short to be
// one); empty when it can.
std::string_view aviso_clave(std::string_view escrita);

// The line under the model choice: "1 modelo disponible en su cuenta.", "{} modelos
// disponibles en su cuenta." for any other count.
std::string model_count_text(std::size_t n);

// What the preparation step hands to the drawing, every frame.
struct ValoresIA {
  bool clave_guardada = false;  // `clave_api` is held
  Proveedor mostrado = Proveedor::Claude;
  bool cargando = false;
  bool captura = false;
  std::optional<std::string> clave;  // the key of the shown provider
  bool deepseek = false;
  std::optional<std::vector<ModeloIA>> lista;  // the shown provider's model list
  EstadoModelos estado;
};

// Stores a freshly validated key, snapshots `modelos_ia` and starts the automatic model fetch.
ValoresIA prepare_ai_section(Aplicacion& app);

// Draws the section from the values of `prepare_ai_section`.
void ai_settings_section(Aplicacion& app, const ValoresIA& v);

// Makes `p` the configured provider with `clave` as the held key (saved, the assistant's
// client dropped).
void change_ai_provider(Aplicacion& app, Proveedor p, std::optional<std::string> clave);

// Marks the model list as loading and starts `fetch_model_list` on the runtime.
void start_model_fetch(Aplicacion& app, Proveedor p, std::string clave, bool validar);

// The section's actions, as its tiles and buttons carry them out.
void choose_ai_provider(Aplicacion& app, Proveedor p);  // the other provider's tile
void remove_ai_key(Aplicacion& app, Proveedor p);       // "Quitar"
void change_ai_key(Aplicacion& app);                    // "Cambiar"
void keep_saved_ai_key(Aplicacion& app);                // "· Seguir usando la guardada"

}  // namespace kv::ui
