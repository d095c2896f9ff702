// The screen stream of a session: the assisted side opens one unidirectional stream, writes
// its kind byte 0 and then one framed `Cuadro` per frame of the capture thread; the technician
// side reads the frames, has their tiles decoded on the blocking pool, paints them into the
// remote picture and the texture "pantalla-remota", and asks for a repaint once per frame.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/runtime.h"
#include "captura/bucle.h"
#include "captura/celdas.h"
#include "captura/fuente.h"
#include "proto/marco.h"
#include "red/servicios.h"

namespace kv {

// The screen sender's choices beyond the session's; the defaults are the program's.
struct OpcionesEnvioPantalla {
  captura::AbrirFuente abrir_fuente;  // the capture source (the X11 one in the program); required
  unsigned hilos = 0;                 // coding threads; 0: from the processors
  std::shared_ptr<captura::EstadisticasCaptura> estadisticas;
};

// Starts the thread "captura" (not joined) and writes each of its frames to `flujo` (4-byte
// length, then the body; no size limit on this side) until the thread has ended and its
// queue is empty (success), a write fails (that error), or the task is cancelled. Dropping
// the queue's end on any of these makes the thread end at its next put or cycle boundary.
Tarea<Resultado<void>> send_screen_frames(proto::FlujoSalida& flujo, std::shared_ptr<CeldasPantalla> celdas,
                                          std::uint32_t textura_max, OpcionesEnvioPantalla op = {});

// The assisted side's screen stream on `conexion`: opens a unidirectional stream, writes the
// kind byte 0, then `send_screen_frames`. Errors: the transport's, or the thread's start.
Tarea<Resultado<void>> send_screen(std::shared_ptr<net::Connection> conexion,
                                   std::shared_ptr<CeldasPantalla> celdas, std::uint32_t textura_max,
                                   OpcionesEnvioPantalla op = {});

// The technician side's reader of one screen stream (its kind byte already read): ends with
// the first failure ("la conexión se cerró" at the end of the stream, "mensaje demasiado
// grande (…)", "mensaje incompleto", a decoding error — also for a side of 0 or above
// max(1024, own texture limit) or 16384, more tiles than the frame has cells, or a frame of
// another size than the picture's (or the first) beyond the pixel budget or without a tile of
// its share of bytes in every cell, "cuadro nuevo incompleto" — or the failure of the decoding
// job). The own texture limit is `textura_maxima`, the one the greeting announced; the screens
// the welcome listed bound nothing, since a monitor may grow during the session. So a frame
// costs at most 32 times its tiles' bytes for the picture, as much for the texture and as much
// for the tiles' updates. The texture is made from the decoded picture. The tiles are decoded on
// threads that all readers share. Once `parar` is requested (a newer screen stream replaced this
// one) its decoding stops between tiles and nothing more of it reaches the picture or the
// texture; it ends at its next wait (abort it to end a wait for the stream).
Tarea<Resultado<void>> receive_screen_frames(std::unique_ptr<proto::FlujoEntrada> entrada, ContextoRed ctx,
                                             std::stop_token parar = {});

// Fills the assisted side's screen hooks of `srv` (`listar_pantallas`, `enviar_pantalla`) with
// the X11 source on `display` (empty: $DISPLAY); `estadisticas`, when given, gathers the
// capture thread's figures. In kv_red_x11, which links the X11 capture backend.
void usar_pantalla_x11(ServiciosRed& srv, std::string display = {},
                       std::shared_ptr<captura::EstadisticasCaptura> estadisticas = nullptr);

// Capture threads of this process still running (tests wait for their end).
std::size_t hilos_captura_vivos_for_testing();

// Screen readers of this process still alive, counted until their decoding jobs are done
// (tests wait for their end).
std::size_t lectores_pantalla_vivos_for_testing();

}  // namespace kv
