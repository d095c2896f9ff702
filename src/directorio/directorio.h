// The directory client: short-code lookup, signed registration and the registration loop.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/codigo.h"
#include "base/error.h"
#include "base/runtime.h"
#include "directorio/http.h"

namespace kv {

inline constexpr std::chrono::seconds ESPERA_TRAS_EXITO{300};
inline constexpr std::chrono::seconds ESPERA_TRAS_FALLO{60};

// ---- Lookup ---------------------------------------------------------------------------------

// base without trailing "/", then "/v1/equipo/" and the 12 signs.
std::string lookup_url(std::string_view base, std::string_view codigo);

// The key of an answer to the lookup of `codigo` (12 signs, normalised), or the error text
// the technician sees.
Resultado<LlavePublica> interpret_lookup(const std::string& url, const Resultado<RespuestaHttp>& respuesta,
                                         std::string_view codigo);

// Builds the client, asks the directory and interprets the answer. Blocking.
Resultado<LlavePublica> lookup_code(std::string_view base, std::string_view codigo);

// The `codigo()` of a lookup's error when the directory gave no answer at all.
inline constexpr int ERROR_DIRECTORIO_SIN_RESPUESTA = 0x4449;

// Strict hexadecimal decoding with the decoder's own error texts
// ("Odd number of digits", "Invalid character 'x' at position n").
Resultado<std::string> decode_hex_text(std::string_view texto);

// ---- Registration ---------------------------------------------------------------------------

using Firma = std::array<std::uint8_t, 64>;
// Signs bytes with the device key (Ed25519, RFC 8032).
using Firmante = std::function<Firma(std::span<const std::uint8_t>)>;

std::string registration_url(std::string_view base);
// The signed text: prefix "|" id "|" variant "|" ts.
std::string registration_text(std::string_view id_hex, std::uint8_t variante, std::uint64_t ts);
// The compact JSON body, members in the order firma, id, ts, variante, version.
std::string registration_body(const LlavePublica& llave, const Firmante& firmar, std::uint8_t variante,
                              std::uint64_t ts);

struct RespuestaRegistro {
  enum class Tipo { Exito, Ocupado, Fallo } tipo = Tipo::Fallo;
  bool sin_respuesta = false;            // the request went out and no answer came
  std::optional<std::uint8_t> variante;  // success: an unsigned integer below 16
  std::optional<std::string> codigo;     // success: a non-empty string
};
RespuestaRegistro interpret_registration(const Resultado<RespuestaHttp>& respuesta);

// One request for `variante` at Unix time `ts`. Blocking.
RespuestaRegistro register_once(std::string_view base, const LlavePublica& llave, const Firmante& firmar,
                                std::uint8_t variante, std::uint64_t ts);

// Where the loop leaves its results: the shared state in the program, a recorder in tests.
class DestinoRegistro {
 public:
  virtual ~DestinoRegistro() = default;
  // `contestada`: the directory answered the attempt (no answer means the server is out of
  // reach; an attempt that could not be made counts as answered).
  virtual void set_registrado(bool registrado, bool contestada) = 0;
  virtual void set_mi_codigo(std::string codigo) = 0;
  virtual void save_variant(std::uint8_t variante) = 0;
};

struct OpcionesRegistro {
  std::string base;
  LlavePublica llave{};
  Firmante firmar;
  std::uint8_t variante = 0;  // as loaded at start
  PoolBloqueo* bloqueo = nullptr;
  // Waits between attempts (a timer in the program; a recorder in tests).
  std::function<Tarea<void>(Reloj::duration)> esperar;
  // Unix seconds from the system clock; none before 1970.
  std::function<std::optional<std::uint64_t>()> ahora_unix;
};

// Keeps this computer's entry alive forever: 300 s after a success, 60 s after a failure, at
// once to the next variant after a 409. A whole turn of 409 answers counts as a failure. The
// answer's "codigo" is taken only when it is a code of this computer's key. With an empty
// base or in capture mode it marks the computer registered and returns.
Tarea<void> registration_loop(OpcionesRegistro op, DestinoRegistro& destino);

// Unix seconds now, none before 1970.
std::optional<std::uint64_t> unix_now_checked();

}  // namespace kv
