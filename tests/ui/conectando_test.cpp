// "Cancelar" of the connecting dialog: the task stops, the phase goes back to the start, and
// a session that was already installed is closed so the other computer ends it too.
#include "ui/conectando.h"

#include <gtest/gtest.h>

#include "../transporte/ayuda.h"
#include "apoyo_ui.h"
#include "ui/app.h"

namespace kv::ui {
namespace {

using namespace std::chrono_literals;
using net::prueba::correr;

using prueba::RepintadorFalso;

// Each test starts in the middle of a connect attempt: a shared state in phase Conectando on
// screen 3, and a running task that sleeps for an hour, so only a stop ends it.
class Cancelar : public ::testing::Test {
 protected:
  void SetUp() override {
    app.estado_compartido = crear_estado();
    // The fake repainter counts repaint requests, so a test can check that cancelling asked for a
    // new frame.
    app.repintador = rep;
    // A connect attempt that waits until it is stopped.
    app.tarea_conectar = lanzar(rt.ejecutor(), "conectar", []() -> Tarea<void> { co_await dormir(1h); }());
    GuardaEstado g = lock_state(app.estado_compartido);
    g->remoto.fase = Conectando{"Esperando que la persona del equipo acepte\u2026"};
    g->remoto.pantalla = 3;
  }
  // Stopping the runtime ends whatever the tests left running.
  void TearDown() override { rt.detener(); }

  Runtime rt{2, 2};
  Aplicacion app;
  std::shared_ptr<RepintadorFalso> rep = std::make_shared<RepintadorFalso>();
};

TEST_F(Cancelar, DetieneLaTareaYVuelveAlInicio) {
  // The handle is copied first because cancelling empties app.tarea_conectar. The copy is then
  // awaited for up to 10 seconds to prove the task really finished.
  const ManejadorTarea tarea = *app.tarea_conectar;
  cancelar_conexion(app);
  EXPECT_FALSE(app.tarea_conectar);
  correr(rt, tarea.esperar(), 10s);
  EXPECT_TRUE(tarea.terminada());
  GuardaEstado g = lock_state(app.estado_compartido);
  EXPECT_TRUE(std::holds_alternative<Inactiva>(g->remoto.fase));
  // Screen 3 from SetUp must be back to 0 along with the phase.
  EXPECT_EQ(g->remoto.pantalla, 0u);
  EXPECT_FALSE(g->sesion_saliente);
  EXPECT_GE(rep->veces, 1);
}

TEST_F(Cancelar, SinTareaTambienVuelveAlInicio) {
  app.tarea_conectar.reset();
  cancelar_conexion(app);
  EXPECT_TRUE(std::holds_alternative<Inactiva>(lock_state(app.estado_compartido)->remoto.fase));
}

TEST_F(Cancelar, CierraLaSesionYaInstaladaConFin) {
  auto a = correr(rt, net::Endpoint::bind(rt.ejecutor(), net::prueba::config()));
  auto b = correr(rt, net::Endpoint::bind(rt.ejecutor(), net::prueba::config()));
  // b is reached by its id and its loopback address.
  const net::NodeAddr destino{b->id(), std::nullopt, {net::prueba::loopback(*b)}};
  auto par = correr(
      rt,
      [](std::shared_ptr<net::Endpoint> a, std::shared_ptr<net::Endpoint> b, net::NodeAddr d)
          -> Tarea<std::pair<std::shared_ptr<net::Connection>, std::shared_ptr<net::Connection>>> {
        using namespace asio::experimental::awaitable_operators;
        auto aceptar = [](std::shared_ptr<net::Endpoint> b) -> Tarea<std::shared_ptr<net::Connection>> {
          auto inc = co_await b->accept();
          co_return co_await inc->complete();
        };
        // The && operator runs the connect and the accept at the same time and waits for both, so
        // neither side blocks the other.
        auto [ca, cb] = co_await (a->connect(d, std::string(net::ALPN_KIVOTEL)) && aceptar(b));
        co_return std::pair{ca, cb};
      }(a, b, destino));
  {
    GuardaEstado g = lock_state(app.estado_compartido);
    g->sesion_saliente.emplace().enlace = par.first;
    g->remoto.fase = EnSesion{};  // the peer accepted just before the click
  }
  cancelar_conexion(app);
  // Waiting on b's closed() shows that the close reached the other computer, not only the local
  // connection.
  const auto motivo = correr(rt, par.second->closed(), 10s);
  EXPECT_EQ(motivo.kind, net::CloseReason::Kind::PeerApplication);
  EXPECT_EQ(motivo.code, 0u);
  EXPECT_EQ(motivo.reason, "fin");
  EXPECT_FALSE(lock_state(app.estado_compartido)->sesion_saliente);
  // The endpoints are closed inside the runtime before TearDown stops it.
  correr(rt, a->close());
  correr(rt, b->close());
}

}  // namespace
}  // namespace kv::ui
