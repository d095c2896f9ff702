// The audio library on this platform: SDL2 audio.
#pragma once

#include <memory>

#include "voz/audio.h"

namespace kv {

// Starts SDL's audio subsystem for the whole run (once, in `main`, before the window) and
// watches for removed devices. False when no audio driver works: voice then runs without a
// speaker or microphone.
bool init_audio();

// The default devices through SDL: each device's default format from
// SDL_GetDefaultAudioInfo, or, for drivers that lack it, the spec that a plain open obtains
// (SDL's own defaults: SDL_AUDIO_FREQUENCY, SDL_AUDIO_FORMAT, SDL_AUDIO_CHANNELS, else 22,050 Hz
// signed 16-bit stereo). No device of a direction means none is offered. A device that goes
// away while open is reported through the stream's error callback.
std::shared_ptr<SistemaAudio> sdl_audio_system();

}  // namespace kv
