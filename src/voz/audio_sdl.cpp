#include "voz/audio_sdl.h"

#include <SDL.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/panico.h"

namespace kv {

namespace {

// SDL's audio subsystem, open only while a device or stream of ours uses it: at rest it costs
// nothing (SDL's ALSA backend polls for hotplugged devices all the time it is open). SDL's own
// init and quit calls are not safe against each other across threads, so this mutex serialises
// every SDL audio call of this file with them, and with the window's SDL_Init/SDL_Quit.
struct Subsistema {
  std::mutex m;
  std::size_t usos = 0;    // devices and streams holding it open
  bool terminado = false;  // the window quit SDL: no audio call from then on
};

// Never destroyed, as the registry below.
Subsistema& subsistema() {
  static auto* s = new Subsistema;
  return *s;
}

int SDLCALL vigilar(void*, SDL_Event* ev);

// One device's or stream's hold on the subsystem; the first opens it, the last closes it.
class Uso {
 public:
  // A hold, or none when no audio driver works or SDL has ended.
  static std::shared_ptr<Uso> abrir() {
    auto& s = subsistema();
    std::lock_guard l(s.m);
    if (s.terminado) return nullptr;
    if (s.usos == 0) {
      if (!SDL_GetHint(SDL_HINT_APP_NAME)) SDL_SetHint(SDL_HINT_APP_NAME, "Kivotel");
      if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return nullptr;
      SDL_AddEventWatch(vigilar, nullptr);
    }
    ++s.usos;
    return std::shared_ptr<Uso>(new Uso);
  }
  ~Uso() {
    auto& s = subsistema();
    std::lock_guard l(s.m);
    if (s.terminado || --s.usos > 0) return;
    SDL_DelEventWatch(vigilar, nullptr);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);  // closes nothing of ours: every device is closed by now
  }
  Uso(const Uso&) = delete;
  Uso& operator=(const Uso&) = delete;

  // Runs `f` (SDL audio calls) serialised with init and quit; once SDL has ended, returns
  // `sin_sdl` without running it.
  template <class F, class R = std::invoke_result_t<F>>
  R con_sdl(F f, R sin_sdl) const {
    auto& s = subsistema();
    std::lock_guard l(s.m);
    if (s.terminado) return sin_sdl;
    return f();
  }

  // Closes a device of this hold: waits for a callback in progress. After SDL's end the device
  // is closed already and its id may name nothing: no call.
  void cerrar(SDL_AudioDeviceID id) const {
    con_sdl(
        [&] {
          SDL_CloseAudioDevice(id);
          return true;
        },
        false);
  }

 private:
  Uso() = default;
};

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

constexpr const char* kNoSeAbre = "no se pudo abrir el dispositivo de audio";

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
  FlujoSdl(std::shared_ptr<Uso> uso, SDL_AudioDeviceID id, std::unique_ptr<Puente> puente)
      : uso_(std::move(uso)), id_(id), puente_(std::move(puente)) {}
  ~FlujoSdl() override {
    {
      std::lock_guard l(registro().m);
      registro().errores.erase(id_);
    }
    uso_->cerrar(id_);  // no callback runs afterwards
  }

 private:
  std::shared_ptr<Uso> uso_;  // released after the close
  SDL_AudioDeviceID id_;
  std::unique_ptr<Puente> puente_;
};

class DispositivoSdl final : public Dispositivo {
 public:
  DispositivoSdl(std::shared_ptr<Uso> uso, bool captura, std::optional<SDL_AudioSpec> por_defecto)
      : uso_(std::move(uso)),
        captura_(captura),
        por_defecto_(por_defecto),
        puente_(std::make_unique<Puente>()) {
    puente_->captura = captura;
  }
  ~DispositivoSdl() override {
    if (id_) uso_->cerrar(id_);
  }

  Resultado<ConfigAudio> configuracion() override {
    if (por_defecto_) return config_de(*por_defecto_);
    // A driver without default information: a plain open shows what the device gives. It
    // stays paused (the callback does not run) until the stream starts.
    if (!id_) {
      SDL_AudioSpec pedido{};
      pedido.callback = llamada;
      pedido.userdata = puente_.get();
      if (auto r = abrir(pedido, SDL_AUDIO_ALLOW_ANY_CHANGE); !r) return std::unexpected(r.error());
    }
    return config_de(obtenido_);
  }

  Resultado<std::unique_ptr<Flujo>> iniciar(LlamadaDatos datos, LlamadaError error) override {
    if (!id_) {
      if (!por_defecto_) return fallo(kNoSeAbre);
      // Exactly the default configuration, in this machine's byte order: SDL converts.
      SDL_AudioSpec pedido{};
      pedido.freq = por_defecto_->freq;
      pedido.format = orden_propio(por_defecto_->format);
      pedido.channels = por_defecto_->channels;
      pedido.callback = llamada;
      pedido.userdata = puente_.get();
      if (auto r = abrir(pedido, 0); !r) return std::unexpected(r.error());
    }
    puente_->tam = std::max<std::size_t>(SDL_AUDIO_BITSIZE(obtenido_.format) / 8, 1);
    puente_->invertir = orden_ajeno(obtenido_.format);
    const bool vivo = uso_->con_sdl(
        [&] {
          SDL_LockAudioDevice(id_);
          puente_->datos = std::move(datos);
          SDL_UnlockAudioDevice(id_);
          {
            std::lock_guard l(registro().m);
            registro().errores[id_] = std::move(error);
          }
          SDL_PauseAudioDevice(id_, 0);
          return true;
        },
        false);
    if (!vivo) return fallo(kNoSeAbre);
    return std::make_unique<FlujoSdl>(uso_, std::exchange(id_, 0), std::move(puente_));
  }

 private:
  Resultado<void> abrir(const SDL_AudioSpec& pedido, int cambios) {
    return uso_->con_sdl(
        [&]() -> Resultado<void> {
          id_ = SDL_OpenAudioDevice(nullptr, captura_ ? 1 : 0, &pedido, &obtenido_, cambios);
          if (!id_) return std::unexpected(error_sdl(kNoSeAbre));
          return {};
        },
        Resultado<void>(fallo(kNoSeAbre)));
  }

  std::shared_ptr<Uso> uso_;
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
    auto uso = Uso::abrir();
    if (!uso) return nullptr;
    // None: no device. Otherwise its default format, or none to learn it from a plain open.
    enum class Hallado { Ninguno, ConFormato, SinFormato };
    SDL_AudioSpec s{};
    const Hallado h = uso->con_sdl(
        [&] {
          char* nombre = nullptr;
          if (SDL_GetDefaultAudioInfo(&nombre, &s, captura ? 1 : 0) == 0) {
            SDL_free(nombre);
            // A format SDL cannot name (PulseAudio's 24-bit, for one) comes as 0: the plain
            // open then lets SDL convert.
            return s.format != 0 && s.freq > 0 && s.channels > 0 ? Hallado::ConFormato : Hallado::SinFormato;
          }
          // -1 means the driver cannot tell: try the plain open.
          return SDL_GetNumAudioDevices(captura ? 1 : 0) == 0 ? Hallado::Ninguno : Hallado::SinFormato;
        },
        Hallado::Ninguno);
    if (h == Hallado::Ninguno) return nullptr;
    return std::make_unique<DispositivoSdl>(std::move(uso), captura,
                                            h == Hallado::ConFormato ? std::optional(s) : std::nullopt);
  }
};

}  // namespace

int iniciar_sdl(std::uint32_t subsistemas) {
  std::lock_guard l(subsistema().m);
  return SDL_Init(subsistemas);
}

void terminar_sdl() {
  auto& s = subsistema();
  std::lock_guard l(s.m);
  s.terminado = true;
  SDL_Quit();  // also ends the audio subsystem whatever its count, closing any open device
}

std::shared_ptr<SistemaAudio> sdl_audio_system() {
  static const auto sistema = std::make_shared<SistemaAudioSdl>();
  return sistema;
}

}  // namespace kv
