/*
 * Converts between the voice channel's 16,000 Hz mono 16-bit stream and whatever format, rate and
 * channel count a device's default configuration uses, inside the device's data callbacks.
 * `preparar` reads the configuration once and derives the channel count, the rate step and the
 * sample format. The build functions move a fresh state into a mutable callback that owns it. Each
 * callback dispatches on the format to a template that reads or writes samples through `Rasgos`.
 * Phase, held sample and running sum live in that state, so resampling carries over from one
 * buffer to the next.
 */
#include "voz/flujos.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/texto.h"
#include "voz/mulaw.h"

namespace kv {

namespace {

// Each format: its sample type, the device sample as a fraction and the held fraction as a
// device sample. All arithmetic is 32-bit float.
template <FormatoMuestra F>
struct Rasgos;

// The full range maps onto [−1, 1): −32,768 gives −1.0 and 32,767 gives about 0.99997; on the way
// back the product is clamped before the cast.
template <>
struct Rasgos<FormatoMuestra::I16> {
  using T = std::int16_t;
  static float fraccion(T x) noexcept { return static_cast<float>(x) / 32768.0f; }
  static T muestra(float h) noexcept { return static_cast<T>(std::clamp(h * 32768.0f, -32768.0f, 32767.0f)); }
};

template <>
struct Rasgos<FormatoMuestra::I32> {
  using T = std::int32_t;
  static float fraccion(T x) noexcept { return static_cast<float>(x) / 2147483648.0f; }
  // 2^31 is exact in float, but 2,147,483,647 is not, so both ends are tested on the float before
  // the cast, which would be undefined out of range.
  static T muestra(float h) noexcept {
    const float v = h * 2147483648.0f;
    if (v >= 2147483648.0f) return std::numeric_limits<T>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<T>::min();
    return static_cast<T>(v);
  }
};

// Offset binary: the I16 bit pattern with its top bit flipped, so 0.0 becomes 0x8000 (32,768) and
// −1.0 becomes 0.
template <>
struct Rasgos<FormatoMuestra::U16> {
  using T = std::uint16_t;
  static float fraccion(T x) noexcept { return (static_cast<float>(x) - 32768.0f) / 32768.0f; }
  static T muestra(float h) noexcept {
    return static_cast<T>(static_cast<std::uint16_t>(Rasgos<FormatoMuestra::I16>::muestra(h)) ^ 0x8000u);
  }
};

// Passed through unchanged; the microphone path clamps and filters NaN later, after averaging.
template <>
struct Rasgos<FormatoMuestra::F32> {
  using T = float;
  static float fraccion(T x) noexcept { return x; }
  static T muestra(float h) noexcept { return h; }
};

template <>
struct Rasgos<FormatoMuestra::F64> {
  using T = double;
  // Narrowed within float's range: a device value beyond it must not reach the conversion.
  static float fraccion(T x) noexcept { return static_cast<float>(std::clamp(x, -1e30, 1e30)); }
  static T muestra(float h) noexcept { return static_cast<double>(h); }
};

// Buffers come as bytes of any alignment: samples are copied in and out.
template <class T>
T leer(const std::byte* p) noexcept {
  // memcpy instead of a cast through a typed pointer, so an unaligned device buffer is read
  // without undefined behaviour.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <FormatoMuestra F>
void bocinas(EstadoBocinas& s, std::span<std::byte> salida) noexcept {
  using R = Rasgos<F>;
  using T = typename R::T;
  // Bytes past the last whole sample are left unwritten.
  const std::size_t n = salida.size() / sizeof(T);
  const std::size_t canales = std::max<std::uint32_t>(s.canales, 1);
  std::byte* p = salida.data();
  std::lock_guard l(s.cola->m);
  auto& cola = s.cola->muestras;
  for (std::size_t i = 0; i < n; i += canales) {
    // Each frame advances the phase by 16,000 / device rate and takes one queued sample per whole
    // unit crossed. At 48,000 Hz the step is 1/3, so each sample is held for three frames; at
    // 8,000 Hz it is 2, so two are popped and only the second is kept.
    s.fase += s.paso;
    while (s.fase >= 1.0f) {
      s.fase -= 1.0f;
      // An empty queue gives silence rather than repeating the last sample.
      if (cola.empty()) {
        s.retenida = 0.0f;
      } else {
        s.retenida = static_cast<float>(cola.front()) / 32768.0f;
        cola.pop_front();
      }
    }
    const T v = R::muestra(s.retenida);
    const std::size_t fin = std::min(i + canales, n);
    for (std::size_t j = i; j < fin; ++j) std::memcpy(p + j * sizeof(T), &v, sizeof(T));
  }
}

template <FormatoMuestra F>
void micro(EstadoMicro& s, std::span<const std::byte> entrada) {
  using R = Rasgos<F>;
  using T = typename R::T;
  const std::size_t n = entrada.size() / sizeof(T);
  const std::size_t canales = std::max<std::uint32_t>(s.canales, 1);
  // Frames rounded up, so a short run at the end counts; the reserve is only a capacity hint and
  // the vector grows past it if needed.
  const std::size_t cuadros = (n + canales - 1) / canales;
  TrozoVoz trozo;
  trozo.reserve(cuadros / 2 + 1);
  float pico = 0.0f;
  const std::byte* p = entrada.data();
  for (std::size_t i = 0; i < n; i += canales) {
    float suma = 0.0f;
    const std::size_t fin = std::min(i + canales, n);
    for (std::size_t j = i; j < fin; ++j) suma += R::fraccion(leer<T>(p + j * sizeof(T)));
    const float media = suma / static_cast<float>(canales);
    // The running sum and count persist in the state, so an output sample whose window spans two
    // buffers averages frames from both.
    s.suma += media;
    s.cuadros += 1;
    s.fase += s.paso;
    // At 48,000 Hz stereo the step is 1/3: each frame is the mean of its two channels, and every
    // third frame emits the mean of those three frames.
    if (s.fase >= 1.0f) {
      s.fase -= 1.0f;
      float m = s.suma / static_cast<float>(s.cuadros);
      if (std::isnan(m)) m = 0.0f;  // a float device can deliver NaN; it must not reach the cast
      m = std::clamp(m, -1.0f, 1.0f);
      pico = std::max(pico, std::fabs(m));
      // Scaled by 32,767 after the clamp, so the output stays within ±32,767 and never overflows
      // int16.
      trozo.push_back(static_cast<std::int16_t>(m * 32767.0f));
      s.suma = 0.0f;
      s.cuadros = 0;
    }
  }
  // Peak of this buffer only, 0 to 100; a buffer that produced no sample stores 0.
  if (s.nivel) s.nivel->store(static_cast<std::uint32_t>(pico * 100.0f), std::memory_order_relaxed);
  s.emisor.enviar(std::move(trozo));  // a receiver that is gone drops it
}

// Steps 1 to 4 of building a stream: the device's default configuration, the step and the
// callback's format.
struct Preparado {
  std::uint32_t canales;
  float paso;
  FormatoMuestra formato;
};

Resultado<Preparado> preparar(Dispositivo& d) {
  auto c = d.configuracion();
  if (!c) return std::unexpected(c.error());
  // Checked before the division that computes the step; a zero rate would give an infinite step.
  if (c->tasa == 0) return fallo("el dispositivo de audio no tiene frecuencia de muestreo");
  const float paso = static_cast<float>(TASA_VOZ) / static_cast<float>(c->tasa);
  if (!c->formato.tipo) return fallo(rellenar("formato de audio no soportado: {}", {c->formato.nombre}));
  return Preparado{std::max<std::uint32_t>(c->canales, 1), paso, *c->formato.tipo};
}

}  // namespace

// Bytes per sample; a value outside the enumeration falls through to 2.
std::size_t sample_size(FormatoMuestra f) noexcept {
  switch (f) {
    case FormatoMuestra::I16:
    case FormatoMuestra::U16:
      return 2;
    case FormatoMuestra::I32:
    case FormatoMuestra::F32:
      return 4;
    case FormatoMuestra::F64:
      return 8;
  }
  return 2;
}

// A value outside the enumeration matches no case and leaves the buffer unwritten.
void speaker_callback(EstadoBocinas& s, FormatoMuestra f, std::span<std::byte> salida) noexcept {
  switch (f) {
    case FormatoMuestra::I16:
      return bocinas<FormatoMuestra::I16>(s, salida);
    case FormatoMuestra::I32:
      return bocinas<FormatoMuestra::I32>(s, salida);
    case FormatoMuestra::U16:
      return bocinas<FormatoMuestra::U16>(s, salida);
    case FormatoMuestra::F32:
      return bocinas<FormatoMuestra::F32>(s, salida);
    case FormatoMuestra::F64:
      return bocinas<FormatoMuestra::F64>(s, salida);
  }
}

void microphone_callback(EstadoMicro& s, FormatoMuestra f, std::span<const std::byte> entrada) {
  switch (f) {
    case FormatoMuestra::I16:
      return micro<FormatoMuestra::I16>(s, entrada);
    case FormatoMuestra::I32:
      return micro<FormatoMuestra::I32>(s, entrada);
    case FormatoMuestra::U16:
      return micro<FormatoMuestra::U16>(s, entrada);
    case FormatoMuestra::F32:
      return micro<FormatoMuestra::F32>(s, entrada);
    case FormatoMuestra::F64:
      return micro<FormatoMuestra::F64>(s, entrada);
  }
}

void speaker_error(std::string_view texto) {
  std::fprintf(stderr, "bocinas: %.*s\n", static_cast<int>(texto.size()), texto.data());
}

void microphone_error(std::string_view texto) {
  std::fprintf(stderr, "micrófono: %.*s\n", static_cast<int>(texto.size()), texto.data());
}

Resultado<std::unique_ptr<Flujo>> build_speaker_stream(Dispositivo& d,
                                                       std::shared_ptr<ColaReproduccion> cola) {
  auto p = preparar(d);
  if (!p) return std::unexpected(p.error());
  EstadoBocinas estado;
  estado.cola = std::move(cola);
  estado.canales = p->canales;
  estado.paso = p->paso;
  // The state is moved into the lambda, so the stream's callback owns it alone; `mutable` lets
  // each call update its phase and held sample.
  return d.iniciar([estado = std::move(estado),
                    f = p->formato](std::span<std::byte> b) mutable { speaker_callback(estado, f, b); },
                   speaker_error);
}

Resultado<std::unique_ptr<Flujo>> build_microphone_stream(Dispositivo& d, Emisor<TrozoVoz> emisor,
                                                          std::shared_ptr<NivelVoz> nivel) {
  auto p = preparar(d);
  if (!p) return std::unexpected(p.error());
  EstadoMicro estado;
  estado.nivel = std::move(nivel);
  estado.emisor = std::move(emisor);
  estado.canales = p->canales;
  estado.paso = p->paso;
  // `estado` is captured by move here as well, so the sender and level cell belong to this
  // stream's callback and are released when the stream is destroyed.
  return d.iniciar([estado = std::move(estado),
                    f = p->formato](std::span<std::byte> b) mutable { microphone_callback(estado, f, b); },
                   microphone_error);
}

}  // namespace kv
