/*
 * Manages the XDG autostart desktop entry that runs the current executable at login.
 * `carpeta_autostart` takes the folder from XDG_CONFIG_HOME or HOME, and only absolute values
 * count. `set_autostart` writes the text of `contenido_autostart` with `escribir_atomico`, or
 * unlinks the entry. `autostart_enabled` reads the entry back and looks for an Exec line in the
 * [Desktop Entry] group with no "Hidden=true".
 */
#include "plataforma/inicio.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/texto.h"
#include "plataforma/archivos.h"
#include "plataforma/carpetas.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr const char* ERROR_ABRIR = "No se pudo abrir el registro de inicio de Windows.";
constexpr const char* ERROR_ESCRIBIR = "No se pudo escribir en el registro de inicio de Windows.";

std::optional<fs::path> carpeta_autostart() {
  if (auto x = entorno_utf8("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') {
    return fs::path(*x) / "autostart";
  }
  if (auto h = entorno_utf8("HOME"); h && !h->empty() && (*h)[0] == '/') {
    return fs::path(*h) / ".config" / "autostart";
  }
  return std::nullopt;
}

}  // namespace

fs::path ruta_autostart() {
  auto c = carpeta_autostart();
  // With no folder this is a bare relative file name. `set_autostart` and `autostart_enabled`
  // check `carpeta_autostart` before using it.
  return (c ? *c : fs::path()) / (std::string(PRODUCTO) + ".desktop");
}

Resultado<fs::path> ruta_ejecutable() {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fallo(std::strerror(errno));
    // readlink writes no NUL and silently truncates, so n == buf.size() may be a cut path. The
    // buffer then doubles from 4096 up to 1 MiB, and after that the call fails with ENAMETOOLONG.
    if (static_cast<std::size_t>(n) < buf.size())
      return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
    if (buf.size() >= (1u << 20)) return fallo(std::strerror(ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

Resultado<std::string> linea_exec(const fs::path& programa) {
  const std::string ruta = programa.string();
  if (!es_utf8(ruta)) return fallo("la ruta del programa no es UTF-8");
  // Argument quoting of the Exec key.
  std::string arg = "\"";
  for (char c : ruta) {
    const auto u = static_cast<unsigned char>(c);
    // Tab, line feed and return pass here because the second escaping pass turns them into \t, \n
    // and \r.
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f) {
      return fallo("la ruta del programa tiene caracteres de control");
    }
    // For example, "/opt/a$b" becomes "\"/opt/a\\$b\"" at this stage, and a "%" becomes "%%" so it
    // is not read as a field code.
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    if (c == '%') arg += '%';
    arg += c;
  }
  arg += "\" --al-iniciar";
  // String escapes of the desktop file itself.
  std::string valor;
  // Backslashes from the first pass are doubled again, so the Exec value for "/opt/a$b" holds
  // "\"/opt/a\\\\$b\" --al-iniciar".
  for (char c : arg) {
    switch (c) {
      case '\\':
        valor += "\\\\";
        break;
      case '\n':
        valor += "\\n";
        break;
      case '\t':
        valor += "\\t";
        break;
      case '\r':
        valor += "\\r";
        break;
      default:
        valor += c;
    }
  }
  return valor;
}

Resultado<std::string> contenido_autostart(const fs::path& programa) {
  auto exec = linea_exec(programa);
  if (!exec) return std::unexpected(exec.error());
  std::string s;
  s += "[Desktop Entry]\n";
  s += "Type=Application\n";
  s += "Name=" + std::string(PRODUCTO) + "\n";
  s += "Exec=" + *exec + "\n";
  s += "Terminal=false\n";
  s += "X-GNOME-Autostart-enabled=true\n";
  return s;
}

Resultado<void> set_autostart(bool on) {
  const auto carpeta = carpeta_autostart();
  if (!on) {
    // The unlink result is ignored, so a missing entry is no error.
    if (carpeta) ::unlink(ruta_autostart().c_str());
    return {};
  }
  auto programa = ruta_ejecutable();
  if (!programa) return std::unexpected(programa.error());
  auto contenido = contenido_autostart(*programa);
  if (!contenido) return fallo(ERROR_ESCRIBIR);
  // The folder is created 0700 if missing, and must be a real folder owned by the user.
  if (!carpeta || !crear_carpeta_privada(*carpeta)) return fallo(ERROR_ABRIR);
  if (!escribir_atomico(ruta_autostart(), *contenido, 0644)) return fallo(ERROR_ESCRIBIR);
  return {};
}

bool autostart_enabled() {
  if (!carpeta_autostart()) return false;
  // The entry is read only up to 64 KiB. A missing, oversized or non-UTF-8 entry counts as
  // disabled.
  auto texto = leer_archivo(ruta_autostart(), 1 << 16);
  if (!texto || !es_utf8(*texto)) return false;
  bool en_grupo = false;
  bool exec = false;
  bool oculto = false;
  std::size_t i = 0;
  while (i < texto->size()) {
    std::size_t fin = texto->find('\n', i);
    if (fin == std::string::npos) fin = texto->size();
    std::string_view linea(texto->data() + i, fin - i);
    i = fin + 1;
    // Any group header switches groups, so only keys inside [Desktop Entry] count. An "Exec=" line
    // with no value does not count.
    if (linea.starts_with('[')) {
      en_grupo = linea == "[Desktop Entry]";
    } else if (en_grupo && linea.starts_with("Exec=") && linea.size() > 5) {
      exec = true;
    } else if (en_grupo && linea == "Hidden=true") {
      oculto = true;
    }
  }
  return exec && !oculto;
}

}  // namespace kv
