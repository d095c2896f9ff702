/*
 * Makes the JPEG of the assisted screen that is sent to the provider. The newest picture is copied
 * under its locks, checked, reduced to at most 1568 pixels on its longest side, and encoded.
 */
#include "asistente/captura_ia.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "captura/escala.h"
#include "captura/jpeg.h"

namespace kv {

std::pair<std::uint32_t, std::uint32_t> assistant_picture_size(std::uint32_t ancho, std::uint32_t alto) {
  // Example: for 3840×2160, s = 1568/3840 ≈ 0.4083, which gives 1568×882. Any picture whose
  // longest side is at most 1568 keeps its size.
  const float s =
      std::min(static_cast<float>(LADO_MAXIMO_IA) / static_cast<float>(std::max(ancho, alto)), 1.0f);
  if (s == 1.0f) return {ancho, alto};
  auto lado = [s](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(static_cast<float>(v) * s)));
  };
  return {lado(ancho), lado(alto)};
}

std::optional<std::string> encode_for_assistant(const ImagenRgba& img) {
  if (img.ancho == 0 || img.alto == 0) return std::nullopt;
  // The buffer must hold exactly 4 bytes per pixel. The product is taken in 64 bits so large sizes
  // do not wrap.
  if (img.pixeles.size() != static_cast<std::uint64_t>(img.ancho) * img.alto * 4) return std::nullopt;
  const auto [nw, nh] = assistant_picture_size(img.ancho, img.alto);
  const ImagenRgba* fuente = &img;
  ImagenRgba reducida;
  // A scaled copy is made only when the size changes; otherwise the original pixels are encoded.
  if (nw != img.ancho || nh != img.alto) {
    captura::redimensionar_triangulo(img, nw, nh, reducida);
    fuente = &reducida;
  }
  // A coder of its own: the picture is far larger than a tile.
  captura::CodificadorJpeg coder;
  std::vector<std::uint8_t> bytes;
  // The row stride is `nw*4` because the rows are tightly packed RGBA.
  if (!coder.codificar(fuente->pixeles.data(), std::size_t(nw) * 4, nw, nh, CALIDAD_JPEG_IA, bytes,
                       captura::Croma::Completa))
    return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

std::optional<std::string> capture_for_assistant(const ManejadorEstado& estado) {
  std::shared_ptr<ImagenRemota> fuente;
  {
    GuardaEstado g = lock_state(estado);
    fuente = g->remoto.imagen;
  }
  if (!fuente) return std::nullopt;
  ImagenRgba copia;
  {
    std::lock_guard l(fuente->m);
    // The shared handle can exist before any picture has arrived.
    if (!fuente->imagen) return std::nullopt;
    copia = *fuente->imagen;
  }
  return encode_for_assistant(copia);
}

}  // namespace kv
