// The assistant's HTTP client: one new libcurl handle per request, the whole exchange limited
// to 300 s, the program's user agent, TLS verified, no redirects followed, verbose output
// never on. The exchange runs on the blocking pool; its wait is cancellable and a cancelled
// transfer stops within about a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asistente/contexto.h"
#include "base/error.h"
#include "base/runtime.h"

namespace kv {

inline constexpr std::chrono::seconds LIMITE_PETICION_IA{300};
// A reply body larger than this counts as unreadable.
inline constexpr std::size_t LIMITE_RESPUESTA_IA = 16u << 20;
// JSON from a provider nested deeper than this counts as no JSON.
inline constexpr int PROFUNDIDAD_JSON_IA = 128;

struct PeticionIA {
  std::string url;
  std::vector<std::pair<std::string, std::string>> cabeceras;  // name, value
  std::optional<std::string> json;                             // POSTed as JSON; GET without it
  Reloj::duration limite = LIMITE_PETICION_IA;
};

struct RespuestaHttpIA {
  std::uint16_t estado = 0;
  JsonIA cuerpo;  // null when the body could not be read to its end or is no JSON
};

class ClienteHttpIA {
 public:
  ~ClienteHttpIA();
  ClienteHttpIA(ClienteHttpIA&&) noexcept;
  ClienteHttpIA& operator=(ClienteHttpIA&&) noexcept;

  // The blocking exchange. Fails only when no reply arrived (connection, TLS, time-out before
  // the reply's head, a header value that cannot be sent, `parar` set); the failure's text is
  // the library's description and never holds a header value.
  Resultado<RespuestaHttpIA> realizar(const PeticionIA& peticion, const std::atomic<bool>& parar);

 private:
  friend Resultado<ClienteHttpIA> ai_http_client();
  explicit ClienteHttpIA(void* curl) : curl_(curl) {}
  void* curl_ = nullptr;
};

// A new client; the library's own failure when it cannot be built.
Resultado<ClienteHttpIA> ai_http_client();

// Runs `peticion` on `bloqueo` and waits for it without holding a thread of the runtime.
Tarea<Resultado<RespuestaHttpIA>> enviar_peticion(ClienteHttpIA cliente, PeticionIA peticion,
                                                  PoolBloqueo& bloqueo);

// A new client (its build failure returned as it is) running `peticion`; no reply becomes
// `sin_respuesta` of the client's failure.
Tarea<Resultado<RespuestaHttpIA>> consultar(PeticionIA peticion, PoolBloqueo& bloqueo,
                                            Error (*sin_respuesta)(const Error&));

// JSON from outside: null when it is no JSON document, holds invalid UTF-8, or nests deeper
// than PROFUNDIDAD_JSON_IA.
JsonIA json_acotado(std::string_view texto);

// Compact JSON with members in ascending key order; invalid UTF-8 is replaced, never thrown.
std::string json_compacto(const JsonIA& j);

// o[clave] when `o` is an object holding it, else null.
JsonIA miembro(const JsonIA& o, std::string_view clave);
// o[clave] when `o` is an object and that member is a text, else empty.
std::string texto_de(const JsonIA& o, std::string_view clave);

}  // namespace kv
