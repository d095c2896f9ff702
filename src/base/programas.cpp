/*
 * Looks up program names in the PATH directories, checking each candidate is a regular, executable
 * file.
 */
#include "base/programas.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kv {

bool es_ejecutable(const std::string& ruta) {
  struct stat st {};
  return ::stat(ruta.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(ruta.c_str(), X_OK) == 0;
}

std::optional<std::string> buscar_en_path(std::string_view nombre) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view p(path);
  for (;;) {
    const auto fin = p.find(':');
    std::string dir(p.substr(0, fin));
    // An empty entry, as in "/bin::/usr/bin" or from a leading ':', means the current directory.
    if (dir.empty()) dir = ".";
    std::string ruta = dir + "/" + std::string(nombre);
    if (es_ejecutable(ruta)) return ruta;
    if (fin == std::string_view::npos) return std::nullopt;
    // Skips the entry and its colon; a trailing colon leaves one empty entry, tried as ".".
    p.remove_prefix(fin + 1);
  }
}

}  // namespace kv
