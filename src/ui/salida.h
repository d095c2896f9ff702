// The program's exit: every session told `Fin`, its connection closed with "programa cerrado",
// then the endpoint closed, all within 3 seconds of the window closing.
#pragma once

#include <chrono>
#include <memory>

#include "base/runtime.h"
#include "estado/estado.h"

namespace kv::ui {

// The steps of the exit that touch the transport or the clock, apart so that tests can drive
// the sequence with fakes. Called on the runtime's threads.
class PasosSalida {
 public:
  virtual ~PasosSalida() = default;
  // Closes the connection at once with code 0 and "programa cerrado".
  virtual void cerrar_enlace(const std::shared_ptr<net::Connection>& enlace) = 0;
  // Closes the endpoint and completes when it has shut down.
  virtual Tarea<void> cerrar_nodo(std::shared_ptr<net::Endpoint> nodo) = 0;
  virtual Tarea<void> dormir(Reloj::duration d) = 0;
};

// The transport and the runtime's timers.
std::shared_ptr<PasosSalida> pasos_salida_reales();

inline constexpr auto kEsperaFin = std::chrono::milliseconds(250);

struct LimitesSalida {
  Reloj::duration nodo = std::chrono::seconds(2);   // the endpoint's close
  Reloj::duration total = std::chrono::seconds(3);  // the whole exit
  Reloj::duration hilos = std::chrono::seconds(1);  // then the program's own threads, with the runtime
};

// Under one lock: the sessions (incoming first, then outgoing) and the endpoint. Then `Fin`
// on each session's queue (a closed queue drops it), 250 ms for the writers only when there
// was a session, each connection closed in the same order, and the endpoint closed within
// its limit.
Tarea<void> shutdown_network(ManejadorEstado estado, std::shared_ptr<PasosSalida> pasos,
                             LimitesSalida limites = {});

// `on_exit`'s work: blocks the calling thread on `ex` until `shutdown_network` ends or the
// total limit passes; the outcome is not reported.
void run_exit(const asio::any_io_executor& ex, ManejadorEstado estado, std::shared_ptr<PasosSalida> pasos,
              LimitesSalida limites = {});

}  // namespace kv::ui
