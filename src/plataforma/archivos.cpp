#include "plataforma/archivos.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "plataforma/carpetas.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

std::string texto_errno(int e) { return std::strerror(e); }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int soltar() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Resultado<void> comprobar_propia(const fs::path& carpeta) {
  struct stat st {};
  if (::lstat(carpeta.c_str(), &st) != 0) {
    return fallo("no se pudo examinar la carpeta " + carpeta.string(), {texto_errno(errno)});
  }
  if (!S_ISDIR(st.st_mode)) return fallo("no es una carpeta: " + carpeta.string());
  if (st.st_uid != ::geteuid()) return fallo("la carpeta pertenece a otro usuario: " + carpeta.string());
  return {};
}

}  // namespace

bool escribir_todo(int fd, std::string_view datos) {
  while (!datos.empty()) {
    const ssize_t n = ::write(fd, datos.data(), datos.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    datos.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::vector<std::string> nombres_en(int carpeta) {
  std::vector<std::string> nombres;
  const int copia = ::fcntl(carpeta, F_DUPFD_CLOEXEC, 0);
  if (copia < 0) return nombres;
  DIR* d = ::fdopendir(copia);
  if (d == nullptr) {
    ::close(copia);
    return nombres;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") nombres.emplace_back(n);
  }
  ::closedir(d);
  return nombres;
}

Resultado<EspacioDisco> espacio_disco(const fs::path& ruta) {
  struct statvfs st {};
  while (::statvfs(ruta.c_str(), &st) != 0) {
    if (errno != EINTR)
      return fallo("no se pudo ver el espacio libre de " + ruta.string(), {texto_errno(errno)});
  }
  const auto bloque = static_cast<std::uint64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
  return EspacioDisco{static_cast<std::uint64_t>(st.f_bavail) * bloque,
                      static_cast<std::uint64_t>(st.f_blocks) * bloque};
}

Resultado<std::string> leer_archivo(const fs::path& ruta, std::size_t max_bytes) {
  Descriptor fd(::open(ruta.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return fallo("no se pudo abrir " + ruta.string(), {texto_errno(errno)});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fallo("no se pudo leer " + ruta.string(), {texto_errno(errno)});
  if (!S_ISREG(st.st_mode)) return fallo("no es un archivo: " + ruta.string());
  std::string datos;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fallo("no se pudo leer " + ruta.string(), {texto_errno(errno)});
    }
    if (n == 0) break;
    if (datos.size() + static_cast<std::size_t>(n) > max_bytes) {
      return fallo("el archivo es demasiado grande: " + ruta.string());
    }
    datos.append(buf, static_cast<std::size_t>(n));
  }
  return datos;
}

Resultado<void> escribir_atomico(const fs::path& ruta, std::string_view datos, mode_t modo) {
  const fs::path carpeta = ruta.parent_path().empty() ? fs::path(".") : ruta.parent_path();
  const std::string nombre = ruta.filename().string();
  Descriptor dir(::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fallo("no se pudo crear un archivo en " + carpeta.string(), {texto_errno(errno)});
  auto creado = crear_temporal(dir.get(), nombre, 0600);
  if (!creado)
    return std::unexpected(creado.error().con_contexto("no se pudo crear un archivo en " + carpeta.string()));
  Descriptor fd(creado->fd);
  const std::string temporal = creado->nombre;
  auto abandonar = [&](std::string mensaje, int e) -> Resultado<void> {
    ::unlinkat(dir.get(), temporal.c_str(), 0);
    return fallo(std::move(mensaje), {texto_errno(e)});
  };
  if (::fchmod(fd.get(), modo) != 0) {
    return abandonar("no se pudo ajustar los permisos de " + (carpeta / temporal).string(), errno);
  }
  if (!escribir_todo(fd.get(), datos)) return abandonar("no se pudo escribir " + ruta.string(), errno);
  if (::fsync(fd.get()) != 0) return abandonar("no se pudo escribir " + ruta.string(), errno);
  // Renamed while still open, so the lock marks it as in use up to the end.
  if (::renameat(dir.get(), temporal.c_str(), dir.get(), nombre.c_str()) != 0) {
    return abandonar("no se pudo reemplazar " + ruta.string(), errno);
  }
  // Make the rename itself durable; a failure here leaves the new file in place. The data
  // already reached the disk, so closing cannot lose any of it.
  ::fsync(dir.get());
  return {};
}

namespace {

constexpr std::size_t LARGO_SUFIJO = 6;
constexpr std::size_t MAX_ETIQUETA = 64;
constexpr std::string_view ALFABETO = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string sufijo_al_azar() {
  std::uint8_t b[LARGO_SUFIJO] = {};
  if (::getrandom(b, sizeof b, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof b)) {
    // No entropy yet: uniqueness is all that matters here, and O_EXCL still guards it.
    static std::atomic<std::uint64_t> cuenta{0};
    std::uint64_t x =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 32) ^ (++cuenta * 0x9E3779B97F4A7C15ull);
    for (auto& c : b) {
      c = static_cast<std::uint8_t>(x);
      x = x * 6364136223846793005ull + 1442695040888963407ull;
    }
  }
  std::string s(LARGO_SUFIJO, 'A');
  for (std::size_t i = 0; i < LARGO_SUFIJO; ++i) s[i] = ALFABETO[b[i] % ALFABETO.size()];
  return s;
}

bool es_alfanumerico(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// "<base>.XXXXXX" with six letters or digits: the shape of mkstemp's names and of ours.
bool con_sufijo(std::string_view nombre, std::string_view base) {
  if (nombre.size() != base.size() + 1 + LARGO_SUFIJO || !nombre.starts_with(base) ||
      nombre[base.size()] != '.') {
    return false;
  }
  for (char c : nombre.substr(base.size() + 1)) {
    if (!es_alfanumerico(c)) return false;
  }
  return true;
}

bool es_antiguo(std::string_view nombre, std::span<const std::string_view> antiguos) {
  if (!nombre.starts_with('.')) return false;
  for (auto a : antiguos) {
    if (!a.empty() && con_sufijo(nombre.substr(1), a)) return true;
  }
  return false;
}

bool mismo_archivo(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes `nombre` from the folder `dir` when it is a regular file of this user that nobody
// holds locked, and still the same file once the lock is held.
bool quitar_si_abandonado(int dir, const std::string& nombre) {
  Descriptor fd(abrir_abandonado(dir, nombre));
  return fd.get() >= 0 && ::unlinkat(dir, nombre.c_str(), 0) == 0;
}

}  // namespace

int abrir_abandonado(int carpeta, const std::string& nombre) {
  struct stat antes {};
  if (::fstatat(carpeta, nombre.c_str(), &antes, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISREG(antes.st_mode) || antes.st_uid != ::geteuid()) return -1;
  // Opened for writing because an exclusive lock on some network file systems needs it.
  Descriptor fd(::openat(carpeta, nombre.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  struct stat abierto {};
  if (::fstat(fd.get(), &abierto) != 0 || !mismo_archivo(abierto, antes)) return -1;
  // A running program holds its files locked; the lock ends with its process, even one that was
  // killed. Where locks do not work the writer has none either: nothing counts as abandoned.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return -1;
  // Still under this name: a writer may have renamed another file over it meanwhile.
  struct stat ahora {};
  if (::fstatat(carpeta, nombre.c_str(), &ahora, AT_SYMLINK_NOFOLLOW) != 0 || !mismo_archivo(ahora, abierto))
    return -1;
  return fd.soltar();
}

Resultado<Temporal> crear_temporal(int carpeta, std::string_view etiqueta, mode_t modo) {
  const std::string base =
      std::string(PREFIJO_TEMPORAL) + std::string(etiqueta.substr(0, MAX_ETIQUETA)) + ".";
  int e = EEXIST;
  for (int intento = 0; intento < 100; ++intento) {
    std::string nombre = base + sufijo_al_azar();
    // Never executable, whatever is asked.
    const int fd = ::openat(carpeta, nombre.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, modo & 0666);
    if (fd < 0) {
      e = errno;
      if (e == EEXIST || e == EINTR) continue;
      break;
    }
    // A clean-up may have removed the name before the lock was taken: the file has no name
    // left then, and another one is made.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    return Temporal{fd, std::move(nombre)};
  }
  return std::unexpected(Error(texto_errno(e)));
}

Resultado<bool> nombrar_sin_reemplazar(int carpeta, const std::string& desde, const std::string& hacia) {
  if (::renameat2(carpeta, desde.c_str(), carpeta, hacia.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fallo(texto_errno(errno));
  // A file system without that rename (some network ones): a new link fails on any taken name.
  if (::linkat(carpeta, desde.c_str(), carpeta, hacia.c_str(), 0) == 0) {
    ::unlinkat(carpeta, desde.c_str(), 0);  // a name left here is only a second name for it
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return fallo(texto_errno(errno));
  // Neither (a file system without links): test, then rename.
  struct stat st {};
  if (::fstatat(carpeta, hacia.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
  if (errno != ENOENT) return fallo(texto_errno(errno));
  if (::renameat(carpeta, desde.c_str(), carpeta, hacia.c_str()) != 0) return fallo(texto_errno(errno));
  return true;
}

bool es_nombre_temporal(std::string_view nombre) {
  if (!nombre.starts_with(PREFIJO_TEMPORAL) || nombre.size() < PREFIJO_TEMPORAL.size() + 1 + LARGO_SUFIJO) {
    return false;
  }
  return con_sufijo(nombre, nombre.substr(0, nombre.size() - 1 - LARGO_SUFIJO));
}

std::size_t limpiar_temporales(const fs::path& carpeta, std::span<const std::string_view> antiguos) {
  Descriptor dir(::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return 0;
  std::size_t quitados = 0;
  for (const auto& n : nombres_en(dir.get())) {
    if ((es_nombre_temporal(n) || es_antiguo(n, antiguos)) && quitar_si_abandonado(dir.get(), n)) ++quitados;
  }
  return quitados;
}

Resultado<void> crear_carpeta_privada(const fs::path& carpeta) {
  if (carpeta.empty()) return fallo("carpeta vacía");
  // The private temporary root is checked as soon as it exists, before anything is made
  // inside it, so a folder or link planted there by someone else is never used.
  const fs::path raiz = carpeta_temporal_privada().lexically_normal();
  fs::path actual;
  for (const auto& parte : carpeta.lexically_normal()) {
    if (parte.empty()) continue;
    actual /= parte;
    if (::mkdir(actual.c_str(), 0700) != 0 && errno != EEXIST) {
      return fallo("no se pudo crear la carpeta " + actual.string(), {texto_errno(errno)});
    }
    if (actual == raiz) {
      if (auto r = comprobar_propia(raiz); !r) return r;
    }
  }
  return comprobar_propia(carpeta);
}

}  // namespace kv
