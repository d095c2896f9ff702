// The DeepSeek chat-completions client and the provider dispatch of the agent loop.
#pragma once

#include "asistente/contexto.h"
#include "asistente/http_ia.h"
#include "base/runtime.h"

namespace kv {

inline constexpr std::string_view SIN_RESPUESTA_DEEPSEEK = "DeepSeek no devolvió respuesta.";

// The request for the context's transcript behind a fresh system message.
PeticionIA deepseek_request_for(const ContextoIA& contexto);

// Reads a reply: on success appends the assistant's turn to `mensajes`; a failure leaves
// `mensajes` as it was.
Resultado<RespuestaIA> read_deepseek_reply(ContextoIA& contexto, const RespuestaHttpIA& r);

// The next reply of the context's provider: DeepSeek served here, Claude and Otro by the
// Anthropic client. The caller holds the context's lock.
Tarea<Resultado<RespuestaIA>> deepseek_request(ContextoIA& contexto, PoolBloqueo& bloqueo);

}  // namespace kv
