#include "red/cerrojo.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

namespace kv {
namespace {

using namespace std::chrono_literals;

template <class F>
bool esperar_que(F cond) {
  const auto fin = Reloj::now() + 20s;
  while (Reloj::now() < fin) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// Waiters are served in the order they asked; a cancelled waiter leaves the line.
TEST(CerrojoAsincrono, EnOrdenYSinLosCancelados) {
  Runtime rt(4, 2);
  auto c = std::make_shared<CerrojoAsincrono>();
  std::mutex m;
  std::vector<int> orden;
  auto [tx, rx] = canal_unico<int>();
  std::atomic<bool> tomado{false};
  auto primero = lanzar(rt.ejecutor(), "primero", [](auto c, ReceptorUnico<int> rx, std::atomic<bool>& tomado) -> Tarea<void> {
    auto p = co_await c->tomar();
    tomado = true;
    co_await rx.recibir();
  }(c, std::move(rx), tomado));
  ASSERT_TRUE(esperar_que([&] { return tomado.load(); }));
  std::vector<ManejadorTarea> tareas;
  for (int i = 1; i <= 4; ++i) {
    tareas.push_back(lanzar(rt.ejecutor(), "turno", [](auto c, int i, std::mutex& m, std::vector<int>& orden) -> Tarea<void> {
      auto p = co_await c->tomar();
      std::lock_guard l(m);
      orden.push_back(i);
    }(c, i, m, orden)));
    // Each waiter is in line before the next one starts.
    ASSERT_TRUE(esperar_que([&] { return c->en_fila() == static_cast<std::size_t>(i); }));
  }
  tareas[1].abortar();
  ASSERT_TRUE(esperar_que([&] { return tareas[1].terminada(); }));
  tx.enviar(1);
  ASSERT_TRUE(esperar_que([&] {
    std::lock_guard l(m);
    return orden.size() == 3;
  }));
  EXPECT_EQ(orden, (std::vector<int>{1, 3, 4}));
  ASSERT_TRUE(esperar_que([&] { return primero.terminada(); }));
}

}  // namespace
}  // namespace kv
