#include "red/comandos.h"

#include <gtest/gtest.h>

#include <future>

#include "../apoyo/correr.h"
#include "red/clave.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using prueba::correr;

struct Repintos final : Repintador {
  std::atomic<int> n{0};
  void pedir_repintado() noexcept override { ++n; }
};

// Installs a bare technician session whose outgoing queue the test reads.
Receptor<Mensaje> con_sesion(const ManejadorEstado& h) {
  auto [tx, rx] = cola<Mensaje>();
  GuardaEstado g = lock_state(h);
  g->sesion_saliente.emplace();
  g->sesion_saliente->salida = tx;
  return std::move(rx);
}

TEST(ComandosTecnico, SinSesionNoEnviaNada) {
  Runtime rt(2, 2);
  auto h = crear_estado();
  auto r = correr(rt, run_command_on_peer(h, "Get-Date"));
  EXPECT_EQ(r, (SalidaComando{"La sesión ya terminó; no se ejecutó.", std::nullopt}));
}

TEST(ComandosTecnico, ResultadoPorIdYDescartes) {
  Runtime rt(2, 2);
  auto h = crear_estado();
  auto rx = con_sesion(h);
  std::promise<SalidaComando> p;
  auto f = p.get_future();
  asio::co_spawn(asio::make_strand(rt.ejecutor()), run_command_on_peer(h, "hostname"),
                 [&p](std::exception_ptr, SalidaComando s) { p.set_value(s); });
  auto m = rx.recibir_bloqueando(10s);
  ASSERT_TRUE(m.has_value());
  auto ej = std::get<proto::Ejecutar>(*m);
  EXPECT_EQ(ej.comando, "hostname");
  deliver_command_result(h, proto::Resultado{ej.id + 1000, "otro", 1});  // no slot: dropped
  deliver_command_result(h, proto::Resultado{ej.id, "pc-ana", 0});
  EXPECT_EQ(f.get(), (SalidaComando{"pc-ana", 0}));
  deliver_command_result(h, proto::Resultado{ej.id, "de nuevo", 0});  // already taken: dropped

  // The next command carries a larger id.
  std::promise<SalidaComando> p2;
  asio::co_spawn(asio::make_strand(rt.ejecutor()), run_command_on_peer(h, "x", 50ms),
                 [&p2](std::exception_ptr, SalidaComando s) { p2.set_value(s); });
  auto m2 = rx.recibir_bloqueando(10s);
  ASSERT_TRUE(m2.has_value());
  EXPECT_GT(std::get<proto::Ejecutar>(*m2).id, ej.id);
  // No answer in time.
  EXPECT_EQ(p2.get_future().get().salida, "El equipo no devolvió la salida (¿se cortó la sesión?).");
}

TEST(ComandosTecnico, SesionTerminadaCierraLaEspera) {
  Runtime rt(2, 2);
  auto h = crear_estado();
  auto rx = con_sesion(h);
  std::promise<SalidaComando> p;
  auto f = p.get_future();
  asio::co_spawn(asio::make_strand(rt.ejecutor()), run_command_on_peer(h, "dir"),
                 [&p](std::exception_ptr, SalidaComando s) { p.set_value(s); });
  ASSERT_TRUE(rx.recibir_bloqueando(10s).has_value());
  lock_state(h)->sesion_saliente.reset();
  EXPECT_EQ(f.get(),
            (SalidaComando{"El equipo no devolvió la salida (¿se cortó la sesión?).", std::nullopt}));
}

TEST(ComandosTecnico, Resumen) {
  EXPECT_EQ(resumen_salida(""), "(sin salida)");
  EXPECT_EQ(resumen_salida("a\r\nb\nc\r\nd"), "a / b / c");
  EXPECT_EQ(resumen_salida("uno"), "uno");
  EXPECT_EQ(resumen_salida("uno\n"), "uno");
  EXPECT_EQ(resumen_salida("\n\nx"), " /  / x");
}

TEST(ComandosTecnico, ComandoManualActualizaLaTarjeta) {
  Runtime rt(2, 2);
  auto h = crear_estado();
  auto gui = std::make_shared<Repintos>();
  {
    GuardaEstado g = lock_state(h);
    ComandoConsola c;
    c.texto = "ipconfig";
    c.id = 7;
    c.estado = EstadoComando::Ejecutando;
    g->consola.entradas.push_back(c);
  }
  auto rx = con_sesion(h);
  std::promise<void> p;
  auto f = p.get_future();
  asio::co_spawn(asio::make_strand(rt.ejecutor()), run_manual_command("ipconfig", h, gui, 7),
                 [&p](std::exception_ptr) { p.set_value(); });
  auto m = rx.recibir_bloqueando(10s);
  ASSERT_TRUE(m.has_value());
  deliver_command_result(h, proto::Resultado{std::get<proto::Ejecutar>(*m).id, "l1\nl2\nl3\nl4", 0});
  f.get();
  GuardaEstado g = lock_state(h);
  ASSERT_EQ(g->consola.notas.size(), 1u);
  EXPECT_EQ(g->consola.notas[0], "ipconfig → l1 / l2 / l3");
  const auto& c = std::get<ComandoConsola>(g->consola.entradas[0]);
  EXPECT_EQ(c.estado, EstadoComando::Hecho);
  EXPECT_EQ(c.salida, "l1\nl2\nl3\nl4");
  EXPECT_EQ(c.codigo_salida, 0);
  EXPECT_GE(gui->n.load(), 1);
}

TEST(ClaveEstado, RenovacionTrasVencer) {
  Runtime rt(2, 2);
  auto h = crear_estado();
  auto gui = std::make_shared<Repintos>();
  {
    GuardaEstado g = lock_state(h);
    new_access_key(*g, Reloj::now() - 601s);
    g->clave = "viejaX";
  }
  auto tarea = lanzar(rt.ejecutor(), "renovar", renew_key_tick(h, gui));
  for (int i = 0; i < 400 && gui->n.load() == 0; ++i) std::this_thread::sleep_for(50ms);
  tarea.abortar();
  EXPECT_EQ(gui->n.load(), 1);
  GuardaEstado g = lock_state(h);
  EXPECT_NE(g->clave, "viejaX");
  EXPECT_EQ(g->clave.size(), 6u);
  EXPECT_GT(access_key_time_left(g->clave_desde, Reloj::now()), 590s);
}

}  // namespace
}  // namespace kv
