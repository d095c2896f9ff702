// The technician's side of the tile codec: the full picture and the texture updates of each
// frame, with hostile tiles among honest ones.
#include "captura/mosaicos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stop_token>
#include <tuple>

#include "apoyo.h"

namespace kv::captura {
namespace {

std::vector<Mosaico> mosaicos_de(const ImagenRgba& img, std::uint8_t q = 92) {
  return encode_tiles(todos_los_mosaicos(img.ancho, img.alto), img, q);
}

std::uint8_t rojo(const ImagenRgba& i, std::uint32_t x, std::uint32_t y) {
  return i.pixeles[(std::size_t(y) * i.ancho + x) * 4];
}

TEST(Decodificacion, PrimerCuadroYCambioDeTamano) {
  const ImagenRgba a = prueba::pantalla_sintetica(100, 70, 1);
  ImagenRemota remota;
  auto cambios = decode_frame_tiles(remota, 100, 70, mosaicos_de(a));
  ASSERT_EQ(cambios.size(), 4u);
  EXPECT_EQ(cambios[3].x, 64u);
  EXPECT_EQ(cambios[3].y, 64u);
  EXPECT_EQ(cambios[3].imagen.ancho, 36u);  // the 36 × 6 corner
  EXPECT_EQ(cambios[3].imagen.alto, 6u);
  ASSERT_TRUE(remota.imagen);
  EXPECT_GT(prueba::psnr(a, *remota.imagen), 38.0);

  // A frame of another size with one tile only: the rest of the new picture stays zero.
  const ImagenRgba b = prueba::pantalla_sintetica(200, 100, 2);
  auto uno = encode_tiles(std::vector<Posicion>{{64, 0}}, b, 92);
  cambios = decode_frame_tiles(remota, 200, 100, uno);
  ASSERT_EQ(cambios.size(), 1u);
  EXPECT_EQ(remota.imagen->ancho, 200u);
  EXPECT_EQ(remota.imagen->pixeles[0], 0);
  EXPECT_EQ(remota.imagen->pixeles[3], 0);  // zero, alpha included
  EXPECT_NE(remota.imagen->pixeles[(std::size_t(10) * 200 + 70) * 4 + 3], 0);
  // A frame without tiles of yet another size still replaces the picture.
  EXPECT_TRUE(decode_frame_tiles(remota, 10, 10, {}).empty());
  EXPECT_EQ(remota.imagen->ancho, 10u);
  EXPECT_EQ(remota.imagen->pixeles, std::vector<std::uint8_t>(400, 0));
}

TEST(Decodificacion, MosaicosHostilesSeSaltanYLosDemasSePintanEnOrden) {
  const ImagenRgba a = prueba::pantalla_sintetica(128, 128, 4);
  auto buenos = mosaicos_de(a);
  ASSERT_EQ(buenos.size(), 4u);
  std::vector<Mosaico> frame;
  frame.push_back(buenos[0]);
  frame.push_back({0xFFFFFFF0u, 0, buenos[1].jpeg});   // far beyond the frame
  frame.push_back({64, 0xFFFFFFC0u, buenos[1].jpeg});  // y + h wraps in 32 bits
  frame.push_back({96, 0, buenos[1].jpeg});            // 64 wide at 96: reaches past 128
  Mosaico grande = buenos[2];                          // header says 60000 × 60000
  for (std::size_t i = 0; i + 8 < grande.jpeg.size(); ++i)
    if (grande.jpeg[i] == 0xFF && grande.jpeg[i + 1] == 0xC0) {
      grande.jpeg[i + 5] = grande.jpeg[i + 7] = 0xEA;
      grande.jpeg[i + 6] = grande.jpeg[i + 8] = 0x60;
      break;
    }
  frame.push_back(grande);
  Mosaico truncado = buenos[3];
  truncado.jpeg.resize(truncado.jpeg.size() / 2);
  frame.push_back(truncado);
  frame.push_back({64, 64, {}});
  frame.push_back({64, 64, {0xFF, 0xD8, 0xFF}});
  frame.push_back(buenos[3]);
  frame.push_back(buenos[1]);

  ImagenRemota remota;
  const auto cambios = decode_frame_tiles(remota, 128, 128, frame);
  ASSERT_EQ(cambios.size(), 3u);
  EXPECT_EQ(cambios[0].x, 0u);
  EXPECT_EQ(cambios[1].x, 64u);
  EXPECT_EQ(cambios[1].y, 64u);
  EXPECT_EQ(cambios[2].x, 64u);
  EXPECT_EQ(cambios[2].y, 0u);
  // Tile (0, 64) was only sent broken: still zero there.
  EXPECT_EQ(remota.imagen->pixeles[(std::size_t(100) * 128 + 10) * 4 + 3], 0);
  EXPECT_NEAR(rojo(*remota.imagen, 70, 70), rojo(a, 70, 70), 12);
}

// Decoded over several threads, a frame gives the same updates and the same picture as on one,
// hostile tiles and a tile listed twice (in different chunks) included.
TEST(Decodificacion, ConTrabajadoresComoEnUnHilo) {
  const ImagenRgba a = prueba::pantalla_sintetica(640, 400, 5);
  const ImagenRgba b = prueba::pantalla_sintetica(640, 400, 6);
  std::vector<Mosaico> frame = mosaicos_de(a, 70);
  ASSERT_EQ(frame.size(), 70u);
  frame[20].jpeg.resize(frame[20].jpeg.size() / 2);  // broken, in the second chunk
  frame.insert(frame.begin() + 40, Mosaico{0xFFFFFFF0u, 0, frame[1].jpeg});
  const auto otra = encode_tiles(std::vector<Posicion>{{0, 0}}, b, 70);
  frame.push_back(otra[0]);  // (0, 0) again, last: its copy is the one that stays

  ImagenRemota una;
  const auto esperado = decode_frame_tiles(una, 640, 400, frame);
  ASSERT_EQ(esperado.size(), 69u);  // one per cell, less the broken one
  EXPECT_NEAR(rojo(*una.imagen, 5, 5), rojo(b, 5, 5), 12);
  for (unsigned hilos : {1u, 3u, 8u}) {
    Trabajadores t(hilos, "prueba");
    ImagenRemota remota;
    std::uint64_t cpu = 0;
    const auto cambios = decode_frame_tiles(remota, 640, 400, frame, &t, &cpu);
    ASSERT_EQ(cambios.size(), esperado.size()) << hilos << " hilos";
    for (std::size_t i = 0; i < cambios.size(); ++i) {
      EXPECT_EQ(cambios[i].x, esperado[i].x);
      EXPECT_EQ(cambios[i].y, esperado[i].y);
      EXPECT_EQ(cambios[i].imagen.pixeles, esperado[i].imagen.pixeles);
    }
    EXPECT_EQ(remota.imagen->pixeles, una.imagen->pixeles) << hilos << " hilos";
    if (hilos > 1) {
      EXPECT_GT(cpu, 0u);
    }
  }
}

// A frame's tiles count once per 64 × 64 cell and only on a cell's corner inside the frame:
// whatever a frame lists, at most one tile per cell is decoded and pasted.
TEST(Decodificacion, UnMosaicoPorCeldaYSoloDentroDelCuadro) {
  const ImagenRgba a = prueba::pantalla_sintetica(128, 128, 7);
  const ImagenRgba b = prueba::pantalla_sintetica(128, 128, 8);
  const auto de_a = mosaicos_de(a);
  const auto de_b = mosaicos_de(b);
  ASSERT_EQ(de_a.size(), 4u);
  auto en = [](Mosaico m, std::uint32_t x, std::uint32_t y) {
    m.x = x;
    m.y = y;
    return m;
  };
  using Pos = std::pair<std::uint32_t, std::uint32_t>;
  struct Caso {
    const char* que;
    std::vector<Mosaico> mosaicos;
    std::vector<Pos> cambios;  // the updates, in order
  };
  const std::vector<Caso> casos{
      {"fuera del cuadro",
       {en(de_a[0], 128, 0), en(de_a[0], 0, 128), en(de_a[0], 0xFFFFFFC0u, 0), de_a[3]},
       {{64, 64}}},
      {"fuera de la rejilla",
       {en(de_a[0], 32, 0), en(de_a[0], 0, 1), en(de_a[0], 63, 63), de_a[1]},
       {{64, 0}}},
      {"celda repetida: cuenta su última copia",
       {de_a[0], de_a[1], de_b[0], de_a[2], de_b[1]},
       {{0, 0}, {0, 64}, {64, 0}}},
      {"una celda inundada", std::vector<Mosaico>(5000, de_a[0]), {{0, 0}}},
  };
  for (const auto& c : casos) {
    ImagenRemota remota;
    const auto cambios = decode_frame_tiles(remota, 128, 128, c.mosaicos);
    std::vector<Pos> pos;
    for (const auto& u : cambios) pos.emplace_back(u.x, u.y);
    EXPECT_EQ(pos, c.cambios) << c.que;
  }
  // The copy that counts is the one pasted: the picture at (0, 0) is b's, at (0, 64) a's.
  ImagenRemota remota;
  decode_frame_tiles(remota, 128, 128, {de_a[0], de_a[2], de_b[0]});
  EXPECT_NEAR(rojo(*remota.imagen, 5, 5), rojo(b, 5, 5), 12);
  EXPECT_NEAR(rojo(*remota.imagen, 5, 70), rojo(a, 5, 70), 12);
}

// A tile decodes to at most 32 times its bytes: a whole 64 × 64 tile of 512 bytes is decoded,
// one of 511 is not. Every tile this program codes clears that floor, a flat one at the
// lowest quality too.
TEST(Decodificacion, UnMosaicoNoPasaDe32VecesSusBytes) {
  const auto justo = prueba::mosaico_de_bytes(512);
  const auto corto = prueba::mosaico_de_bytes(511);
  ASSERT_EQ(justo.size(), 512u);
  ASSERT_EQ(corto.size(), 511u);
  ImagenRemota remota;
  const auto cambios = decode_frame_tiles(remota, 128, 64, {{0, 0, justo}, {64, 0, corto}});
  ASSERT_EQ(cambios.size(), 1u);
  EXPECT_EQ(cambios[0].imagen.pixeles.size(), 64u * 64 * 4);
  EXPECT_EQ(cambios[0].imagen.pixeles.size(), RAZON_MOSAICO * justo.size());
  EXPECT_NEAR(rojo(*remota.imagen, 10, 10), 90, 2);
  EXPECT_EQ(remota.imagen->pixeles[(10 * 128 + 70) * 4 + 3], 0);  // the short one left nothing

  for (std::uint8_t calidad : {1, 40, 45, 60, 70, 92, 100})
    for (std::uint8_t gris : {0, 128, 255}) {
      ImagenRgba plana;
      preparar(plana, 100, 70);
      std::fill(plana.pixeles.begin(), plana.pixeles.end(), gris);
      const auto mosaicos = mosaicos_de(plana, calidad);
      ASSERT_EQ(mosaicos.size(), 4u);
      for (const auto& m : mosaicos) {
        const auto [w, h] = tamano_mosaico({m.x, m.y}, 100, 70);
        EXPECT_GE(m.jpeg.size(), bytes_minimos_mosaico(w, h)) << int(calidad) << " " << m.x << "," << m.y;
      }
      ImagenRemota r;
      EXPECT_EQ(decode_frame_tiles(r, 100, 70, mosaicos).size(), 4u) << int(calidad);
    }
}

// Once asked to stop (its stream was replaced), a frame decodes nothing more and leaves the
// picture as it was, also when its size differs.
TEST(Decodificacion, ParadaNoTocaLaImagen) {
  const ImagenRgba a = prueba::pantalla_sintetica(128, 128, 9);
  ImagenRemota remota;
  ASSERT_EQ(decode_frame_tiles(remota, 128, 128, mosaicos_de(a)).size(), 4u);
  const std::vector<std::uint8_t> antes = remota.imagen->pixeles;
  std::stop_source parar;
  parar.request_stop();
  Trabajadores t(3, "prueba");
  const ImagenRgba b = prueba::pantalla_sintetica(640, 400, 10);
  for (auto [w, h, img] : {std::tuple{128u, 128u, &a}, std::tuple{640u, 400u, &b}}) {
    EXPECT_TRUE(decode_frame_tiles(remota, w, h, mosaicos_de(*img), &t, nullptr, parar.get_token()).empty());
    EXPECT_EQ(remota.imagen->ancho, 128u);
    EXPECT_EQ(remota.imagen->pixeles, antes);
  }
}

}  // namespace
}  // namespace kv::captura
