// A bounded random-input run of the screen-frame decoder, in the manner of a fuzzer: random
// bodies and mutations of real frames (real JPEG tiles) are refused or decoded, and what is
// decoded is applied to a picture, never written outside it nor larger than the frame allows.
#include <gtest/gtest.h>

#include <random>

#include "apoyo.h"
#include "captura/cuadro.h"
#include "captura/mosaicos.h"

namespace kv::captura {
namespace {

TEST(Aleatorio, DecodificadorDeCuadrosSobreEntradasAlAzar) {
  std::mt19937_64 azar(0x70616e74616c6c61ull);
  // Whole and partial frames of two sizes.
  std::vector<std::vector<std::uint8_t>> semillas;
  for (auto [w, h] : {std::pair{160u, 96u}, std::pair{100u, 70u}}) {
    const ImagenRgba img = prueba::pantalla_sintetica(w, h, 9);
    for (std::uint8_t q : {std::uint8_t(70), std::uint8_t(92)}) {
      Cuadro c{w, h, encode_tiles(todos_los_mosaicos(w, h), img, q), std::pair{0.5f, 0.5f}};
      semillas.push_back(encode_frame(c));
      c.mosaicos.resize(1);
      semillas.push_back(encode_frame(c));
    }
  }
  ImagenRemota remota;
  int decodificados = 0, nuevos = 0;
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::uint8_t> b;
    if (i % 5 == 0) {
      b.resize(azar() % 64);
      for (auto& x : b) x = static_cast<std::uint8_t>(azar());
    } else {
      b = semillas[azar() % semillas.size()];
      const int cambios = 1 + static_cast<int>(azar() % 6);
      for (int c = 0; c < cambios && !b.empty(); ++c) {
        const std::size_t p = azar() % b.size();
        switch (azar() % 4) {
          case 0:
            b[p] = static_cast<std::uint8_t>(azar());
            break;
          case 1:
            b[p] ^= static_cast<std::uint8_t>(1u << (azar() % 8));
            break;
          case 2:
            b.resize(p);
            break;
          default:
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(p), static_cast<std::uint8_t>(azar()));
            break;
        }
      }
    }
    auto c = decode_frame(b, 1024);
    if (!c) continue;
    ++decodificados;
    std::uint64_t bytes = 0;
    for (const auto& m : c->mosaicos) bytes += m.jpeg.size();
    // As the screen reader does: a picture of a new size only from a whole frame, and then no
    // larger than 32 times its tiles.
    if (!remota.imagen || remota.imagen->ancho != c->ancho || remota.imagen->alto != c->alto) {
      if (!comprobar_cuadro_entero(*c)) continue;
      ++nuevos;
      ASSERT_LE(std::uint64_t(c->ancho) * c->alto * 4, RAZON_MOSAICO * bytes);
    }
    const auto cambios = decode_frame_tiles(remota, c->ancho, c->alto, std::move(c->mosaicos));
    ASSERT_TRUE(remota.imagen);
    ASSERT_EQ(remota.imagen->pixeles.size(), std::size_t(c->ancho) * c->alto * 4);
    std::uint64_t pixeles = 0;
    for (const auto& a : cambios) {
      ASSERT_LE(std::uint64_t(a.x) + a.imagen.ancho, c->ancho);
      ASSERT_LE(std::uint64_t(a.y) + a.imagen.alto, c->alto);
      ASSERT_EQ(a.imagen.pixeles.size(), std::size_t(a.imagen.ancho) * a.imagen.alto * 4);
      pixeles += a.imagen.pixeles.size();
    }
    ASSERT_LE(pixeles, RAZON_MOSAICO * bytes);
  }
  EXPECT_GT(decodificados, 100);
  EXPECT_GT(nuevos, 2);
}

}  // namespace
}  // namespace kv::captura
