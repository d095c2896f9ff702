// Scaling of the captured picture: the size tables, the box mean and the triangle resize.
#include "captura/escala.h"

#include <gtest/gtest.h>

namespace kv::captura {
namespace {

ImagenRgba lisa(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  ImagenRgba i;
  preparar(i, w, h);
  for (std::size_t p = 0; p < i.pixeles.size(); p += 4) {
    i.pixeles[p] = r;
    i.pixeles[p + 1] = g;
    i.pixeles[p + 2] = b;
    i.pixeles[p + 3] = 255;
  }
  return i;
}

TEST(Escala, TamanoFinal) {
  struct Caso {
    std::uint32_t w, h, textura_max, resolucion, esperado_w, esperado_h;
  };
  const Caso casos[] = {
      {1920, 1080, 8192, 0, 1920, 1080},
      {2000, 1000, 0, 0, 1000, 500},  // textura_max 0 gives the limit 1024
      {2000, 1000, 1024, 0, 1000, 500},
      {3840, 2160, 2048, 0, 1920, 1080},
      {3840, 2160, 16384, 0, 3840, 2160},
      {2560, 1440, 2048, 0, 1280, 720},
      {1920, 1080, 8192, 1280, 1280, 720},
      {1920, 1080, 8192, 1, 640, 360},  // 1 … 639 act as 640
      {1920, 1080, 8192, 639, 640, 360},
      {1920, 1080, 8192, 1920, 1920, 1080},  // at or above the width: unchanged
      {1920, 1080, 8192, 100000, 1920, 1080},
      {9000, 100, 16384, 8000, 7680, 85},  // above 7680 acts as 7680
      {20000, 3, 1024, 0, 1000, 1},        // an extreme aspect ratio keeps a side of 1
      {3, 20000, 1024, 0, 1, 1000},
      {700, 1, 8192, 640, 640, 1},
      // Within what the technician's reader accepts: sides up to 16384 whatever its textures,
      // and at most an 8K screen's pixels.
      {20000, 1000, 32768, 0, 10000, 500},
      {7680, 4320, 16384, 0, 7680, 4320},
      {11520, 4320, 16384, 0, 5760, 2160},
      {16384, 6000, 16384, 0, 8192, 3000},
  };
  for (const auto& c : casos) {
    const auto [w, h] = tamano_final(c.w, c.h, c.textura_max, c.resolucion);
    EXPECT_EQ(w, c.esperado_w) << c.w << "x" << c.h << " tm " << c.textura_max << " res " << c.resolucion;
    EXPECT_EQ(h, c.esperado_h) << c.w << "x" << c.h << " tm " << c.textura_max << " res " << c.resolucion;
  }
  EXPECT_EQ(resolucion_efectiva(0), 0u);
  EXPECT_EQ(resolucion_efectiva(7681), 7680u);
  EXPECT_EQ(factor_para_tecnico(1025, 10, 1025), 1u);
  EXPECT_EQ(factor_para_tecnico(2000, 1000, 0), 2u);  // textura_max 0 gives the side 1024
  EXPECT_EQ(factor_caja(2049, 10, 1024), 3u);
}

TEST(Escala, MediaDeCajaTruncaYDejaFueraLoQueSobra) {
  // 5 × 3 picture, factor 2: a 2 × 1 result from columns 0-3 and rows 0-1.
  ImagenRgba o = lisa(5, 3, 0, 0, 0);
  auto px = [&](std::uint32_t x, std::uint32_t y) { return o.pixeles.data() + (std::size_t(y) * 5 + x) * 4; };
  px(0, 0)[0] = 10;
  px(1, 0)[0] = 11;
  px(0, 1)[0] = 12;
  px(1, 1)[0] = 14;  // (10 + 11 + 12 + 14) / 4 = 11.75 -> 11
  px(2, 0)[1] = 255;
  px(3, 1)[2] = 3;    // 3 / 4 -> 0
  px(4, 0)[0] = 200;  // beyond the last whole block: left out
  px(0, 2)[0] = 200;
  ImagenRgba d;
  reducir_caja(o, 2, d);
  ASSERT_EQ(d.ancho, 2u);
  ASSERT_EQ(d.alto, 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(d.pixeles.begin(), d.pixeles.end()),
            (std::vector<std::uint8_t>{11, 0, 0, 255, 0, 63, 0, 255}));
}

TEST(Escala, CajaConLadoCeroUsaTodoElLado) {
  ImagenRgba o = lisa(40, 2, 100, 50, 25);
  o.pixeles[0] = 0;  // one darker pixel among 80
  ImagenRgba d;
  reducir_caja(o, 20, d);
  ASSERT_EQ(d.ancho, 2u);
  ASSERT_EQ(d.alto, 1u);
  EXPECT_EQ(d.pixeles[0], (100 * 39) / 40);  // block of 20 x 2: 3900 / 40
  EXPECT_EQ(d.pixeles[4], 100);
}

TEST(Escala, TrianguloConservaLoLisoYTieneEnCuentaCadaPixel) {
  ImagenRgba o = lisa(1920, 1080, 30, 140, 250);
  ImagenRgba d;
  redimensionar_triangulo(o, 1280, 720, d);
  ASSERT_EQ(d.ancho, 1280u);
  ASSERT_EQ(d.alto, 720u);
  for (std::size_t p = 0; p < d.pixeles.size(); p += 4) {
    ASSERT_EQ(d.pixeles[p], 30);
    ASSERT_EQ(d.pixeles[p + 1], 140);
    ASSERT_EQ(d.pixeles[p + 2], 250);
    ASSERT_EQ(d.pixeles[p + 3], 255);
  }
  // A strong reduction: a single bright column still shows, as the filter widens with the
  // factor instead of sampling a few pixels.
  for (std::uint32_t x = 0; x < 8; ++x) {
    ImagenRgba linea = lisa(800, 4, 0, 0, 0);
    for (std::uint32_t y = 0; y < 4; ++y) linea.pixeles[(std::size_t(y) * 800 + 400 + x) * 4] = 255;
    redimensionar_triangulo(linea, 100, 1, d);
    int suma = 0;
    for (std::uint32_t i = 0; i < 100; ++i) suma += d.pixeles[i * 4];
    EXPECT_GT(suma, 0) << "columna " << 400 + x;
  }
}

TEST(Escala, TrianguloNoDesplazaLaImagen) {
  // A horizontal ramp halved: each result pixel is close to the mean of its two sources, so
  // the picture is neither shifted nor smeared beyond its neighbours.
  ImagenRgba o = lisa(512, 8, 0, 0, 0);
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 512; ++x) o.pixeles[(std::size_t(y) * 512 + x) * 4] = std::uint8_t(x / 2);
  ImagenRgba d;
  redimensionar_triangulo(o, 256, 4, d);
  for (std::uint32_t x = 1; x < 255; ++x) EXPECT_NEAR(d.pixeles[std::size_t(x) * 4], x, 1) << "x " << x;
}

}  // namespace
}  // namespace kv::captura
