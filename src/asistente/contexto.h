// The assistant's context of one technician session and the records its provider clients and
// agent loop exchange.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cerrojo.h"
#include "estado/ajustes.h"
#include "estado/consola.h"

namespace kv {

// The assistant's JSON: objects keep their members in ascending byte order of their keys and
// are sent compact, as the providers' transcripts are written.
using JsonIA = nlohmann::json;

// The two providers' API bases. The program always uses the public endpoints; tests point a
// context at a local server. No setting or environment variable changes them, so the key only
// ever goes to its provider.
struct DestinosIA {
  std::string anthropic = "https://api.anthropic.com";
  std::string deepseek = "https://api.deepseek.com";
};

// The assistant's context of the current technician session. `clave` is the API key: it is
// sent only in the provider's header and never written anywhere else.
struct ContextoIA {
  Proveedor proveedor = Proveedor::Claude;
  std::string modelo;
  std::string clave;
  std::string equipo;
  bool unix = false;
  // The transcript in the provider's message format, oldest first; only appended to.
  std::vector<JsonIA> mensajes;
  // Answers owed to tool calls of earlier replies, sent at the start of the next request.
  std::vector<std::pair<std::string, std::string>> pendientes;
  DestinosIA destinos;
};

// The shared handle the panel keeps in `Consola::cliente`: the context behind its
// asynchronous lock, which a run of the assistant holds from start to end.
class ClienteAsistente {
 public:
  explicit ClienteAsistente(ContextoIA c) : contexto(std::move(c)) {}
  ClienteAsistente(const ClienteAsistente&) = delete;
  ClienteAsistente& operator=(const ClienteAsistente&) = delete;

  CerrojoAsincrono cerrojo;
  // Touched only by the holder of the lock's permit.
  ContextoIA contexto;
};

inline constexpr std::string_view HERRAMIENTA_COMANDO = "ejecutar_comando";
inline constexpr std::string_view HERRAMIENTA_PANTALLA = "ver_pantalla";

// One tool call of a reply. A call of a tool this program did not offer keeps its name in
// `desconocida`: it gets no card, only an error answer, so the transcript stays valid (the
// providers refuse a transcript with an unanswered call).
struct Llamada {
  std::string id;
  std::string comando;
  std::string motivo;
  bool pide_captura = false;
  std::optional<std::string> desconocida;
  friend bool operator==(const Llamada&, const Llamada&) = default;
};

// One parsed reply: its text blocks joined, and its tool calls in reply order.
struct RespuestaIA {
  std::string texto;
  std::vector<Llamada> llamadas;
  friend bool operator==(const RespuestaIA&, const RespuestaIA&) = default;
};

// The answer to one tool call, sent with the next request.
struct ResultadoLlamada {
  std::string id;
  std::string texto;
  std::optional<std::string> imagen;  // JPEG bytes
  bool es_error = false;
};

}  // namespace kv
