/*
 * The chat-completions client for DeepSeek. Each request puts a fresh system message in front of
 * the stored transcript and offers only the command tool. The reply's first choice is parsed into
 * text and calls, and is appended as an assistant turn in DeepSeek's own format.
 * `deepseek_request` is the provider dispatch: any other provider goes to the Anthropic client.
 */
#include "asistente/deepseek.h"

#include <fmt/format.h>

#include "asistente/anthropic.h"
#include "asistente/errores_ia.h"
#include "asistente/modelos.h"
#include "directorio/http.h"

namespace kv {

PeticionIA deepseek_request_for(const ContextoIA& c) {
  JsonIA mensajes = JsonIA::array();
  // The system message is added per request and never stored, so it does not pile up in
  // `mensajes`.
  mensajes.push_back({{"role", "system"}, {"content", system_prompt(true, c.unix, c.equipo)}});
  for (const auto& m : c.mensajes) mensajes.push_back(m);
  JsonIA cuerpo = {
      {"model", effective_model(c)},
      {"messages", std::move(mensajes)},
      {"tools", JsonIA::array({{{"type", "function"},
                                {"function",
                                 {{"name", HERRAMIENTA_COMANDO},
                                  {"description", DESCRIPCION_COMANDO},
                                  {"parameters", command_tool_schema()}}}}})},
  };
  PeticionIA p;
  p.url = sin_barras_finales(c.destinos.deepseek) + "/chat/completions";
  p.cabeceras = {{"Authorization", fmt::format("Bearer {}", c.clave)}};
  p.json = json_compacto(cuerpo);
  return p;
}

Resultado<RespuestaIA> read_deepseek_reply(ContextoIA& c, const RespuestaHttpIA& r) {
  if (r.estado < 200 || r.estado > 299) {
    return fallo(provider_error_text(Proveedor::DeepSeek, r.estado, provider_error_message(r.cuerpo)));
  }
  // Only the first choice's "message" is read. A missing one fails before the transcript is
  // touched.
  const JsonIA opciones = miembro(r.cuerpo, "choices");
  const JsonIA m = opciones.is_array() && !opciones.empty() ? miembro(opciones[0], "message") : JsonIA();
  if (m.is_null()) return fallo(std::string(SIN_RESPUESTA_DEEPSEEK));

  const JsonIA llamadas = miembro(m, "tool_calls");
  // The stored turn keeps "content" as sent, even when null. "tool_calls" is added only when it is
  // an array, so the later tool answers match their calls.
  JsonIA turno = {{"role", "assistant"}, {"content", miembro(m, "content")}};
  if (llamadas.is_array()) turno["tool_calls"] = llamadas;

  RespuestaIA respuesta;
  respuesta.texto = texto_de(m, "content");
  if (llamadas.is_array()) {
    for (const JsonIA& e : llamadas) {
      const JsonIA funcion = miembro(e, "function");
      Llamada l;
      l.id = texto_de(e, "id");
      const std::string nombre = texto_de(funcion, "name");
      if (nombre == HERRAMIENTA_COMANDO) {
        const JsonIA a = miembro(funcion, "arguments");
        // "arguments" is a JSON text. A non-string is read as "{}", which leaves the command and
        // the reason empty.
        const JsonIA args = json_acotado(a.is_string() ? a.get<std::string>() : std::string("{}"));
        l.comando = texto_de(args, "comando");
        l.motivo = texto_de(args, "motivo");
      } else {
        l.desconocida = nombre;  // this client offers no other tool, not even the screenshot
      }
      respuesta.llamadas.push_back(std::move(l));
    }
  }
  c.mensajes.push_back(std::move(turno));
  return respuesta;
}

Tarea<Resultado<RespuestaIA>> deepseek_request(ContextoIA& c, PoolBloqueo& bloqueo) {
  // Claude and Otro contexts are sent to the Anthropic client instead.
  if (c.proveedor != Proveedor::DeepSeek) co_return co_await anthropic_request(c, bloqueo);
  auto r = co_await consultar(deepseek_request_for(c), bloqueo, deepseek_contact_error);
  if (!r) co_return std::unexpected(r.error());
  co_return read_deepseek_reply(c, *r);
}

}  // namespace kv
