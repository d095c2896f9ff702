// The speaker and microphone callbacks over formats, rates and channel counts, and the
// building of a stream from a device's default configuration.
#include "voz/flujos.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "audio_falso.h"

namespace kv {
namespace {

using prueba::AudioFalso;

// The five sample formats that each format-by-format test runs through.
constexpr FormatoMuestra kFormatos[] = {FormatoMuestra::I16, FormatoMuestra::I32, FormatoMuestra::U16,
                                        FormatoMuestra::F32, FormatoMuestra::F64};

// A queued sample as the device sample of each format, written as a double for comparison.
double en_dispositivo(FormatoMuestra f, std::int16_t q) {
  // Gives the value the speaker callback should write for queued sample q. I32 shifts q up 16
  // bits, U16 adds the 32768 offset, and both float formats divide in float, so F64 also expects
  // the float-rounded value. For q = -16384: I32 gives -1073741824, U16 gives 16384, and F32 gives
  // -0.5.
  switch (f) {
    case FormatoMuestra::I16:
      return q;
    case FormatoMuestra::I32:
      return double(q) * 65536;
    case FormatoMuestra::U16:
      return double(q) + 32768;
    case FormatoMuestra::F32:
    case FormatoMuestra::F64:
      return double(float(q) / 32768.0f);
  }
  return 0;
}

// Reads one sample in host byte order through memcpy, so p needs no alignment. Every format widens
// to double exactly, so ASSERT_EQ can compare it with en_dispositivo.
double leer(FormatoMuestra f, const std::byte* p) {
  switch (f) {
    case FormatoMuestra::I16: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case FormatoMuestra::I32: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case FormatoMuestra::U16: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case FormatoMuestra::F32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case FormatoMuestra::F64: {
      double v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
  return 0;
}

// Writes one sample through memcpy. The integer casts truncate toward zero, so callers pass values
// already within the format's range.
void escribir(FormatoMuestra f, std::byte* p, double x) {
  switch (f) {
    case FormatoMuestra::I16: {
      auto v = static_cast<std::int16_t>(x);
      std::memcpy(p, &v, 2);
      break;
    }
    case FormatoMuestra::I32: {
      auto v = static_cast<std::int32_t>(x);
      std::memcpy(p, &v, 4);
      break;
    }
    case FormatoMuestra::U16: {
      auto v = static_cast<std::uint16_t>(x);
      std::memcpy(p, &v, 2);
      break;
    }
    case FormatoMuestra::F32: {
      auto v = static_cast<float>(x);
      std::memcpy(p, &v, 4);
      break;
    }
    case FormatoMuestra::F64:
      std::memcpy(p, &x, 8);
      break;
  }
}

// Consecutive values step by 397 modulo 65000, shifted into [-32500, 32499]. For example, i=0
// gives -32500 and i=1 gives -32103. Since 397 shares no factor with 65000, the first 65000 values
// are distinct, which lets the 44.1 kHz test find where one sample's run ends by value alone.
std::vector<std::int16_t> rampa(std::size_t n) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(int(i * 397 % 65000) - 32500);
  return v;
}

// Plays `frames` device frames from a queue holding `cola`; returns the device samples.
std::vector<double> reproducir(FormatoMuestra f, std::uint32_t tasa, std::uint32_t canales,
                               const std::vector<std::int16_t>& cola, std::size_t frames) {
  EstadoBocinas s;
  s.cola = std::make_shared<ColaReproduccion>();
  s.cola->muestras.assign(cola.begin(), cola.end());
  s.canales = canales;
  // Queued samples advanced per device frame: 48000 Hz gives 1/3 and 8000 Hz gives 2.
  s.paso = 16000.0f / float(tasa);
  // The 0x5A filler makes any byte the callback leaves unwritten read as a wrong value rather than
  // pass as silence.
  std::vector<std::byte> b(frames * canales * sample_size(f), std::byte{0x5A});
  speaker_callback(s, f, b);
  std::vector<double> r;
  for (std::size_t i = 0; i < frames * canales; ++i) r.push_back(leer(f, b.data() + i * sample_size(f)));
  return r;
}

TEST(Bocinas, FormatoPorTasaPorCanales) {
  const auto cola = rampa(400);
  struct Caso {
    std::uint32_t tasa;
    std::uint32_t canales;
    // The queued sample that device frame i plays (−1: silence).
    std::function<int(std::size_t)> indice;
  };
  // With a step of 1/3 the first two frames are silence, and then each sample holds three frames
  // (frames 2..4 play sample 0). With a step of 2, frame i plays sample 2i+1, so frame 0 already
  // plays sample 1. At 8000 Hz, 150 frames reach sample 299, within the 400 queued.
  const Caso casos[] = {
      {16000, 1, [](std::size_t i) { return int(i); }},
      {16000, 2, [](std::size_t i) { return int(i); }},
      {48000, 2, [](std::size_t i) { return i < 2 ? -1 : int((i - 2) / 3); }},
      {48000, 1, [](std::size_t i) { return i < 2 ? -1 : int((i - 2) / 3); }},
      {8000, 1, [](std::size_t i) { return int(2 * i + 1); }},
      {8000, 6, [](std::size_t i) { return int(2 * i + 1); }},
  };
  for (const auto f : kFormatos) {
    for (const auto& c : casos) {
      const std::size_t frames = 150;
      const auto salida = reproducir(f, c.tasa, c.canales, cola, frames);
      for (std::size_t i = 0; i < frames; ++i) {
        const int k = c.indice(i);
        // Silence is the format's zero sample, so for U16 it is 32768, not 0.
        const double esperado = k < 0 ? en_dispositivo(f, 0) : en_dispositivo(f, cola[std::size_t(k)]);
        // Every channel of a frame must carry the same value.
        for (std::uint32_t ch = 0; ch < c.canales; ++ch)
          ASSERT_EQ(salida[i * c.canales + ch], esperado)
              << "formato " << int(f) << " tasa " << c.tasa << " canales " << c.canales << " cuadro " << i;
      }
    }
  }
}

// A step of 16000/44100 ≈ 0.3628 makes each sample last about 2.756 frames, so runs are 2 or 3
// frames long. At that rate 441 frames consume 160 samples.
TEST(Bocinas, A44100CadaMuestraDuraDosOTresCuadros) {
  const auto cola = rampa(200);
  const auto salida = reproducir(FormatoMuestra::I16, 44100, 1, cola, 441);
  EXPECT_EQ(salida[0], 0);
  EXPECT_EQ(salida[1], 0);
  std::size_t i = 2, k = 0, de_dos = 0;
  // Measures the run of frames equal to cola[k]. The final run is not checked because the buffer
  // may cut it short.
  while (i < salida.size()) {
    std::size_t n = 0;
    while (i < salida.size() && salida[i] == cola[k]) ++i, ++n;
    if (i < salida.size()) {
      ASSERT_TRUE(n == 2 || n == 3) << "muestra " << k << " en " << n << " cuadros";
      de_dos += n == 2;
    }
    ++k;
  }
  EXPECT_EQ(k, 160u);  // 441 frames take 160 samples (the last may run on)
  // Solving 2x + 3(1 − x) = 2.756 gives x ≈ 0.24, so about 39 of the 160 runs have two frames. The
  // bounds bracket that.
  EXPECT_GT(de_dos, 20u);
  EXPECT_LT(de_dos, 60u);
}

TEST(Bocinas, ColaVaciaSilencioYEstadoEntreBuffers) {
  // Two samples at 48 kHz: frames 3..5 and 6..8, then silence.
  const std::vector<std::int16_t> cola{1000, -2000};
  const auto una = reproducir(FormatoMuestra::I16, 48000, 1, cola, 12);
  EXPECT_EQ(una, (std::vector<double>{0, 0, 1000, 1000, 1000, -2000, -2000, -2000, 0, 0, 0, 0}));
  // The same in buffers of 1, 4 and 7 frames: phase and held value carry over.
  EstadoBocinas s;
  s.cola = std::make_shared<ColaReproduccion>();
  s.cola->muestras = {1000, -2000};
  s.paso = 16000.0f / 48000.0f;
  std::vector<double> partes;
  // The parts total 12 frames, the same as the single buffer above.
  for (std::size_t n : {1u, 4u, 7u}) {
    std::vector<std::int16_t> b(n);
    speaker_callback(s, FormatoMuestra::I16, std::as_writable_bytes(std::span(b)));
    partes.insert(partes.end(), b.begin(), b.end());
  }
  EXPECT_EQ(partes, una);
  // A short run at the end of a stereo buffer is one more frame.
  s.cola->muestras = {5, 6, 7};
  s.paso = 1.0f;
  std::vector<std::int16_t> impar(5, 99);
  s.canales = 2;
  speaker_callback(s, FormatoMuestra::I16, std::as_writable_bytes(std::span(impar)));
  EXPECT_EQ(impar, (std::vector<std::int16_t>{5, 5, 6, 6, 7}));
}

// Runs one microphone buffer of `valores` (device samples, interleaved) through a fresh state.
struct Captura {
  // The chunk taken from the queue; it stays empty when enviado is false.
  std::vector<std::int16_t> muestras;
  // Level read from the shared level right after the callback.
  std::uint32_t nivel = 0;
  bool enviado = false;
};

// Encodes the device values in format f, runs the microphone callback once, then records the level
// and at most one chunk from the receiver.
Captura capturar(EstadoMicro& s, Receptor<TrozoVoz>& rx, FormatoMuestra f,
                 const std::vector<double>& valores) {
  std::vector<std::byte> b(valores.size() * sample_size(f));
  for (std::size_t i = 0; i < valores.size(); ++i) escribir(f, b.data() + i * sample_size(f), valores[i]);
  microphone_callback(s, f, b);
  Captura c;
  c.nivel = s.nivel->load();
  if (auto t = rx.intentar_recibir()) {
    c.enviado = true;
    c.muestras = std::move(*t);
  }
  return c;
}

struct Micro {
  // The level starts at 55, so a reading of 0 proves the callback stored a new value.
  Micro(std::uint32_t tasa, std::uint32_t canales) {
    auto [tx, r] = cola<TrozoVoz>();
    rx = std::move(r);
    s.emisor = std::move(tx);
    s.nivel = std::make_shared<NivelVoz>(55);
    s.canales = canales;
    s.paso = 16000.0f / float(tasa);
  }
  Captura operator()(FormatoMuestra f, const std::vector<double>& v) { return capturar(s, rx, f, v); }
  EstadoMicro s;
  Receptor<TrozoVoz> rx;
};

// A fraction as each format's device sample.
double de_fraccion(FormatoMuestra f, double x) {
  switch (f) {
    case FormatoMuestra::I16:
      return x * 32768;
    case FormatoMuestra::I32:
      return x * 2147483648.0;
    case FormatoMuestra::U16:
      return x * 32768 + 32768;
    default:
      return x;
  }
}

TEST(Micro, FormatoPorTasaPorCanales) {
  struct Caso {
    std::uint32_t tasa;
    std::uint32_t canales;
    std::size_t frames;
    std::size_t salidas;
    std::size_t agrupa;  // frames averaged into one sample
  };
  // Each case is frames → samples with agrupa frames per sample. For example, 480 frames at 48000
  // Hz make 160 samples of 3 frames each, and 960 frames at 96000 Hz make 160 samples of 6 frames
  // each.
  const Caso casos[] = {{16000, 1, 320, 320, 1}, {48000, 2, 480, 160, 3}, {48000, 1, 480, 160, 3},
                        {96000, 2, 960, 160, 6}, {8000, 1, 160, 160, 1},  {16000, 4, 100, 100, 1}};
  for (const auto f : kFormatos) {
    for (const auto& c : casos) {
      // Each frame: its channels spread around a value that rises by 1/1024 per frame.
      auto fraccion = [](std::size_t frame, std::uint32_t ch) {
        return -0.25 + double(frame) / 1024.0 + (ch % 2 ? 1.0 : -1.0) / 512.0 * (ch + 1);
      };
      std::vector<double> v;
      for (std::size_t i = 0; i < c.frames; ++i)
        for (std::uint32_t ch = 0; ch < c.canales; ++ch) v.push_back(de_fraccion(f, fraccion(i, ch)));
      Micro m(c.tasa, c.canales);
      const auto r = m(f, v);
      ASSERT_TRUE(r.enviado);
      ASSERT_EQ(r.muestras.size(), c.salidas) << int(f) << " " << c.tasa;
      double pico = 0;
      for (std::size_t k = 0; k < c.salidas; ++k) {
        double suma = 0;
        for (std::size_t j = 0; j < c.agrupa; ++j) {
          double media = 0;
          // The expected value averages the channels of each frame first, then averages those
          // frame means over the group.
          for (std::uint32_t ch = 0; ch < c.canales; ++ch) media += fraccion(k * c.agrupa + j, ch);
          suma += media / c.canales;
        }
        const double m_esperada = suma / double(c.agrupa);
        pico = std::max(pico, std::fabs(m_esperada));
        // Float arithmetic against double: at most one step of the 16-bit result apart.
        EXPECT_NEAR(r.muestras[k], m_esperada * 32767, 1.0)
            << int(f) << " " << c.tasa << " " << c.canales << " " << k;
      }
      // The level is the floor of 100 × the largest absolute mean. For instance, a peak of 0.686
      // gives 68.
      EXPECT_NEAR(double(r.nivel), std::floor(pico * 100), 1.0);
    }
  }
}

TEST(Micro, Casos) {
  // Full negative scale on every channel: −32,767 and level 100.
  {
    Micro m(16000, 2);
    // -32768 is the fraction -1, which scales by 32767 to -32767, the same magnitude as full
    // positive scale.
    const auto r = m(FormatoMuestra::I16, {-32768, -32768, -32768, -32768});
    EXPECT_EQ(r.muestras, (std::vector<std::int16_t>{-32767, -32767}));
    EXPECT_EQ(r.nivel, 100u);
  }
  // Silence: level 0. An empty buffer: level 0 and an empty chunk all the same.
  {
    Micro m(48000, 2);
    EXPECT_EQ(m(FormatoMuestra::I16, std::vector<double>(960, 0.0)).nivel, 0u);
    // Setting 42 first shows that the empty buffer itself writes level 0.
    m.s.nivel->store(42);
    const auto r = m(FormatoMuestra::F32, {});
    EXPECT_TRUE(r.enviado);
    EXPECT_TRUE(r.muestras.empty());
    EXPECT_EQ(r.nivel, 0u);
  }
  struct Uno {
    FormatoMuestra f;
    double x;
    std::int16_t muestra;
    std::uint32_t nivel;
  };
  // Each case is one mono sample. I16 16384 is 0.5, and 0.5 × 32767 = 16383.5 truncates to 16383
  // with level 50. U16 0 is -1, giving -32767. U16 65535 is 32767/32768, giving about 32766.0003,
  // so 32766 with level 99. Float inputs beyond ±1 clamp to ±32767 with level 100.
  for (const Uno u :
       {Uno{FormatoMuestra::I16, 16384, 16383, 50}, Uno{FormatoMuestra::F32, 1.5, 32767, 100},
        Uno{FormatoMuestra::F64, -0.5, -16383, 50}, Uno{FormatoMuestra::I32, -2147483648.0, -32767, 100},
        Uno{FormatoMuestra::I32, 1073741824.0, 16383, 50}, Uno{FormatoMuestra::U16, 0, -32767, 100},
        Uno{FormatoMuestra::U16, 65535, 32766, 99}, Uno{FormatoMuestra::F32, -3.0, -32767, 100}}) {
    Micro m(16000, 1);
    const auto r = m(u.f, {u.x});
    EXPECT_EQ(r.muestras, std::vector<std::int16_t>{u.muestra}) << int(u.f) << " " << u.x;
    EXPECT_EQ(r.nivel, u.nivel) << int(u.f) << " " << u.x;
  }
  // A float device delivering NaN yields silence, not undefined behaviour.
  {
    Micro m(16000, 1);
    EXPECT_EQ(m(FormatoMuestra::F32, {std::nan("")}).muestras, std::vector<std::int16_t>{0});
  }
}

TEST(Micro, A44100GruposDeTresYDeDos) {
  // Frame i holds i × 64: each output sample is the mean of the run of frames it closes.
  Micro m(44100, 1);
  std::vector<double> v(441);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = double(i * 64);
  const auto r = m(FormatoMuestra::I16, v);
  ASSERT_EQ(r.muestras.size(), 160u);
  std::size_t inicio = 0, de_dos = 0;
  for (const auto y : r.muestras) {
    bool hallado = false;
    for (std::size_t n : {3u, 2u}) {
      // The frames hold an arithmetic run, so the mean of frames inicio..inicio+n−1 is (first +
      // last) / 2 × 64. This is scaled and truncated in float like the callback. For inicio 0 and
      // n 3, the mean is 64, and 64/32768 × 32767 ≈ 63.998 truncates to 63. Three-frame runs are
      // tried before two-frame runs.
      const float media = float((inicio + inicio + n - 1) * 64) / 2.0f / 32768.0f;
      if (static_cast<std::int16_t>(media * 32767.0f) == y) {
        inicio += n;
        de_dos += n == 2;
        hallado = true;
        break;
      }
    }
    ASSERT_TRUE(hallado) << "muestra tras el cuadro " << inicio;
  }
  // The 160 samples together close all 441 frames, so no frame is skipped or counted twice.
  EXPECT_EQ(inicio, 441u);
  EXPECT_GT(de_dos, 25u);
  EXPECT_LT(de_dos, 55u);
}

TEST(Micro, EstadoEntreBuffersYRestoCorto) {
  // 48 kHz mono: three frames split over two buffers still make one sample.
  Micro m(48000, 1);
  // At a step of 1/3, two frames are not enough for a sample. The third frame, arriving in the
  // next buffer, closes the group with mean 6000, and 6000/32768 × 32767 ≈ 5999.8 truncates to
  // 5999.
  EXPECT_TRUE(m(FormatoMuestra::I16, {3000, 6000}).muestras.empty());
  EXPECT_EQ(m(FormatoMuestra::I16, {9000}).muestras, (std::vector<std::int16_t>{5999}));
  // A stereo buffer of three samples: the last frame is one sample, still divided by 2.
  Micro e(16000, 2);
  // The full frame averages to 8192 → 8191. The lone 16384 is divided by 2 channels, giving 8192 →
  // 8191 again.
  EXPECT_EQ(e(FormatoMuestra::I16, {8192, 8192, 16384}).muestras, (std::vector<std::int16_t>{8191, 8191}));
}

TEST(Micro, UnReceptorQueYaNoEstaNoImporta) {
  Micro m(16000, 1);
  // Replacing rx drops the only receiver, so both the direct send and the callback's send go to a
  // closed queue.
  m.rx = Receptor<TrozoVoz>();
  EXPECT_NO_THROW(m.s.emisor.enviar({}));
  std::vector<std::int16_t> b{100, 200};
  microphone_callback(m.s, FormatoMuestra::I16, std::as_bytes(std::span(b)));
  // A peak of 200/32768 ≈ 0.006 floors to level 0, replacing the initial 55, so the callback ran
  // to the end.
  EXPECT_EQ(m.s.nivel->load(), 0u);
}

// ---- Building the streams -------------------------------------------------------------------

TEST(Construccion, FormatoNoSoportadoYErroresDeLaBiblioteca) {
  AudioFalso audio;
  // Configurations with no format and only a name are refused, and the error text carries that
  // name.
  audio.salida = ConfigAudio{2, 48000, {std::nullopt, "i24"}};
  audio.entrada = ConfigAudio{1, 44100, {std::nullopt, "u32"}};
  auto cola = std::make_shared<ColaReproduccion>();
  auto [tx, rx] = kv::cola<TrozoVoz>();
  auto nivel = std::make_shared<NivelVoz>(0);
  auto b = build_speaker_stream(*audio.default_output(), cola);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().completo(), "formato de audio no soportado: i24");
  auto m = build_microphone_stream(*audio.default_input(), tx, nivel);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().completo(), "formato de audio no soportado: u32");
  // Neither refused stream opened a device.
  EXPECT_EQ(audio.bocinas_abiertas + audio.micros_abiertos, 0);

  // The library's errors come back unchanged.
  audio.salida = std::unexpected(Error("sin dirección de salida"));
  EXPECT_EQ(build_speaker_stream(*audio.default_output(), cola).error().completo(),
            "sin dirección de salida");
  audio.entrada = prueba::config_voz();
  // One start failure makes the fake fail once, and its failure text comes back as the error
  // unchanged.
  audio.fallos = 1;
  EXPECT_EQ(build_microphone_stream(*audio.default_input(), tx, nivel).error().completo(),
            "el dispositivo no arrancó");
}

TEST(Construccion, ElFlujoUsaLaConfiguracionDelDispositivo) {
  AudioFalso audio;
  audio.salida = ConfigAudio{2, 48000, {FormatoMuestra::U16, "u16"}};
  auto cola = std::make_shared<ColaReproduccion>();
  cola->muestras = {-32768, 100};
  auto f = build_speaker_stream(*audio.default_output(), cola);
  ASSERT_TRUE(f);
  // Twelve U16 values hold six stereo frames.
  std::vector<std::uint16_t> b(12);
  ASSERT_TRUE(audio.alimentar(false, std::as_writable_bytes(std::span(b))));
  // At 48000 Hz, frames 0–1 are silence (32768). Frames 2–4 play -32768, which becomes 0 after the
  // offset. Frame 5 plays 100, which becomes 32868.
  EXPECT_EQ(b, (std::vector<std::uint16_t>{32768, 32768, 32768, 32768, 0, 0, 0, 0, 0, 0, 32868, 32868}));
  // Resetting the stream closes the speaker once.
  f->reset();
  EXPECT_EQ(audio.bocinas_cerradas, 1);
}

}  // namespace
}  // namespace kv
