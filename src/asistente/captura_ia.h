// The picture of the assisted screen that goes to the AI provider: the newest full picture the
// technician's side holds, its longest side brought down to 1568 pixels with a triangle
// filter, encoded as a baseline JPEG (quality 80, 4:4:4, JFIF). Nothing is asked of the
// assisted computer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "estado/estado.h"

namespace kv {

inline constexpr std::uint32_t LADO_MAXIMO_IA = 1568;
inline constexpr int CALIDAD_JPEG_IA = 80;

// The size the picture is sent at: unchanged when its longest side is at most 1568, else
// both sides scaled by 1568 / longest side (32-bit float), rounded half away from zero, at
// least 1.
std::pair<std::uint32_t, std::uint32_t> assistant_picture_size(std::uint32_t ancho, std::uint32_t alto);

// `img` reduced to the size above and encoded; none for an empty or inconsistent picture or
// when the encoder fails.
std::optional<std::string> encode_for_assistant(const ImagenRgba& img);

// The newest picture of the assisted screen as JPEG bytes, or none before the first picture.
// Holds the state lock only to take the picture's handle and the picture's lock only to copy
// it; scaling and encoding run without any lock.
std::optional<std::string> capture_for_assistant(const ManejadorEstado& estado);

}  // namespace kv
