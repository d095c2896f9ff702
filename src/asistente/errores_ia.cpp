/*
 * Maps the providers' HTTP statuses and contact failures to the Spanish messages shown to the
 * technician. Claude and Otro share the Anthropic names.
 */
#include "asistente/errores_ia.h"

#include <fmt/format.h>

#include "asistente/http_ia.h"

namespace kv {

std::string_view provider_error_name(Proveedor p) noexcept {
  return p == Proveedor::DeepSeek ? "DeepSeek" : "Claude (Anthropic)";
}

std::string_view provider_contact_name(Proveedor p) noexcept {
  return p == Proveedor::DeepSeek ? "DeepSeek" : "Anthropic";
}

std::string provider_error_text(Proveedor p, std::uint16_t estado, std::string_view mensaje) {
  const std::string_view n = provider_error_name(p);
  // The statuses 401/403 (key), 402 (balance), 404 (model, with the provider's message) and 429
  // (limit) have their own texts; any 5xx says the service failed.
  switch (estado) {
    case 401:
    case 403:
      return fmt::format(
          "La API key de {} no es válida o no tiene permiso. Revísela en Ajustes → Asistente de IA.", n);
    case 402:
      return fmt::format("Su cuenta de {} no tiene saldo. Recárguela con el proveedor.", n);
    case 404:
      return fmt::format("Ese modelo no existe en {} o su cuenta no tiene acceso: {}", n, mensaje);
    case 429:
      return fmt::format(
          "Límite de uso de {} alcanzado. Espere un momento o revise su saldo con el proveedor.", n);
    default:
      break;
  }
  if (estado >= 500 && estado <= 599)
    return fmt::format("{} está saturado o falló. Intente de nuevo en un momento.", n);
  // Every other status shows its number and the message. For example, DeepSeek with status 400 and
  // "bad" gives "Error de DeepSeek (400): bad".
  return fmt::format("Error de {} ({}): {}", n, estado, mensaje);
}

std::string provider_error_message(const JsonIA& cuerpo) {
  return texto_de(miembro(cuerpo, "error"), "message");
}

Error anthropic_contact_error(const Error& causa) {
  return Error(fmt::format("No se pudo contactar a Anthropic: {}", causa.completo()));
}

Error deepseek_contact_error(const Error& causa) {
  return Error(fmt::format("No se pudo contactar a DeepSeek: {}", causa.completo()));
}

// The cause is not shown; the text only names the service and asks the technician to check the
// connection.
Error model_list_contact_error(std::string_view nombre, const Error&) {
  return Error(fmt::format("No se pudo contactar a {}. Revise su conexión a internet.", nombre));
}

}  // namespace kv
