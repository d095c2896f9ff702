// G.711 mu-law on 16-bit samples and the voice datagram built from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kv {

// The voice stream: mono, signed 16-bit, 16,000 samples a second; 320 samples are 20 ms.
inline constexpr std::uint32_t TASA_VOZ = 16000;
inline constexpr std::size_t MUESTRAS_DATAGRAMA = 320;
// `VozDatagrama`: the kind byte, then one mu-law code per sample, oldest first.
inline constexpr std::uint8_t TIPO_VOZ = 0x01;
inline constexpr std::size_t TAM_DATAGRAMA_VOZ = 1 + MUESTRAS_DATAGRAMA;
using VozDatagrama = std::array<std::uint8_t, TAM_DATAGRAMA_VOZ>;

// The code of one sample (the all-zero code is sent as it comes).
std::uint8_t mulaw_encode(std::int16_t muestra) noexcept;

// The sample of one code; within ±32,124.
std::int16_t mulaw_decode(std::uint8_t codigo) noexcept;

// One voice datagram from exactly 320 samples.
VozDatagrama build_voice_datagram(std::span<const std::int16_t, MUESTRAS_DATAGRAMA> muestras) noexcept;

}  // namespace kv
