// The session messages of the control stream: one enumeration of 17 kinds whose variant
// index is the wire tag, and the records they carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/compartidos.h"

// The kinds live in kv::proto because `Resultado` is also kv's result alias.
namespace kv::proto {

enum class Boton : std::uint8_t { Izquierdo = 0, Derecho = 1, Medio = 2 };

// A key of the keyboard: 17 variants; only `Caracter` and `Funcion` carry a field.
struct Tecla {
  enum class Tipo : std::uint8_t {
    Caracter = 0,
    Intro,
    Tabulador,
    Retroceso,
    Escape,
    Espacio,
    Suprimir,
    Insertar,
    Inicio,
    Final,
    RePag,
    AvPag,
    Izquierda,
    Derecha,
    Arriba,
    Abajo,
    Funcion = 16,
  };
  Tipo tipo = Tipo::Intro;
  char32_t caracter = 0;     // `Caracter` only: a Unicode scalar value
  std::uint8_t funcion = 0;  // `Funcion` only: the function key's number

  static Tecla de_caracter(char32_t c) { return {Tipo::Caracter, c, 0}; }
  static Tecla de_funcion(std::uint8_t n) { return {Tipo::Funcion, 0, n}; }
  friend bool operator==(const Tecla&, const Tecla&) = default;
};

using kv::InfoRed;
using kv::Pantalla;

inline constexpr std::uint32_t VERSION_PROTOCOLO = 2;

// What one message may carry. Beyond these bounds a body is refused as malformed, each
// checked as its count or length is read, before anything is allocated for it: whatever a peer
// sends decodes to a small multiple of its bytes and costs little once shown or kept. Each
// bound is above what an honest sender writes, and the program's own senders keep to it.

// The most characters (Unicode scalar values) one `Texto` may hold. The technician's window
// sends what one key press types; a longer one is refused as malformed, so that no single
// message can keep the other computer typing for long.
inline constexpr std::size_t MAX_CARACTERES_TEXTO = 4096;
// The screens of one `Bienvenida`. A computer has a handful; the largest desks, with several
// graphics cards, some twenty. Each one costs a record and a menu entry on the technician's side.
inline constexpr std::size_t MAX_PANTALLAS = 64;
// The bytes of a name: `equipo` and `sistema` of `Bienvenida` and each screen's `nombre`. A
// computer name has at most 63 characters (a DNS label; Windows keeps 15), a system name is one
// word, and a screen is named after its output ("DP-1", "\\.\DISPLAY1"). The computer name is
// also kept in the history of connections.
inline constexpr std::size_t MAX_BYTES_NOMBRE = 256;
// The bytes of the `motivo` of a `Rechazo`: one sentence that the technician sees as a notice.
inline constexpr std::size_t MAX_BYTES_MOTIVO = 1024;
// The bytes of a `Portapapeles` text: what every sender cuts the clipboard's text to.
inline constexpr std::size_t MAX_BYTES_PORTAPAPELES = 4'194'304;
// The bytes of the `salida` of a `Resultado`: the command runner sends at most 24,576 bytes of
// output and its notes.
inline constexpr std::size_t MAX_BYTES_SALIDA = 32 * 1024;

struct Saludo {
  std::uint32_t version = VERSION_PROTOCOLO;
  std::string tecnico;
  std::string clave;
  std::uint32_t textura_max = 0;
  std::string codigo;
  friend bool operator==(const Saludo&, const Saludo&) = default;
};
struct Puntero {
  float x = 0;
  float y = 0;
  friend bool operator==(const Puntero&, const Puntero&) = default;
};
struct Clic {
  Boton boton = Boton::Izquierdo;
  bool pulsado = false;
  float x = 0;
  float y = 0;
  friend bool operator==(const Clic&, const Clic&) = default;
};
struct Rueda {
  std::int32_t horizontal = 0;
  std::int32_t vertical = 0;
  friend bool operator==(const Rueda&, const Rueda&) = default;
};
struct Modificadores {
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool meta = false;
  friend bool operator==(const Modificadores&, const Modificadores&) = default;
};
struct EventoTecla {
  Tecla tecla;
  bool pulsado = false;
  friend bool operator==(const EventoTecla&, const EventoTecla&) = default;
};
struct Texto {
  std::string texto;
  friend bool operator==(const Texto&, const Texto&) = default;
};
struct ElegirPantalla {
  std::uint32_t indice = 0;
  friend bool operator==(const ElegirPantalla&, const ElegirPantalla&) = default;
};
struct Bienvenida {
  std::string equipo;
  std::vector<Pantalla> pantallas;
  bool control = false;
  bool archivos = false;
  bool portapapeles = false;
  std::string sistema;
  bool recordado = false;
  friend bool operator==(const Bienvenida&, const Bienvenida&) = default;
};
struct Rechazo {
  std::string motivo;
  friend bool operator==(const Rechazo&, const Rechazo&) = default;
};
struct Portapapeles {
  std::string texto;
  friend bool operator==(const Portapapeles&, const Portapapeles&) = default;
};
struct Fin {
  friend bool operator==(const Fin&, const Fin&) = default;
};
struct Chat {
  std::string texto;
  friend bool operator==(const Chat&, const Chat&) = default;
};
struct Resolucion {
  std::uint32_t valor = 0;
  friend bool operator==(const Resolucion&, const Resolucion&) = default;
};
struct Ejecutar {
  std::uint32_t id = 0;
  std::string comando;
  friend bool operator==(const Ejecutar&, const Ejecutar&) = default;
};
struct Resultado {
  std::uint32_t id = 0;
  std::string salida;
  std::optional<std::int32_t> codigo;
  friend bool operator==(const Resultado&, const Resultado&) = default;
};

}  // namespace kv::proto

namespace kv {

// The session message. The variant index is the wire tag (0 … 16); keep the order.
// A class (not an alias) so that other layers can name it before this header.
struct Mensaje : std::variant<proto::Saludo, proto::Puntero, proto::Clic, proto::Rueda, proto::Modificadores,
                              proto::EventoTecla, proto::Texto, proto::ElegirPantalla, proto::Bienvenida,
                              proto::Rechazo, proto::Portapapeles, proto::Fin, proto::Chat, proto::Resolucion,
                              proto::InfoRed, proto::Ejecutar, proto::Resultado> {
  using variant::variant;
  using variant::operator=;
  const variant& base() const noexcept { return *this; }
  friend bool operator==(const Mensaje& a, const Mensaje& b) { return a.base() == b.base(); }
};

}  // namespace kv

namespace kv::proto {

inline constexpr std::uint32_t ULTIMA_ETIQUETA = 16;

// The wire tag of `m`.
inline std::uint32_t etiqueta(const Mensaje& m) noexcept { return static_cast<std::uint32_t>(m.index()); }

// What `m` holds in memory: the value itself and the bytes of its texts and lists. The weight
// of a message in the session's bounded queues.
std::size_t bytes_retenidos(const Mensaje& m);

}  // namespace kv::proto
