/*
 * Fetches a provider's model list and keeps the outcome for the settings window. fetch_model_list
 * builds a client, sends the GET from model_list_request on the blocking pool through
 * enviar_peticion, and hands the reply to read_model_list, which walks the "data" array one entry
 * at a time with parse_model_list. The outcome, a list or an error text, is written into the
 * shared ModelosIA under its mutex, and then a repaint is requested. pick_model later chooses
 * which listed id to use.
 */
#include "asistente/modelos.h"

#include <fmt/format.h>

#include "asistente/errores_ia.h"
#include "base/texto.h"
#include "directorio/http.h"

namespace kv {

std::string_view default_model(Proveedor p) noexcept {
  return p == Proveedor::DeepSeek ? MODELO_DEEPSEEK : MODELO_CLAUDE;
}

// Packs the context's provider and model into a Config and delegates to the overload that takes a
// Config.
std::string effective_model(const ContextoIA& contexto) {
  return effective_model(Config{contexto.proveedor, contexto.modelo});
}

std::string pick_model(Proveedor p, const std::vector<ModeloIA>& lista, std::string_view configurado) {
  const std::string_view t = recortar(configurado);
  const std::string_view d = default_model(p);
  auto listado = [&](std::string_view id) {
    return std::any_of(lista.begin(), lista.end(), [&](const ModeloIA& m) { return m.first == id; });
  };
  // Example: configured "  x " with list {x, y} gives "x"; configured "z" with the default
  // unlisted gives "x", the first entry; an empty list always falls back to the default.
  if (!t.empty() && listado(t)) return std::string(t);
  if (listado(d)) return std::string(d);
  if (!lista.empty()) return lista.front().first;
  return std::string(d);
}

std::optional<ModeloIA> parse_model_list(const JsonIA& data, std::size_t& i) {
  if (!data.is_array()) return std::nullopt;
  // `i` moves past every entry it inspects, skipped ones included, so the next call resumes after
  // the model just returned; a non-array or an exhausted list ends the walk.
  while (i < data.size()) {
    const JsonIA& e = data[i++];
    if (!e.is_object()) continue;
    auto id = e.find("id");
    if (id == e.end() || !id->is_string()) continue;
    auto nombre = e.find("display_name");
    std::string mostrado =
        nombre != e.end() && nombre->is_string() ? nombre->get<std::string>() : id->get<std::string>();
    return ModeloIA{id->get<std::string>(), std::move(mostrado)};
  }
  return std::nullopt;
}

PeticionIA model_list_request(Proveedor p, std::string_view clave, const DestinosIA& destinos) {
  PeticionIA r;
  r.limite = LIMITE_LISTA_MODELOS;
  if (p == Proveedor::DeepSeek) {
    r.url = sin_barras_finales(destinos.deepseek) + "/models";
    r.cabeceras = {{"Authorization", fmt::format("Bearer {}", clave)}};
  } else {
    r.url = sin_barras_finales(destinos.anthropic) + "/v1/models?limit=100";
    r.cabeceras = {{"x-api-key", std::string(clave)}, {"anthropic-version", "2023-06-01"}};
  }
  return r;
}

Resultado<std::vector<ModeloIA>> read_model_list(Proveedor p, const RespuestaHttpIA& r) {
  if (r.estado != 200) {
    // Any status other than 200, 0 included, fails with a text built from the status and the
    // message taken from the body.
    return fallo(provider_error_text(p, r.estado, provider_error_message(r.cuerpo)));
  }
  std::vector<ModeloIA> lista;
  // A null body (unreadable, too large or not JSON) or one without "data" leaves the list empty,
  // which leads to the "no model" failure below.
  if (r.cuerpo.is_object()) {
    if (auto d = r.cuerpo.find("data"); d != r.cuerpo.end()) {
      std::size_t i = 0;
      while (auto m = parse_model_list(*d, i)) lista.push_back(std::move(*m));
    }
  }
  if (lista.empty()) {
    return fallo(fmt::format("La API key funciona, pero {} no ofrece ningún modelo a su cuenta.",
                             provider_contact_name(p)));
  }
  return lista;
}

Tarea<void> fetch_model_list(std::string clave, std::shared_ptr<ModelosIA> modelos,
                             std::shared_ptr<Repintador> gui, bool validar, Proveedor proveedor,
                             PoolBloqueo& bloqueo, DestinosIA destinos) {
  // Starts as an empty success, so each branch only has to overwrite it.
  Resultado<std::vector<ModeloIA>> resultado{std::vector<ModeloIA>{}};
  auto cliente = ai_http_client();
  if (!cliente) {
    resultado = std::unexpected(cliente.error());
  } else {
    // The request copies `clave` into its header values, so `clave` is still intact when it is
    // moved into `validada` below.
    auto r = co_await enviar_peticion(std::move(*cliente), model_list_request(proveedor, clave, destinos),
                                      bloqueo);
    if (!r)
      resultado = std::unexpected(model_list_contact_error(provider_contact_name(proveedor), r.error()));
    else
      resultado = read_model_list(proveedor, *r);
  }
  // The lock is taken only after the network wait and stays held to the end, the repaint request
  // included.
  std::lock_guard l(modelos->m);
  if (!resultado) {
    modelos->estado_modelos = {EstadoModelos::Tipo::Error, resultado.error().completo()};
  } else {
    modelos->estado_modelos = {EstadoModelos::Tipo::Cargado, {}};
    (proveedor == Proveedor::DeepSeek ? modelos->lista_deepseek : modelos->lista_claude) =
        std::move(*resultado);
    // Only a successful fetch with `validar` set records the key; emplace replaces any pair stored
    // earlier.
    if (validar) modelos->validada.emplace(proveedor, std::move(clave));
  }
  if (gui) gui->pedir_repintado();
}

}  // namespace kv
