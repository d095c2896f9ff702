// Scaling of a captured picture before it is cut into tiles: an integer box mean down to what
// the technician's screen reader accepts, then an optional triangle resize to the width the
// technician chose. Pure functions on RGBA pictures; alpha is always 255 in their results.
#pragma once

#include <cstdint>
#include <utility>

#include "base/compartidos.h"

namespace kv::captura {

// The chosen resolution as the capture uses it: 0 stays 0 (automatic), anything else is held
// within 640 … 7680.
std::uint32_t resolucion_efectiva(std::uint32_t elegida);

// The box factor f = ceil(max(ancho, alto) / limite), at least 1.
std::uint32_t factor_caja(std::uint32_t ancho, std::uint32_t alto, std::uint32_t limite);

// The size after the box mean by `f`: floor(side / f), but never 0 (an extreme aspect ratio
// keeps a side of 1).
std::pair<std::uint32_t, std::uint32_t> tamano_caja(std::uint32_t ancho, std::uint32_t alto, std::uint32_t f);

// The box factor for a monitor picture of `ancho` × `alto` sent to a technician whose largest
// texture side is `textura_max`: the smallest factor whose picture the technician's screen reader
// accepts, each side within `lado_maximo_aceptado(textura_max)` and at most MAX_PIXELES_IMAGEN
// pixels, so that no monitor, however large it grows, makes frames the reader refuses.
std::uint32_t factor_para_tecnico(std::uint32_t ancho, std::uint32_t alto, std::uint32_t textura_max);

// The size after the resize to `resolucion` (already made effective): unchanged when it is 0
// or not below the width; else that width and max(1, resolucion × alto / ancho).
std::pair<std::uint32_t, std::uint32_t> tamano_resolucion(std::uint32_t ancho, std::uint32_t alto,
                                                          std::uint32_t resolucion);

// The frame size of a monitor picture of `ancho` × `alto` for these two settings.
std::pair<std::uint32_t, std::uint32_t> tamano_final(std::uint32_t ancho, std::uint32_t alto,
                                                     std::uint32_t textura_max,
                                                     std::uint32_t resolucion_elegida);

// `destino` := the mean of every f × f block of `origen` (R, G and B summed and divided with
// truncation). Columns and rows beyond the last whole block are left out; where a side would
// be 0, the one block spans the whole side. `destino` keeps its buffer when it is big enough.
void reducir_caja(const ImagenRgba& origen, std::uint32_t f, ImagenRgba& destino);

// `destino` := `origen` resized to `ancho` × `alto` with a triangle (bilinear) filter whose
// reach widens with the reduction factor, so that every source pixel contributes.
void redimensionar_triangulo(const ImagenRgba& origen, std::uint32_t ancho, std::uint32_t alto,
                             ImagenRgba& destino);

// Sets the size of `imagen` and makes room for its pixels, reusing the buffer it has.
void preparar(ImagenRgba& imagen, std::uint32_t ancho, std::uint32_t alto);

}  // namespace kv::captura
