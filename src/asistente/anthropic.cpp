/*
 * Builds the Anthropic Messages request from an assistant context and reads the reply back into
 * that context. `anthropic_request_for` serializes the transcript with the system prompt and two
 * tools, command and screenshot. `anthropic_request` sends it through `consultar` on the blocking
 * pool, and `read_anthropic_reply` turns the reply's content blocks into text and tool calls. Only
 * a reply that passes every check appends the assistant's turn, so any failure leaves the
 * transcript as it was. The system prompt and the command schema are also used by the DeepSeek
 * client.
 */
#include "asistente/anthropic.h"

#include <sodium.h>

#include <algorithm>

#include "asistente/errores_ia.h"
#include "asistente/modelos.h"
#include "directorio/http.h"

namespace kv {

// Four paragraphs joined by blank lines: the role with the computer's name, the terminal rules
// with the shell chosen by `unix`, the screen paragraph, and the working rules.
std::string system_prompt(bool solo_texto, bool unix, std::string_view equipo) {
  std::string s;
  s += "Eres el asistente de un técnico de soporte que atiende de forma remota al equipo «";
  s += equipo;
  s += "» con Kivotel. Hablas en español de México, breve y claro, como un colega con experiencia.";
  s += "\n\n";
  s += "Trabaja con la terminal: puedes correr comandos en ese equipo con la herramienta ";
  s += HERRAMIENTA_COMANDO;
  s += "; se ejecutan en ";
  s += unix ? "sh (Linux/macOS)" : "PowerShell (Windows)";
  s += ". Cada comando corre aparte (no se conserva el directorio ni las variables entre comandos), sin "
       "ventanas ni "
       "preguntas, con un límite de 60 segundos; usa opciones no interactivas. Los comandos de sólo consulta "
       "corren de "
       "inmediato; los que cambian algo esperan la aprobación del técnico, que puede rechazarlos o "
       "editarlos. Antes de "
       "un cambio, explica en una frase qué hará y por qué.";
  s += "\n\n";
  // With `solo_texto` the screen paragraph never names the screenshot tool, so a provider that is
  // offered no such tool is not told to call it.
  if (solo_texto) {
    s += "Trabajas sólo con texto: no ves la pantalla y nunca debes suponer lo que hay en ella. Si necesitas "
         "saber algo "
         "de ella, pregúntale al técnico.";
  } else {
    s += "Trabajas con texto: no ves la pantalla y nunca debes suponer lo que hay en ella. Sólo si la salida "
         "de los "
         "comandos de verdad no basta (por ejemplo, un mensaje de error que sólo aparece en una ventana), "
         "pide verla con "
         "la herramienta ";
    s += HERRAMIENTA_PANTALLA;
    s += " explicando por qué; el técnico decide si te manda la captura. El técnico también puede mandarte "
         "una por su "
         "cuenta.";
  }
  s += "\n\n";
  s += "Trabaja por pasos: primero diagnostica con consultas, luego propone la solución. No borres datos del "
       "usuario, no "
       "desactives protecciones de seguridad y no instales nada sin que el técnico lo pida. Si un comando "
       "falla, lee el "
       "error y ajusta.";
  return s;
}

// Both fields are required and no others are allowed. The Anthropic request sends this schema with
// the tool marked strict, and the DeepSeek request sends it as the function's parameters.
JsonIA command_tool_schema() {
  return {
      {"type", "object"},
      {"properties",
       {{"comando", {{"type", "string"}, {"description", "El comando exacto a ejecutar."}}},
        {"motivo", {{"type", "string"}, {"description", "Para qué sirve, en una frase para el técnico."}}}}},
      {"required", JsonIA::array({"comando", "motivo"})},
      {"additionalProperties", false}};
}

JsonIA image_block(std::string_view jpeg) {
  std::string datos;
  // An empty picture gives an empty "data" string without calling the encoder. Otherwise, for
  // example, 3 bytes encode to 4 characters, and the length asked for is 5 because it counts the
  // NUL.
  if (!jpeg.empty()) {
    datos.resize(sodium_base64_ENCODED_LEN(jpeg.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(datos.data(), datos.size(), reinterpret_cast<const unsigned char*>(jpeg.data()),
                      jpeg.size(), sodium_base64_VARIANT_ORIGINAL);
    datos.resize(datos.size() - 1);  // the terminating NUL
  }
  return {{"type", "image"},
          {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", std::move(datos)}}}};
}

bool model_uses_fallbacks(std::string_view modelo) {
  return modelo.starts_with("claude-opus-5") || modelo.starts_with("claude-fable-5");
}

PeticionIA anthropic_request_for(const ContextoIA& c) {
  const std::string modelo = effective_model(c);
  // When this is true, the body gets "fallbacks" and the headers get the extra beta entry; the two
  // are only ever added together.
  const bool respaldo = model_uses_fallbacks(modelo);
  // The screenshot tool takes only a reason, which the agent shows to the technician.
  JsonIA pantalla = {
      {"type", "object"},
      {"properties",
       {{"motivo",
         {{"type", "string"},
          {"description", "Por qué necesitas ver la pantalla, en una frase para el técnico."}}}}},
      {"required", JsonIA::array({"motivo"})},
      {"additionalProperties", false}};
  // The whole transcript is copied in on every request; the system prompt is rebuilt each time
  // from the context's computer and system.
  JsonIA cuerpo = {
      {"model", modelo},
      {"max_tokens", 16000},
      {"system", system_prompt(false, c.unix, c.equipo)},
      {"thinking", {{"type", "adaptive"}}},
      {"tools",
       JsonIA::array({{{"name", HERRAMIENTA_COMANDO},
                       {"description", DESCRIPCION_COMANDO},
                       {"input_schema", command_tool_schema()},
                       {"strict", true}},
                      {{"name", HERRAMIENTA_PANTALLA},
                       {"description",
                        "Pide al técnico una captura de la pantalla del equipo asistido. Úsala sólo si el "
                        "texto de los comandos no basta; el técnico puede negarse."},
                       {"input_schema", std::move(pantalla)},
                       {"strict", true}}})},
      {"messages", JsonIA(c.mensajes)},
  };
  if (respaldo) cuerpo["fallbacks"] = "default";

  PeticionIA p;
  p.url = sin_barras_finales(c.destinos.anthropic) + "/v1/messages";
  // The key travels only in this header.
  p.cabeceras = {{"x-api-key", c.clave}, {"anthropic-version", "2023-06-01"}};
  if (respaldo) p.cabeceras.emplace_back("anthropic-beta", "server-side-fallback-2026-07-01");
  p.json = json_compacto(cuerpo);
  return p;
}

Resultado<RespuestaIA> read_anthropic_reply(ContextoIA& c, const RespuestaHttpIA& r) {
  // Any status outside 2xx becomes a Spanish error built from the status and the reply's
  // "error"."message". The context is left untouched.
  if (r.estado < 200 || r.estado > 299) {
    return fallo(provider_error_text(c.proveedor, r.estado, provider_error_message(r.cuerpo)));
  }
  const std::string parada = texto_de(r.cuerpo, "stop_reason");
  // A refusal fails before the content is read, so the refused turn never enters the transcript.
  if (parada == "refusal") return fallo(std::string(RECHAZO_CLAUDE));

  // A missing or non-array "content" counts as an empty list; the empty turn is still appended.
  JsonIA contenido = JsonIA::array();
  if (r.cuerpo.is_object()) {
    if (auto it = r.cuerpo.find("content"); it != r.cuerpo.end() && it->is_array()) contenido = *it;
  }
  RespuestaIA respuesta;
  for (const JsonIA& b : contenido) {
    const std::string tipo = texto_de(b, "type");
    if (tipo == "text") {
      // Text blocks are joined with a blank line, so "A" then "B" gives "A\n\nB". Other block
      // types are skipped here but stay in `contenido`.
      if (!respuesta.texto.empty()) respuesta.texto += "\n\n";
      respuesta.texto += texto_de(b, "text");
    } else if (tipo == "tool_use") {
      Llamada l;
      l.id = texto_de(b, "id");
      const std::string nombre = texto_de(b, "name");
      // A screenshot call leaves `comando` empty and sets `pide_captura`. Any other tool name is
      // kept in `desconocida`, so the call can still be answered with an error.
      if (nombre == HERRAMIENTA_COMANDO || nombre == HERRAMIENTA_PANTALLA) {
        const JsonIA entrada = b.is_object() && b.contains("input") ? b.at("input") : JsonIA();
        l.comando = texto_de(entrada, "comando");
        l.motivo = texto_de(entrada, "motivo");
        l.pide_captura = nombre == HERRAMIENTA_PANTALLA;
      } else {
        l.desconocida = nombre;
      }
      respuesta.llamadas.push_back(std::move(l));
    }
  }
  // Calls to unknown tools do not count. A reply with only such calls is treated like one with no
  // calls.
  const bool sin_llamadas = std::none_of(respuesta.llamadas.begin(), respuesta.llamadas.end(),
                                         [](const Llamada& l) { return !l.desconocida; });
  // The cut note is added only when the reply hit the token limit and has nothing to run.
  if (parada == "max_tokens" && sin_llamadas) {
    respuesta.texto += "\n\n";
    respuesta.texto += NOTA_CORTADA;
  }
  // The raw blocks, including tool_use and any other kinds, become the assistant's turn so the
  // next request replays them exactly. This happens only after every failure return above.
  c.mensajes.push_back({{"role", "assistant"}, {"content", std::move(contenido)}});
  return respuesta;
}

Tarea<Resultado<RespuestaIA>> anthropic_request(ContextoIA& c, PoolBloqueo& bloqueo) {
  // A transport failure is wrapped as "No se pudo contactar a Anthropic: …" and returned without
  // reading a reply.
  auto r = co_await consultar(anthropic_request_for(c), bloqueo, anthropic_contact_error);
  if (!r) co_return std::unexpected(r.error());
  co_return read_anthropic_reply(c, *r);
}

}  // namespace kv
