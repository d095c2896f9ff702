// The Spanish failure texts of the assistant's requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "asistente/contexto.h"
#include "base/error.h"
#include "estado/ajustes.h"

namespace kv {

// The provider's name in the status texts: "DeepSeek", or "Claude (Anthropic)" for Claude
// and Otro.
std::string_view provider_error_name(Proveedor p) noexcept;
// The provider's name in the contact texts: "DeepSeek" or "Anthropic".
std::string_view provider_contact_name(Proveedor p) noexcept;

// The text for an error status of the provider; `mensaje` is the reply's "error"."message"
// (empty when missing), shown only for 404 and the statuses without a text of their own.
std::string provider_error_text(Proveedor p, std::uint16_t estado, std::string_view mensaje);

// The reply's "error"."message" when it is a text, else empty.
std::string provider_error_message(const JsonIA& cuerpo);

// "No se pudo contactar a Anthropic: {}" / "… DeepSeek: {}" with the client's description.
Error anthropic_contact_error(const Error& causa);
Error deepseek_contact_error(const Error& causa);

// "No se pudo contactar a {}. Revise su conexión a internet."; the client's failure is dropped.
Error model_list_contact_error(std::string_view nombre, const Error& causa);

}  // namespace kv
