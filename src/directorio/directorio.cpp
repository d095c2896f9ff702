/*
 * Talks to the directory service: it looks up a short code to get a device's public key, and it
 * keeps this computer's registration alive. A lookup builds the URL, fetches it with a fresh
 * blocking HTTP client, and turns the status and the JSON "id" into a 32-byte key. That key is
 * checked both as a valid key and against the asked code. Registration signs a text of key,
 * variant and time, posts it as JSON, and sorts the answer into success, taken or failure.
 * registration_loop repeats this forever on the blocking pool, moving to the next variant whenever
 * the current one is taken.
 */
#include "directorio/directorio.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/prefijos.h"
#include "base/texto.h"

namespace kv {

// ---- Lookup ---------------------------------------------------------------------------------

std::string lookup_url(std::string_view base, std::string_view codigo) {
  return sin_barras_finales(base) + "/v1/equipo/" + std::string(codigo);
}

// Each pair of digits gives one byte, high digit first: "4a" → 0x4A. An empty text gives an empty
// string, and an odd length fails before any character is examined.
Resultado<std::string> decode_hex_text(std::string_view texto) {
  if (texto.size() % 2 != 0) return fallo("Odd number of digits");
  std::string out;
  out.reserve(texto.size() / 2);
  auto valor = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < texto.size(); i += 2) {
    // Both digits are checked before the byte is built, so the error names the first bad character
    // by its byte offset. For example, "0g" reports 'g' at position 1.
    for (std::size_t j = i; j < i + 2; ++j) {
      if (valor(texto[j]) < 0) {
        std::string c;
        std::size_t k = j;
        // A bad character is shown whole when the rest is valid UTF-8. Otherwise its single byte
        // is shown with a replacement and controls removed, so the message stays printable.
        if (es_utf8(texto.substr(j))) {
          anadir_utf8(c, siguiente_escalar(texto, k));
        } else {
          c = sin_controles(utf8_con_reemplazo(texto.substr(j, 1)));
        }
        return fallo(fmt::format("Invalid character '{}' at position {}", c, j));
      }
    }
    out.push_back(static_cast<char>(valor(texto[i]) * 16 + valor(texto[i + 1])));
  }
  return out;
}

Resultado<LlavePublica> interpret_lookup(const std::string& url, const Resultado<RespuestaHttp>& respuesta,
                                         std::string_view codigo) {
  // Uses a distinct error code so callers can tell an unreachable directory from an answer that
  // refused the code.
  if (!respuesta)
    return std::unexpected(Error("No se pudo consultar el código. Pida al otro equipo su dirección completa.",
                                 {}, ERROR_DIRECTORIO_SIN_RESPUESTA));
  const std::string mostrado = format_code(codigo);
  // Only 200 continues to the body. Any other status, 2xx included, becomes a message with the
  // status text.
  switch (respuesta->estado) {
    case 200:
      break;
    case 404:
      return fallo(fmt::format("No hay ningún equipo con el código {}. Revise lo que escribió.", mostrado));
    case 410:
      return fallo(fmt::format("El equipo {} no está en línea. Pida que abra Kivotel.", mostrado));
    case 429:
      return fallo("Demasiados intentos. Espere un minuto.");
    default:
      return fallo(fmt::format("No se pudo consultar el código ({}).", texto_estado_http(respuesta->estado)));
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(respuesta->cuerpo);
  } catch (const nlohmann::json::exception& e) {
    // Only this error quotes the URL, with the parser's text given as the cause.
    return fallo(fmt::format("error decoding response body for url ({})", url), {e.what()});
  }
  std::string id;
  if (j.is_object()) {
    auto it = j.find("id");
    if (it != j.end() && it->is_string()) id = it->get<std::string>();
  }
  // A missing or non-string "id" leaves an empty text, which decodes to zero bytes and fails the
  // 32-byte check below.
  auto bytes = decode_hex_text(id);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != 32) return fallo("respuesta inválida");
  LlavePublica llave{};
  std::copy(bytes->begin(), bytes->end(), llave.begin());
  if (!es_llave_valida(llave)) return fallo("la clave del equipo no es una clave pública válida");
  // The key is returned only when code_matches_key accepts it for the code that was asked for, not
  // just any valid key the answer carries.
  if (!code_matches_key(llave, codigo)) return fallo("La respuesta no corresponde al código.");
  return llave;
}

// A new client is built for each lookup, and its handle is released when the call returns.
Resultado<LlavePublica> lookup_code(std::string_view base, std::string_view codigo) {
  auto cliente = build_http_client();
  if (!cliente) return std::unexpected(cliente.error());
  const std::string url = lookup_url(base, codigo);
  return interpret_lookup(url, cliente->get(url), codigo);
}

// ---- Registration ---------------------------------------------------------------------------

std::string registration_url(std::string_view base) { return sin_barras_finales(base) + "/v1/registro"; }

// fmt prints std::uint8_t as a number, so variant 3 at time 1000 gives "<prefix>|<id>|3|1000".
std::string registration_text(std::string_view id_hex, std::uint8_t variante, std::uint64_t ts) {
  return fmt::format("{}|{}|{}|{}", PREFIJO_REGISTRO, id_hex, variante, ts);
}

// The signature covers exactly the text from registration_text with the same id, variant and time.
// Both are sent so the directory can rebuild that text. The hex id and signature need no JSON
// escaping.
std::string registration_body(const LlavePublica& llave, const Firmante& firmar, std::uint8_t variante,
                              std::uint64_t ts) {
  const std::string id = hex(llave);
  const std::string firmado = registration_text(id, variante, ts);
  const Firma firma =
      firmar(std::span(reinterpret_cast<const std::uint8_t*>(firmado.data()), firmado.size()));
  return fmt::format(R"({{"firma":"{}","id":"{}","ts":{},"variante":{},"version":"{}"}})", hex(firma), id, ts,
                     variante, VERSION_PROGRAMA);
}

// Only 409 means taken. No answer sets sin_respuesta, any other non-2xx status is a plain answered
// failure, and every 2xx status counts as success even with an unreadable body.
RespuestaRegistro interpret_registration(const Resultado<RespuestaHttp>& respuesta) {
  RespuestaRegistro r;
  if (!respuesta) {
    r.sin_respuesta = true;
    return r;
  }
  if (respuesta->estado == 409) {
    r.tipo = RespuestaRegistro::Tipo::Ocupado;
    return r;
  }
  if (respuesta->estado < 200 || respuesta->estado > 299) return r;
  r.tipo = RespuestaRegistro::Tipo::Exito;
  // Parsing without exceptions gives a discarded value on bad JSON, which fails is_object, so the
  // success stays with no variant or code.
  const auto j = nlohmann::json::parse(respuesta->cuerpo, nullptr, false);
  if (!j.is_object()) return r;
  if (auto it = j.find("variante"); it != j.end() && it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // Variants at or above VARIANTES_CODIGO are ignored, as are negative or non-integer values,
    // which fail is_number_unsigned.
    if (v < VARIANTES_CODIGO) r.variante = static_cast<std::uint8_t>(v);
  }
  if (auto it = j.find("codigo"); it != j.end() && it->is_string()) {
    auto c = it->get<std::string>();
    if (!c.empty()) r.codigo = std::move(c);
  }
  return r;
}

RespuestaRegistro register_once(std::string_view base, const LlavePublica& llave, const Firmante& firmar,
                                std::uint8_t variante, std::uint64_t ts) {
  auto cliente = build_http_client();
  // A client that cannot be built gives the default answer: Fallo with sin_respuesta false, so it
  // counts as answered.
  if (!cliente) return {};
  return interpret_registration(
      cliente->post_json(registration_url(base), registration_body(llave, firmar, variante, ts)));
}

std::optional<std::uint64_t> unix_now_checked() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock set before 1970 gives a negative count. This is reported as none instead of wrapping
  // to a huge unsigned value.
  if (s < 0) return std::nullopt;
  return static_cast<std::uint64_t>(s);
}

Tarea<void> registration_loop(OpcionesRegistro op, DestinoRegistro& destino) {
  // Any value of KIVOTEL_CAPTURA, even an empty one, turns registration off.
  if (op.base.empty() || entorno_utf8("KIVOTEL_CAPTURA").has_value()) {
    destino.set_registrado(true, true);
    co_return;
  }
  // Brings a stored variant back into range, so an out-of-range value cannot be sent.
  std::uint8_t variante = static_cast<std::uint8_t>(op.variante % VARIANTES_CODIGO);
  int ocupados_seguidos = 0;
  for (;;) {
    RespuestaRegistro r;
    // With no time, r stays a default answered failure, and the loop waits the failure delay.
    if (auto ts = op.ahora_unix()) {
      // op lives in the coroutine frame as a by-value parameter, so the reference stays valid
      // while the call runs on the pool.
      r = co_await en_bloqueo(*op.bloqueo, [&op, variante, t = *ts] {
        return register_once(op.base, op.llave, op.firmar, variante, t);
      });
    }
    if (r.tipo == RespuestaRegistro::Tipo::Ocupado) {
      variante = static_cast<std::uint8_t>((variante + 1) % VARIANTES_CODIGO);
      destino.save_variant(variante);
      destino.set_mi_codigo(derive_short_code(op.llave, variante));
      // Tries each variant at most once per turn. After VARIANTES_CODIGO 409 answers in a row, the
      // loop falls through to the pause.
      if (++ocupados_seguidos < VARIANTES_CODIGO) continue;
      // Every variant is taken: pause like a failure instead of going round at full speed.
      ocupados_seguidos = 0;
      destino.set_registrado(false, true);
      co_await op.esperar(ESPERA_TRAS_FALLO);
      continue;
    }
    ocupados_seguidos = 0;
    const bool exito = r.tipo == RespuestaRegistro::Tipo::Exito;
    if (exito) {
      // The server's variant wins when it differs, and it is saved for the next start.
      if (r.variante && *r.variante != variante) {
        variante = *r.variante;
        destino.save_variant(variante);
      }
      if (r.codigo && code_matches_key(op.llave, *r.codigo)) destino.set_mi_codigo(*r.codigo);
    }
    // An attempt that was not made or got an error status still counts as answered; only a missing
    // answer marks the server out of reach.
    destino.set_registrado(exito, !r.sin_respuesta);
    co_await op.esperar(exito ? ESPERA_TRAS_EXITO : ESPERA_TRAS_FALLO);
  }
}

}  // namespace kv
