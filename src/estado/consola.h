// The records of the terminal and assistant panel that the shared state holds. Their
// behaviour belongs to the remote console and the assistant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kv {

enum class EstadoComando : std::uint8_t {
  EsperandoAprobacion = 0,
  Ejecutando = 1,
  Hecho = 2,
  Rechazado = 3,
  Detenido = 4,
};

// One command card of the panel.
struct ComandoConsola {
  std::string texto;
  std::string motivo;
  std::string salida;
  std::optional<std::string> editado;
  std::optional<std::int32_t> codigo_salida;
  std::uint64_t id = 0;
  bool propuesto_por_ia = false;
  bool pide_captura = false;
  EstadoComando estado = EstadoComando::EsperandoAprobacion;
  friend bool operator==(const ComandoConsola&, const ComandoConsola&) = default;
};

struct EntradaUsuario {
  std::string texto;
  friend bool operator==(const EntradaUsuario&, const EntradaUsuario&) = default;
};
struct EntradaAsistente {
  std::string texto;
  friend bool operator==(const EntradaAsistente&, const EntradaAsistente&) = default;
};
struct EntradaNota {
  std::string texto;
  friend bool operator==(const EntradaNota&, const EntradaNota&) = default;
};

// One entry of the panel, in this order: the technician's message, the assistant's reply,
// a notice line, a command card.
using EntradaConsola = std::variant<EntradaUsuario, EntradaAsistente, EntradaNota, ComandoConsola>;

// The technician's answer to one proposal of the assistant: run `comando` (as proposed or
// edited; empty for a screenshot request) or refuse.
struct Decision {
  enum class Tipo : std::uint8_t { Ejecutar, Rechazar };
  Tipo tipo = Tipo::Rechazar;
  std::string comando;
};

// The assistant's provider client; defined by the assistant.
class ClienteAsistente;

}  // namespace kv
