#include "base/hilos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>

#include "../apoyo/espera.h"
#include "base/panico.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// Threads of this process whose system name is `nombre`.
std::size_t tareas_llamadas(const std::string& nombre) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == nombre) ++n;
  }
  return n;
}

// A thread that waits until it is told to stop, like the dialog and the xdg-open helper.
void esperar_parada(std::stop_token t) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait(l, t, [] { return false; });
}

class Hilos : public ::testing::Test {
 protected:
  // Every test leaves the registry empty, so counts start from zero.
  void TearDown() override {
    unir_hilos(std::chrono::steady_clock::now() + 30s);
    EXPECT_TRUE(prueba::esperar_que([] { return hilos_activos() == 0; }));
    unir_hilos(std::chrono::steady_clock::now());
  }
};

TEST_F(Hilos, ExitStopsAndJoinsEveryThread) {
  std::atomic<int> terminados{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(iniciar_hilo("prueba-parar", [&](std::stop_token t) {
      esperar_parada(t);
      ++terminados;
    }));
  ASSERT_TRUE(prueba::esperar_que([] { return tareas_llamadas("prueba-parar") == 3; }));
  EXPECT_EQ(hilos_activos("prueba-parar"), 3u);

  EXPECT_TRUE(unir_hilos(std::chrono::steady_clock::now() + 30s).empty());
  EXPECT_EQ(terminados.load(), 3);
  EXPECT_EQ(hilos_activos(), 0u);
  EXPECT_EQ(hilos_registrados_for_testing(), 0u);
  // A joined thread has ended, but the kernel lists its task until it has released it, a moment
  // later (the join returns once the thread's id is cleared, before that).
  EXPECT_TRUE(prueba::esperar_que([] { return tareas_llamadas("prueba-parar") == 0; }));
}

TEST_F(Hilos, AStuckThreadDoesNotHoldTheExitPastItsLimit) {
  std::latch soltar(1);
  ASSERT_TRUE(iniciar_hilo("prueba-atascado", [&](std::stop_token) { soltar.wait(); }));
  ASSERT_TRUE(iniciar_hilo("prueba-parar", esperar_parada));

  // The limit has passed already: the exit returns, naming the thread that ignores its stop.
  const auto vivos = unir_hilos(std::chrono::steady_clock::now());
  // The stopped one may still be on its way out on a busy machine.
  EXPECT_NE(std::find(vivos.begin(), vivos.end(), "prueba-atascado"), vivos.end());
  EXPECT_EQ(hilos_activos("prueba-atascado"), 1u);

  soltar.count_down();
  EXPECT_TRUE(prueba::esperar_que([] { return hilos_activos() == 0; }));
}

TEST_F(Hilos, AnEndedThreadIsJoinedWhenTheNextStarts) {
  ASSERT_TRUE(iniciar_hilo("prueba-breve", [](std::stop_token) {}));
  ASSERT_TRUE(prueba::esperar_que([] { return hilos_activos() == 0; }));
  EXPECT_EQ(hilos_registrados_for_testing(), 1u);

  ASSERT_TRUE(iniciar_hilo("prueba-parar", esperar_parada));
  EXPECT_EQ(hilos_registrados_for_testing(), 1u);
  EXPECT_EQ(hilos_activos("prueba-parar"), 1u);
}

TEST_F(Hilos, AnEscapingExceptionReachesThePanicHookUnderTheThreadsName) {
  std::mutex m;
  std::string lugar, mensaje;
  auto previo = instalar_gancho_panico([&](std::string_view l, std::string_view msg) {
    std::lock_guard g(m);
    lugar = l;
    mensaje = msg;
  });
  ASSERT_TRUE(iniciar_hilo("prueba-falla", [](std::stop_token) { throw std::runtime_error("roto"); }));
  EXPECT_TRUE(unir_hilos(std::chrono::steady_clock::now() + 30s).empty());
  instalar_gancho_panico(previo);
  std::lock_guard g(m);
  EXPECT_EQ(lugar, "prueba-falla");
  EXPECT_NE(mensaje.find("roto"), std::string::npos);
}

}  // namespace
}  // namespace kv
