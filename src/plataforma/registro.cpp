/*
 * Keeps typed per-user values, one file each in the registro folder under the data folder. A file
 * holds "kvreg1", one letter for the type ('B' binary, 'S' text), then the value's bytes. Each
 * name is checked first so it stays a plain file name. Reading returns none for a missing file, a
 * file that is too short, a wrong magic or an unknown type letter. Writing replaces the whole
 * file.
 */
#include "plataforma/registro.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "plataforma/archivos.h"
#include "plataforma/carpetas.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MAGIA = "kvreg1";
// Values may hold up to 1 MiB of bytes.
constexpr std::size_t MAX_VALOR = 1 << 20;

std::optional<fs::path> carpeta_registro() {
  auto d = carpeta_datos();
  if (!d) return std::nullopt;
  return *d / "registro";
}

char letra(TipoValor t) { return t == TipoValor::Binario ? 'B' : 'S'; }

}  // namespace

bool nombre_valor_valido(std::string_view nombre) noexcept {
  // Only letters, digits, '_' and '-' are allowed, so a name can never hold '/' or '.' and never
  // leaves the registro folder.
  if (nombre.empty() || nombre.size() > 64) return false;
  for (char c : nombre) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<ValorRegistro> leer_valor(std::string_view nombre) {
  if (!nombre_valor_valido(nombre)) return std::nullopt;
  auto carpeta = carpeta_registro();
  if (!carpeta) return std::nullopt;
  // The read is bounded at the 7 header bytes plus the largest value a write accepts.
  auto datos = leer_archivo(*carpeta / std::string(nombre), MAX_VALOR + MAGIA.size() + 1);
  if (!datos || datos->size() < MAGIA.size() + 1 || !std::string_view(*datos).starts_with(MAGIA)) {
    return std::nullopt;
  }
  ValorRegistro v;
  switch ((*datos)[MAGIA.size()]) {
    case 'B':
      v.tipo = TipoValor::Binario;
      break;
    case 'S':
      v.tipo = TipoValor::Texto;
      break;
    default:
      return std::nullopt;
  }
  // The value is everything after the 7-byte header, possibly empty.
  v.datos = datos->substr(MAGIA.size() + 1);
  return v;
}

std::optional<std::string> leer_valor(std::string_view nombre, TipoValor tipo) {
  auto v = leer_valor(nombre);
  // A value stored under the other type reads as missing.
  if (!v || v->tipo != tipo) return std::nullopt;
  return std::move(v->datos);
}

Resultado<void> escribir_valor(std::string_view nombre, const ValorRegistro& valor) {
  if (!nombre_valor_valido(nombre)) return fallo("nombre de valor no válido");
  if (valor.datos.size() > MAX_VALOR) return fallo("valor demasiado grande");
  auto carpeta = carpeta_registro();
  if (!carpeta) return fallo("no se encontró la carpeta de datos del usuario");
  if (auto r = crear_carpeta_privada(*carpeta); !r) return r;
  std::string contenido(MAGIA);
  contenido += letra(valor.tipo);
  contenido += valor.datos;
  return escribir_atomico(*carpeta / std::string(nombre), contenido, 0600);
}

Resultado<void> borrar_valor(std::string_view nombre) {
  if (!nombre_valor_valido(nombre)) return fallo("nombre de valor no válido");
  auto carpeta = carpeta_registro();
  // Without a data folder there can be no values, so there is nothing to remove.
  if (!carpeta) return {};
  const fs::path ruta = *carpeta / std::string(nombre);
  // ENOENT counts as success, so removing a value twice is no error.
  if (::unlink(ruta.c_str()) != 0 && errno != ENOENT) {
    return fallo("no se pudo borrar " + ruta.string(), {std::strerror(errno)});
  }
  return {};
}

}  // namespace kv
