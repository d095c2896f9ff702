// The device side of the voice channel: the speaker plays the playback queue and the
// microphone feeds the chunk queue, each converting between the device's own format, rate
// and channel count and the 16,000 Hz mono stream in its data callback. Nothing is
// negotiated with the device: its default configuration is taken as it is.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/runtime.h"
#include "voz/audio.h"

namespace kv {

// The playback queue: 16,000 Hz samples; `voice_receive` appends, the speaker takes from the
// front. Its mutex is never held together with another lock.
struct ColaReproduccion {
  std::mutex m;
  std::deque<std::int16_t> muestras;
};

// One microphone chunk: 16,000 Hz samples, any length.
using TrozoVoz = std::vector<std::int16_t>;
using NivelVoz = std::atomic<std::uint32_t>;

// A speaker stream's state; only its callback uses it.
struct EstadoBocinas {
  std::shared_ptr<ColaReproduccion> cola;
  std::uint32_t canales = 1;
  float fase = 0.0f;
  float paso = 1.0f;      // 16,000 / device rate
  float retenida = 0.0f;  // the last sample taken, as a fraction in [−1, 1)
};

// A microphone stream's state; only its callback uses it.
struct EstadoMicro {
  std::shared_ptr<NivelVoz> nivel;
  Emisor<TrozoVoz> emisor;
  std::uint32_t canales = 1;
  float suma = 0.0f;  // sum of the frame means since the last sample produced
  std::uint32_t cuadros = 0;
  float fase = 0.0f;
  float paso = 1.0f;
};

// Fills one interleaved output buffer of format `f` from the playback queue by sample and
// hold at 16,000 samples a second; every channel of a frame gets the same value, and a short
// run at the end counts as a frame. Holds the queue's lock for the whole buffer; allocates
// nothing.
void speaker_callback(EstadoBocinas& s, FormatoMuestra f, std::span<std::byte> salida) noexcept;

// Mixes one interleaved input buffer of format `f` down to mono (mean of the channels),
// brings it to 16,000 Hz by averaging the frames between two output instants, stores the
// buffer's peak level (0 to 100) and sends the samples, also when there are none.
void microphone_callback(EstadoMicro& s, FormatoMuestra f, std::span<const std::byte> entrada);

// The error callbacks: "bocinas: {}" / "micrófono: {}" and a line end on standard error.
void speaker_error(std::string_view texto);
void microphone_error(std::string_view texto);

// Opens the device's default configuration as a stream playing `cola`, or returns the
// library's error or "formato de audio no soportado: {}".
Resultado<std::unique_ptr<Flujo>> build_speaker_stream(Dispositivo& d,
                                                       std::shared_ptr<ColaReproduccion> cola);

// Opens the device's default configuration as a stream feeding `emisor` and `nivel`.
Resultado<std::unique_ptr<Flujo>> build_microphone_stream(Dispositivo& d, Emisor<TrozoVoz> emisor,
                                                          std::shared_ptr<NivelVoz> nivel);

}  // namespace kv
