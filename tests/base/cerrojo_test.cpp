#include "base/cerrojo.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "../apoyo/espera.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

using prueba::esperar_que;

CerrojoAsincrono::Permiso prueba_tomar(Runtime& rt, std::shared_ptr<CerrojoAsincrono> c) {
  std::promise<CerrojoAsincrono::Permiso> p;
  auto f = p.get_future();
  asio::co_spawn(rt.ejecutor(), c->tomar(),
                 [&p](std::exception_ptr, CerrojoAsincrono::Permiso v) { p.set_value(std::move(v)); });
  return f.get();
}

// Waiters are served in the order they asked; a cancelled waiter leaves the line.
TEST(CerrojoAsincrono, EnOrdenYSinLosCancelados) {
  Runtime rt(4, 2);
  auto c = std::make_shared<CerrojoAsincrono>();
  std::mutex m;
  std::vector<int> orden;
  auto [tx, rx] = canal_unico<int>();
  std::atomic<bool> tomado{false};
  auto primero = lanzar(rt.ejecutor(), "primero",
                        [](auto c, ReceptorUnico<int> rx, std::atomic<bool>& tomado) -> Tarea<void> {
                          auto p = co_await c->tomar();
                          tomado = true;
                          co_await rx.recibir();
                        }(c, std::move(rx), tomado));
  ASSERT_TRUE(esperar_que([&] { return tomado.load(); }));
  std::vector<ManejadorTarea> tareas;
  for (int i = 1; i <= 4; ++i) {
    tareas.push_back(lanzar(rt.ejecutor(), "turno",
                            [](auto c, int i, std::mutex& m, std::vector<int>& orden) -> Tarea<void> {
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

// A place taken before a task starts holds even when a later waiter asks first.
TEST(CerrojoAsincrono, TurnoReservadoAntesDeEmpezar) {
  Runtime rt(2, 2);
  auto c = std::make_shared<CerrojoAsincrono>();
  std::mutex m;
  std::vector<int> orden;
  auto apuntar = [](auto c, CerrojoAsincrono::Turno t, int i, std::mutex& m,
                    std::vector<int>& orden) -> Tarea<void> {
    auto p = co_await c->esperar_turno(std::move(t));
    std::lock_guard l(m);
    orden.push_back(i);
  };
  auto permiso = prueba_tomar(rt, c);
  CerrojoAsincrono::Turno primero = c->pedir_turno();
  auto b = lanzar(rt.ejecutor(), "b", apuntar(c, CerrojoAsincrono::Turno(), 2, m, orden));
  ASSERT_TRUE(esperar_que([&] { return c->en_fila() == 2; }));
  auto a = lanzar(rt.ejecutor(), "a", apuntar(c, std::move(primero), 1, m, orden));
  permiso.soltar();
  ASSERT_TRUE(esperar_que([&] { return a.terminada() && b.terminada(); }));
  EXPECT_EQ(orden, (std::vector<int>{1, 2}));
  // A place given up leaves the line.
  { CerrojoAsincrono::Turno suelto = c->pedir_turno(); }
  EXPECT_EQ(c->en_fila(), 0u);
}

// A permit or a place in line may outlive its lock: whichever goes last frees the lock's state,
// after releasing its lock.
TEST(CerrojoAsincrono, PermisoYTurnoSobrevivenAlCerrojo) {
  Runtime rt(2, 2);
  for (const bool permiso_ultimo : {true, false}) {
    SCOPED_TRACE(permiso_ultimo);
    auto c = std::make_shared<CerrojoAsincrono>();
    auto permiso = prueba_tomar(rt, c);
    auto turno = c->pedir_turno();
    c.reset();
    if (permiso_ultimo) {
      { auto t = std::move(turno); }
      permiso.soltar();
    } else {
      permiso.soltar();
      { auto t = std::move(turno); }
    }
    EXPECT_FALSE(permiso.valido());
    EXPECT_FALSE(turno.valido());
  }
}

}  // namespace
}  // namespace kv
