// The answer to an incoming request: remembered accesses, the one-shot channel, the
// countdown.
#include "ui/solicitud.h"

#include <gtest/gtest.h>

#include "apoyo_ui.h"
#include "base/codigo.h"
#include "entorno_prueba.h"

namespace kv::ui {
namespace {

using namespace std::chrono_literals;

using prueba::RepintadorFalso;

// Drives responder_solicitud on a fresh state whose config files live in the test environment,
// with flags that the call reads and clears.
class Respuesta : public ::testing::Test {
 protected:
  // Posts a pending request from the technician with key `llave`; returns the receiving end.
  ReceptorUnico<std::optional<Permisos>> pedir(std::uint8_t llave = 1) {
    // The sender goes into the pending request; the test keeps the receiver and reads the answer
    // from it.
    auto [tx, rx] = canal_unico<std::optional<Permisos>>();
    Solicitud s;
    s.respuesta.emplace(std::move(tx));
    s.tecnico = "Ana";
    s.codigo = "Kq7-Zt3-M9b-Hn4";
    s.cuando = Reloj::now();
    // Every byte of the key is set to `llave`, so a test can build the same key and compare
    // address_text of it with stored accesses.
    s.llave.fill(llave);
    lock_state(h)->solicitud.emplace(std::move(s));
    return std::move(rx);
  }
  // The fixed time 1700000000 is what a remembered access records as both of its times.
  void responder(RespuestaSolicitud r) { responder_solicitud(r, h, gui, recordar, mostrada, 1700000000); }
  std::vector<Acceso> accesos() { return lock_state(h)->accesos; }

  prueba::EntornoPrueba entorno;
  ManejadorEstado h = crear_estado();
  RepintadorFalso gui;
  bool recordar = false;
  bool mostrada = true;
  const Permisos sin_control{false, true, true};
};

TEST_F(Respuesta, AceptarSinRecordarEnviaLosPermisos) {
  auto rx = pedir();
  responder({RespuestaSolicitud::Aceptada, sin_control});
  // The outer optional means something arrived; the inner value is the permissions that were sent.
  EXPECT_EQ(rx.recibir_bloqueando(0s), std::optional<std::optional<Permisos>>(sin_control));
  EXPECT_TRUE(accesos().empty());
  EXPECT_FALSE(mostrada);
  EXPECT_FALSE(std::filesystem::exists(entorno.config() / "accesos.json"));
  // The request stays, answered, until the network side removes it.
  GuardaEstado g = lock_state(h);
  ASSERT_TRUE(g->solicitud);
  EXPECT_FALSE(g->solicitud->respuesta);
}

TEST_F(Respuesta, AceptarRecordandoReemplazaElAccesoAnteriorAlFinal) {
  LlavePublica ana{};
  ana.fill(1);
  {
    GuardaEstado g = lock_state(h);
    g->accesos.push_back({address_text(ana), "Ana antes", 5, 6, Permisos{true, true, true}});
    g->accesos.push_back({"otra-llave", "Luis", 7, 8, Permisos{}});
  }
  auto rx = pedir(1);
  recordar = true;
  responder({RespuestaSolicitud::Aceptada, sin_control});
  EXPECT_TRUE(rx.recibir_bloqueando(0s).has_value());
  const auto a = accesos();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].tecnico, "Luis");
  // The old entry for this key is dropped and the new one is appended after Luis, with name, both
  // times and permissions all taken from this answer.
  EXPECT_EQ(a[1], (Acceso{address_text(ana), "Ana", 1700000000, 1700000000, sin_control}));
  EXPECT_FALSE(recordar);
  EXPECT_NE(prueba::leer_todo(entorno.config() / "accesos.json").find("\"tecnico\": \"Ana\""),
            std::string::npos);
}

TEST_F(Respuesta, RechazarNoRecuerdaAunqueEsteMarcado) {
  auto rx = pedir();
  recordar = true;
  responder({RespuestaSolicitud::Rechazada, {}});
  // A refusal still sends a value, the empty Permisos optional, so the other end can tell it apart
  // from a dropped channel.
  EXPECT_EQ(rx.recibir_bloqueando(0s), std::optional<std::optional<Permisos>>(std::optional<Permisos>()));
  EXPECT_TRUE(accesos().empty());
  EXPECT_FALSE(recordar);
}

TEST_F(Respuesta, CanalCaidoSeIgnoraEnSilencio) {
  {
    auto rx = pedir();  // the network side gave up: its receiver is gone
  }
  recordar = true;
  responder({RespuestaSolicitud::Aceptada, sin_control});
  GuardaEstado g = lock_state(h);
  EXPECT_FALSE(g->solicitud->respuesta);  // answered all the same
  EXPECT_EQ(g->accesos.size(), 1u);       // the person's choice stands for next time
}

TEST_F(Respuesta, SegundoClicNoEnviaNada) {
  auto rx = pedir();
  responder({RespuestaSolicitud::Aceptada, sin_control});
  mostrada = true;
  recordar = true;
  // With the sender already taken by the first answer, the refusal sends nothing and stores
  // nothing, but still clears both flags.
  responder({RespuestaSolicitud::Rechazada, {}});
  EXPECT_EQ(rx.recibir_bloqueando(0s), std::optional<std::optional<Permisos>>(sin_control));
  EXPECT_TRUE(accesos().empty());
  EXPECT_FALSE(mostrada);
  EXPECT_FALSE(recordar);
}

TEST_F(Respuesta, SinRespuestaNoCambiaNada) {
  auto rx = pedir();
  recordar = true;
  // A default-built answer leaves the request, both flags and the repaint count untouched.
  responder({});
  EXPECT_TRUE(mostrada);
  EXPECT_TRUE(recordar);
  EXPECT_TRUE(lock_state(h)->solicitud->respuesta);
  EXPECT_EQ(gui.veces, 0);
}

TEST_F(Respuesta, SolicitudYaRetiradaNoRecuerda) {
  recordar = true;
  responder({RespuestaSolicitud::Aceptada, sin_control});  // the 60 s ran out first
  EXPECT_TRUE(accesos().empty());
  EXPECT_FALSE(recordar);
}

TEST(CuentaAtras, SesentaSegundosSinBajarDeCero) {
  const Instante t0{std::chrono::hours(1)};
  struct Caso {
    Reloj::duration pasado;
    std::uint32_t segundos;
  };
  // Whole seconds left, rounded up and kept within 0..60: 999 ms gone leaves 60, 1 s leaves 59,
  // 59.999 s leaves 1, and an instant before t0 gives 60 rather than 65.
  const Caso casos[] = {{0s, 60}, {999ms, 60}, {1s, 59}, {59999ms, 1}, {60s, 0}, {3600s, 0}, {-5s, 60}};
  for (const auto& c : casos)
    EXPECT_EQ(segundos_para_rechazo(t0, t0 + c.pasado), c.segundos) << c.pasado.count();
}

}  // namespace
}  // namespace kv::ui
