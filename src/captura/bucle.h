// The capture thread: cycle by cycle, at most every 50 ms, it grabs the chosen monitor,
// scales the picture, finds the changed tiles, codes them in parallel and hands the frame to
// the screen stream through a queue of capacity 1. It grabs only while the stream asks for a
// frame, so that capture waits for the network and every frame is current when it is taken.
//
// The cycle (`CicloCaptura`) and the loop take their source and clock from outside, so that
// fakes can drive them; the program uses the X11 source and the steady clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/runtime.h"
#include "captura/cambios.h"
#include "captura/celdas.h"
#include "captura/cuadro.h"
#include "captura/enlace.h"
#include "captura/fuente.h"
#include "captura/paralelo.h"

namespace kv::captura {

inline constexpr auto PERIODO_CICLO = std::chrono::milliseconds(50);
inline constexpr auto PAUSA_TRAS_FALLO = std::chrono::milliseconds(500);
inline constexpr auto REFRESCO_MONITORES = std::chrono::seconds(5);

// ---- The frame queue: capacity 1, blocking put on the thread, awaited take on the task ------

namespace detail {
struct EstadoColaCuadros : Esperable {
  std::optional<Cuadro> hueco;
  bool pedido = false;  // the receiver waits for a frame
  bool emisor_vivo = true;
  bool receptor_vivo = true;
  std::atomic<std::size_t> presupuesto{0};  // the bytes a frame may take on the link; 0: any
};
}  // namespace detail

class EmisorCuadros {
 public:
  EmisorCuadros() = default;
  explicit EmisorCuadros(std::shared_ptr<detail::EstadoColaCuadros> s) : s_(std::move(s)) {}
  EmisorCuadros(EmisorCuadros&&) noexcept = default;
  EmisorCuadros& operator=(EmisorCuadros&& o) noexcept;
  ~EmisorCuadros() { soltar(); }

  // Puts `c`, waiting while the queue is full; false once the receiving end is gone.
  bool poner(Cuadro c);
  // False once the receiving end is gone.
  bool abierta() const;
  // Waits until the receiver asks for a frame (it waits in `tomar`), its end is gone, or
  // `limite` passes; true when a frame is wanted now.
  bool esperar_pedido(std::chrono::steady_clock::duration limite);
  // The bytes a frame may take, as the receiving end last said; 0: no limit.
  std::size_t presupuesto() const;

 private:
  void soltar();
  std::shared_ptr<detail::EstadoColaCuadros> s_;
};

class ReceptorCuadros {
 public:
  ReceptorCuadros() = default;
  explicit ReceptorCuadros(std::shared_ptr<detail::EstadoColaCuadros> s) : s_(std::move(s)) {}
  ReceptorCuadros(ReceptorCuadros&&) noexcept = default;
  ReceptorCuadros& operator=(ReceptorCuadros&& o) noexcept;
  ~ReceptorCuadros() { soltar(); }

  // The next frame; none once the sending end is gone and the queue is empty.
  Tarea<std::optional<Cuadro>> tomar();
  // The same for a plain thread; none also when `limite` passes.
  std::optional<Cuadro> tomar_bloqueando(Reloj::duration limite);
  // Tells the capture how many bytes a frame may take on the link (0: no limit).
  void fijar_presupuesto(std::size_t bytes);

 private:
  void soltar();
  std::shared_ptr<detail::EstadoColaCuadros> s_;
};

std::pair<EmisorCuadros, ReceptorCuadros> cola_cuadros();

// ---- Clock ----------------------------------------------------------------------------------

class RelojCaptura {
 public:
  virtual ~RelojCaptura() = default;
  virtual Instante ahora() = 0;
  virtual void dormir(std::chrono::steady_clock::duration d) = 0;
};

// The steady clock and a real sleep.
RelojCaptura& reloj_real();

// The sleep after a cycle that took `duracion`: the rest of 50 ms, or nothing.
std::chrono::steady_clock::duration pausa_de_ritmo(std::chrono::steady_clock::duration duracion);

// ---- Measurements (read by the benchmark) -----------------------------------------------------

struct EstadisticasCaptura {
  std::atomic<std::uint64_t> ciclos{0};
  std::atomic<std::uint64_t> fallidos{0};
  std::atomic<std::uint64_t> cuadros{0};
  std::atomic<std::uint64_t> tomas{0};  // grabs made (a cycle with nothing drawn makes none)
  std::atomic<std::uint64_t> mosaicos{0};
  // Wall time of each stage, summed over the cycles, in nanoseconds.
  std::atomic<std::uint64_t> ns_captura{0};
  std::atomic<std::uint64_t> ns_reduccion{0};
  std::atomic<std::uint64_t> ns_redimension{0};
  std::atomic<std::uint64_t> ns_cambios{0};
  std::atomic<std::uint64_t> ns_codificacion{0};
  // Thread CPU time of the capture thread and its coding workers, in nanoseconds.
  std::atomic<std::uint64_t> cpu_ns{0};
  // Where frames wait on their way out, summed in nanoseconds: the capture thread for the
  // stream to ask for a frame, and the screen stream's writes.
  std::atomic<std::uint64_t> ns_espera_cola{0};
  std::atomic<std::uint64_t> ns_escritura{0};
  // The sender's wait for acknowledgements before it asks for the next frame.
  std::atomic<std::uint64_t> ns_espera_confirmacion{0};
  // The picture-size step of each frame, summed (0 while the link keeps up).
  std::atomic<std::uint64_t> suma_niveles{0};
  // With `anotar_capturas`, the grab instant of every frame put into the queue, oldest first
  // (the benchmark takes them as the frames arrive).
  bool anotar_capturas = false;
  std::mutex m;
  std::deque<Instante> capturas;
};

// ---- The cycle --------------------------------------------------------------------------------

struct OpcionesCaptura {
  std::uint32_t textura_max = 0;  // the technician's largest texture side
  unsigned hilos = 0;             // coding threads; 0: from the number of processors
  std::shared_ptr<EstadisticasCaptura> estadisticas;
};

// One cycle's work from reading the cells to the finished frame (pacing and the queue are the
// loop's). Holds the thread's private state: the monitor list, the last screen index, the
// previous picture, the refinement set and the coding workers.
class CicloCaptura {
 public:
  CicloCaptura(FuenteCaptura& fuente, const CeldasPantalla& celdas, OpcionesCaptura op, Instante inicio);

  // One cycle at `ahora`, when a frame may take `presupuesto` bytes on the link (0: no limit;
  // otherwise a coarser quality or a smaller picture while frames would not fit): the frame
  // to send, none when nothing is due, or the cycle's error
  // ("no hay pantalla que capturar", or `capture_error` of the grab's failure), after which
  // nothing of the private state has changed except a refreshed monitor list. A grab that fails
  // while the monitor's facts change is made once more, from a new list.
  Resultado<std::optional<Cuadro>> ejecutar(Instante ahora, std::size_t presupuesto = 0);

 private:
  FuenteCaptura& fuente_;
  const CeldasPantalla& celdas_;
  OpcionesCaptura op_;
  CodificacionParalela codificacion_;
  std::vector<IdMonitor> monitores_;
  std::optional<Instante> refresco_;
  std::size_t indice_ = 0;
  ImagenRgba captura_, reducida_, redimensionada_, previa_;
  bool hay_previa_ = false;
  // The previous grab and its settings, kept while the picture is scaled.
  ImagenRgba captura_previa_;
  bool cruda_previa_ = false;
  std::uint32_t f_previo_ = 0, resolucion_previa_ = 0;
  PruebaCambios cambios_;
  AjusteEnlace ajuste_;
  // The last grab: its picture is the reference (`previa_`) and the source's damage since then
  // says what may differ from it.
  bool base_valida_ = false;
  IdMonitor monitor_base_ = 0;
  HechosMonitor hechos_base_;
  std::uint32_t resolucion_base_ = 0;
  std::uint32_t divisor_base_ = 1;
  Instante ultimo_dano_;  // the last cycle that found something drawn (or could not tell)
};

// Where the capture loop says a failed cycle's error: one line, without its line end.
using DecirFallo = std::function<void(const std::string&)>;

// The body of the thread "captura": opens its source, then runs cycles until, at a cycle
// boundary, `detener` is set or the queue's receiving end is gone (or a put finds it gone). A failed cycle
// pauses 500 ms and says its error to `decir` (empty: as one line on standard error), unless the
// failure said last was the same with no cycle working since. Never throws.
void capture_loop(std::shared_ptr<CeldasPantalla> celdas, EmisorCuadros cola, AbrirFuente abrir,
                  OpcionesCaptura op, RelojCaptura& reloj = reloj_real(), DecirFallo decir = {});

}  // namespace kv::captura
