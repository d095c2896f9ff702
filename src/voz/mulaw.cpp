/*
 * Encodes and decodes 16-bit samples as 8-bit mu-law codes by magnitude, segment and 4-bit
 * mantissa, and packs 320 encoded samples behind the kind byte into a voice datagram.
 */
#include "voz/mulaw.h"

#include <algorithm>
#include <bit>

namespace kv {

std::uint8_t mulaw_encode(std::int16_t muestra) noexcept {
  const int s = muestra;
  const int m = s < 0 ? -s : s;  // 32,768 for −32,768
  // Worked through: 1,000 gives b 1,132, bit width 11, segment 3, mantissa (1,132 >> 6) & 15 = 1,
  // code ~0x31 = 0xCE.
  const int b = std::min(m, 32635) + 132;
  int e = 0;
  // From 16,252 on, b is at least 16,384 and the segment is always 7; the clip at 32,635 keeps b
  // at most 32,767.
  if (m >= 16252) {
    e = 7;
  } else if (b >= 256) {
    e = std::bit_width(static_cast<unsigned>(b)) - 1 - 7;
  }
  const int mantisa = (b >> (e + 3)) & 0x0F;
  const int signo = s < 0 ? 0x80 : 0;
  return static_cast<std::uint8_t>(~(signo | (e << 4) | mantisa));
}

std::int16_t mulaw_decode(std::uint8_t codigo) noexcept {
  const int u = static_cast<std::uint8_t>(~codigo);
  // 0xCE decodes to ((1 << 3) + 132) << 3 = 1,120; its top bit is set, so the result is 1,120 −
  // 132 = 988.
  const int t = (((u & 0x0F) << 3) + 132) << ((u >> 4) & 7);
  return static_cast<std::int16_t>((codigo & 0x80) ? t - 132 : 132 - t);
}

VozDatagrama build_voice_datagram(std::span<const std::int16_t, MUESTRAS_DATAGRAMA> muestras) noexcept {
  VozDatagrama d;
  d[0] = TIPO_VOZ;
  for (std::size_t i = 0; i < MUESTRAS_DATAGRAMA; ++i) d[1 + i] = mulaw_encode(muestras[i]);
  return d;
}

}  // namespace kv
