// The SDL2 audio backend on SDL's disk driver: the speaker writes a file, the microphone
// reads one. The driver has no default-format query, so the plain open's format (set through
// SDL_AUDIO_FORMAT, SDL_AUDIO_FREQUENCY, SDL_AUDIO_CHANNELS) is the device's default.
#include "voz/audio_sdl.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../apoyo/espera.h"
#include "voz/flujos.h"
#include "voz/voz.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using prueba::esperar_que;
namespace fs = std::filesystem;

std::vector<std::byte> leer_archivo(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<char> v((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::byte> b(v.size());
  std::memcpy(b.data(), v.data(), v.size());
  return b;
}

class AudioSdl : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-audio-sdl-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIODELAY", "2", 1);  // ms per buffer: faster than real time
    ::setenv("SDL_AUDIO_FREQUENCY", "48000", 1);
    ::setenv("SDL_AUDIO_CHANNELS", "2", 1);
  }
  void TearDown() override {
    // Every device and stream is gone: so is SDL's audio subsystem.
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
    fs::remove_all(dir_);
  }
  // The device files of this test.
  void archivos(const std::string& formato, const fs::path& salida, const fs::path& entrada = {}) {
    ::setenv("SDL_AUDIO_FORMAT", formato.c_str(), 1);
    ::setenv("SDL_DISKAUDIOFILE", salida.c_str(), 1);
    if (!entrada.empty()) ::setenv("SDL_DISKAUDIOFILEIN", entrada.c_str(), 1);
  }
  fs::path dir_;
};

TEST_F(AudioSdl, BocinasEscribenLaColaEnElFormatoDelDispositivo) {
  struct Caso {
    const char* formato;
    std::size_t tam;
    bool invertido;  // the file holds the other byte order
    // The queued sample as the device sample's bytes, in this machine's order.
    std::function<std::vector<std::byte>(std::int16_t)> bytes;
  };
  auto como = [](auto v) {
    std::vector<std::byte> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  };
  const Caso casos[] = {
      {"S16", 2, false, [&](std::int16_t q) { return como(q); }},
      {"S16MSB", 2, true, [&](std::int16_t q) { return como(q); }},
      {"S32", 4, false, [&](std::int16_t q) { return como(std::int32_t(q) * 65536); }},
      {"U16", 2, false, [&](std::int16_t q) { return como(std::uint16_t(q + 32768)); }},
      {"F32", 4, false, [&](std::int16_t q) { return como(float(q) / 32768.0f); }},
  };
  for (const auto& c : casos) {
    const fs::path salida = dir_ / (std::string("bocinas-") + c.formato + ".raw");
    archivos(c.formato, salida);
    auto cola = std::make_shared<ColaReproduccion>();
    for (int i = 0; i < 1000; ++i) cola->muestras.push_back(static_cast<std::int16_t>(i * 61 - 30000));
    const std::vector<std::int16_t> esperadas(cola->muestras.begin(), cola->muestras.end());
    auto dispositivo = sdl_audio_system()->default_output();
    ASSERT_TRUE(dispositivo);
    auto flujo = build_speaker_stream(*dispositivo, cola);
    ASSERT_TRUE(flujo) << flujo.error().completo();
    const std::size_t cuadro = 2 * c.tam;
    // SDL plays silence while the plain-opened device waits to start, for longer on a busy
    // machine: the stream's own output begins where the first queued sample appears, two
    // frames earlier. Wait until the file holds that and the 3002 frames that follow.
    const auto primera = c.bytes(esperadas[0]);
    std::vector<std::byte> b;
    std::size_t inicio = 0;
    const bool escrito = esperar_que([&] {
      b = leer_archivo(salida);
      if (c.invertido)
        for (std::size_t i = 0; i + c.tam <= b.size(); i += c.tam)
          std::reverse(b.begin() + i, b.begin() + i + c.tam);
      inicio = 0;
      while ((inicio + 1) * cuadro <= b.size() &&
             std::memcmp(b.data() + inicio * cuadro, primera.data(), c.tam) != 0)
        ++inicio;
      if ((inicio + 1) * cuadro > b.size()) return false;
      return inicio < 2 || b.size() >= (inicio + 3000) * cuadro;
    });
    flujo->reset();
    ASSERT_TRUE(escrito) << c.formato << ": " << b.size() << " bytes sin la salida del flujo";
    ASSERT_GE(inicio, 2u) << c.formato;
    inicio -= 2;
    ASSERT_GE(b.size(), (inicio + 3002) * cuadro);
    // Two frames of silence, then each sample on three frames, both channels.
    for (std::size_t f = 0; f < 3002; ++f) {
      const auto v = c.bytes(f < 2 ? 0 : esperadas[(f - 2) / 3]);
      for (int ch = 0; ch < 2; ++ch)
        ASSERT_EQ(0, std::memcmp(b.data() + (inicio + f) * cuadro + ch * c.tam, v.data(), c.tam))
            << c.formato << " cuadro " << f;
    }
  }
}

TEST_F(AudioSdl, MicrofonoLeeElArchivoDelDispositivo) {
  for (const char* formato : {"F32", "S16MSB"}) {
    // Each run of three stereo frames holds one value: the microphone gives it back once.
    const std::size_t n = 1200;
    const fs::path entrada = dir_ / (std::string("micro-") + formato + ".raw");
    std::vector<std::int16_t> esperadas;
    {
      std::ofstream f(entrada, std::ios::binary);
      for (std::size_t k = 0; k < n; ++k) {
        const float v = float(int(k % 200) - 100) / 128.0f;
        esperadas.push_back(static_cast<std::int16_t>(v * 32767.0f));
        for (int i = 0; i < 6; ++i) {
          if (std::string(formato) == "F32") {
            f.write(reinterpret_cast<const char*>(&v), 4);
          } else {
            const auto s = static_cast<std::int16_t>(v * 32768.0f);
            const char be[2] = {char(std::uint16_t(s) >> 8), char(s & 0xFF)};
            f.write(be, 2);
          }
        }
      }
    }
    archivos(formato, dir_ / "nada.raw", entrada);
    auto [tx, rx] = cola<TrozoVoz>();
    auto nivel = std::make_shared<NivelVoz>(0);
    auto dispositivo = sdl_audio_system()->default_input();
    ASSERT_TRUE(dispositivo);
    auto flujo = build_microphone_stream(*dispositivo, std::move(tx), nivel);
    ASSERT_TRUE(flujo) << flujo.error().completo();
    std::vector<std::int16_t> recibidas;
    ASSERT_TRUE(esperar_que([&] {
      while (auto t = rx.intentar_recibir()) recibidas.insert(recibidas.end(), t->begin(), t->end());
      return recibidas.size() >= n;
    }));
    flujo->reset();
    recibidas.resize(n);
    EXPECT_EQ(recibidas, esperadas) << formato;
  }
}

TEST_F(AudioSdl, FormatosDeOchoBitsSeRechazan) {
  const fs::path entrada = dir_ / "vacio.raw";
  std::ofstream(entrada, std::ios::binary).put('\0');
  auto [tx, rx] = cola<TrozoVoz>();
  for (auto [formato, nombre] : {std::pair{"U8", "u8"}, std::pair{"S8", "i8"}}) {
    archivos(formato, dir_ / "ocho.raw", entrada);
    auto b =
        build_speaker_stream(*sdl_audio_system()->default_output(), std::make_shared<ColaReproduccion>());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().completo(), std::string("formato de audio no soportado: ") + nombre);
    auto m = build_microphone_stream(*sdl_audio_system()->default_input(), tx, std::make_shared<NivelVoz>(0));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().completo(), std::string("formato de audio no soportado: ") + nombre);
  }
}

TEST_F(AudioSdl, ErrorDeLaBibliotecaAlAbrir) {
  archivos("S16", dir_ / "no-existe" / "salida.raw", dir_ / "tampoco.raw");
  auto b = build_speaker_stream(*sdl_audio_system()->default_output(), std::make_shared<ColaReproduccion>());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().mensaje(), "no se pudo abrir el dispositivo de audio");
  ASSERT_EQ(b.error().causas().size(), 1u);
  EXPECT_NE(b.error().causas()[0].find("salida.raw"), std::string::npos) << b.error().completo();
}

TEST_F(AudioSdl, UnDispositivoQueSeVaLlegaAlErrorDelFlujo) {
  // Writes to /dev/full fail: SDL drops the device and posts its removal.
  archivos("S16", "/dev/full");
  std::mutex m;
  std::string texto;
  auto dispositivo = sdl_audio_system()->default_output();
  ASSERT_TRUE(dispositivo);
  ASSERT_TRUE(dispositivo->configuracion());
  auto flujo = dispositivo->iniciar([](std::span<std::byte> b) { std::memset(b.data(), 0, b.size()); },
                                    [&](std::string_view t) {
                                      std::lock_guard l(m);
                                      texto = t;
                                    });
  ASSERT_TRUE(flujo) << flujo.error().completo();
  ASSERT_TRUE(esperar_que([&] {
    std::lock_guard l(m);
    return !texto.empty();
  }));
  EXPECT_EQ(texto, "el dispositivo de audio se desconectó");
  flujo->reset();
}

// The thread "voz" on a plain thread over SDL's devices, with its order queue.
struct HiloSdl {
  HiloSdl() {
    auto [o_tx, o_rx] = cola<bool>();
    auto [t_tx, t_rx] = cola<TrozoVoz>();
    ordenes = std::move(o_tx);
    trozos = std::move(t_rx);
    hilo = std::thread([o_rx = std::move(o_rx), t_tx = std::move(t_tx), a = abierto, f = fallo]() mutable {
      run_voice_thread(std::move(o_rx), std::make_shared<ColaReproduccion>(), std::move(t_tx),
                       std::make_shared<NivelVoz>(0), sdl_audio_system(), std::move(a), std::move(f));
    });
  }
  // Closes the order queue and waits for the thread to end.
  void terminar() {
    ordenes = Emisor<bool>();
    hilo.join();
  }
  ~HiloSdl() {
    if (hilo.joinable()) terminar();
  }
  // Why the last open order failed, once it has been served.
  std::optional<std::string> fallo_tras_abrir() {
    abierto->store(true);
    ordenes.enviar(true);
    std::optional<std::string> texto;
    esperar_que([&] {
      std::lock_guard l(fallo->m);
      return (texto = fallo->texto).has_value() || !abierto->load();
    });
    std::lock_guard l(fallo->m);
    return fallo->texto;
  }
  std::shared_ptr<std::atomic<bool>> abierto = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<FalloMicro> fallo = std::make_shared<FalloMicro>();
  Emisor<bool> ordenes;
  Receptor<TrozoVoz> trozos;
  std::thread hilo;
};

TEST_F(AudioSdl, ElSubsistemaSoloSeAbreMientrasLaVozLoUsa) {
  const fs::path salida = dir_ / "bocinas.raw", entrada = dir_ / "micro.raw";
  std::ofstream(entrada, std::ios::binary) << std::string(48000 * 4, '\0');
  archivos("S16", salida, entrada);
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
  HiloSdl h;
  // The speaker plays: the subsystem is open.
  ASSERT_TRUE(esperar_que([&] { return fs::exists(salida) && fs::file_size(salida) >= 4 * 4096; }));
  EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u);
  // The microphone opens and closes beside it.
  h.ordenes.enviar(true);
  ASSERT_TRUE(esperar_que([&] { return h.trozos.intentar_recibir().has_value(); }));
  h.ordenes.enviar(false);
  EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u);
  // The voice ends: nothing uses the subsystem any more.
  h.terminar();
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
}

// A microphone that does not open: the window is told why, with the library's cause.
TEST_F(AudioSdl, UnMicrofonoQueNoAbreDiceLaCausa) {
  archivos("S16", dir_ / "bocinas.raw", dir_ / "no-existe.raw");
  testing::internal::CaptureStderr();
  HiloSdl h;
  const auto fallo = h.fallo_tras_abrir();
  h.terminar();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fallo);
  const std::string prefijo =
      "No se pudo abrir el micr\u00f3fono: no se pudo abrir el dispositivo de audio: ";
  EXPECT_TRUE(fallo->starts_with(prefijo)) << *fallo;
  EXPECT_GT(fallo->size(), prefijo.size()) << *fallo;
  EXPECT_FALSE(h.abierto->load());
  EXPECT_NE(err.find("micr\u00f3fono: no se pudo abrir el dispositivo de audio: "), std::string::npos) << err;
}

TEST_F(AudioSdl, TrasElFinDeSdlNoHayMasLlamadasDeAudio) {
  archivos("S16", dir_ / "bocinas.raw");
  auto dispositivo = sdl_audio_system()->default_output();
  ASSERT_TRUE(dispositivo);
  auto flujo = build_speaker_stream(*dispositivo, std::make_shared<ColaReproduccion>());
  ASSERT_TRUE(flujo) << flujo.error().completo();
  // The window's end closes the open stream's device; the stream's own close, later, is a no-op.
  terminar_sdl();
  EXPECT_EQ(SDL_WasInit(0), 0u);
  flujo->reset();
  dispositivo.reset();
  EXPECT_EQ(sdl_audio_system()->default_output(), nullptr);
  EXPECT_EQ(sdl_audio_system()->default_input(), nullptr);
  EXPECT_EQ(SDL_WasInit(0), 0u);
}

TEST(AudioSdlSinControlador, LaVozCorreSinDispositivos) {
  ::setenv("SDL_AUDIODRIVER", "ninguno", 1);
  EXPECT_EQ(sdl_audio_system()->default_output(), nullptr);
  EXPECT_EQ(sdl_audio_system()->default_input(), nullptr);
  // The thread "voz" serves its orders with neither speaker nor microphone, and says that
  // there is none.
  HiloSdl h;
  EXPECT_EQ(h.fallo_tras_abrir(), std::optional<std::string>(TEXTO_SIN_MICROFONO));
  EXPECT_FALSE(h.abierto->load());
  h.ordenes.enviar(false);
  h.terminar();
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
}

}  // namespace
}  // namespace kv
