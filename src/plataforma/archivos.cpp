#include "plataforma/archivos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
  std::string plantilla = (carpeta / ("." + ruta.filename().string() + ".XXXXXX")).string();
  std::vector<char> nombre(plantilla.begin(), plantilla.end());
  nombre.push_back('\0');
  Descriptor fd(::mkostemp(nombre.data(), O_CLOEXEC));
  if (fd.get() < 0) return fallo("no se pudo crear un archivo en " + carpeta.string(), {texto_errno(errno)});
  const std::string temporal(nombre.data());
  auto abandonar = [&](std::string mensaje, int e) -> Resultado<void> {
    ::unlink(temporal.c_str());
    return fallo(std::move(mensaje), {texto_errno(e)});
  };
  if (::fchmod(fd.get(), modo) != 0) return abandonar("no se pudo ajustar los permisos de " + temporal, errno);
  std::size_t hecho = 0;
  while (hecho < datos.size()) {
    const ssize_t n = ::write(fd.get(), datos.data() + hecho, datos.size() - hecho);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandonar("no se pudo escribir " + ruta.string(), errno);
    }
    hecho += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return abandonar("no se pudo escribir " + ruta.string(), errno);
  if (::close(fd.soltar()) != 0) return abandonar("no se pudo escribir " + ruta.string(), errno);
  if (::rename(temporal.c_str(), ruta.c_str()) != 0) return abandonar("no se pudo reemplazar " + ruta.string(), errno);
  // Make the rename itself durable; a failure here leaves the new file in place.
  Descriptor dir(::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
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
