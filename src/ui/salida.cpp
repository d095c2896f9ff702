/*
 * Closes the program's network on exit. shutdown_network copies the sessions and the endpoint out
 * of the shared state under the lock, sends Fin, waits, and then closes the connections and the
 * endpoint through a PasosSalida. run_exit launches it on the runtime and blocks the caller until
 * it signals or the total limit passes.
 */
#include "ui/salida.h"

#include <utility>
#include <vector>

#include "proto/mensaje.h"
#include "ui/red_arranque.h"

namespace kv::ui {
namespace {

class PasosReales final : public PasosSalida {
 public:
  void cerrar_enlace(const std::shared_ptr<net::Connection>& enlace) override {
    ui::cerrar_enlace(enlace, "programa cerrado");
  }
  Tarea<void> cerrar_nodo(std::shared_ptr<net::Endpoint> nodo) override {
    return ui::cerrar_nodo(std::move(nodo));
  }
  Tarea<void> dormir(Reloj::duration d) override { return kv::dormir(d); }
};

}  // namespace

std::shared_ptr<PasosSalida> pasos_salida_reales() { return std::make_shared<PasosReales>(); }

Tarea<void> shutdown_network(ManejadorEstado estado, std::shared_ptr<PasosSalida> pasos,
                             LimitesSalida limites) {
  std::vector<std::pair<Emisor<Mensaje>, std::shared_ptr<net::Connection>>> sesiones;
  std::shared_ptr<net::Endpoint> nodo;
  {
    // The lock is held only inside this block, so no co_await below runs while the state is
    // locked.
    GuardaEstado g = lock_state(estado);
    for (auto* s : {&g->sesion_entrante, &g->sesion_saliente}) {
      if (!*s) continue;
      (*s)->terminada_aqui = true;
      sesiones.emplace_back((*s)->salida, (*s)->enlace);
    }
    nodo = g->nodo;
  }
  for (auto& [salida, _] : sesiones) (void)salida.enviar(Mensaje(proto::Fin{}));
  // With no sessions nothing was queued, so the 250 ms wait for the writers is skipped.
  if (!sesiones.empty()) co_await pasos->dormir(kEsperaFin);
  for (auto& [_, enlace] : sesiones) pasos->cerrar_enlace(enlace);
  if (nodo) co_await con_limite(pasos->cerrar_nodo(std::move(nodo)), limites.nodo);
}

void run_exit(const asio::any_io_executor& ex, ManejadorEstado estado, std::shared_ptr<PasosSalida> pasos,
              LimitesSalida limites) {
  // The one-shot channel lets the blocked caller learn that the launched task has finished.
  auto [listo, espera] = canal_unico<bool>();
  lanzar(ex, "salida",
         [](ManejadorEstado h, std::shared_ptr<PasosSalida> p, LimitesSalida l,
            EmisorUnico<bool> listo) -> Tarea<void> {
           try {
             // Exceptions from the close are swallowed so that listo.enviar below still runs.
             co_await con_limite(shutdown_network(std::move(h), std::move(p), l), l.total);
           } catch (...) {
             // The exit reports nothing: a failed close changes nothing for a closing program.
           }
           listo.enviar(true);
         }(std::move(estado), std::move(pasos), limites, std::move(listo)));
  // The task itself stops at the limit; this bound holds even if the runtime is starved.
  espera.recibir_bloqueando(limites.total);
}

}  // namespace kv::ui
