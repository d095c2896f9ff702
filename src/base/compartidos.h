// Small records that several subsystems share and that the shared state holds.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kv {

// The permissions of a session. Seeing the screen is part of every session.
struct Permisos {
  bool control = false;
  bool archivos = false;
  bool portapapeles = false;
  friend bool operator==(const Permisos&, const Permisos&) = default;
};

// One screen of the assisted computer, in wire order.
struct Pantalla {
  std::string nombre;
  std::uint32_t ancho = 0;
  std::uint32_t alto = 0;
  bool principal = false;
  friend bool operator==(const Pantalla&, const Pantalla&) = default;
};

// A side's five network facts, one byte each (0 or 1). A session's record of the peer's
// facts starts with `informe` = 2: nothing received yet.
struct InfoRed {
  std::uint8_t informe = 0;
  std::uint8_t udp = 0;
  std::uint8_t ipv6 = 0;
  std::uint8_t nat_estricto = 0;
  std::uint8_t firewall = 0;
  friend bool operator==(const InfoRed&, const InfoRed&) = default;
};
inline constexpr InfoRed INFO_RED_SIN_RECIBIR{2, 0, 0, 0, 0};

// The outcome of one remote command: its output and its exit code (none when it was cut,
// failed to start or was lost).
struct SalidaComando {
  std::string salida;
  std::optional<std::int32_t> codigo;
  friend bool operator==(const SalidaComando&, const SalidaComando&) = default;
};

// A picture, 8-bit RGBA, rows top to bottom, each row directly after the previous one.
struct ImagenRgba {
  std::uint32_t ancho = 0;
  std::uint32_t alto = 0;
  std::vector<std::uint8_t> pixeles;
};

// The technician's full remote picture behind its own lock; absent until the first frame.
struct ImagenRemota {
  std::mutex m;
  std::optional<ImagenRgba> imagen;
};

}  // namespace kv
