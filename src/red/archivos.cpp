#include "red/archivos.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <ranges>
#include <utility>
#include <vector>

#include "base/semaforo.h"
#include "base/texto.h"
#include "plataforma/archivos.h"
#include "plataforma/carpetas.h"
#include "transporte/transporte.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

std::string texto_errno(int e) { return std::strerror(e); }

// ---- Names ----------------------------------------------------------------------------------

// "informe.final.pdf" → ("informe.final", ".pdf"); ".config" and "LEEME" stay whole.
std::pair<std::string_view, std::string_view> partir_nombre(std::string_view nombre) {
  const auto p = nombre.rfind('.');
  if (p == std::string_view::npos || p == 0) return {nombre, {}};
  return {nombre.substr(0, p), nombre.substr(p)};
}

// The name of the n-th candidate (n from 1) for a stored file.
std::string candidato(std::string_view nombre, std::uint64_t n) {
  if (n == 1) return std::string(nombre);
  const auto [raiz, ext] = partir_nombre(nombre);
  return fmt::format("{} ({}){}", raiz, n, ext);
}

// A frame's 4-byte little-endian body length.
std::array<std::uint8_t, 4> largo_marco(std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

std::atomic<std::uint64_t> sondeos_nombre{0};

bool existe(const fs::path& ruta) {
  ++sondeos_nombre;
  struct stat st {};
  return ::lstat(ruta.c_str(), &st) == 0;
}

bool existe_en(int carpeta, const std::string& nombre) {
  ++sondeos_nombre;
  struct stat st {};
  return ::fstatat(carpeta, nombre.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The counter of a free candidate (1 for the name itself), given whether the n-th one is
// taken: the first free one when the taken ones run unbroken from 1, else a free one right
// after a taken one. Doubles until it finds a free one, then halves the gap: about 2·log2(n)
// tests where trying each earlier number took n.
template <class Tomado>
std::uint64_t contador_libre(Tomado tomado) {
  if (!tomado(1)) return 1;
  std::uint64_t ocupado = 1, libre = 2;
  while (tomado(libre)) {
    ocupado = libre;
    if (libre > (UINT64_MAX >> 2)) return libre + 1;  // beyond any folder; naming it will say
    libre *= 2;
  }
  while (libre - ocupado > 1) {
    const std::uint64_t medio = ocupado + (libre - ocupado) / 2;
    (tomado(medio) ? ocupado : libre) = medio;
  }
  return libre;
}

bool reemplazado(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  return c < 0x80 && std::string_view("<>:/\\|?*\"").find(static_cast<char>(c)) != std::string_view::npos;
}

// ---- Room on the disk -----------------------------------------------------------------------

std::mutex m_reservado;
std::uint64_t reservado = 0;  // bytes announced by files being received, not yet written

// The room a file being received holds on the disk for the bytes it has not written yet.
class Reserva {
 public:
  explicit Reserva(std::uint64_t n) : resto_(n) {}
  Reserva(Reserva&& o) noexcept : resto_(std::exchange(o.resto_, 0)) {}
  Reserva& operator=(Reserva&&) = delete;
  ~Reserva() { gastar(resto_); }
  // `n` more bytes are on the disk, which counts them from now on.
  void gastar(std::uint64_t n) {
    n = std::min(n, resto_);
    if (n == 0) return;  // an emptied (moved-from) one takes no lock
    resto_ -= n;
    std::lock_guard l(m_reservado);
    reservado -= n;
  }

 private:
  std::uint64_t resto_;
};

// Room for `tamano` bytes in `carpeta`, or none when it does not fit; `cabe` is what did.
struct Cabida {
  std::optional<Reserva> reserva;
  std::uint64_t cabe = 0;
};

Resultado<Cabida> reservar(const fs::path& carpeta, std::uint64_t tamano, const ServiciosRed& srv) {
  // One look at the disk and one reservation at a time: two files received together never
  // both count on the same free bytes.
  std::lock_guard l(m_reservado);
  auto espacio =
      srv.espacio_disco_for_testing ? srv.espacio_disco_for_testing(carpeta) : espacio_disco(carpeta);
  if (!espacio) return std::unexpected(std::move(espacio).error());
  Cabida c;
  c.cabe = espacio_para_recibir(*espacio, reservado);
  if (tamano > c.cabe) return c;
  if (espacio->total == 0) {
    c.reserva.emplace(0);  // not judged: nothing to keep count of
    return c;
  }
  reservado += tamano;
  c.reserva.emplace(tamano);
  return c;
}

// ---- The record of one transfer -------------------------------------------------------------

std::atomic<std::uint64_t> ultimo_id{0};

// One task's own `Transferencia`, found by its id wherever it stands in the list. A task that
// ends without a result (its runtime stopped under it) still leaves its record finished.
class Registro {
 public:
  Registro(ContextoRed ctx, Transferencia t) : ctx_(std::move(ctx)), id_(++ultimo_id) {
    t.id = id_;
    change_state(ctx_.estado, *ctx_.gui, [&](Estado& e) { e.transferencias.push_back(std::move(t)); });
  }
  ~Registro() {
    if (!terminado_) terminar(Error("la transferencia se interrumpió"), std::nullopt);
  }
  Registro(const Registro&) = delete;
  Registro& operator=(const Registro&) = delete;

  void progreso(std::uint64_t hecho) {
    cambiar([&](Transferencia& t) { t.hecho = hecho; });
  }
  // A received file has its final name: the record shows it and "Abrir" opens it.
  void guardado(std::string nombre, fs::path r) {
    cambiar([&](Transferencia& t) {
      t.nombre = std::move(nombre);
      t.ruta = std::move(r);
    });
  }
  // The final update: success with the full count, or the failure's text.
  void terminar(const std::optional<Error>& fallo, std::optional<std::uint64_t> hecho) {
    terminado_ = true;
    cambiar([&](Transferencia& t) {
      if (hecho) t.hecho = *hecho;
      if (fallo) t.error = fallo->completo();
      t.terminado = true;
    });
  }

 private:
  template <class F>
  void cambiar(F f) {
    // From the newest: a running record is among the last, however long the list has grown.
    change_state(ctx_.estado, *ctx_.gui, [&](Estado& e) {
      for (auto& t : std::views::reverse(e.transferencias)) {
        if (t.id == id_) {
          f(t);
          return;
        }
      }
    });
  }

  ContextoRed ctx_;
  std::uint64_t id_;
  bool terminado_ = false;
};

// ---- Files ----------------------------------------------------------------------------------

// The file being sent and the task's one buffer, shared with the jobs of the blocking pool.
struct ArchivoEnviado {
  int fd = -1;
  std::vector<std::uint8_t> buf;

  ~ArchivoEnviado() {
    if (fd >= 0) ::close(fd);
  }
  Resultado<void> abrir(const fs::path& ruta) {
    // Non-blocking so that a named pipe cannot hold a pool thread in open(); no effect on
    // regular files.
    fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fallo("no se pudo abrir " + ruta.string(), {texto_errno(errno)});
    return {};
  }
  Resultado<std::size_t> leer() {
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fallo("no se pudo leer el archivo", {texto_errno(errno)});
    }
  }
};

// The file being received: written under a temporary name inside the folder's descriptor, so
// that nothing is ever written outside it and nothing partial ever carries the file's own
// name, then given its free final name once complete; the temporary file is removed otherwise.
struct ArchivoRecibido {
  int dir = -1;
  int fd = -1;
  std::string temporal;  // the temporary name inside `dir`, until the file has its final name
  std::string nombre;    // the final name inside `dir`, once given
  std::vector<std::uint8_t> buf;

  ~ArchivoRecibido() { descartar(); }

  // Creates the hidden temporary file (exclusively, never through a link, mode without execute
  // bits) inside the folder, which must not be a link itself.
  Resultado<void> crear(const fs::path& carpeta) {
    dir = ::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return fallo("no se pudo abrir la carpeta " + carpeta.string(), {texto_errno(errno)});
    auto t = crear_temporal(dir, "recibido", 0644);
    if (!t)
      return std::unexpected(t.error().con_contexto("no se pudo crear un archivo en " + carpeta.string()));
    fd = t->fd;
    temporal = std::move(t->nombre);
    return {};
  }
  Resultado<void> escribir(std::size_t n) {
    std::size_t hecho = 0;
    while (hecho < n) {
      const ssize_t k = ::write(fd, buf.data() + hecho, n - hecho);
      if (k < 0) {
        if (errno == EINTR) continue;
        return fallo("no se pudo escribir el archivo", {texto_errno(errno)});
      }
      hecho += static_cast<std::size_t>(k);
    }
    return {};
  }
  // Once all `tamano` bytes are written: checks the size on disk, makes the data durable and
  // gives the file the first free name of `base`, "stem (2).ext"… (never replacing anything,
  // not even a name taken while it was received). Returns that name.
  Resultado<std::string> terminar(std::string_view base, std::uint64_t tamano) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fallo("no se pudo escribir el archivo", {texto_errno(errno)});
    if (static_cast<std::uint64_t>(st.st_size) != tamano) return fallo(std::string(TEXTO_INCOMPLETA));
    if (::fsync(fd) != 0) return fallo("no se pudo escribir el archivo", {texto_errno(errno)});
    for (;;) {
      std::string c = candidato(
          base, contador_libre([&](std::uint64_t n) { return existe_en(dir, candidato(base, n)); }));
      ++sondeos_nombre;
      auto r = nombrar_sin_reemplazar(dir, temporal, c);
      if (!r) return std::unexpected(r.error().con_contexto("no se pudo guardar " + c));
      if (*r) {
        temporal.clear();
        nombre = std::move(c);
        break;
      }
      // Taken since the search: the next one finds it taken.
    }
    ::fsync(dir);  // the new name survives a crash; the data already does
    ::close(std::exchange(fd, -1));
    return nombre;
  }
  // Closes and, unless it got its final name, removes what was written. Idempotent.
  void descartar() noexcept {
    if (dir >= 0 && !temporal.empty()) ::unlinkat(dir, temporal.c_str(), 0);
    temporal.clear();
    // Closed after the removal: the lock keeps a clean-up off the file until it is gone.
    if (fd >= 0) ::close(std::exchange(fd, -1));
    if (dir >= 0) ::close(std::exchange(dir, -1));
  }
};

// ---- Data phases ----------------------------------------------------------------------------

// Steps 7 to 12 of a send on its stream: throws the first failure; returns the bytes sent.
Tarea<std::uint64_t> enviar_flujo(net::SendStream& salida, const std::shared_ptr<ArchivoEnviado>& archivo,
                                  const CabeceraArchivo& cabecera, PoolBloqueo& pool, Registro& registro) {
  const std::array<std::uint8_t, 1> tipo{static_cast<std::uint8_t>(TipoFlujo::Archivo)};
  co_await salida.write_all(tipo);
  const kv::Bytes cuerpo = encode_file_header(cabecera);
  const auto largo = largo_marco(cuerpo.size());
  co_await salida.write_all(largo);
  co_await salida.write_all(cuerpo);

  // Progress counts the file bytes the peer has acknowledged, not those queued for sending:
  // the send buffer holds megabytes, which a slow path takes many seconds to deliver.
  const std::uint64_t prefijo = tipo.size() + largo.size() + cuerpo.size();
  auto entregado = [&](std::uint64_t confirmado) { return confirmado > prefijo ? confirmado - prefijo : 0; };
  archivo->buf.resize(TROZO_ARCHIVO);
  std::uint64_t cuenta = 0;
  ReglaProgreso progreso(Reloj::now());
  for (;;) {
    auto leer = [archivo] { return archivo->leer(); };
    auto leido = co_await en_bloqueo(pool, std::move(leer));
    if (!leido) throw leido.error();
    if (*leido == 0) break;
    co_await salida.write_all(std::span(archivo->buf).first(*leido));
    cuenta += *leido;
    if (progreso.toca(Reloj::now())) registro.progreso(entregado(salida.acknowledged_bytes()));
  }
  if (cuenta != cabecera.tamano) throw Error(std::string(TEXTO_ARCHIVO_CAMBIO));
  co_await salida.finish();
  // The rest of the progress follows the peer's acknowledgements.
  for (std::uint64_t confirmado = salida.acknowledged_bytes(); confirmado < prefijo + cuenta;) {
    const std::uint64_t ahora = co_await salida.acknowledged_beyond(confirmado);
    if (ahora <= confirmado) break;  // sending is over without it
    confirmado = ahora;
    if (progreso.toca(Reloj::now())) registro.progreso(entregado(confirmado));
  }
  // Acknowledged by the peer, or stopped by it, or the connection ended: only the first is a
  // file that was sent.
  co_await salida.acknowledged();
  co_return cuenta;
}

// Steps 5 to 12 of a send: throws the first failure; returns the bytes sent.
Tarea<std::uint64_t> enviar_datos(net::Connection& conexion, const fs::path& ruta,
                                  const CabeceraArchivo& cabecera, PoolBloqueo& pool, Registro& registro) {
  auto archivo = std::make_shared<ArchivoEnviado>();
  auto abrir = [archivo, ruta] { return archivo->abrir(ruta); };
  auto abierto = co_await en_bloqueo(pool, std::move(abrir));
  if (!abierto) throw abierto.error();

  net::SendStream salida = co_await conexion.open_uni();
  std::optional<Error> detenido;
  std::uint64_t cuenta = 0;
  try {
    cuenta = co_await enviar_flujo(salida, archivo, cabecera, pool, registro);
  } catch (const Error& e) {
    if (net::codigo_de(e) != net::Errc::StreamStopped) throw;
    detenido = e;
  }
  if (detenido) {
    // The receiver refused the file or gave up on it: its reason, never the transport's number.
    const std::optional<std::uint64_t> codigo = co_await salida.stop_code();
    throw Error(std::string(texto_rechazo(codigo.value_or(0))), {}, detenido->codigo());
  }
  co_return cuenta;
}

// Stops the stream with the reason the sender will show, then fails with `e`.
[[noreturn]] void rechazar(proto::FlujoEntrada& flujo, MotivoRechazo motivo, Error e) {
  flujo.detener(std::to_underlying(motivo));
  throw std::move(e);
}

// One read of a file stream. A sender that resets its stream gave up on the file: said so,
// without the transport's code.
Tarea<std::size_t> leer_flujo(proto::FlujoEntrada& flujo, std::span<std::uint8_t> destino) {
  try {
    co_return co_await flujo.leer_algo(destino);
  } catch (const Error& e) {
    if (net::codigo_de(e) != net::Errc::StreamReset) throw;
  }
  throw Error(std::string(TEXTO_ENVIO_CANCELADO));
}

// Steps 7 to 10 of a receive: throws the first failure; returns the name the complete file
// was given.
Tarea<std::string> recibir_datos(proto::FlujoEntrada& flujo, std::shared_ptr<ArchivoRecibido> archivo,
                                 std::string nombre, std::uint64_t tamano, PoolBloqueo& pool,
                                 Registro& registro, Reserva& reserva) {
  std::uint64_t cuenta = 0;
  std::size_t lleno = 0;  // bytes in the buffer not yet written
  bool fin = false;
  ReglaProgreso progreso(Reloj::now());
  while (!fin) {
    // The buffer is written once full, at the end, or when progress is due: one pool job per
    // 256 KiB on a fast stream however small its pieces, and a slow one still shows progress.
    const std::size_t n = co_await leer_flujo(flujo, std::span(archivo->buf).subspan(lleno));
    if (n == 0) {
      fin = true;
    } else {
      cuenta += n;
      if (cuenta > tamano) rechazar(flujo, MotivoRechazo::DatosDeMas, Error(std::string(TEXTO_DATOS_DE_MAS)));
      lleno += n;
    }
    if (lleno == 0 || (lleno < archivo->buf.size() && !fin && !progreso.vencida(Reloj::now()))) continue;
    auto escribir = [archivo, lleno] { return archivo->escribir(lleno); };
    auto escrito = co_await en_bloqueo(pool, std::move(escribir));
    if (!escrito) rechazar(flujo, MotivoRechazo::NoGuardado, escrito.error());
    reserva.gastar(lleno);
    lleno = 0;
    if (progreso.toca(Reloj::now())) registro.progreso(cuenta);
  }
  if (cuenta != tamano) throw Error(std::string(TEXTO_INCOMPLETA));
  auto terminar = [archivo, nombre = std::move(nombre), tamano] { return archivo->terminar(nombre, tamano); };
  auto terminado = co_await en_bloqueo(pool, std::move(terminar));
  if (!terminado) throw terminado.error();
  co_return std::move(*terminado);
}

}  // namespace

// ---- Header ---------------------------------------------------------------------------------

kv::Bytes encode_file_header(const CabeceraArchivo& cabecera) {
  proto::Escritor w;
  w.texto(cabecera.nombre);
  w.u64(cabecera.tamano);
  return w.tomar();
}

Resultado<CabeceraArchivo> decode_file_header(std::span<const std::uint8_t> cuerpo) {
  proto::Lector r(cuerpo);
  auto nombre = r.texto();
  if (!nombre) return std::unexpected(std::move(nombre).error());
  auto tamano = r.u64();
  if (!tamano) return std::unexpected(std::move(tamano).error());
  return CabeceraArchivo{std::move(*nombre), *tamano};
}

kv::Bytes file_stream_prefix(const CabeceraArchivo& cabecera) {
  const kv::Bytes cuerpo = encode_file_header(cabecera);
  const auto largo = largo_marco(cuerpo.size());
  kv::Bytes b(1 + largo.size() + cuerpo.size());
  b[0] = static_cast<std::uint8_t>(TipoFlujo::Archivo);
  std::copy(largo.begin(), largo.end(), b.begin() + 1);
  std::copy(cuerpo.begin(), cuerpo.end(), b.begin() + 1 + std::ptrdiff_t(largo.size()));
  return b;
}

std::string_view texto_rechazo(std::uint64_t codigo) {
  switch (MotivoRechazo{codigo}) {
    case MotivoRechazo::SinPermiso:
      return TEXTO_RECHAZO_SIN_PERMISO;
    case MotivoRechazo::SinEspacio:
      return TEXTO_RECHAZO_SIN_ESPACIO;
    case MotivoRechazo::NoGuardado:
      return TEXTO_RECHAZO_NO_GUARDADO;
    case MotivoRechazo::DatosDeMas:
      return TEXTO_ARCHIVO_CAMBIO;  // the file grew after its size was announced
    case MotivoRechazo::SinMotivo:
      break;
  }
  return TEXTO_RECHAZO_SIN_MOTIVO;
}

// ---- Names ----------------------------------------------------------------------------------

bool is_reserved_device_name(std::string_view texto) {
  return texto == "CON" || texto == "PRN" || texto == "AUX" || texto == "NUL";
}

std::string sanitize_file_name(std::string_view entrada) {
  const std::string valido = es_utf8(entrada) ? std::string(entrada) : utf8_con_reemplazo(entrada);
  std::string_view s = valido;
  if (const auto p = s.find_last_of("/\\"); p != std::string_view::npos) s.remove_prefix(p + 1);

  std::string limpio;
  limpio.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = siguiente_escalar(s, i);
    if (es_formato(c)) continue;  // it could reorder or hide what the name shows
    if (reemplazado(c))
      limpio += '_';
    else
      anadir_utf8(limpio, c);
  }

  std::string_view t = recortar(limpio);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  if (t.empty()) return std::string(NOMBRE_SIN_NOMBRE);

  std::string nombre(t);
  std::string raiz = nombre.substr(0, nombre.find('.'));
  for (auto& ch : raiz) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  const bool com_lpt = raiz.size() == 4 && (raiz.starts_with("COM") || raiz.starts_with("LPT")) &&
                       raiz[3] >= '0' && raiz[3] <= '9';
  if (is_reserved_device_name(raiz) || com_lpt) nombre.insert(0, "_");

  nombre = cortar_escalares(nombre, MAX_NOMBRE_ESCALARES);
  return std::string(cortar_bytes(nombre, MAX_NOMBRE_BYTES));
}

std::uint64_t espacio_para_recibir(const EspacioDisco& espacio, std::uint64_t reservado) {
  if (espacio.total == 0) return UINT64_MAX;  // a file system that gives no figures
  const std::uint64_t margen = std::max(MARGEN_DISCO_FIJO, espacio.total / MARGEN_DISCO_PARTES);
  if (espacio.libre <= margen) return 0;
  const std::uint64_t resto = espacio.libre - margen;
  return resto > reservado ? resto - reservado : 0;
}

std::uint64_t espacio_reservado_for_testing() {
  std::lock_guard l(m_reservado);
  return reservado;
}

fs::path free_file_path(const fs::path& carpeta, std::string_view nombre) {
  return carpeta / candidato(nombre, contador_libre([&](std::uint64_t n) {
                               return existe(carpeta / candidato(nombre, n));
                             }));
}

std::uint64_t name_probes_for_testing() { return sondeos_nombre.load(); }

Resultado<std::string> create_free_file_for_testing(const fs::path& carpeta, std::string_view nombre) {
  ArchivoRecibido a;
  if (auto r = a.crear(carpeta); !r) return std::unexpected(r.error());
  return a.terminar(nombre, 0);
}

std::string sent_file_name(const fs::path& ruta) {
  std::optional<std::string> ultimo;
  for (const auto& parte : ruta) {
    const std::string& s = parte.native();
    if (s.empty() || s == ".") continue;  // a trailing "/" or a "." says nothing
    ultimo = s;
  }
  if (!ultimo || *ultimo == "/" || *ultimo == "..") return std::string(NOMBRE_SIN_NOMBRE);
  return utf8_con_reemplazo(*ultimo);
}

// ---- Tasks ----------------------------------------------------------------------------------

Tarea<void> send_file(std::shared_ptr<net::Connection> conexion, fs::path ruta, ContextoRed ctx) {
  PoolBloqueo& pool = *ctx.bloqueo;
  CabeceraArchivo cabecera{sent_file_name(ruta), 0};
  auto medir = [ruta]() -> std::uint64_t {
    struct stat st {};
    if (::stat(ruta.c_str(), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
  };
  cabecera.tamano = co_await en_bloqueo(pool, std::move(medir));

  Registro registro(ctx,
                    Transferencia{cabecera.nombre, ruta, std::nullopt, cabecera.tamano, 0, false, false});
  std::optional<Error> fallo_envio;
  std::uint64_t cuenta = 0;
  try {
    static SemaforoAsincrono envios(ARCHIVOS_A_LA_VEZ);
    const SemaforoAsincrono::Permiso plaza = co_await envios.tomar();
    cuenta = co_await enviar_datos(*conexion, ruta, cabecera, pool, registro);
  } catch (...) {
    fallo_envio = error_actual();
  }
  if (!fallo_envio) {
    registro.terminar(std::nullopt, cuenta);
    co_return;
  }
  registro.terminar(fallo_envio, std::nullopt);
  // A refusal is the other side's decision, which the technician would not guess from the
  // session window: a notice says it while the record keeps it.
  if (net::codigo_de(*fallo_envio) == net::Errc::StreamStopped)
    push_notice(ctx.estado, *ctx.gui,
                rellenar("No se pudo enviar {}: {}", {cabecera.nombre, fallo_envio->mensaje()}),
                AVISO_ADVERTENCIA);
}

Tarea<Resultado<void>> receive_file(proto::FlujoEntrada& flujo, ContextoRed ctx) {
  PoolBloqueo& pool = *ctx.bloqueo;
  auto cuerpo = co_await proto::read_frame(flujo, LIMITE_CABECERA_ARCHIVO);
  if (!cuerpo) co_return std::unexpected(std::move(cuerpo).error());
  auto cabecera = decode_file_header(*cuerpo);
  kv::Bytes().swap(*cuerpo);
  if (!cabecera) co_return std::unexpected(std::move(cabecera).error());

  // The folder, made if missing, and the name the file would have now; file-system work,
  // kept off the threads that carry every session's messages.
  const std::string nombre = sanitize_file_name(cabecera->nombre);
  auto preparar = [nombre]() -> Resultado<std::pair<fs::path, fs::path>> {
    fs::path carpeta = received_files_folder();
    if (auto r = crear_carpeta_privada(carpeta); !r) return std::unexpected(std::move(r).error());
    fs::path ruta = free_file_path(carpeta, nombre);
    return std::pair{std::move(carpeta), std::move(ruta)};
  };
  auto preparada = co_await en_bloqueo(pool, std::move(preparar));
  if (!preparada) {
    flujo.detener(std::to_underlying(MotivoRechazo::NoGuardado));
    co_return std::unexpected(std::move(preparada).error());
  }
  const auto& [carpeta, ruta] = *preparada;
  const std::uint64_t tamano = cabecera->tamano;
  Registro registro(ctx, Transferencia{nombre, ruta, std::nullopt, tamano, 0, true, false});

  // Before any byte is written: the announced size must fit on the disk.
  auto medir = [carpeta, tamano, servicios = ctx.servicios] { return reservar(carpeta, tamano, *servicios); };
  auto cabida = co_await en_bloqueo(pool, std::move(medir));
  if (cabida && !cabida->reserva) {
    Error sin_espacio(std::string(TEXTO_SIN_ESPACIO),
                      {fmt::format("el archivo ocupa {} y se pueden usar {}", tamano_legible(tamano),
                                   tamano_legible(cabida->cabe))});
    flujo.detener(std::to_underlying(MotivoRechazo::SinEspacio));
    registro.terminar(sin_espacio, std::nullopt);
    push_notice(ctx.estado, *ctx.gui, rellenar("No se pudo recibir {}: {}", {nombre, TEXTO_SIN_ESPACIO}),
                AVISO_ADVERTENCIA);
    co_return std::unexpected(std::move(sin_espacio));
  }
  if (!cabida) {
    flujo.detener(std::to_underlying(MotivoRechazo::NoGuardado));
    registro.terminar(cabida.error(), std::nullopt);
    co_return std::unexpected(std::move(cabida).error());
  }
  Reserva& reserva = *cabida->reserva;

  auto archivo = std::make_shared<ArchivoRecibido>();
  std::optional<Error> fallo_recepcion;
  std::string guardado;
  try {
    auto crear = [archivo, carpeta] { return archivo->crear(carpeta); };
    auto creado = co_await en_bloqueo(pool, std::move(crear));
    if (!creado) rechazar(flujo, MotivoRechazo::NoGuardado, creado.error());
    archivo->buf.resize(TROZO_ARCHIVO);
    guardado = co_await recibir_datos(flujo, archivo, nombre, tamano, pool, registro, reserva);
  } catch (...) {
    fallo_recepcion = error_actual();
  }

  if (fallo_recepcion) {
    auto descartar = [archivo] { archivo->descartar(); };
    co_await en_bloqueo(pool, std::move(descartar));
    registro.terminar(fallo_recepcion, std::nullopt);
    co_return std::unexpected(std::move(*fallo_recepcion));
  }
  // The free name is chosen when the file is complete (another file may have taken the one
  // the record pointed at). The record and the notice give the name it was stored under:
  // "informe (2).pdf" when "informe.pdf" was taken, so that the person tells the two apart and
  // opens the file that just arrived.
  registro.guardado(guardado, carpeta / guardado);
  registro.terminar(std::nullopt, tamano);
  push_notice(ctx.estado, *ctx.gui, "Archivo recibido: " + guardado, AVISO_EXITO);
  co_return Resultado<void>{};
}

}  // namespace kv
