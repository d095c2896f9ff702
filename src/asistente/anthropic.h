// The Anthropic Messages client, and what the DeepSeek client and the agent loop share with it:
// the system prompt, the command tool's schema and the picture block.
#pragma once

#include <string>
#include <string_view>

#include "asistente/contexto.h"
#include "asistente/http_ia.h"
#include "base/runtime.h"

namespace kv {

inline constexpr std::string_view DESCRIPCION_COMANDO =
    "Ejecuta un comando en el equipo asistido y devuelve su salida (stdout y stderr juntos) y su código de "
    "salida.";
inline constexpr std::string_view RECHAZO_CLAUDE = "Claude no quiso responder a eso. Reformule la petición.";
inline constexpr std::string_view NOTA_CORTADA = "[respuesta cortada por largo]";

// The system prompt: four paragraphs; `solo_texto` gives the screen paragraph of a provider
// that takes no pictures.
std::string system_prompt(bool solo_texto, bool unix, std::string_view equipo);

// The input schema of "ejecutar_comando".
JsonIA command_tool_schema();

// An Anthropic picture block holding `jpeg` in standard Base64.
JsonIA image_block(std::string_view jpeg);

// True when the model text begins with "claude-opus-5" or "claude-fable-5".
bool model_uses_fallbacks(std::string_view modelo);

// The request for the context's transcript: URL, headers and compact body.
PeticionIA anthropic_request_for(const ContextoIA& contexto);

// Reads a reply: on success appends the assistant's turn to `mensajes` and returns the text
// and calls; a failure leaves `mensajes` as it was.
Resultado<RespuestaIA> read_anthropic_reply(ContextoIA& contexto, const RespuestaHttpIA& r);

// Sends the transcript and reads the reply. The caller holds the context's lock.
Tarea<Resultado<RespuestaIA>> anthropic_request(ContextoIA& contexto, PoolBloqueo& bloqueo);

}  // namespace kv
