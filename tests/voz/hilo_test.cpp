// The thread "voz" over a fake audio library: microphone orders, missing and failing devices.
#include <gtest/gtest.h>

#include <thread>

#include "../apoyo/espera.h"
#include "audio_falso.h"
#include "voz/voz.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using prueba::AudioFalso;
using prueba::esperar_que;

// The thread "voz" run on a plain thread, with the handle that gives its orders.
struct Hilo {
  explicit Hilo(std::shared_ptr<AudioFalso> a) : audio(std::move(a)) {
    auto [o_tx, o_rx] = cola<bool>();
    auto [t_tx, t_rx] = cola<TrozoVoz>();
    trozos = std::move(t_rx);
    voz = std::make_unique<Voz>(std::move(o_tx), std::make_shared<std::atomic<bool>>(false),
                                std::make_shared<NivelVoz>(0), nivel, std::array<ManejadorTarea, 2>{});
    hilo =
        std::thread([r = reproduccion, n = nivel, a = audio, o_rx = std::move(o_rx), t_tx = std::move(t_tx),
                     abierto = voz->micro_abierto, fallo = voz->fallo_micro]() mutable {
          run_voice_thread(std::move(o_rx), r, std::move(t_tx), n, a, std::move(abierto), std::move(fallo));
        });
  }
  // Destroys the handle (the order queue closes) and waits for the thread to end.
  void terminar() {
    voz.reset();
    hilo.join();
  }
  ~Hilo() {
    if (hilo.joinable()) terminar();
  }

  std::shared_ptr<AudioFalso> audio;
  std::shared_ptr<ColaReproduccion> reproduccion = std::make_shared<ColaReproduccion>();
  std::shared_ptr<NivelVoz> nivel = std::make_shared<NivelVoz>(33);
  Receptor<TrozoVoz> trozos;
  std::unique_ptr<Voz> voz;
  std::thread hilo;
};

std::shared_ptr<AudioFalso> con_dispositivos() {
  auto a = std::make_shared<AudioFalso>();
  a->salida = prueba::config_voz();
  a->entrada = prueba::config_voz();
  return a;
}

TEST(HiloVoz, AbrirAbrirCerrar) {
  Hilo h(con_dispositivos());
  h.voz->drive_microphone(true);
  ASSERT_TRUE(esperar_que([&] { return h.audio->hay_micro(); }));
  EXPECT_TRUE(h.voz->micro_abierto->load());
  // The microphone speaks: its level and samples arrive.
  std::vector<std::int16_t> fuerte(320, -32768);
  ASSERT_TRUE(h.audio->alimentar(true, prueba::bytes_de(fuerte)));
  EXPECT_EQ(h.nivel->load(), 100u);
  auto trozo = h.trozos.recibir_bloqueando(5s);
  ASSERT_TRUE(trozo);
  EXPECT_EQ(*trozo, std::vector<std::int16_t>(320, -32767));

  h.voz->drive_microphone(true);
  h.voz->drive_microphone(false);
  EXPECT_FALSE(h.voz->micro_abierto->load());
  h.terminar();
  EXPECT_EQ(h.audio->micros_abiertos, 1);
  EXPECT_EQ(h.audio->micros_cerrados, 1);
  EXPECT_EQ(h.nivel->load(), 0u);
  EXPECT_EQ(h.audio->bocinas_abiertas, 1);
  EXPECT_EQ(h.audio->bocinas_cerradas, 1);
  // The thread's chunk sender went with it: the queue is closed.
  EXPECT_FALSE(h.trozos.recibir_bloqueando(5s));
}

TEST(HiloVoz, PrimeroCerrar) {
  Hilo h(con_dispositivos());
  h.voz->drive_microphone(false);
  h.terminar();
  EXPECT_EQ(h.audio->micros_abiertos, 0);
  EXPECT_EQ(h.nivel->load(), 0u);  // stored by the close order, also with nothing open
}

// On a computer without a microphone the button goes back to closed and the window is told
// why, once.
TEST(HiloVoz, SinMicrofonoNiBocinas) {
  auto a = std::make_shared<AudioFalso>();
  testing::internal::CaptureStderr();
  Hilo h(a);
  auto abierto = h.voz->micro_abierto;
  h.voz->drive_microphone(true);
  std::optional<std::string> fallo;
  ASSERT_TRUE(esperar_que([&] { return (fallo = h.voz->take_microphone_failure()).has_value(); }));
  EXPECT_EQ(*fallo, "No se encontró un micrófono en este equipo.");
  EXPECT_FALSE(abierto->load());
  EXPECT_FALSE(h.voz->take_microphone_failure());
  h.terminar();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // nothing on standard error
  EXPECT_EQ(a->micros_abiertos + a->bocinas_abiertas, 0);
  EXPECT_FALSE(abierto->load());
  EXPECT_EQ(h.nivel->load(), 33u);  // untouched: no close order came
}

TEST(HiloVoz, BocinasQueNoAbrenSeInformanYElHiloSigue) {
  auto a = con_dispositivos();
  a->salida = ConfigAudio{2, 48000, {std::nullopt, "i24"}};
  testing::internal::CaptureStderr();
  Hilo h(a);
  h.voz->drive_microphone(true);
  ASSERT_TRUE(esperar_que([&] { return a->hay_micro(); }));
  h.terminar();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "bocinas: formato de audio no soportado: i24\n");
  EXPECT_EQ(a->bocinas_abiertas, 0);
  EXPECT_EQ(a->micros_cerrados, 1);
}

TEST(HiloVoz, MicrofonoQueFallaSeInformaYSeReintenta) {
  auto a = con_dispositivos();
  Hilo h(a);
  ASSERT_TRUE(esperar_que([&] { return a->bocinas_abiertas == 1; }));
  a->texto_fallo = "no se pudo abrir el dispositivo de audio: ocupado";
  a->fallos = 1;
  testing::internal::CaptureStderr();
  h.voz->drive_microphone(true);
  std::optional<std::string> fallo;
  ASSERT_TRUE(esperar_que([&] { return (fallo = h.voz->take_microphone_failure()).has_value(); }));
  // The microphone stayed closed, and the button with it; the window is told the cause.
  EXPECT_EQ(*fallo, "No se pudo abrir el micrófono: no se pudo abrir el dispositivo de audio: ocupado");
  EXPECT_FALSE(h.voz->micro_abierto->load());
  // The next open order tries again.
  h.voz->drive_microphone(true);
  ASSERT_TRUE(esperar_que([&] { return a->hay_micro(); }));
  EXPECT_TRUE(h.voz->micro_abierto->load());
  EXPECT_FALSE(h.voz->take_microphone_failure());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "micrófono: no se pudo abrir el dispositivo de audio: ocupado\n");
  // Errors while a stream runs are printed under its prefix and change nothing else.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(a->informar_error(true, "el dispositivo de audio se desconectó"));
  ASSERT_TRUE(a->informar_error(false, "el dispositivo de audio se desconectó"));
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "micrófono: el dispositivo de audio se desconectó\nbocinas: el dispositivo de audio se desconectó\n");
  EXPECT_TRUE(a->hay_micro());
  h.terminar();
  EXPECT_EQ(a->micros_abiertos, 1);
  EXPECT_EQ(a->micros_cerrados, 1);
}

TEST(HiloVoz, CerrarLaColaConElMicrofonoAbierto) {
  auto a = con_dispositivos();
  Hilo h(a);
  h.voz->drive_microphone(true);
  ASSERT_TRUE(esperar_que([&] { return a->hay_micro(); }));
  h.terminar();
  EXPECT_EQ(a->micros_cerrados, 1);
  EXPECT_EQ(a->bocinas_cerradas, 1);
}

TEST(HiloVoz, UnaOrdenTrasElFinDelHiloSeDescarta) {
  auto [tx, rx] = cola<bool>();
  Voz suelta(std::move(tx), std::make_shared<std::atomic<bool>>(false), std::make_shared<NivelVoz>(0),
             std::make_shared<NivelVoz>(0), {});
  rx = Receptor<bool>();  // the thread has ended
  suelta.drive_microphone(true);
  EXPECT_TRUE(suelta.micro_abierto->load());
}

}  // namespace
}  // namespace kv
