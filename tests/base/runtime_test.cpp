#include "base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>

#include "../apoyo/correr.h"
#include "../apoyo/espera.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using prueba::correr;

TEST(CanalUnico, EntregaElValor) {
  Runtime rt(2, 2);
  auto [tx, rx] = canal_unico<int>();
  std::thread hilo([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.enviar(7)); });
  auto v = correr(rt, [](ReceptorUnico<int> rx) -> Tarea<std::optional<int>> {
    co_return co_await rx.recibir();
  }(std::move(rx)));
  hilo.join();
  EXPECT_EQ(v, 7);
}

TEST(CanalUnico, EmisorSoltadoDaNada) {
  Runtime rt(2, 2);
  auto [tx, rx] = canal_unico<std::string>();
  { auto soltar = std::move(tx); }
  auto v = correr(rt, [](ReceptorUnico<std::string> rx) -> Tarea<std::optional<std::string>> {
    co_return co_await rx.recibir();
  }(std::move(rx)));
  EXPECT_EQ(v, std::nullopt);
}

TEST(CanalUnico, ReceptorSoltadoRechazaElEnvio) {
  auto [tx, rx] = canal_unico<int>();
  { auto soltar = std::move(rx); }
  EXPECT_FALSE(tx.receptor_vivo());
  EXPECT_FALSE(tx.enviar(1));
}

TEST(CanalUnico, LimiteDeTiempoCancelaLaEspera) {
  Runtime rt(2, 2);
  auto [tx, rx] = canal_unico<int>();
  auto r = correr(rt, [](ReceptorUnico<int>& rx) -> Tarea<std::optional<std::optional<int>>> {
    co_return co_await con_limite(rx.recibir(), 20ms);
  }(rx));
  EXPECT_FALSE(r.has_value());
  // The receiver is still usable after the cancelled wait.
  EXPECT_TRUE(tx.enviar(3));
  EXPECT_EQ(rx.recibir_bloqueando(1s), 3);
}

TEST(Limite, UnFalloAntesDelLimiteSeLanzaEnSeguida) {
  Runtime rt(2, 2);
  // With a long limit, a task that fails must not wait for it nor come back as two errors.
  EXPECT_THROW(correr(rt,
                      []() -> Tarea<bool> {
                        co_return co_await con_limite(
                            []() -> Tarea<void> {
                              co_await dormir(1ms);
                              throw std::runtime_error("roto");
                            }(),
                            1h);
                      }()),
               std::runtime_error);
  EXPECT_THROW(correr(rt,
                      []() -> Tarea<std::optional<int>> {
                        co_return co_await con_limite(
                            []() -> Tarea<int> {
                              co_await dormir(1ms);
                              throw std::runtime_error("roto");
                            }(),
                            1h);
                      }()),
               std::runtime_error);
  auto v = correr(rt, []() -> Tarea<std::optional<int>> {
    co_return co_await con_limite([]() -> Tarea<int> { co_return 7; }(), 1h);
  }());
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(correr(rt, []() -> Tarea<bool> { co_return co_await con_limite(dormir(1ms), 1h); }()));
}

TEST(Cola, OrdenYCierreAlSoltarElUltimoEmisor) {
  Runtime rt(4, 2);
  auto [tx, rx] = cola<int>();
  std::vector<std::thread> hilos;
  for (int h = 0; h < 4; ++h)
    hilos.emplace_back([tx2 = tx, h] {
      for (int i = 0; i < 1000; ++i) tx2.enviar(h * 1000 + i);
    });
  { auto soltar = std::move(tx); }
  auto recibidos = correr(rt, [](Receptor<int>& rx) -> Tarea<std::vector<int>> {
    std::vector<int> v;
    while (auto x = co_await rx.recibir()) v.push_back(*x);
    co_return v;
  }(rx));
  for (auto& h : hilos) h.join();
  ASSERT_EQ(recibidos.size(), 4000u);
  // Each producer's own items keep their order.
  std::vector<int> ultimo(4, -1);
  for (int x : recibidos) {
    EXPECT_GT(x, ultimo[x / 1000]);
    ultimo[x / 1000] = x;
  }
  EXPECT_TRUE(rx.cerrada());
}

TEST(Cola, HilosBloqueadosYReceptorCerrado) {
  auto [tx, rx] = cola<int>();
  EXPECT_EQ(rx.recibir_bloqueando(10ms), std::nullopt);
  EXPECT_FALSE(rx.cerrada());
  tx.enviar(1);
  EXPECT_EQ(rx.recibir_bloqueando(), 1);
  rx.cerrar();
  EXPECT_FALSE(tx.enviar(2));
  EXPECT_TRUE(rx.cerrada());
}

TEST(Cola, ElUltimoExtremoEnSoltarseLiberaElEstado) {
  // Whichever end goes last holds the only reference to the shared state: releasing it must
  // not unlock a mutex that was freed (ThreadSanitizer builds check this).
  {
    auto [tx, rx] = cola<std::vector<int>>();
    auto copia = tx;
    rx = Receptor<std::vector<int>>();
    EXPECT_FALSE(copia.enviar({1}));
  }
  {
    auto [tx, rx] = cola<int>();
    tx.enviar(1);
    tx = Emisor<int>();
  }
  {
    auto [tx, rx] = canal_unico<int>();
    rx = ReceptorUnico<int>();
  }
  {
    auto [tx, rx] = canal_unico<int>();
    tx = EmisorUnico<int>();
  }
}

std::size_t largo(const std::string& s) { return s.size(); }

// A bounded queue weighs its elements: senders that never wait stop at `tope` (what would go
// past it is dropped), waiting senders at `capacidad`; an element larger than both still goes
// into an empty queue.
TEST(ColaAcotada, LimitesPorPeso) {
  Runtime rt(2, 2);
  auto [tx, rx] = cola_acotada<std::string>(10, 20, &largo);
  EXPECT_TRUE(tx.enviar(std::string(8, 'a')));
  EXPECT_TRUE(tx.enviar(std::string(12, 'b')));  // 20: up to `tope`
  EXPECT_FALSE(tx.enviar("c"));                  // past it: dropped, the queue still open
  EXPECT_TRUE(tx.abierta());
  EXPECT_EQ(tx.retenido(), 20u);
  std::string d = "dd";
  EXPECT_FALSE(tx.intentar_enviar(d));  // past `capacidad`: left as it was
  EXPECT_EQ(d, "dd");

  std::atomic<int> puesto{-1};
  auto emisor =
      lanzar(rt.ejecutor(), "emisor", [](Emisor<std::string> tx, std::atomic<int>& puesto) -> Tarea<void> {
        std::string v = "eeee";
        puesto = co_await tx.enviar_esperando(std::move(v));
      }(tx, puesto));
  EXPECT_EQ(rx.intentar_recibir(), std::string(8, 'a'));
  EXPECT_EQ(tx.retenido(), 12u);  // 12 + 4 is still past 10: the sender waits
  EXPECT_EQ(puesto.load(), -1);
  EXPECT_EQ(rx.intentar_recibir(), std::string(12, 'b'));
  ASSERT_TRUE(prueba::esperar_que([&] { return emisor.terminada(); }));
  EXPECT_EQ(puesto.load(), 1);
  EXPECT_EQ(rx.intentar_recibir(), "eeee");

  EXPECT_TRUE(tx.enviar(std::string(30, 'f')));  // larger than both, into the empty queue
  EXPECT_FALSE(tx.enviar("g"));
  EXPECT_EQ(rx.retenido(), 30u);
  EXPECT_EQ(rx.retenido_maximo(), 30u);
  EXPECT_EQ(rx.intentar_recibir(), std::string(30, 'f'));

  // A sender that had to wait goes on only once the queue has drained to half its capacity.
  // Its coroutine runs on a context this test drives, so that it is known to wait.
  asio::io_context io;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(tx.enviar("hhh"));  // 12, past `capacidad`
  std::optional<bool> va;
  asio::co_spawn(
      io,
      [](Emisor<std::string> tx, std::optional<bool>& va) -> Tarea<void> {
        std::string v = "iii";
        va = co_await tx.enviar_esperando(std::move(v));
      }(tx, va),
      asio::detached);
  io.poll();
  EXPECT_FALSE(va.has_value());
  EXPECT_EQ(rx.intentar_recibir(), "hhh");
  EXPECT_EQ(rx.intentar_recibir(), "hhh");
  io.poll();
  EXPECT_FALSE(va.has_value());  // 6 + 3 would fit, but 6 is more than half of 10
  EXPECT_EQ(rx.intentar_recibir(), "hhh");
  io.poll();
  EXPECT_EQ(va, true);
  EXPECT_EQ(rx.retenido(), 6u);
}

// Discarding the queue, or dropping its receiver, wakes a waiting sender with false; the queue
// is empty at once and takes nothing more.
TEST(ColaAcotada, DescartarOSoltarElReceptorDespiertaAlQueEspera) {
  Runtime rt(2, 2);
  for (bool descartar : {true, false}) {
    SCOPED_TRACE(descartar);
    auto [tx, rx] = cola_acotada<std::string>(4, 4, &largo);
    EXPECT_TRUE(tx.enviar("llena"));
    std::atomic<int> puesto{-1};
    auto emisor =
        lanzar(rt.ejecutor(), "emisor", [](Emisor<std::string> tx, std::atomic<int>& puesto) -> Tarea<void> {
          std::string v = "x";
          puesto = co_await tx.enviar_esperando(std::move(v));
        }(tx, puesto));
    if (descartar) {
      tx.descartar();
      EXPECT_TRUE(rx.cerrada());
      EXPECT_EQ(rx.intentar_recibir(), std::nullopt);
      EXPECT_EQ(rx.retenido(), 0u);
    } else {
      rx = Receptor<std::string>();
    }
    ASSERT_TRUE(prueba::esperar_que([&] { return emisor.terminada(); }));
    EXPECT_EQ(puesto.load(), 0);
    EXPECT_FALSE(tx.abierta());
    EXPECT_FALSE(tx.enviar("y"));
  }
}

// A cancelled wait leaves nothing in the queue.
TEST(ColaAcotada, EsperaCanceladaNoDejaNada) {
  Runtime rt(2, 2);
  auto [tx, rx] = cola_acotada<std::string>(4, 4, &largo);
  EXPECT_TRUE(tx.enviar("llena"));
  auto r = correr(rt, [](Emisor<std::string> tx) -> Tarea<std::optional<bool>> {
    co_return co_await con_limite(tx.enviar_esperando("x"), 20ms);
  }(tx));
  EXPECT_EQ(r, std::nullopt);
  EXPECT_EQ(rx.intentar_recibir(), "llena");
  EXPECT_EQ(rx.intentar_recibir(), std::nullopt);
}

// Many waiting senders against one receiver: every element arrives, each sender's in order,
// and the queue never held more than its capacity.
TEST(ColaAcotada, EmisoresQueEsperanNuncaPasanLaCapacidad) {
  Runtime rt(4, 2);
  auto [tx, rx] = cola_acotada<std::string>(64, 64, &largo);
  std::vector<ManejadorTarea> emisores;
  for (int e = 0; e < 4; ++e)
    emisores.push_back(lanzar(rt.ejecutor(), "emisor", [](Emisor<std::string> tx, int e) -> Tarea<void> {
      for (int i = 0; i < 1000; ++i) {
        std::string v = std::to_string(e) + ":" + std::to_string(i);
        if (!co_await tx.enviar_esperando(std::move(v))) co_return;
      }
    }(tx, e)));
  { auto soltar = std::move(tx); }
  auto recibidos = correr(rt, [](Receptor<std::string>& rx) -> Tarea<std::vector<std::string>> {
    std::vector<std::string> v;
    while (auto x = co_await rx.recibir()) v.push_back(std::move(*x));
    co_return v;
  }(rx));
  ASSERT_EQ(recibidos.size(), 4000u);
  std::vector<int> ultimo(4, -1);
  for (const auto& x : recibidos) {
    const int e = x[0] - '0';
    const int i = std::stoi(x.substr(2));
    EXPECT_EQ(i, ultimo[std::size_t(e)] + 1);
    ultimo[std::size_t(e)] = i;
  }
  EXPECT_LE(rx.retenido_maximo(), 64u);
}

TEST(Tareas, AbortarTerminaLaEspera) {
  Runtime rt(2, 2);
  auto [tx, rx] = canal_unico<int>();
  std::atomic<bool> despues{false};
  auto m = lanzar(rt.ejecutor(), "prueba", [](ReceptorUnico<int> rx, std::atomic<bool>& d) -> Tarea<void> {
    co_await rx.recibir();
    d = true;
  }(std::move(rx), despues));
  EXPECT_FALSE(m.terminada());
  m.abortar();
  correr(rt, [](ManejadorTarea m) -> Tarea<int> {
    co_await m.esperar();
    co_return 0;
  }(m));
  EXPECT_TRUE(m.terminada());
  EXPECT_FALSE(despues);
}

TEST(Tareas, UnaExcepcionLlegaAlGancho) {
  Runtime rt(2, 2);
  std::promise<std::string> visto;
  auto previo = instalar_gancho_panico([&](std::string_view lugar, std::string_view msg) {
    visto.set_value(std::string(lugar) + "|" + std::string(msg));
  });
  lanzar(rt.ejecutor(), "tarea-rota", []() -> Tarea<void> {
    co_await dormir(1ms);
    panic("algo imposible");
  }());
  EXPECT_EQ(visto.get_future().get(), "tarea-rota|algo imposible");
  instalar_gancho_panico(previo);
}

TEST(Bloqueo, DevuelveResultadoYExcepciones) {
  Runtime rt(2, 4);
  auto v = correr(rt, [](Runtime& rt) -> Tarea<int> {
    int a = co_await en_bloqueo(rt.bloqueo(), [] { return 40; });
    co_await en_bloqueo(rt.bloqueo(), [] {});
    co_return a + 2;
  }(rt));
  EXPECT_EQ(v, 42);
  EXPECT_THROW(correr(rt,
                      [](Runtime& rt) -> Tarea<int> {
                        co_return co_await en_bloqueo(rt.bloqueo(),
                                                      []() -> int { throw std::runtime_error("x"); });
                      }(rt)),
               std::runtime_error);
}

TEST(Generacion, SoloLaUltimaEsVigente) {
  Generacion g;
  auto a = g.nueva();
  auto b = g.nueva();
  EXPECT_FALSE(g.vigente(a));
  EXPECT_TRUE(g.vigente(b));
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Aborting a task that waits inside a timeout is a cancellation, not a panic.
TEST(Tareas, AbortarDentroDeUnLimiteNoEsPanico) {
  Runtime rt(2, 2);
  std::atomic<int> panicos{0};
  auto previo = instalar_gancho_panico([&](std::string_view, std::string_view) { ++panicos; });
  auto [tx, rx] = canal_unico<int>();
  auto m = lanzar(rt.ejecutor(), "con-limite", [](ReceptorUnico<int> rx) -> Tarea<void> {
    co_await con_limite(rx.recibir(), std::chrono::hours(1));
  }(std::move(rx)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m.abortar();
  correr(rt, [](ManejadorTarea m) -> Tarea<int> {
    co_await m.esperar();
    co_return 0;
  }(m));
  EXPECT_EQ(panicos, 0);
  instalar_gancho_panico(previo);
}

// Jobs that wait on each other all run at once up to the limit: the pool grows for them from
// nothing, the job past the limit waits for a free thread, and idle threads end.
TEST(PoolBloqueo, CreceHastaElLimiteYSeVacia) {
  PoolBloqueo pool(6, 50ms);
  EXPECT_EQ(pool.hilos(), 0u);
  std::mutex m;
  std::condition_variable cv;
  int dentro = 0, hechos = 0;
  auto trabajo = [&] {
    std::unique_lock l(m);
    ++dentro;
    cv.notify_all();
    // Each job waits for the other five: six must run together.
    cv.wait(l, [&] { return dentro >= 6; });
    ++hechos;
    cv.notify_all();
  };
  for (int i = 0; i < 7; ++i) asio::post(pool, trabajo);
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return hechos == 7; }))
        << "dentro " << dentro << ", hechos " << hechos;
  }
  EXPECT_LE(pool.hilos(), 6u);
  // The pool's threads come and go on their own schedule.
  EXPECT_TRUE(prueba::esperar_que([&] { return pool.hilos() == 0; }, 20s))
      << pool.hilos() << " hilos siguen vivos";
  // Grown again after shrinking to nothing.
  auto [tx, rx] = canal_unico<int>();
  asio::post(pool, [tx = std::move(tx)]() mutable { tx.enviar(5); });
  EXPECT_EQ(rx.recibir_bloqueando(20s), 5);
}

TEST(PoolBloqueo, UnirEsperaLoEncoladoYDetenerLoDescarta) {
  std::atomic<int> corridos{0};
  {
    PoolBloqueo pool(2);
    for (int i = 0; i < 50; ++i) asio::post(pool, [&] { ++corridos; });
    pool.unir();
    EXPECT_EQ(corridos.load(), 50);
    EXPECT_EQ(pool.pendientes(), 0u);
    asio::post(pool, [&] { ++corridos; });  // a joined pool takes nothing more
  }
  EXPECT_EQ(corridos.load(), 50);

  PoolBloqueo pool(1);
  std::promise<void> abrir;
  auto puerta = abrir.get_future().share();
  auto [tx, rx] = canal_unico<bool>();
  asio::post(pool, [puerta, tx = std::move(tx)]() mutable {
    tx.enviar(true);
    puerta.wait();
  });
  ASSERT_EQ(rx.recibir_bloqueando(20s), true);
  auto soltado = std::make_shared<int>(0);
  asio::post(pool, [&corridos, soltado] { ++corridos; });  // queued behind the busy thread
  pool.detener();
  EXPECT_EQ(soltado.use_count(), 1) << "el trabajo encolado siguió guardado";
  abrir.set_value();
  pool.unir();
  EXPECT_EQ(corridos.load(), 50);
}

// Destroying the runtime destroys pending tasks; a task that owns a queue's only sender wakes
// the receiver's task, whose frame is then destroyed on the spot (its strand is shutting down)
// while the queue is locked. That must not deadlock.
TEST(Runtime, DestruirConEsperasCruzadasNoSeBloquea) {
  auto hecho = std::make_shared<std::promise<void>>();
  auto f = hecho->get_future();
  std::thread t([hecho] {
    for (int i = 0; i < 20; ++i) {
      auto [tx, rx] = cola<int>();
      Runtime rt(2, 2);
      lanzar(rt.ejecutor(), "receptor",
             [](Receptor<int> rx) -> Tarea<void> { co_await rx.recibir(); }(std::move(rx)));
      lanzar(rt.ejecutor(), "emisor", [](Emisor<int> tx) -> Tarea<void> {
        co_await dormir(std::chrono::hours(1));
        tx.enviar(1);
      }(std::move(tx)));
      std::this_thread::sleep_for(10ms);
    }
    hecho->set_value();
  });
  if (f.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "el runtime se bloqueó al destruirse\n");
    std::_Exit(1);
  }
  t.join();
}

// Dropping the handle that holds the last reference to a channel's state must not touch that
// state after freeing it (its lock used to be released after the free; the sanitizer pass
// catches a regression).
TEST(Canales, SoltarElUltimoExtremo) {
  {
    auto [tx, rx] = canal_unico<int>();
    { auto suelto = std::move(rx); }
  }
  {
    auto [tx, rx] = canal_unico<int>();
    { auto suelto = std::move(tx); }
  }
  {
    auto [tx, rx] = cola<int>();
    { auto suelto = std::move(rx); }
  }
  {
    auto [tx, rx] = cola<int>();
    tx.enviar(1);
    { auto suelto = std::move(tx); }
  }
}

// A worker that never returns would hang whoever stops the runtime: with a limit, stopping
// reports it and ends the process instead of waiting for ever.
TEST(Runtime, DetenerConLimiteNoEsperaAUnTrabajadorAtascado) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(1, 1);
        std::promise<void> dentro;
        std::promise<void> nunca;
        asio::post(rt.ejecutor(), [&] {
          dentro.set_value();
          nunca.get_future().wait();
        });
        dentro.get_future().wait();
        rt.detener(std::chrono::milliseconds(200));
      },
      "el runtime no se detuvo a tiempo");
}

// Stopping within the limit when nothing is stuck.
TEST(Runtime, DetenerConLimiteTerminaSiNadaSeAtasca) {
  Runtime rt(2, 2);
  EXPECT_EQ(correr(rt, []() -> Tarea<int> { co_return 7; }()), 7);
  rt.detener(std::chrono::seconds(30));
}

}  // namespace
}  // namespace kv
