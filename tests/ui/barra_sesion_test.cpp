// The session top bar's rules and the session senders.
#include "ui/barra_sesion.h"

#include <gtest/gtest.h>

#include "apoyo_ui.h"
#include "ui/app.h"
#include "ui/envios_sesion.h"
#include "ui/fuentes.h"
#include "voz/voz.h"

namespace kv::ui {
namespace {

// Each case gives a view mode, the scale the frame last drew at, the expected label, and the modes
// one zoom step in and out. The steps seen here are 0.5, 0.75, 1, 1.25, 1.5, 2 and 3. In a fixed
// zoom, the drawn scale is ignored: the first case shows 100 % although the scale is 0.3. Only
// fit-to-window gets the "Ajustar" prefix; fit-to-width shows the bare percentage.
TEST(Zoom, PasosYEtiquetas) {
  struct Caso {
    ModoVista modo;
    float escala;
    std::string etiqueta;
    float mas, menos;
  };
  // A default-built mode is the fit-to-window one, as its label shows.
  const ModoVista ajustar{}, ancho{ModoVista::AjustarAncho};
  // At the ends the step clamps: from 3.0 going in stays at 3.0, from 0.5 going out stays at 0.5,
  // and a fit at 4.0 maps to 3.0 both ways. A scale between steps, such as 1.1, goes in to 1.25
  // and out to 1.0.
  const Caso casos[] = {
      {ModoVista::zoom(1.0f), 0.3f, "100 %", 1.25f, 0.75f},
      {ModoVista::zoom(3.0f), 1.0f, "300 %", 3.0f, 2.0f},
      {ModoVista::zoom(0.5f), 1.0f, "50 %", 0.75f, 0.5f},
      {ajustar, 0.62f, "Ajustar \u00b7 62 %", 0.75f, 0.5f},
      {ancho, 1.254f, "125 %", 1.5f, 1.0f},  // within 0.01 of a step: the ones beyond it
      {ajustar, 4.0f, "Ajustar \u00b7 400 %", 3.0f, 3.0f},
      {ModoVista::zoom(1.1f), 1.0f, "110 %", 1.25f, 1.0f},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(zoom_label(c.modo, c.escala), c.etiqueta);
    // The steps start from the effective scale, not from the mode, so a fit at 62 % moves to the
    // fixed zooms 0.75 or 0.5.
    const float e = effective_scale(c.modo, c.escala);
    EXPECT_EQ(zoom_in(e), ModoVista::zoom(c.mas)) << c.etiqueta;
    EXPECT_EQ(zoom_out(e), ModoVista::zoom(c.menos)) << c.etiqueta;
  }
}

// The two panels are exclusive: opening one closes the other, and toggling an open one only closes
// it.
TEST(Paneles, AbrirUnoCierraElOtro) {
  bool terminal = false, chat = false;
  toggle_terminal(terminal, chat);
  EXPECT_TRUE(terminal && !chat);
  toggle_chat(terminal, chat);
  EXPECT_TRUE(!terminal && chat);
  toggle_terminal(terminal, chat);
  EXPECT_TRUE(terminal && !chat);
  toggle_terminal(terminal, chat);  // closing leaves the other closed
  EXPECT_TRUE(!terminal && !chat);
  toggle_chat(terminal, chat);
  toggle_chat(terminal, chat);
  EXPECT_TRUE(!terminal && !chat);
}

// The count is appended in parentheses only while the panel is closed and the count is above zero.
// The switch is highlighted when the panel is open or the count is nonzero.
TEST(Paneles, TextosDeLosInterruptores) {
  EXPECT_EQ(terminal_switch(0, false).texto, "Terminal \u00b7 IA");
  EXPECT_FALSE(terminal_switch(0, false).resaltado);
  EXPECT_EQ(terminal_switch(1, false).texto, "Terminal \u00b7 IA (1)");
  EXPECT_TRUE(terminal_switch(1, false).resaltado);
  EXPECT_EQ(terminal_switch(1, true).texto, "Terminal \u00b7 IA");
  EXPECT_TRUE(terminal_switch(1, true).resaltado);
  EXPECT_TRUE(terminal_switch(0, true).resaltado);
  const std::string chat = std::string(icono::kChat) + "  Chat";
  EXPECT_EQ(chat_switch(3, false).texto, chat + " (3)");
  EXPECT_TRUE(chat_switch(3, false).resaltado);
  EXPECT_EQ(chat_switch(0, true).texto, chat);
  EXPECT_TRUE(chat_switch(0, true).resaltado);
  EXPECT_FALSE(chat_switch(0, false).resaltado);
}

// The progress is the sum of done bytes over the sum of totals for the unfinished transfers only.
// Here (5M + 0) / 20M = 0.25; the finished 3-of-7 transfer is left out, and sent and received
// transfers both count.
TEST(Progreso, SoloLasTransferenciasSinTerminar) {
  auto t = [](std::uint64_t total, std::uint64_t hecho, bool recibido, bool terminado) {
    Transferencia x;
    x.total = total;
    x.hecho = hecho;
    x.recibido = recibido;
    x.terminado = terminado;
    return x;
  };
  // With nothing pending there is no progress at all, which differs from a 0 % progress.
  EXPECT_FALSE(file_progress({}));
  EXPECT_FALSE(file_progress({t(10, 10, false, true)}));
  const auto p = file_progress(
      {t(10'000'000, 5'000'000, false, false), t(10'000'000, 0, true, false), t(7, 3, false, true)});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->n, 2u);
  EXPECT_DOUBLE_EQ(p->p, 0.25);
  EXPECT_EQ(p->texto(), "2 archivos 25%");
  // A zero total yields 0 % rather than a division by zero, and the singular word "archivo" is
  // used.
  const auto vacio = file_progress({t(0, 0, false, false)});
  EXPECT_EQ(vacio->texto(), "1 archivo 0%");
}

TEST(Microfono, AlturasDelMedidor) {
  // Every bar has a floor of 3. The level scales linearly up to 40, where the extra height reaches
  // 13; the side bars take 0.6 and 0.75 of it. At 20, the middle bar is 3 + 6.5.
  EXPECT_EQ(level_bars(0), (std::array<float, 3>{3, 3, 3}));
  EXPECT_EQ(level_bars(20), (std::array<float, 3>{3 + 0.6f * 6.5f, 3 + 6.5f, 3 + 0.75f * 6.5f}));
  EXPECT_EQ(level_bars(40), level_bars(100));
  EXPECT_EQ(level_bars(100), (std::array<float, 3>{3 + 0.6f * 13, 16, 3 + 0.75f * 13}));
}

// A session's voice without its thread: the orders stay in `ordenes`.
std::shared_ptr<Voz> voz_sin_hilo(Receptor<bool>& ordenes, std::uint32_t nivel) {
  // The receiving end goes to the caller, so the test reads the on/off orders the voice would have
  // consumed.
  auto [tx, rx] = cola<bool>();
  ordenes = std::move(rx);
  // The second level is the one microphone_state reports as nivel, as the expectations below show.
  return std::make_shared<Voz>(tx, std::make_shared<std::atomic<bool>>(false), std::make_shared<NivelVoz>(0),
                               std::make_shared<NivelVoz>(nivel), std::array<ManejadorTarea, 2>{});
}

TEST(Microfono, DeLaSesionSalienteOSiNoDeLaEntrante) {
  auto h = crear_estado();
  EXPECT_FALSE(microphone_state(h).abierto);
  // With no session there is no voice, so the call does nothing.
  toggle_microphone(h, false);  // no session: nothing

  Receptor<bool> entrante, saliente;
  lock_state(h)->sesion_entrante.emplace().voz = voz_sin_hilo(entrante, 30);
  EXPECT_EQ(microphone_state(h).nivel, 30u);
  toggle_microphone(h, false);
  // The order is the opposite of the shown flag: false was shown, so true (open) is sent.
  EXPECT_EQ(entrante.intentar_recibir(), std::optional<bool>(true));
  EXPECT_TRUE(microphone_state(h).abierto);

  // With a technician session, its voice is the one; a session without voice does nothing.
  lock_state(h)->sesion_saliente.emplace();
  // Once an outgoing session exists, it is the one consulted, even without a voice, so the level
  // reads 0 and the incoming voice is hidden.
  EXPECT_EQ(microphone_state(h).nivel, 0u);
  toggle_microphone(h, false);
  EXPECT_FALSE(entrante.intentar_recibir());
  lock_state(h)->sesion_saliente->voz = voz_sin_hilo(saliente, 55);
  EXPECT_EQ(microphone_state(h).nivel, 55u);
  // The opposite of what the frame showed, even if the flag changed since.
  toggle_microphone(h, true);
  toggle_microphone(h, true);
  EXPECT_EQ(saliente.intentar_recibir(), std::optional<bool>(false));
  EXPECT_EQ(saliente.intentar_recibir(), std::optional<bool>(false));
  EXPECT_FALSE(microphone_state(h).abierto);
  // The incoming voice gets none of the outgoing session's orders.
  EXPECT_FALSE(entrante.intentar_recibir());
}

// Why the voice could not open the microphone reaches the frame once.
TEST(Microfono, ElFalloSeTomaUnaVez) {
  auto h = crear_estado();
  Receptor<bool> ordenes;
  auto voz = voz_sin_hilo(ordenes, 0);
  lock_state(h)->sesion_saliente.emplace().voz = voz;
  EXPECT_FALSE(microphone_state(h).fallo);
  voz->fallo_micro->texto = std::string(TEXTO_SIN_MICROFONO);
  // Reading the failure takes it, so the next frame sees nothing until a new failure is set.
  EXPECT_EQ(microphone_state(h).fallo, std::optional<std::string>(TEXTO_SIN_MICROFONO));
  EXPECT_FALSE(microphone_state(h).fallo);
}

// ---- Senders -------------------------------------------------------------------------------

using prueba::vaciar;

// Messages go only to the outgoing session's queue. A key tap becomes a press followed by a
// release.
TEST(Envios, TeclaEnviarYSinSesion) {
  auto h = crear_estado();
  send_to_session(h, Mensaje(proto::Texto{"nadie"}));  // no session: dropped, nothing else
  send_key_tap(h, U'v');
  auto [tx, rx] = cola<Mensaje>();
  lock_state(h)->sesion_saliente.emplace().salida = tx;
  send_key_tap(h, U'c');
  send_to_session(h, Mensaje(proto::Texto{"hola"}));
  const proto::Tecla c = proto::Tecla::de_caracter(U'c');
  // Queue order is call order: the tap's two events come before the text.
  EXPECT_EQ(vaciar(rx),
            (std::vector<Mensaje>{Mensaje(proto::EventoTecla{c, true}), Mensaje(proto::EventoTecla{c, false}),
                                  Mensaje(proto::Texto{"hola"})}));
  // Only the technician session: an assisted one is not written to.
  auto [tx2, rx2] = cola<Mensaje>();
  {
    // Both changes are made under a single lock.
    GuardaEstado g = lock_state(h);
    g->sesion_saliente.reset();
    g->sesion_entrante.emplace().salida = tx2;
  }
  send_key_tap(h, U'x');
  EXPECT_TRUE(vaciar(rx2).empty());
  // A closed queue drops the message without a word.
  rx.cerrar();
  // The test passes if sending on a closed queue neither throws nor crashes.
  send_on_session_channel(tx, Mensaje(proto::Fin{}));
}

// Disconnecting queues Fin without removing the session, so anything sent afterwards still lands
// behind it.
TEST(Envios, DesconectarPoneFinYLoQueSigueVaDetras) {
  Runtime rt(1, 1);
  Aplicacion app;
  app.estado_compartido = crear_estado();
  app.ejecutor = &rt;
  disconnect(app);  // no session: nothing
  auto [tx, rx] = cola<Mensaje>();
  lock_state(app.estado_compartido)->sesion_saliente.emplace().salida = tx;
  disconnect(app);
  send_to_session(app.estado_compartido, Mensaje(proto::Puntero{0.5f, 0.5f}));
  disconnect(app);  // a second press within the delay: another Fin the writer never writes
  // Each press queues its own Fin; nothing deduplicates them.
  EXPECT_EQ(vaciar(rx), (std::vector<Mensaje>{Mensaje(proto::Fin{}), Mensaje(proto::Puntero{0.5f, 0.5f}),
                                              Mensaje(proto::Fin{})}));
  // The session stays installed until its loop sees the connection close.
  EXPECT_TRUE(lock_state(app.estado_compartido)->sesion_saliente);
}

}  // namespace
}  // namespace kv::ui
