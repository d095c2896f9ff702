// The audio library as the voice channel sees it: the default output and input devices, each
// with its own default configuration, and running streams that call back on the library's
// own threads. One backend per platform (audio_sdl.cpp); tests drive fakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv {

// The sample formats the callbacks handle. Native byte order; interleaved frames.
enum class FormatoMuestra : std::uint8_t { I16, I32, U16, F32, F64 };

// Bytes per sample of `f`.
std::size_t sample_size(FormatoMuestra f) noexcept;

// A device's default sample format: one of ours, or none with the library's short
// lower-case name of the format (such as "u8" or "i24").
struct FormatoAudio {
  std::optional<FormatoMuestra> tipo;
  std::string nombre;
};

// A device's default configuration.
struct ConfigAudio {
  std::uint32_t canales = 1;
  std::uint32_t tasa = 16000;  // frames a second
  FormatoAudio formato;
};

// A running stream. Destroying it stops its callbacks (it waits for one in progress) and
// releases the device.
class Flujo {
 public:
  virtual ~Flujo() = default;
};

// The data callback: one interleaved buffer of the device's format, to fill (output) or to
// read (input). The error callback: the text of an error while the stream runs.
using LlamadaDatos = std::move_only_function<void(std::span<std::byte>)>;
using LlamadaError = std::function<void(std::string_view)>;

// One default device. Used by one thread at a time.
class Dispositivo {
 public:
  virtual ~Dispositivo() = default;
  // The default configuration, or the library's error (no such direction, no usable default
  // format, the device is gone).
  virtual Resultado<ConfigAudio> configuracion() = 0;
  // Builds the stream with that configuration and the two callbacks and starts it.
  virtual Resultado<std::unique_ptr<Flujo>> iniciar(LlamadaDatos datos, LlamadaError error) = 0;
};

// The computer's audio. Any thread.
class SistemaAudio {
 public:
  virtual ~SistemaAudio() = default;
  // The default output (speaker) or input (microphone) device; none when there is none.
  virtual std::unique_ptr<Dispositivo> default_output() = 0;
  virtual std::unique_ptr<Dispositivo> default_input() = 0;
};

}  // namespace kv
