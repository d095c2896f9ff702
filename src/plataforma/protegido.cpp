/*
 * Seals small secrets for the current user with a libsodium secretbox under a 32-byte master key
 * kept in its own file. proteger_datos reads that key, or creates it only when no file exists at
 * its path, then builds a blob: the magic, a fresh nonce and the box. desproteger_datos checks the
 * blob's size and magic, reads the same key without ever creating it, and opens the box. Every key
 * lives in a Llave, so each path out of both functions wipes it.
 */
#include "plataforma/protegido.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "plataforma/archivos.h"
#include "plataforma/carpetas.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// Every blob starts with these four bytes; a blob without them is refused before the key is read.
constexpr std::string_view MAGIA = "KVP1";
constexpr std::size_t LARGO_LLAVE = crypto_secretbox_KEYBYTES;
static_assert(LARGO_LLAVE == 32);

// The master key, wiped when it goes out of scope.
struct Llave {
  std::array<unsigned char, LARGO_LLAVE> b{};
  ~Llave() { sodium_memzero(b.data(), b.size()); }
};

std::string texto_errno(int e) { return std::strerror(e); }

bool iniciar_sodium() {
  // A static local is initialised once, even with several threads, so a failed sodium_init is
  // never retried.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Reads the master key: a regular file of exactly 32 bytes owned by this user, opened
// without following a link.
bool leer_llave(const fs::path& ruta, Llave& llave) {
  const int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  // Any failed check skips the read loop and returns false: fstat failing, a file that is not
  // regular, another owner, or a size other than 32 bytes.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            st.st_size == static_cast<off_t>(LARGO_LLAVE);
  std::size_t hecho = 0;
  while (ok && hecho < LARGO_LLAVE) {
    const ssize_t n = ::read(fd, llave.b.data() + hecho, LARGO_LLAVE - hecho);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the file ended before 32 bytes arrived, so the key is refused rather than
    // left partly zero.
    if (n <= 0)
      ok = false;
    else
      hecho += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

// Makes the master key once: a new random key written to a private temporary file that is
// then linked to the final name, so two programs starting at once agree on one key.
Resultado<void> crear_llave(const fs::path& ruta, Llave& llave) {
  if (auto r = crear_carpeta_privada(ruta.parent_path()); !r) return std::unexpected(r.error());
  // The key is drawn before any file exists; if another program links its key first, leer_llave
  // overwrites these bytes with that one.
  randombytes_buf(llave.b.data(), llave.b.size());
  const int dir = ::open(ruta.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fallo("no se pudo crear la llave de protección", {texto_errno(errno)});
  const std::string nombre = ruta.filename().string();
  auto creado = crear_temporal(dir, nombre, 0600);
  if (!creado) {
    ::close(dir);
    return std::unexpected(creado.error().con_contexto("no se pudo crear la llave de protección"));
  }
  const int fd = creado->fd;
  const std::string temporal = creado->nombre;
  int e = 0;
  if (::fchmod(fd, 0600) != 0) e = errno;
  std::size_t hecho = 0;
  while (e == 0 && hecho < LARGO_LLAVE) {
    const ssize_t n = ::write(fd, llave.b.data() + hecho, LARGO_LLAVE - hecho);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      e = errno;
    else
      hecho += static_cast<std::size_t>(n);
  }
  // The bytes must reach the disk before the final name points at them, or a crash could leave a
  // key file with its bytes lost.
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  // linkat fails with EEXIST when the name already exists instead of replacing it, so whichever
  // program links first decides the key.
  if (e == 0 && ::linkat(dir, temporal.c_str(), dir, nombre.c_str(), 0) != 0) e = errno;
  // Removed while still open and locked; the data reached the disk before the link.
  ::unlinkat(dir, temporal.c_str(), 0);
  ::close(fd);
  ::close(dir);
  if (e == EEXIST) {
    // Another program made it first: use that one.
    if (leer_llave(ruta, llave)) return {};
    return fallo("la llave de protección no se puede leer");
  }
  if (e != 0) return fallo("no se pudo guardar la llave de protección", {texto_errno(e)});
  return {};
}

}  // namespace

fs::path master_key_path() {
  if (auto d = carpeta_datos()) return *d / "proteccion.key";
  return carpeta_temporal_privada() / "proteccion.key";
}

Resultado<std::string> proteger_datos(std::string_view datos) {
  if (!iniciar_sodium()) return fallo("no se pudo iniciar la biblioteca de cifrado");
  const fs::path ruta = master_key_path();
  Llave llave;
  if (!leer_llave(ruta, llave)) {
    // The key is created only when the file is plainly absent: a file that exists but fails
    // leer_llave's checks, or any error other than ENOENT, is reported rather than replaced.
    if (::access(ruta.c_str(), F_OK) == 0 || errno != ENOENT) {
      return fallo("la llave de protección no se puede leer: " + ruta.string());
    }
    if (auto r = crear_llave(ruta, llave); !r) return std::unexpected(r.error());
  }
  // The blob is magic, nonce, tag, then the sealed bytes: for 10 data bytes that is 4 + 24 + 16 +
  // 10 = 54.
  std::string blob(MAGIA.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + datos.size(),
                   '\0');
  auto* p = reinterpret_cast<unsigned char*>(blob.data());
  std::memcpy(p, MAGIA.data(), MAGIA.size());
  unsigned char* nonce = p + MAGIA.size();
  // A fresh random nonce for every call, so sealing the same bytes twice gives different blobs.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(datos.data()), datos.size(), nonce,
                        llave.b.data());
  return blob;
}

std::optional<std::string> desproteger_datos(std::string_view blob) {
  if (!iniciar_sodium()) return std::nullopt;
  // 4 magic bytes plus a 24-byte nonce make a 28-byte head.
  constexpr std::size_t cabeza = MAGIA.size() + crypto_secretbox_NONCEBYTES;
  // The shortest valid blob is 44 bytes: the head plus a 16-byte tag around empty data.
  if (blob.size() < cabeza + crypto_secretbox_MACBYTES || !blob.starts_with(MAGIA)) return std::nullopt;
  Llave llave;
  if (!leer_llave(master_key_path(), llave)) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  std::string datos(blob.size() - cabeza - crypto_secretbox_MACBYTES, '\0');
  // The box runs from the tag to the end; a tag that does not match (another key or altered bytes)
  // returns none.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(datos.data()), p + cabeza,
                                 blob.size() - cabeza, p + MAGIA.size(), llave.b.data()) != 0) {
    return std::nullopt;
  }
  return datos;
}

}  // namespace kv
