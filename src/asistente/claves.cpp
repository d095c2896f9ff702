/*
 * Reads, stores and deletes each provider's API key as a sealed file in the config folder. Saving
 * trims the key and seals it; loading unseals the file, checks it is UTF-8 and trims again. All
 * three use the same per-provider path.
 */
#include "asistente/claves.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/texto.h"
#include "plataforma/archivos.h"
#include "plataforma/carpetas.h"
#include "plataforma/protegido.h"

namespace kv {

namespace {
// A key file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t MAX_ARCHIVO_CLAVE = 64 * 1024;
}  // namespace

std::filesystem::path api_key_path(Proveedor p) {
  // Every provider other than DeepSeek shares "ia.key".
  return config_folder() / (p == Proveedor::DeepSeek ? "ia-deepseek.key" : "ia.key");
}

std::optional<std::string> load_api_key(Proveedor p) {
  // At most 64 KiB is read; a larger file is not taken as a key.
  auto blob = leer_archivo(api_key_path(p), MAX_ARCHIVO_CLAVE);
  if (!blob) return std::nullopt;
  auto datos = desproteger_datos(*blob);
  if (!datos || !es_utf8(*datos)) return std::nullopt;
  // Whitespace around the key is dropped, and a key made only of whitespace counts as none.
  const std::string_view clave = recortar(*datos);
  if (clave.empty()) return std::nullopt;
  return std::string(clave);
}

Resultado<void> save_api_key(Proveedor p, std::string_view clave) {
  auto error = [](const Error& e) { return fallo("No se pudo guardar la API key: " + e.completo()); };
  if (!es_utf8(clave)) return error(Error("la clave no es texto válido"));
  const std::string_view recortada = recortar(clave);
  const std::filesystem::path ruta = api_key_path(p);
  if (auto r = crear_carpeta_privada(ruta.parent_path()); !r) return error(r.error());
  auto blob = proteger_datos(recortada);
  if (!blob) return error(blob.error());
  if (auto r = escribir_atomico(ruta, *blob, 0600); !r) return error(r.error());
  return {};
}

Resultado<void> remove_api_key(Proveedor p) {
  const std::filesystem::path ruta = api_key_path(p);
  // A missing file (ENOENT) counts as success, so removing a key twice is not an error.
  if (::unlink(ruta.c_str()) != 0 && errno != ENOENT) {
    return fallo("No se pudo quitar la API key: " + ruta.string(), {std::strerror(errno)});
  }
  return {};
}

}  // namespace kv
