#include "base/semaforo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "../apoyo/espera.h"

namespace kv {
namespace {

using prueba::esperar_que;

// Two permits: two holders at once, the others wait in the order they asked, a cancelled
// waiter leaves the line, and every permit given back goes to the next one.
TEST(SemaforoAsincrono, NuncaMasQueLosPermisosYEnOrden) {
  Runtime rt(4, 2);
  auto s = std::make_shared<SemaforoAsincrono>(2);
  std::mutex m;
  std::vector<int> orden;
  std::atomic<int> dentro{0}, max_dentro{0};
  std::vector<EmisorUnico<int>> sueltas;
  std::vector<ManejadorTarea> tareas;
  auto anotadas = [&] {
    std::lock_guard l(m);
    return orden.size();
  };
  for (int i = 0; i < 6; ++i) {
    auto [tx, rx] = canal_unico<int>();
    sueltas.push_back(std::move(tx));
    tareas.push_back(lanzar(rt.ejecutor(), "turno",
                            [](auto s, int i, ReceptorUnico<int> rx, std::mutex& m, std::vector<int>& orden,
                               std::atomic<int>& dentro, std::atomic<int>& max_dentro) -> Tarea<void> {
                              auto p = co_await s->tomar();
                              const int d = ++dentro;
                              for (int v = max_dentro.load();
                                   d > v && !max_dentro.compare_exchange_weak(v, d);) {
                              }
                              {
                                std::lock_guard l(m);
                                orden.push_back(i);
                              }
                              co_await rx.recibir();
                              --dentro;
                            }(s, i, std::move(rx), m, orden, dentro, max_dentro)));
    // Each task has its place in line, or its permit and its entry noted, before the next one
    // starts: two holders note their entries on their own threads, in any order unless waited for.
    ASSERT_TRUE(esperar_que([&] { return anotadas() + s->en_fila() == static_cast<std::size_t>(i + 1); }));
  }
  EXPECT_EQ(s->en_uso(), 2u);
  EXPECT_EQ(s->en_fila(), 4u);
  tareas[3].abortar();
  ASSERT_TRUE(esperar_que([&] { return tareas[3].terminada() && s->en_fila() == 3; }));
  // Each permit given back goes to the next in line, which notes its entry before the next
  // permit is given back: five entries at most, two of them from the start.
  std::size_t devueltos = 0;
  for (int i : {1, 0, 2, 4, 5}) {
    sueltas[static_cast<std::size_t>(i)].enviar(1);
    ++devueltos;
    ASSERT_TRUE(esperar_que([&] {
      return tareas[static_cast<std::size_t>(i)].terminada() &&
             anotadas() == std::min<std::size_t>(5, 2 + devueltos);
    }));
  }
  EXPECT_EQ(s->en_uso(), 0u);
  EXPECT_EQ(s->en_fila(), 0u);
  EXPECT_EQ(max_dentro.load(), 2);
  std::lock_guard l(m);
  EXPECT_EQ(orden, (std::vector<int>{0, 1, 2, 4, 5}));
}

}  // namespace
}  // namespace kv
