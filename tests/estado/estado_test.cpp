/*
 * Tests for the shared state handle. Each test builds a fresh state with crear_estado, changes it
 * through the push/record/install helpers or directly under lock_state, then locks it again to
 * check the fields. The fixture's RepintadorPrueba shares the same handle and probes the state
 * mutex on every repaint request. TearDown fails the test if any request arrived while that mutex
 * was held, so every helper must release its lock before asking for a repaint. Tests that read or
 * write files run with an EntornoPrueba member that is built before the state.
 */
#include "estado/estado.h"

#include <gtest/gtest.h>

#include <atomic>

#include "../apoyo/entorno_prueba.h"
#include "base/texto.h"
#include "estado/local.h"
#include "plataforma/carpetas.h"

// The protocol layer defines the real message; these tests only move queue ends around.
namespace kv {
struct Mensaje {
  int etiqueta = 0;
};
}  // namespace kv

namespace kv {
namespace {

// Counts repaint requests and checks that each comes after the state lock was released.
class RepintadorPrueba : public Repintador {
 public:
  explicit RepintadorPrueba(ManejadorEstado h) : h_(std::move(h)) {}
  // A failed try_lock means some thread still holds the state mutex. The function is noexcept, so
  // the flag is only recorded here and checked later in TearDown.
  void pedir_repintado() noexcept override {
    if (h_->m.try_lock()) {
      // Releases at once so the probe itself never blocks the helper that called it.
      h_->m.unlock();
    } else {
      con_lock = true;
    }
    ++pedidos;
  }
  std::atomic<int> pedidos{0};
  std::atomic<bool> con_lock{false};

 private:
  ManejadorEstado h_;
};

// All 32 bytes are equal to b, so different b values give different keys and different
// address_text strings.
LlavePublica llave_de(std::uint8_t b) {
  LlavePublica k{};
  k.fill(b);
  return k;
}

class EstadoTest : public ::testing::Test {
 protected:
  prueba::EntornoPrueba entorno;
  ManejadorEstado h = crear_estado();
  // Members are initialised in declaration order, so h already holds a live state when gui copies
  // it.
  RepintadorPrueba gui{h};
  void TearDown() override { EXPECT_FALSE(gui.con_lock) << "repaint asked while the lock was held"; }
};

TEST_F(EstadoTest, ValoresIniciales) {
  auto g = lock_state(h);
  EXPECT_EQ(g->texto_estado, "Iniciando…");
  EXPECT_EQ(g->registrado, 2);
  EXPECT_EQ(g->en_linea, 2);
  EXPECT_EQ(g->chat_sin_leer, 0u);
  EXPECT_TRUE(std::holds_alternative<Inactiva>(g->remoto.fase));
  // The holder for the remote image exists from the start; only its optional picture is empty.
  ASSERT_NE(g->remoto.imagen, nullptr);
  EXPECT_FALSE(g->remoto.imagen->imagen.has_value());
  EXPECT_FALSE(g->solicitud.has_value());
  EXPECT_FALSE(g->clave_desde.has_value());
}

// Each message is cut to at most 4000 Unicode scalars. The multibyte text is 4001 × 2 = 8002
// scalars in 20005 bytes. It must become 2000 pairs (10000 bytes), ending on a character boundary,
// so the result stays valid UTF-8 and is a prefix of the input.
TEST_F(EstadoTest, ChatSeCortaEnCuatroMilEscalaresYCuentaNoLeidos) {
  struct Caso {
    std::string texto;
    std::size_t escalares;
  };
  const std::string largo_ascii(4500, 'a');
  std::string largo_multibyte;
  for (int i = 0; i < 4001; ++i) largo_multibyte += "ñ€";  // 2 + 3 bytes, 2 scalars each
  const Caso casos[] = {
      {"hola", 4},
      {largo_ascii, 4000},
      {largo_multibyte, 4000},
      {std::string(4000, 'x'), 4000},
  };
  std::uint32_t n = 0;
  for (const auto& c : casos) {
    push_chat_message(h, gui, c.texto);
    ++n;
    auto g = lock_state(h);
    ASSERT_EQ(g->chat.size(), n);
    const auto& m = g->chat.back();
    EXPECT_TRUE(es_utf8(m.texto));
    EXPECT_EQ(contar_escalares(m.texto), c.escalares);
    // The prefix check shows the cut drops the end of the text, never the middle.
    EXPECT_TRUE(c.texto.starts_with(m.texto));
    EXPECT_FALSE(m.propio);
    // The time stamp has the form HH:MM, five characters with the colon at index 2.
    EXPECT_EQ(m.hora.size(), 5u);
    EXPECT_EQ(m.hora[2], ':');
    // Every pushed message counts as received (propio false), so the unread count grows by one per
    // push.
    EXPECT_EQ(g->chat_sin_leer, n);
  }
  // One repaint per pushed message.
  EXPECT_EQ(gui.pedidos, 4);
}

// A session cannot grow the chat without bound: the most recent 1,000 lines stay, in order,
// and the unread count never exceeds what is kept.
TEST_F(EstadoTest, ChatGuardaLasMilLineasMasRecientes) {
  {
    auto g = lock_state(h);
    // The own line is added without a repaint. The total is then 2501 lines: "propia" plus "0" to
    // "2499". Keeping the newest 1000 leaves "1500" to "2499".
    agregar_chat(*g, MensajeChat{"propia", "10:00", true});
  }
  for (int i = 0; i < 2500; ++i) push_chat_message(h, gui, std::to_string(i));
  auto g = lock_state(h);
  ASSERT_EQ(g->chat.size(), MAX_LINEAS_CHAT);
  EXPECT_EQ(g->chat.front().texto, "1500");
  EXPECT_EQ(g->chat.back().texto, "2499");
  // 2500 messages were pushed, but the unread count is capped at the number of lines kept.
  EXPECT_EQ(g->chat_sin_leer, MAX_LINEAS_CHAT);
}

// An invalid byte is replaced inside the text, and the bytes around it are kept as they were.
TEST_F(EstadoTest, ChatConBytesInvalidosQuedaUtf8) {
  push_chat_message(h, gui,
                    std::string("a\xff"
                                "b"));
  auto g = lock_state(h);
  EXPECT_EQ(g->chat.back().texto,
            "a\xEF\xBF\xBD"
            "b");
}

// Both notice helpers append in call order. Their timestamps are non-decreasing even when taken in
// the same instant.
TEST_F(EstadoTest, AvisosDelMismoInstanteMantienenSuOrden) {
  push_notice(h, gui, "primero", AVISO_ADVERTENCIA);
  push_notice_text(h, gui, "segundo", AVISO_EXITO);
  auto g = lock_state(h);
  ASSERT_EQ(g->avisos.size(), 2u);
  EXPECT_EQ(g->avisos[0].texto, "primero");
  EXPECT_EQ(g->avisos[0].tipo, AVISO_ADVERTENCIA);
  EXPECT_EQ(g->avisos[1].texto, "segundo");
  EXPECT_EQ(g->avisos[1].tipo, AVISO_EXITO);
  EXPECT_LE(g->avisos[0].cuando, g->avisos[1].cuando);
}

// A burst keeps its newest notices only, and one posted later drops those whose time is over
// even when no frame pruned them.
TEST_F(EstadoTest, LosAvisosNoSeAcumulanSinLimite) {
  // Each push appends. Past MAX_AVISOS the oldest is dropped, so the first one left is number
  // 10000 − MAX_AVISOS.
  for (int i = 0; i < 10000; ++i) push_notice(h, gui, std::to_string(i), AVISO_EXITO);
  {
    auto g = lock_state(h);
    ASSERT_EQ(g->avisos.size(), MAX_AVISOS);
    EXPECT_EQ(g->avisos.front().texto, std::to_string(10000 - MAX_AVISOS));
    EXPECT_EQ(g->avisos.back().texto, "9999");
    // All but the newest posted 4 seconds earlier than they were.
    for (std::size_t i = 0; i + 1 < g->avisos.size(); ++i) g->avisos[i].cuando -= VIDA_AVISO;
  }
  // Posting prunes expired notices first: only "9999", whose time was not shifted, survives beside
  // the new one.
  push_notice(h, gui, "nuevo", AVISO_ADVERTENCIA);
  auto g = lock_state(h);
  ASSERT_EQ(g->avisos.size(), 2u);
  EXPECT_EQ(g->avisos[0].texto, "9999");
  EXPECT_EQ(g->avisos[1].texto, "nuevo");
}

// conectado_a holds the peer address and whether it was accepted. A later record replaces the
// earlier one whole.
TEST_F(EstadoTest, RegistrosDelEquipoAlcanzado) {
  record_peer_key_required(h, gui, llave_de(1));
  {
    auto g = lock_state(h);
    ASSERT_TRUE(g->conectado_a);
    EXPECT_EQ(g->conectado_a->first, address_text(llave_de(1)));
    EXPECT_FALSE(g->conectado_a->second);
  }
  record_peer_accepted(h, gui, llave_de(2), true);
  auto g = lock_state(h);
  EXPECT_EQ(g->conectado_a->first, address_text(llave_de(2)));
  EXPECT_TRUE(g->conectado_a->second);
}

TEST_F(EstadoTest, BorrarIntentosSaltaLosQueNoEstan) {
  {
    auto g = lock_state(h);
    g->intentos["llave:aa"].fallos = 3;
    g->intentos["ip:1.2.3.4"].fallos = 1;
    g->intentos["otro"].fallos = 2;
  }
  // Names that are not present, like "no-esta", are skipped without error. The whole call asks for
  // a single repaint.
  clear_failed_attempts(h, gui, {"llave:aa", "no-esta", "ip:1.2.3.4"});
  auto g = lock_state(h);
  ASSERT_EQ(g->intentos.size(), 1u);
  EXPECT_EQ(g->intentos.count("otro"), 1u);
  EXPECT_EQ(gui.pedidos, 1);
}

TEST_F(EstadoTest, TocarAccesoRecordadoActualizaSoloElPrimeroYGuarda) {
  const std::string llave = address_text(llave_de(5));
  {
    auto g = lock_state(h);
    // Both entries share one key, to show that only the first match is updated.
    g->accesos = {Acceso{llave, "Ana", 10, 10, {}}, Acceso{llave, "Ana bis", 20, 20, {}}};
  }
  // Taken before the call, so ultimo >= antes proves the first entry was stamped with the current
  // time.
  const auto antes = unix_now();
  touch_remembered_access(h, gui, llave);
  auto g = lock_state(h);
  EXPECT_GE(g->accesos[0].ultimo, antes);
  EXPECT_EQ(g->accesos[1].ultimo, 20u);
  // The saved file must parse back to exactly the entries held in memory.
  auto guardado = parse_accesses(prueba::leer_todo(accesses_path()));
  ASSERT_TRUE(guardado);
  EXPECT_EQ(*guardado, g->accesos);
}

// An unknown key changes nothing, so no file is written, yet the view is still asked to repaint
// once.
TEST_F(EstadoTest, TocarAccesoDesconocidoNoGuardaPeroRepinta) {
  touch_remembered_access(h, gui, "no-recordado");
  EXPECT_FALSE(std::filesystem::exists(accesses_path()));
  EXPECT_EQ(gui.pedidos, 1);
}

TEST_F(EstadoTest, InstalarSesionSalienteEnUnaSolaRetencion) {
  auto [emisor_decision, receptor_decision] = canal_unico<Decision>();
  auto [salida, cola_salida] = cola<Mensaje>();
  {
    auto g = lock_state(h);
    g->chat.push_back({"viejo", "10:00", true});
    g->chat_sin_leer = 7;
    g->remoto.fase = Conectando{"Buscando el equipo…"};
    g->consola.entradas.push_back(EntradaNota{"nota"});
    // The sender half lives only inside aprobaciones. Clearing the approvals discards it, and the
    // receiver below sees no decision.
    g->consola.aprobaciones.emplace(1, std::move(emisor_decision));
    g->consola.contador = 9;
    Sesion vieja;
    vieja.nombre = "vieja";
    vieja.voz = nullptr;
    g->sesion_saliente = std::move(vieja);
  }
  bool ruta_con_lock = false;
  ServiciosSesion servicios;
  servicios.describir_ruta = [&](const std::shared_ptr<net::Connection>&) {
    // If try_lock fails, the state mutex is held while the route is described. This shows the
    // whole install happens under a single hold of the lock.
    ruta_con_lock = !h->m.try_lock();
    if (!ruta_con_lock) h->m.unlock();
    return std::string("Directa");
  };
  PartesSesion partes;
  partes.nombre = "Equipo de Ana";
  partes.sistema = "linux";
  partes.salida = salida;
  partes.permisos = {true, false, true};
  partes.recordado = true;
  partes.pantallas = {{"Pantalla 1", 1920, 1080, true}};
  const auto antes = Reloj::now();
  install_outgoing_session(h, gui, std::move(partes), servicios);

  EXPECT_TRUE(ruta_con_lock);
  EXPECT_EQ(gui.pedidos, 1);
  // The decision channel of the old panel is closed.
  EXPECT_FALSE(receptor_decision.recibir_bloqueando(std::chrono::seconds(10)).has_value());
  auto g = lock_state(h);
  ASSERT_TRUE(g->sesion_saliente);
  const Sesion& s = *g->sesion_saliente;
  EXPECT_EQ(s.nombre, "Equipo de Ana");
  EXPECT_EQ(s.sistema, "linux");
  EXPECT_EQ(s.ruta, "Directa");
  EXPECT_EQ(s.consejo, "");
  EXPECT_EQ(s.permisos, (Permisos{true, false, true}));
  EXPECT_TRUE(s.recordado);
  EXPECT_GE(s.inicio, antes);
  // The peer's network report starts at 2, the same initial value that registrado and en_linea
  // show.
  EXPECT_EQ(s.red_otro.informe, 2);
  ASSERT_NE(s.comandos, nullptr);
  EXPECT_TRUE(s.comandos->mapa.empty());
  EXPECT_TRUE(g->chat.empty());
  EXPECT_EQ(g->chat_sin_leer, 0u);
  EXPECT_TRUE(g->consola.entradas.empty());
  EXPECT_TRUE(g->consola.aprobaciones.empty());
  EXPECT_EQ(g->consola.contador, 0u);
  // Installing also clears the previous chat and assistant console and moves the remote view to
  // EnSesion with the new screens.
  EXPECT_TRUE(std::holds_alternative<EnSesion>(g->remoto.fase));
  ASSERT_EQ(g->remoto.pantallas.size(), 1u);
  EXPECT_EQ(g->remoto.pantallas[0].ancho, 1920u);
}

TEST_F(EstadoTest, ReiniciarAsistenteAbortaLaTareaEnLaMismaRetencion) {
  Runtime rt(1, 1);
  std::atomic<bool> cancelada{false};
  // The coroutine sleeps an hour, so it can only end within the polling window by being cancelled.
  // The catch records this and rethrows.
  auto tarea = lanzar(rt.ejecutor(), "prueba", [](std::atomic<bool>* c) -> Tarea<void> {
    try {
      co_await dormir(std::chrono::hours(1));
    } catch (...) {
      *c = true;
      throw;
    }
  }(&cancelada));
  {
    auto g = lock_state(h);
    g->consola.tarea = tarea;
    g->consola.ocupado = true;
    g->consola.notas.push_back("n");
    // Called while the lock is still held: the task is cancelled and the console fields reset
    // inside the same hold.
    reset_assistant_state(g->consola);
    EXPECT_FALSE(g->consola.tarea.has_value());
    EXPECT_FALSE(g->consola.ocupado);
    EXPECT_TRUE(g->consola.notas.empty());
  }
  // The state's handle was cleared, but the local tarea still refers to the same task.
  ManejadorTarea copia = tarea;
  // Polls for up to 1000 × 10 ms = 10 seconds.
  for (int i = 0; i < 1000 && !copia.terminada(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(copia.terminada());
  EXPECT_TRUE(cancelada);
}

TEST_F(EstadoTest, ChangeStateDevuelveElValorYRepintaDespues) {
  // change_state returns the callback's result and asks for one repaint after the lock is
  // released, which TearDown confirms.
  const int n = change_state(h, gui, [](Estado& e) {
    e.texto_estado = "listo";
    return 42;
  });
  EXPECT_EQ(n, 42);
  EXPECT_EQ(gui.pedidos, 1);
  EXPECT_EQ(lock_state(h)->texto_estado, "listo");
}

}  // namespace
}  // namespace kv
