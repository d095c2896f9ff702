/*
 * Works out the program's per-user folders from environment variables, reading the environment
 * afresh on every call. `ruta_entorno` accepts only absolute values, and the config, data and
 * received-files folders are built on the XDG variables with HOME-based fallbacks. The
 * received-files folder also reads the `user-dirs.dirs` file in the user config folder through
 * `carpeta_descargas_de`, where the last usable line wins. `remove_stale_temporaries` passes each
 * of these folders to `limpiar_temporales`.
 */
#include "plataforma/carpetas.h"

#include <unistd.h>

#include <string>

#include "base/texto.h"
#include "plataforma/archivos.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// An environment variable that holds an absolute path.
std::optional<fs::path> ruta_entorno(const char* nombre) {
  auto v = entorno_utf8(nombre);
  // Unset, empty or relative values count as absent, so HOME="home/u" gives none and callers fall
  // back as if HOME were unset.
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return fs::path(*v);
}

std::optional<fs::path> carpeta_home() { return ruta_entorno("HOME"); }

std::optional<fs::path> carpeta_config_usuario() {
  if (auto x = ruta_entorno("XDG_CONFIG_HOME")) return x;
  if (auto h = carpeta_home()) return *h / ".config";
  return std::nullopt;
}

}  // namespace

fs::path carpeta_temporal_privada() {
  if (auto r = ruta_entorno("XDG_RUNTIME_DIR")) return *r / "kivotel";
  return fs::path("/tmp") / ("kivotel-" + std::to_string(::geteuid()));
}

fs::path config_folder() {
  if (auto c = carpeta_config_usuario()) return *c / FABRICANTE / PRODUCTO / "config";
  // With no home, the private temporary folder itself is used, not a FABRICANTE/PRODUCTO subfolder
  // of it.
  return carpeta_temporal_privada();
}

std::optional<fs::path> carpeta_datos() {
  if (auto x = ruta_entorno("XDG_DATA_HOME")) return *x / FABRICANTE / PRODUCTO;
  if (auto h = carpeta_home()) return *h / ".local" / "share" / FABRICANTE / PRODUCTO;
  return std::nullopt;
}

fs::path accesses_path() { return config_folder() / "accesos.json"; }

std::optional<fs::path> carpeta_descargas_de(std::string_view texto, const fs::path& home) {
  std::optional<fs::path> hallada;
  std::size_t i = 0;
  // The `<=` also visits a last line with no line feed. After the final piece `i` becomes size()+1
  // and the loop stops; empty text yields one empty line.
  while (i <= texto.size()) {
    std::size_t fin = texto.find('\n', i);
    if (fin == std::string_view::npos) fin = texto.size();
    std::string_view linea = recortar(texto.substr(i, fin - i));
    i = fin + 1;
    constexpr std::string_view clave = "XDG_DOWNLOAD_DIR=\"";
    // The size check needs the key plus a separate closing quote: `XDG_DOWNLOAD_DIR="` alone
    // starts with the key and ends with a quote, but it is skipped.
    if (!linea.starts_with(clave) || !linea.ends_with('"') || linea.size() < clave.size() + 1) continue;
    std::string_view crudo = linea.substr(clave.size(), linea.size() - clave.size() - 1);
    std::string valor;
    for (std::size_t k = 0; k < crudo.size(); ++k) {
      // A backslash is dropped and the character after it is kept as is. A lone trailing backslash
      // stays.
      if (crudo[k] == '\\' && k + 1 < crudo.size()) ++k;
      valor += crudo[k];
    }
    // Only "$HOME/…" and absolute paths are allowed; "$HOME" alone disables the folder.
    if (valor == "$HOME" || valor == "$HOME/") {
      // Later lines override earlier ones, so a later "$HOME" line clears a folder found before
      // it.
      hallada.reset();
    } else if (valor.starts_with("$HOME/")) {
      // substr(6) skips "$HOME/", so "$HOME/Descargas" becomes home/"Descargas". Values that are
      // neither this nor absolute leave the earlier result untouched.
      hallada = home / valor.substr(6);
    } else if (valor.starts_with('/')) {
      hallada = fs::path(valor);
    }
  }
  return hallada;
}

void remove_stale_temporaries() {
  // The data files of the config folder and of the data folder, whose temporaries had these
  // names before they all took the program's prefix.
  static constexpr std::string_view antiguos_config[] = {"ajustes.json", "accesos.json", "equipo.key",
                                                         "variante",     "ia.key",       "ia-deepseek.key"};
  static constexpr std::string_view antiguos_datos[] = {"proteccion.key"};
  static constexpr std::string_view antiguos_registro[] = {"equipo"};
  // Each folder is cleaned on its own. A folder that cannot be opened removes nothing, so a data
  // folder that does not exist yet is harmless.
  limpiar_temporales(config_folder(), antiguos_config);
  if (auto d = carpeta_datos()) {
    limpiar_temporales(*d, antiguos_datos);
    limpiar_temporales(*d / "registro", antiguos_registro);
  }
  // Received files had no older temporary names, so only the prefixed ones are removed.
  limpiar_temporales(received_files_folder());
}

fs::path received_files_folder() {
  auto home = carpeta_home();
  // Without a home the `user-dirs.dirs` file is not read at all.
  if (!home) return carpeta_temporal_privada() / PRODUCTO;
  fs::path descargas = *home / "Downloads";
  if (auto cfg = carpeta_config_usuario()) {
    // The file is read only up to 1 MiB and must be UTF-8; otherwise "~/Downloads" stays.
    if (auto texto = leer_archivo(*cfg / "user-dirs.dirs", 1 << 20); texto && es_utf8(*texto)) {
      if (auto d = carpeta_descargas_de(*texto, *home)) descargas = *d;
    }
  }
  return descargas / PRODUCTO;
}

}  // namespace kv
