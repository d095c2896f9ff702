// Pictures for the capture and codec tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "base/compartidos.h"
#include "captura/escala.h"
#include "captura/jpeg.h"

namespace kv::captura::prueba {

// A screen-like picture: a soft background gradient, flat panels and dark "text" strokes.
inline ImagenRgba pantalla_sintetica(std::uint32_t w, std::uint32_t h, std::uint32_t semilla = 1) {
  ImagenRgba i;
  preparar(i, w, h);
  std::mt19937 azar(semilla);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = i.pixeles.data() + (std::size_t(y) * w + x) * 4;
      p[0] = std::uint8_t(40 + 150 * x / std::max(1u, w));
      p[1] = std::uint8_t(60 + 120 * y / std::max(1u, h));
      p[2] = 200;
      p[3] = 255;
    }
  for (int n = 0; n < 12; ++n) {
    const std::uint32_t x0 = std::uint32_t(azar() % w), y0 = std::uint32_t(azar() % h);
    const std::uint32_t x1 = std::min<std::uint32_t>(w, x0 + 20 + azar() % 300);
    const std::uint32_t y1 = std::min<std::uint32_t>(h, y0 + 20 + azar() % 200);
    const std::uint8_t c = std::uint8_t(200 + azar() % 56);
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = x0; x < x1; ++x) {
        std::uint8_t* p = i.pixeles.data() + (std::size_t(y) * w + x) * 4;
        p[0] = p[1] = p[2] = c;
        // Strokes of "text": one-pixel dark lines every 3 rows on a part of the panel.
        if ((y - y0) % 12 < 9 && (y - y0) % 3 == 0 && (x * 7 + y) % 11 < 6 && x < x0 + (x1 - x0) * 3 / 4)
          p[0] = p[1] = p[2] = 30;
      }
  }
  return i;
}

// The `ancho` × `alto` part of `img` whose top-left corner is (x, y); it must lie within `img`.
inline ImagenRgba recorte(const ImagenRgba& img, std::uint32_t x, std::uint32_t y, std::uint32_t ancho,
                          std::uint32_t alto) {
  ImagenRgba r{ancho, alto, {}};
  r.pixeles.reserve(std::size_t(ancho) * alto * 4);
  for (std::uint32_t f = y; f < y + alto; ++f) {
    const auto fila = img.pixeles.begin() + std::ptrdiff_t((std::size_t(f) * img.ancho + x) * 4);
    r.pixeles.insert(r.pixeles.end(), fila, fila + std::ptrdiff_t(ancho) * 4);
  }
  return r;
}

// PSNR of two pictures of the same size over R, G and B.
inline double psnr(const ImagenRgba& a, const ImagenRgba& b) {
  double se = 0;
  std::size_t n = 0;
  for (std::size_t p = 0; p < a.pixeles.size(); p += 4)
    for (int c = 0; c < 3; ++c) {
      const double d = double(a.pixeles[p + c]) - double(b.pixeles[p + c]);
      se += d * d;
      ++n;
    }
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (se / double(n)));
}

// A flat 64 × 64 tile as a hostile coder writes it, of exactly `bytes` bytes (at least 244):
// no JFIF header and no Huffman tables (the decoder then takes the standard ones), padded with
// a comment. It decodes to 16 KiB like any other whole tile.
inline std::vector<std::uint8_t> mosaico_de_bytes(std::size_t bytes) {
  CodificadorJpeg c;
  const std::vector<std::uint8_t> gris(64 * 64 * 4, 90);
  std::vector<std::uint8_t> jpeg;
  c.codificar(gris.data(), 64 * 4, 64, 64, 70, jpeg);
  std::vector<std::uint8_t> r{0xFF, 0xD8};
  for (std::size_t i = 2; i + 4 <= jpeg.size();) {
    const std::uint8_t marca = jpeg[i + 1];
    const std::size_t n = std::size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
    if (marca == 0xDA) {  // the scan runs to the end
      r.insert(r.end(), jpeg.begin() + std::ptrdiff_t(i), jpeg.end());
      break;
    }
    if (marca != 0xE0 && marca != 0xC4)
      r.insert(r.end(), jpeg.begin() + std::ptrdiff_t(i), jpeg.begin() + std::ptrdiff_t(i + 2 + n));
    i += 2 + n;
  }
  if (bytes < r.size() + 4) return r;
  const std::size_t comentario = bytes - r.size();  // marker, length and text
  std::vector<std::uint8_t> com{0xFF, 0xFE, std::uint8_t((comentario - 2) >> 8),
                                std::uint8_t(comentario - 2)};
  com.resize(comentario, 'c');
  r.insert(r.begin() + 2, com.begin(), com.end());
  return r;
}

}  // namespace kv::captura::prueba
