// The audio library on this platform: SDL2 audio.
#pragma once

#include <cstdint>
#include <memory>

#include "voz/audio.h"

namespace kv {

// The default devices through SDL: each device's default format from
// SDL_GetDefaultAudioInfo, or, for drivers that lack it, the format that a plain open obtains
// (SDL's own defaults: SDL_AUDIO_FREQUENCY, SDL_AUDIO_FORMAT, SDL_AUDIO_CHANNELS, else 22,050 Hz
// signed 16-bit stereo). No device of a direction means none is offered. A device that goes
// away while open is reported through the stream's error callback.
//
// SDL's audio subsystem is open only while a device or stream from here is alive: the first
// opens it, the last closes it. When no audio driver works, no device is offered and voice
// runs without speaker or microphone.
std::shared_ptr<SistemaAudio> sdl_audio_system();

// SDL_Init and SDL_Quit for the window, serialised with the audio subsystem's own opening and
// closing on the voice threads (SDL's init and quit calls must not overlap). After
// `terminar_sdl` no SDL audio call is made for the rest of the process: a stream still open
// is silenced by SDL_Quit and its close makes no call; no device is offered any more.
int iniciar_sdl(std::uint32_t subsistemas);
void terminar_sdl();

}  // namespace kv
