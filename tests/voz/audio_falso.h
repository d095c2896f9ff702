// A fake audio library: default devices with chosen configurations, streams that count their
// opens and closes and whose data callbacks the test calls as the library's thread would.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "voz/audio.h"

namespace kv::prueba {

class AudioFalso : public SistemaAudio {
 public:
  // The device of each direction: none when there is none, else its configuration or error.
  std::optional<Resultado<ConfigAudio>> salida;
  std::optional<Resultado<ConfigAudio>> entrada;
  // The next this many stream starts fail with `texto_fallo`.
  std::atomic<int> fallos{0};
  std::string texto_fallo = "el dispositivo no arrancó";

  std::atomic<int> bocinas_abiertas{0}, bocinas_cerradas{0}, micros_abiertos{0}, micros_cerrados{0};

  std::unique_ptr<Dispositivo> default_output() override { return dispositivo(false); }
  std::unique_ptr<Dispositivo> default_input() override { return dispositivo(true); }

  // Calls the live stream's data callback of that direction with `b`, as the library's thread
  // would; false when no stream of that direction is live.
  bool alimentar(bool captura, std::span<std::byte> b) {
    std::lock_guard l(m_);
    auto& activo = captura ? micro_ : bocinas_;
    if (!activo) return false;
    activo->datos(b);
    return true;
  }
  bool hay_micro() {
    std::lock_guard l(m_);
    return micro_ != nullptr;
  }
  // The live stream's error callback, as the library reports a running-stream error.
  bool informar_error(bool captura, std::string_view texto) {
    std::lock_guard l(m_);
    auto& activo = captura ? micro_ : bocinas_;
    if (!activo) return false;
    activo->error(texto);
    return true;
  }

 private:
  struct Activo {
    LlamadaDatos datos;
    LlamadaError error;
  };

  class FlujoFalso final : public Flujo {
   public:
    FlujoFalso(AudioFalso& a, bool captura) : a_(a), captura_(captura) {}
    ~FlujoFalso() override {
      {
        std::lock_guard l(a_.m_);  // like a library that waits for a callback in progress
        (captura_ ? a_.micro_ : a_.bocinas_).reset();
      }
      ++(captura_ ? a_.micros_cerrados : a_.bocinas_cerradas);
    }

   private:
    AudioFalso& a_;
    bool captura_;
  };

  class DispositivoFalso final : public Dispositivo {
   public:
    DispositivoFalso(AudioFalso& a, bool captura, Resultado<ConfigAudio> c)
        : a_(a), captura_(captura), c_(std::move(c)) {}
    Resultado<ConfigAudio> configuracion() override { return c_; }
    Resultado<std::unique_ptr<Flujo>> iniciar(LlamadaDatos datos, LlamadaError error) override {
      if (a_.fallos.load() > 0) {
        --a_.fallos;
        return fallo(a_.texto_fallo);
      }
      {
        std::lock_guard l(a_.m_);
        (captura_ ? a_.micro_ : a_.bocinas_) =
            std::make_unique<Activo>(Activo{std::move(datos), std::move(error)});
      }
      ++(captura_ ? a_.micros_abiertos : a_.bocinas_abiertas);
      return std::make_unique<FlujoFalso>(a_, captura_);
    }

   private:
    AudioFalso& a_;
    bool captura_;
    Resultado<ConfigAudio> c_;
  };

  std::unique_ptr<Dispositivo> dispositivo(bool captura) {
    const auto& c = captura ? entrada : salida;
    if (!c) return nullptr;
    return std::make_unique<DispositivoFalso>(*this, captura, *c);
  }

  std::mutex m_;
  std::unique_ptr<Activo> bocinas_, micro_;
};

// 16-bit mono at 16,000 Hz: the speaker plays the queue as it is and the microphone delivers
// its samples unchanged.
inline ConfigAudio config_voz() { return ConfigAudio{1, 16000, {FormatoMuestra::I16, "i16"}}; }

inline std::span<std::byte> bytes_de(std::vector<std::int16_t>& v) {
  return std::as_writable_bytes(std::span(v));
}

}  // namespace kv::prueba
