// The change test: the tile grid, changed tiles in row order, and the one quality-92
// refinement in column order after 350 ms of stillness, driven by a fake clock.
#include "captura/cambios.h"

#include <gtest/gtest.h>

#include "captura/escala.h"

namespace kv::captura {
namespace {

using namespace std::chrono_literals;
using V = std::vector<Posicion>;

ImagenRgba negra(std::uint32_t w, std::uint32_t h) {
  ImagenRgba i;
  preparar(i, w, h);
  return i;
}

void pintar(ImagenRgba& i, std::uint32_t x, std::uint32_t y, std::uint8_t v) {
  i.pixeles[(std::size_t(y) * i.ancho + x) * 4 + 1] = v;
}

TEST(Mosaicos, RejillaDeUnaImagenDe100x70) {
  EXPECT_EQ(todos_los_mosaicos(100, 70), (V{{0, 0}, {64, 0}, {0, 64}, {64, 64}}));
  EXPECT_EQ(tamano_mosaico({0, 0}, 100, 70), std::pair(64u, 64u));
  EXPECT_EQ(tamano_mosaico({64, 0}, 100, 70), std::pair(36u, 64u));
  EXPECT_EQ(tamano_mosaico({0, 64}, 100, 70), std::pair(64u, 6u));
  EXPECT_EQ(tamano_mosaico({64, 64}, 100, 70), std::pair(36u, 6u));
  EXPECT_EQ(todos_los_mosaicos(1920, 1080).size(), 30u * 17u);
  EXPECT_EQ(todos_los_mosaicos(1, 1), (V{{0, 0}}));
}

TEST(Mosaicos, UnPixelEnLaUltimaFilaDeUnMosaicoMarcaSoloEse) {
  ImagenRgba a = negra(200, 150), b = negra(200, 150);
  pintar(b, 70, 127, 1);  // last row of tile (64, 64)
  EXPECT_EQ(mosaicos_cambiados(b, a), (V{{64, 64}}));
  pintar(b, 199, 149, 1);  // last pixel of the picture, in the narrow corner tile
  pintar(b, 0, 0, 1);
  EXPECT_EQ(mosaicos_cambiados(b, a), (V{{0, 0}, {64, 64}, {192, 128}}));  // row-major
  b.pixeles[(std::size_t(10) * 200 + 10) * 4 + 3] = 7;                     // alpha counts too
  EXPECT_EQ(mosaicos_cambiados(b, a).size(), 3u);
  EXPECT_TRUE(mosaicos_cambiados(a, a).empty());
}

TEST(Mosaicos, SecuenciaDeCambiosYRefinado) {
  const Instante t0{};
  PruebaCambios p(t0);
  ImagenRgba a = negra(200, 130);

  // First picture: every tile, row by row, at 70.
  auto r = p.probar(a, nullptr, t0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->calidad, 70);
  EXPECT_EQ(r->posiciones, todos_los_mosaicos(200, 130));

  // Still: nothing before 350 ms, then every tile once at 92, column by column.
  EXPECT_FALSE(p.probar(a, &a, t0 + 349ms));
  r = p.probar(a, &a, t0 + 350ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->calidad, 92);
  EXPECT_EQ(r->posiciones, (V{{0, 0},
                              {0, 64},
                              {0, 128},
                              {64, 0},
                              {64, 64},
                              {64, 128},
                              {128, 0},
                              {128, 64},
                              {128, 128},
                              {192, 0},
                              {192, 64},
                              {192, 128}}));
  EXPECT_FALSE(p.probar(a, &a, t0 + 400ms));
  EXPECT_FALSE(p.probar(a, &a, t0 + 10s));

  // Two changes in a row: each sent at 70; the refinement covers both, 350 ms after the last.
  ImagenRgba b = a;
  pintar(b, 130, 70, 9);
  pintar(b, 10, 70, 9);
  r = p.probar(b, &a, t0 + 11s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->posiciones, (V{{0, 64}, {128, 64}}));
  ImagenRgba c = b;
  pintar(c, 70, 5, 9);
  r = p.probar(c, &b, t0 + 11s + 200ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->posiciones, (V{{64, 0}}));
  EXPECT_FALSE(p.probar(c, &c, t0 + 11s + 500ms));
  r = p.probar(c, &c, t0 + 11s + 550ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->calidad, 92);
  EXPECT_EQ(r->posiciones, (V{{0, 64}, {64, 0}, {128, 64}}));
  EXPECT_EQ(p.pendientes_de_refinar(), 0u);
}

TEST(Mosaicos, OtroTamanoListaTodoYReemplazaElRefinado) {
  const Instante t0{};
  PruebaCambios p(t0);
  ImagenRgba a = negra(128, 64);
  ASSERT_TRUE(p.probar(a, nullptr, t0));
  ImagenRgba b = negra(64, 64);
  auto r = p.probar(b, &a, t0 + 100ms);  // the previous picture has another size
  ASSERT_TRUE(r);
  EXPECT_EQ(r->posiciones, (V{{0, 0}}));
  EXPECT_EQ(p.pendientes_de_refinar(), 1u);  // the old set was dropped, not merged
  r = p.probar(b, &b, t0 + 450ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->posiciones, (V{{0, 0}}));
}

}  // namespace
}  // namespace kv::captura
