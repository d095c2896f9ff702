#include "voz/audio_sdl.h"

#include <SDL.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/panico.h"

namespace kv {

namespace {

// The error callbacks of the open streams, by SDL device id: SDL has no error callback for a
// running stream, only the event of a removed device.
struct Registro {
  std::mutex m;
  std::unordered_map<SDL_AudioDeviceID, LlamadaError> errores;
};

// Never destroyed: a detached thread "voz" may still close a stream while the process exits.
Registro& registro() {
  static auto* r = new Registro;
  return *r;
}

// Called on the thread that pushes the event (SDL's audio thread for a lost device); the
// registry lock is never held while SDL closes a device, so this cannot block a close.
int SDLCALL vigilar(void*, SDL_Event* ev) {
  if (ev->type != SDL_AUDIODEVICEREMOVED) return 1;
  LlamadaError error;
  {
    std::lock_guard l(registro().m);
    auto it = registro().errores.find(ev->adevice.which);
    if (it != registro().errores.end()) error = it->second;
  }
  if (error) error("el dispositivo de audio se desconectó");
  return 1;
}

// What SDL's data callback reaches: the stream's callback over the device buffer. SDL only
// adapts the buffer: samples in the other byte order are swapped around the call.
struct Puente {
  LlamadaDatos datos;
  bool captura = false;
  bool invertir = false;
  std::size_t tam = 2;
};

void invertir_bytes(std::span<std::byte> b, std::size_t tam) noexcept {
  for (std::size_t i = 0; i + tam <= b.size(); i += tam) std::reverse(b.begin() + i, b.begin() + i + tam);
}

void SDLCALL llamada(void* ud, Uint8* datos, int largo) {
  auto* p = static_cast<Puente*>(ud);
  std::span<std::byte> b(reinterpret_cast<std::byte*>(datos), static_cast<std::size_t>(std::max(largo, 0)));
  try {
    if (!p->datos) {
      if (!p->captura) std::memset(b.data(), 0, b.size());
      return;
    }
    if (p->captura && p->invertir) invertir_bytes(b, p->tam);
    p->datos(b);
    if (!p->captura && p->invertir) invertir_bytes(b, p->tam);
  } catch (...) {
    informar_panico("voz: dispositivo de audio", std::current_exception());
  }
}

Error error_sdl(std::string mensaje) { return Error(std::move(mensaje), {SDL_GetError()}); }

ConfigAudio config_de(const SDL_AudioSpec& s) {
  ConfigAudio c;
  c.canales = s.channels;
  c.tasa = s.freq > 0 ? static_cast<std::uint32_t>(s.freq) : 0;
  switch (s.format) {
    case AUDIO_S16LSB:
    case AUDIO_S16MSB:
      c.formato = {FormatoMuestra::I16, "i16"};
      break;
    case AUDIO_S32LSB:
    case AUDIO_S32MSB:
      c.formato = {FormatoMuestra::I32, "i32"};
      break;
    case AUDIO_U16LSB:
    case AUDIO_U16MSB:
      c.formato = {FormatoMuestra::U16, "u16"};
      break;
    case AUDIO_F32LSB:
    case AUDIO_F32MSB:
      c.formato = {FormatoMuestra::F32, "f32"};
      break;
    case AUDIO_U8:
      c.formato = {std::nullopt, "u8"};
      break;
    case AUDIO_S8:
      c.formato = {std::nullopt, "i8"};
      break;
    default:
      c.formato = {std::nullopt, fmt::format("0x{:04x}", s.format)};
  }
  return c;
}

bool orden_ajeno(SDL_AudioFormat f) {
  return SDL_AUDIO_BITSIZE(f) > 8 && (SDL_AUDIO_ISBIGENDIAN(f) != 0) != (SDL_BYTEORDER == SDL_BIG_ENDIAN);
}

SDL_AudioFormat orden_propio(SDL_AudioFormat f) {
  if (SDL_AUDIO_BITSIZE(f) <= 8) return f;
  return SDL_BYTEORDER == SDL_BIG_ENDIAN ? static_cast<SDL_AudioFormat>(f | SDL_AUDIO_MASK_ENDIAN)
                                         : static_cast<SDL_AudioFormat>(f & ~SDL_AUDIO_MASK_ENDIAN);
}

class FlujoSdl final : public Flujo {
 public:
  FlujoSdl(SDL_AudioDeviceID id, std::unique_ptr<Puente> puente) : id_(id), puente_(std::move(puente)) {}
  ~FlujoSdl() override {
    {
      std::lock_guard l(registro().m);
      registro().errores.erase(id_);
    }
    SDL_CloseAudioDevice(id_);  // waits for a callback in progress; none runs afterwards
  }

 private:
  SDL_AudioDeviceID id_;
  std::unique_ptr<Puente> puente_;
};

class DispositivoSdl final : public Dispositivo {
 public:
  DispositivoSdl(bool captura, std::optional<SDL_AudioSpec> por_defecto)
      : captura_(captura), por_defecto_(por_defecto), puente_(std::make_unique<Puente>()) {
    puente_->captura = captura;
  }
  ~DispositivoSdl() override {
    if (id_) SDL_CloseAudioDevice(id_);
  }

  Resultado<ConfigAudio> configuracion() override {
    if (por_defecto_) return config_de(*por_defecto_);
    // A driver without default information: a plain open shows what the device gives. It
    // stays paused (the callback does not run) until the stream starts.
    if (!id_) {
      SDL_AudioSpec pedido{};
      pedido.callback = llamada;
      pedido.userdata = puente_.get();
      id_ = SDL_OpenAudioDevice(nullptr, captura_ ? 1 : 0, &pedido, &obtenido_, SDL_AUDIO_ALLOW_ANY_CHANGE);
      if (!id_) return std::unexpected(error_sdl("no se pudo abrir el dispositivo de audio"));
    }
    return config_de(obtenido_);
  }

  Resultado<std::unique_ptr<Flujo>> iniciar(LlamadaDatos datos, LlamadaError error) override {
    if (!id_) {
      if (!por_defecto_) return fallo("no se pudo abrir el dispositivo de audio");
      // Exactly the default configuration, in this machine's byte order: SDL converts.
      SDL_AudioSpec pedido{};
      pedido.freq = por_defecto_->freq;
      pedido.format = orden_propio(por_defecto_->format);
      pedido.channels = por_defecto_->channels;
      pedido.callback = llamada;
      pedido.userdata = puente_.get();
      id_ = SDL_OpenAudioDevice(nullptr, captura_ ? 1 : 0, &pedido, &obtenido_, 0);
      if (!id_) return std::unexpected(error_sdl("no se pudo abrir el dispositivo de audio"));
    }
    puente_->tam = std::max<std::size_t>(SDL_AUDIO_BITSIZE(obtenido_.format) / 8, 1);
    puente_->invertir = orden_ajeno(obtenido_.format);
    SDL_LockAudioDevice(id_);
    puente_->datos = std::move(datos);
    SDL_UnlockAudioDevice(id_);
    {
      std::lock_guard l(registro().m);
      registro().errores[id_] = std::move(error);
    }
    SDL_PauseAudioDevice(id_, 0);
    return std::make_unique<FlujoSdl>(std::exchange(id_, 0), std::move(puente_));
  }

 private:
  bool captura_;
  std::optional<SDL_AudioSpec> por_defecto_;
  std::unique_ptr<Puente> puente_;
  SDL_AudioDeviceID id_ = 0;
  SDL_AudioSpec obtenido_{};
};

class SistemaAudioSdl final : public SistemaAudio {
 public:
  std::unique_ptr<Dispositivo> default_output() override { return buscar(false); }
  std::unique_ptr<Dispositivo> default_input() override { return buscar(true); }

 private:
  static std::unique_ptr<Dispositivo> buscar(bool captura) {
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0) return nullptr;
    SDL_AudioSpec s{};
    char* nombre = nullptr;
    if (SDL_GetDefaultAudioInfo(&nombre, &s, captura ? 1 : 0) == 0) {
      SDL_free(nombre);
      // A format SDL cannot name (PulseAudio's 24-bit, for one) comes as 0: the plain open
      // then lets SDL convert.
      if (s.format != 0 && s.freq > 0 && s.channels > 0) return std::make_unique<DispositivoSdl>(captura, s);
      return std::make_unique<DispositivoSdl>(captura, std::nullopt);
    }
    // -1 means the driver cannot tell: try the plain open.
    if (SDL_GetNumAudioDevices(captura ? 1 : 0) == 0) return nullptr;
    return std::make_unique<DispositivoSdl>(captura, std::nullopt);
  }
};

}  // namespace

bool init_audio() {
  if (!SDL_GetHint(SDL_HINT_APP_NAME)) SDL_SetHint(SDL_HINT_APP_NAME, "Kivotel");
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  SDL_DelEventWatch(vigilar, nullptr);
  SDL_AddEventWatch(vigilar, nullptr);
  return true;
}

std::shared_ptr<SistemaAudio> sdl_audio_system() {
  static const auto sistema = std::make_shared<SistemaAudioSdl>();
  return sistema;
}

}  // namespace kv
