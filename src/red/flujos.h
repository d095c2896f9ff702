// The one acceptor of a session's unidirectional streams: every stream begins with one kind
// byte, and the acceptor hands each stream to the receiver of its kind.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/runtime.h"
#include "red/servicios.h"

namespace kv {

// The first byte of every unidirectional stream of a session.
enum class TipoFlujo : std::uint8_t {
  Imagen = 0,   // screen frames, one framed `Cuadro` after another
  Archivo = 1,  // one file: a framed header, then the file's bytes
};

// How long a new stream may take to send its kind byte. The peer writes it first thing; a
// stream that has not by then is stopped.
inline constexpr auto PLAZO_TIPO_FLUJO = std::chrono::seconds(5);

// Accepts the peer's unidirectional streams until the connection ends (or the task is
// aborted), each one handled by a task of its own, which reads its kind byte within
// `PLAZO_TIPO_FLUJO` (a stream that says nothing holds up no other):
// - technician side (`Saliente`): kind 0 goes to `receive_screen_frames`, one screen stream at
//   a time (a new one replaces the one before, whose reader and decoding stop; the last one
//   stops with the acceptor); kind 1 goes to the file receiver; any other kind, an early end or
//   a failed read drops the stream;
// - assisted side (`Entrante`): without the file permission every stream is stopped at once
//   with `MotivoRechazo::SinPermiso`, unread; with it, kind 1 goes to the file receiver and
//   anything else is dropped (a screen stream is never expected from the technician).
// At most `ARCHIVOS_A_LA_VEZ` file streams of the session are received at once; the others wait
// for a place, read no further than their kind byte, so that flow control holds their sender.
// They are never many: the peer has only `net::FLUJOS_UNI_A_LA_VEZ` streams open at once, and
// the connection's credit covers all of them left unread, so files waiting for a place never
// hold up the session's messages or the files being received.
Tarea<void> accept_file_streams(std::shared_ptr<net::Connection> conexion, ContextoRed ctx, LadoSesion lado,
                                bool archivos);

// File streams of this process being received now and waiting for a place, and the most ever
// received at once (for tests).
struct CuentaArchivosEntrantes {
  std::size_t recibiendo = 0;
  std::size_t esperando = 0;
  std::size_t maximo = 0;
};
CuentaArchivosEntrantes archivos_entrantes_for_testing();

}  // namespace kv
