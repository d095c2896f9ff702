// File transfer over a session: one unidirectional stream per file (the kind byte 1, a framed
// `CabeceraArchivo`, then the file's raw bytes up to the stream's clean end), the sending and
// receiving tasks, and the rules that turn a peer's file name into a safe, free name in the
// received-files folder.
//
// Every transfer shows itself as one `Transferencia` in `Estado::transferencias`; a task writes
// only its own record, found by its `id`, and never holds the state lock across a wait.
// File work runs on the blocking pool of the network context.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/runtime.h"
#include "plataforma/archivos.h"
#include "proto/codec.h"
#include "proto/marco.h"
#include "red/flujos.h"
#include "red/servicios.h"

namespace kv {

// The header at the start of a file stream, encoded by the message body rules, no kind tag.
struct CabeceraArchivo {
  std::string nombre;        // the sender's name for the file; never a path to the receiver
  std::uint64_t tamano = 0;  // the number of file bytes that follow, as announced
  friend bool operator==(const CabeceraArchivo&, const CabeceraArchivo&) = default;
};

inline constexpr std::size_t TROZO_ARCHIVO = 262144;  // read and write chunk, both sides
inline constexpr std::chrono::milliseconds PAUSA_PROGRESO{150};
inline constexpr std::size_t MAX_NOMBRE_ESCALARES = 150;
// Linux allows 255 bytes per name component; this leaves room for a " (n)" counter.
inline constexpr std::size_t MAX_NOMBRE_BYTES = 240;
inline constexpr std::string_view NOMBRE_SIN_NOMBRE = "archivo";

// The largest header body a receiver reads: a name and a size. Names are one path component,
// at most 255 UTF-16 units on any sender (765 bytes of UTF-8); a header beyond this is refused
// before its body is read, like a frame above the general limit.
inline constexpr std::uint32_t LIMITE_CABECERA_ARCHIVO = 4096;

// File streams one session receives at once (the others wait, unread: flow control holds their
// sender), and file streams this computer sends at once. Sending no more than the receiver
// reads keeps an honest sender from ever having a stream that waits unread, whose buffered
// bytes would take the connection's window from the streams being read.
inline constexpr std::size_t ARCHIVOS_A_LA_VEZ = 4;

// Room a received file leaves free on the disk: the larger of 256 MiB and 1 % of the file
// system, so that the computer goes on working once the file is there.
inline constexpr std::uint64_t MARGEN_DISCO_FIJO = 256ull << 20;
inline constexpr std::uint64_t MARGEN_DISCO_PARTES = 100;

inline constexpr std::string_view TEXTO_ARCHIVO_CAMBIO = "el archivo cambió mientras se enviaba";
inline constexpr std::string_view TEXTO_SIN_ESPACIO = "no hay espacio suficiente en el disco";
inline constexpr std::string_view TEXTO_DATOS_DE_MAS = "llegaron más datos de los anunciados";
inline constexpr std::string_view TEXTO_INCOMPLETA = "transferencia incompleta";
// The receiver's text for a file whose sender reset its stream (it gave up on the file).
inline constexpr std::string_view TEXTO_ENVIO_CANCELADO = "el otro equipo canceló el envío";

// Why a receiver stops a file stream, told to the sender as the stream's application error
// code (QUIC STOP_SENDING). 0 gives no reason: a receiver that knows no other sends it, and so
// does the transport for a stream dropped unread. A sender reads a code it does not know as 0.
enum class MotivoRechazo : std::uint64_t {
  SinMotivo = 0,
  SinPermiso = 1,  // the person has not allowed files in this session
  SinEspacio = 2,  // the announced size does not fit on the disk
  NoGuardado = 3,  // the file could not be created, written or given its name
  DatosDeMas = 4,  // more bytes came than the header announced
};

// What the sender of a file shows when its receiver stopped the stream with `codigo`: the
// reason in Spanish, never the number.
inline constexpr std::string_view TEXTO_RECHAZO_SIN_MOTIVO = "el otro equipo detuvo el envío";
inline constexpr std::string_view TEXTO_RECHAZO_SIN_PERMISO =
    "la persona del otro equipo no autorizó el envío de archivos";
inline constexpr std::string_view TEXTO_RECHAZO_SIN_ESPACIO =
    "el otro equipo no tiene espacio suficiente en el disco";
inline constexpr std::string_view TEXTO_RECHAZO_NO_GUARDADO = "el otro equipo no pudo guardar el archivo";
std::string_view texto_rechazo(std::uint64_t codigo);

// The header's body: the name as a text, then `tamano` as an unsigned varint.
kv::Bytes encode_file_header(const CabeceraArchivo& cabecera);
// Decodes a header body; bytes after a complete header are ignored. Refuses a body that ends
// inside a field, an over-long varint and a name that is not UTF-8 (the decoder's errors).
Resultado<CabeceraArchivo> decode_file_header(std::span<const std::uint8_t> cuerpo);

// The whole stream prefix of a file: kind byte, 4-byte body length, body.
kv::Bytes file_stream_prefix(const CabeceraArchivo& cabecera);

// True exactly for "CON", "PRN", "AUX" and "NUL" (the caller upper-cases first).
bool is_reserved_device_name(std::string_view texto);

// The name under which a received file is stored: the last part after "/" or "\", format
// characters (bidirectional controls, zero-width characters…) removed, control characters
// and < > : / \ | ? * " replaced by "_", white space then dots trimmed at both ends,
// "archivo" when nothing is left, "_" in front of a device name (CON, COM1, LPT9…), then cut to
// 150 characters and to at most 240 bytes at a character boundary. Never "." or "..", never
// holds "/" or a NUL.
std::string sanitize_file_name(std::string_view nombre);

// A path in `carpeta` where nothing exists yet: `nombre`, else "stem (2).ext", "stem (3).ext"…
// (a dangling link counts as existing). It is the first free one when the taken ones run
// unbroken from `nombre` (otherwise a free one right after a taken one), found by halving, so
// that the ten-thousandth file of one name costs a few more tests than the second, not ten
// thousand. Blocking; tests existence only.
std::filesystem::path free_file_path(const std::filesystem::path& carpeta, std::string_view nombre);

// The existence tests and naming attempts that the searches for a free name have made in this
// process (for tests).
std::uint64_t name_probes_for_testing();

// Stores an empty file the way the receiver does (a temporary file made exclusively and never
// through a link, then given the first free name without replacing anything) and returns the
// name it got.
Resultado<std::string> create_free_file_for_testing(const std::filesystem::path& carpeta,
                                                    std::string_view nombre);

// The name a sent file is announced under: the path's last component as text (invalid
// sequences become U+FFFD), or "archivo" for a root or a path that ends in "..".
std::string sent_file_name(const std::filesystem::path& ruta);

// The bytes a received file may take on a disk with `espacio`, once `reservado` bytes are kept
// for the files being received and the margin (`MARGEN_DISCO_*`) is left free; 0 when none.
// A file system that reports no size (some network and user-space ones) is not judged: all.
std::uint64_t espacio_para_recibir(const EspacioDisco& espacio, std::uint64_t reservado);

// Bytes announced by the files being received in this process and not yet written (for tests).
std::uint64_t espacio_reservado_for_testing();

// The progress rule of one transfer: an update is due after a chunk when more than 150 ms
// passed since the last noted instant; noting starts when the data phase begins.
class ReglaProgreso {
 public:
  explicit ReglaProgreso(Reloj::time_point inicio) : ultimo_(inicio) {}
  // True when an update is due at `ahora`.
  bool vencida(Reloj::time_point ahora) const { return ahora - ultimo_ > PAUSA_PROGRESO; }
  // True (and notes `ahora`) when an update is due.
  bool toca(Reloj::time_point ahora) {
    if (!vencida(ahora)) return false;
    ultimo_ = ahora;
    return true;
  }

 private:
  Reloj::time_point ultimo_;
};

// Sends the file at `ruta` on a new unidirectional stream of `conexion`, showing it as a sent
// `Transferencia`; with `ARCHIVOS_A_LA_VEZ` files being sent already, it waits for one of them
// to end before it opens its stream. Never fails: its outcome is the record's. A file whose
// connection ended before the peer acknowledged all of it ends as failed. So does a file whose
// receiver stopped the stream: its record and a notice ("No se pudo enviar {}: {}") give the
// receiver's reason (`texto_rechazo`). Needs `ctx.bloqueo`.
Tarea<void> send_file(std::shared_ptr<net::Connection> conexion, std::filesystem::path ruta, ContextoRed ctx);

// Receives one file from a stream whose kind byte was already read, into the received-files
// folder under its sanitised, free name; on success its record and the notice "Archivo
// recibido: {}" both give the name it was stored under ("informe (2).pdf"). The header may
// hold at most `LIMITE_CABECERA_ARCHIVO` bytes. The bytes go to a hidden temporary file that
// takes that name only once all of them arrived, so no partial file ever carries it. A header
// that cannot be read or the folder that cannot be made end it before any record or file
// exists; any later failure shows in its record and leaves no file. A file whose announced
// size does not fit in `espacio_para_recibir` of the folder's disk is refused before anything
// is written: its record fails with `TEXTO_SIN_ESPACIO` and a notice says so. Whenever it
// gives up on a stream that is still open it stops it with its `MotivoRechazo`. All file-system
// work runs on `ctx.bloqueo`.
Tarea<Resultado<void>> receive_file(proto::FlujoEntrada& flujo, ContextoRed ctx);

}  // namespace kv
