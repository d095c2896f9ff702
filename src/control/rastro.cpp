/*
 * Serializes the injector's display changes to a line-based text and back, and keeps one file per
 * writer in a private folder that always holds the latest version. Rastro::guardar writes each new
 * state to a fresh temporary, then moves it onto the record's name: the first time under a name no
 * other file has, later by replacing the name in one step. quitar deletes the record once nothing
 * is left to put back. reparar_rastros runs at startup and hands the records it can open to the
 * caller's mending function. It deletes each record that was mended or that does not parse.
 */
#include "control/rastro.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "plataforma/archivos.h"
#include "plataforma/carpetas.h"

namespace kv::control {

namespace fs = std::filesystem;

namespace {

// Only names with this prefix are records; reparar_rastros skips every other entry in the folder.
constexpr std::string_view PREFIJO = "teclado-";
// Upper bound in bytes for reading one record; a record holds at most five lines of small numbers.
constexpr std::size_t MAX_REGISTRO = 64 * 1024;

// A display name as the record keeps it: printable, without blanks.
bool nombre_valido(std::string_view n) {
  // Limits the name to 1–256 bytes. Since spaces are rejected, the name stays a single word on the
  // "pantalla" line and splits back exactly.
  if (n.empty() || n.size() > 256) return false;
  for (unsigned char c : n)
    if (c <= ' ' || c == 0x7F) return false;
  return true;
}

// Parses the whole of `s` as an integer of type T. Leading signs, blanks or trailing text give
// none.
template <class T>
std::optional<T> numero(std::string_view s, int base = 10) {
  // Base 16 requires the "0x" prefix that texto_de_cambios writes, so "61" is rejected as a keysym
  // while "0x61" gives 97.
  if (base == 16) {
    if (!s.starts_with("0x")) return std::nullopt;
    s.remove_prefix(2);
  }
  T v{};
  const auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The emptiness check is made after stripping "0x", so a bare "0x" is rejected too.
  if (s.empty() || ec != std::errc{} || fin != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits on single spaces and drops empty pieces, so "a  b " gives {"a","b"} and a blank line
// gives nothing.
std::vector<std::string_view> palabras(std::string_view linea) {
  std::vector<std::string_view> v;
  while (!linea.empty()) {
    const auto i = linea.find(' ');
    // A `find` result of 0 means the line starts with a space; that piece is empty and is skipped.
    if (i != 0) v.push_back(linea.substr(0, i));
    if (i == std::string_view::npos) break;
    linea.remove_prefix(i + 1);
  }
  return v;
}

}  // namespace

// Produces one line per field, always in this order and even when a set is empty. For example,
// display ":1", held key 38 and binding 200→0x61 give "pantalla :1\nsin-repeticion\npulsadas
// 38\nbotones\nenlaces 200=0x61\n".
std::string texto_de_cambios(const Cambios& c) {
  std::string t = "pantalla " + c.pantalla + "\n";
  auto lista = [&](const char* clave, const std::set<std::uint8_t>& v) {
    t += clave;
    for (unsigned k : v) t += " " + std::to_string(k);
    t += "\n";
  };
  lista("sin-repeticion", c.sin_repeticion);
  lista("pulsadas", c.pulsadas);
  lista("botones", c.botones);
  t += "enlaces";
  for (const auto& [k, s] : c.enlaces) {
    char hex[16];
    // The keysym is printed in lowercase hex without padding, after the "0x" that numero needs to
    // read it back.
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(s));
    t += " " + std::to_string(unsigned(k)) + "=0x" + hex;
  }
  t += "\n";
  return t;
}

// Accepts lines in any order and skips blank ones. A repeated "pantalla" line or keycode in
// "enlaces" keeps its last value. Any unknown word, bad number or out-of-range value rejects the
// whole text.
std::optional<Cambios> cambios_de_texto(std::string_view texto) {
  Cambios c;
  bool con_pantalla = false;
  while (!texto.empty()) {
    const auto fin = texto.find('\n');
    const std::string_view linea = texto.substr(0, fin);
    // The last line may lack its newline; the view then empties and the loop ends.
    texto.remove_prefix(fin == std::string_view::npos ? texto.size() : fin + 1);
    const auto p = palabras(linea);
    if (p.empty()) continue;
    const std::string_view clave = p[0];
    if (clave == "pantalla") {
      // Needs exactly one name after the keyword, and that name must pass the same check
      // nombre_pantalla applies.
      if (p.size() != 2 || !nombre_valido(p[1])) return std::nullopt;
      c.pantalla = p[1];
      con_pantalla = true;
      continue;
    }
    for (std::size_t i = 1; i < p.size(); ++i) {
      if (clave == "enlaces") {
        const auto igual = p[i].find('=');
        if (igual == std::string_view::npos) return std::nullopt;
        const auto k = numero<unsigned>(p[i].substr(0, igual));
        const auto s = numero<std::uint32_t>(p[i].substr(igual + 1), 16);
        // Keycodes must be in 8–255 and keysyms in 1–0x1FFFFFFF. For example, "7=0x61" and
        // "200=0x0" are both rejected.
        if (!k || *k < 8 || *k > 255 || !s || *s == 0 || *s > 0x1FFFFFFF) return std::nullopt;
        c.enlaces[static_cast<std::uint8_t>(*k)] = *s;
        continue;
      }
      const auto v = numero<unsigned>(p[i]);
      if (!v || *v > 255) return std::nullopt;
      // Buttons start at 1, while key lists need keycodes of at least 8. Any other key name with a
      // value falls through to the rejection below.
      if (clave == "botones" && *v >= 1) {
        c.botones.insert(static_cast<std::uint8_t>(*v));
      } else if ((clave == "sin-repeticion" || clave == "pulsadas") && *v >= 8) {
        (clave == "pulsadas" ? c.pulsadas : c.sin_repeticion).insert(static_cast<std::uint8_t>(*v));
      } else {
        return std::nullopt;
      }
    }
    // Catches unknown keys on lines that carry no values, which the loop above never checks.
    if (clave != "enlaces" && clave != "botones" && clave != "sin-repeticion" && clave != "pulsadas")
      return std::nullopt;
  }
  // A text with no "pantalla" line is rejected, because reparar_rastros could not match it to a
  // display.
  if (!con_pantalla) return std::nullopt;
  return c;
}

// Example: "unix:1.0" → host "unix" dropped, screen "0" checked and cut → ":1". "box:10.2" gives
// "box:10". The last ':' splits the host from the rest, and a missing or non-numeric display or
// screen number gives an empty result.
std::string nombre_pantalla(std::string_view pantalla) {
  std::string_view n = pantalla;
  if (n.empty()) {
    const char* e = std::getenv("DISPLAY");
    n = e ? e : "";
  }
  const auto dos_puntos = n.rfind(':');
  if (dos_puntos == std::string_view::npos) return {};
  std::string_view anfitrion = n.substr(0, dos_puntos);
  std::string_view resto = n.substr(dos_puntos + 1);
  if (const auto punto = resto.find('.'); punto != std::string_view::npos) {
    if (!numero<unsigned>(resto.substr(punto + 1))) return {};
    resto = resto.substr(0, punto);
  }
  if (!numero<unsigned>(resto)) return {};
  if (anfitrion == "unix") anfitrion = {};
  std::string r = std::string(anfitrion) + ":" + std::string(resto);
  return nombre_valido(r) ? r : std::string();
}

// carpeta_temporal_privada is resolved on each call.
fs::path carpeta_rastros() { return carpeta_temporal_privada() / "teclado"; }

Rastro::Rastro(fs::path carpeta) : carpeta_(std::move(carpeta)) {}

// The record is deleted before the folder descriptor it is deleted through is closed.
Rastro::~Rastro() {
  quitar();
  if (dir_ >= 0) ::close(dir_);
}

// A negative fd_ means there is no record on disk, either because none was written yet or because
// it was already removed.
void Rastro::quitar() {
  if (fd_ < 0) return;
  // Removed while still locked, so that nobody takes it for a record of a run that has ended.
  ::unlinkat(dir_, nombre_.c_str(), 0);
  ::close(std::exchange(fd_, -1));
  // Clearing the name makes the next guardar look for a fresh unique name instead of renaming onto
  // the old one.
  nombre_.clear();
}

// Returns true after removing the record for an empty state. Every failure leaves the previous
// record, if any, in place and still owned.
bool Rastro::guardar(const Cambios& c) {
  if (c.vacios()) {
    quitar();
    return true;
  }
  // Reports at most one failure per Rastro on standard error, so repeated attempts do not flood
  // the output.
  auto fallar = [&](const std::string& por) {
    if (!avisado_)
      std::fprintf(stderr, "control: no se pudo anotar el estado del teclado en %s: %s\n", carpeta_.c_str(),
                   por.c_str());
    avisado_ = true;
    return false;
  };
  // The folder is created and opened once per Rastro. Later calls work relative to dir_ even if
  // the path is replaced. O_NOFOLLOW refuses a symbolic link at the last component.
  if (dir_ < 0) {
    if (auto r = crear_carpeta_privada(carpeta_); !r) return fallar(r.error().completo());
    dir_ = ::open(carpeta_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_ < 0) return fallar(std::strerror(errno));
  }
  // A new file, locked from its creation, takes the record's name in one step: the name always
  // holds a whole record, locked by this writer.
  auto t = crear_temporal(dir_, "teclado", 0600);
  if (!t) return fallar(t.error().completo());
  // Removes the temporary and closes it, so a failed write leaves neither a stray file nor a
  // descriptor.
  auto abandonar = [&](const std::string& por) {
    ::unlinkat(dir_, t->nombre.c_str(), 0);
    ::close(t->fd);
    return fallar(por);
  };
  if (!escribir_todo(t->fd, texto_de_cambios(c))) return abandonar(std::strerror(errno));
  if (nombre_.empty()) {
    // The first version takes a name that no other record has, not even one of an ended run of
    // a process with this number.
    static std::atomic<unsigned> siguiente{0};
    // Each try takes the next number from a process-wide counter shared by all Rastro objects. A
    // taken name (false) moves on to the next number, and 1000 taken names in a row give up.
    for (int intento = 0; intento < 1000 && nombre_.empty(); ++intento) {
      std::string nombre =
          std::string(PREFIJO) + std::to_string(::getpid()) + "-" + std::to_string(siguiente++);
      auto r = nombrar_sin_reemplazar(dir_, t->nombre, nombre);
      if (!r) return abandonar(r.error().completo());
      // Only a successful link sets the name, which ends the loop.
      if (*r) nombre_ = std::move(nombre);
    }
    if (nombre_.empty()) return abandonar("no hay nombre libre");
  } else if (::renameat(dir_, t->nombre.c_str(), dir_, nombre_.c_str()) != 0) {
    return abandonar(std::strerror(errno));
  }
  // The previous record file, now replaced under the name, is closed only after the new one holds
  // the name.
  if (fd_ >= 0) ::close(fd_);
  fd_ = t->fd;
  return true;
}

// The caller's function returns true once it has undone the changes. On false the record stays for
// a later start.
void reparar_rastros(const fs::path& carpeta, const std::string& pantalla,
                     const std::function<bool(const Cambios&)>& reparar) {
  // An empty display would match no valid record, since every parsed record has a non-empty
  // display name.
  if (pantalla.empty()) return;
  const int dir = ::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  struct stat st {};
  // The whole folder is skipped unless the effective user owns it, so records in someone else's
  // folder are never read or removed.
  if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(dir);
    return;
  }
  // Deletes leftover temporaries before the scan, so only records remain under the prefix.
  limpiar_temporales(carpeta);
  for (const auto& n : nombres_en(dir)) {
    if (!n.starts_with(PREFIJO)) continue;
    // Records this call yields no descriptor for, such as those still held by a running program,
    // are left alone.
    const int fd = abrir_abandonado(dir, n);
    if (fd < 0) continue;
    // Read under its lock: nobody else mends or replaces it meanwhile.
    const auto texto = leer_archivo(carpeta / n, MAX_REGISTRO);
    const auto c = texto ? cambios_de_texto(*texto) : std::nullopt;
    // Deletes a record that could not be read or parsed, or one of this display that was mended. A
    // record of another display, or one whose mending failed, stays on disk.
    if (!c || (c->pantalla == pantalla && reparar(*c))) ::unlinkat(dir, n.c_str(), 0);
    ::close(fd);
  }
  ::close(dir);
}

}  // namespace kv::control
