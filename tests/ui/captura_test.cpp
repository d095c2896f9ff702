/*
 * These tests check how a capture's format is chosen from the file extension, with any letter case
 * and with directories refused. They confirm that a PNG encodes and decodes back to the same
 * pixels, and that inconsistent images are refused. The bundled images and random bytes go through
 * the same decoder.
 */
#include "ui/captura.h"

#include <gtest/gtest.h>

#include "ui/recursos.h"

namespace kv::ui {
namespace {

TEST(Captura, FormatoPorExtension) {
  const std::pair<const char*, std::optional<FormatoCaptura>> casos[] = {
      {"/tmp/a.png", FormatoCaptura::Png}, {"a.PNG", FormatoCaptura::Png}, {"a.jpg", FormatoCaptura::Jpeg},
      {"a.jpeg", FormatoCaptura::Jpeg},    {"a.bmp", FormatoCaptura::Bmp}, {"a.gif", std::nullopt},
      {"sin_extension", std::nullopt},     {"carpeta.png/", std::nullopt},
  };
  for (const auto& [ruta, esperado] : casos) EXPECT_EQ(formato_de(ruta), esperado) << ruta;
}

TEST(Captura, CodificaYDecodificaIgual) {
  // 3×2 RGBA needs 24 bytes; i*10 tops out at 230, so every value fits a byte.
  Imagen img{3, 2, {}};
  for (int i = 0; i < 3 * 2 * 4; ++i) img.pixeles.push_back(std::uint8_t(i * 10));
  auto png = codificar_captura(img, FormatoCaptura::Png);
  ASSERT_TRUE(png);
  auto de_vuelta = decodificar_png(png->data(), png->size());
  ASSERT_TRUE(de_vuelta);
  EXPECT_EQ(de_vuelta->ancho, 3u);
  EXPECT_EQ(de_vuelta->pixeles, img.pixeles);
  EXPECT_TRUE(codificar_captura(img, FormatoCaptura::Jpeg));
  EXPECT_TRUE(codificar_captura(img, FormatoCaptura::Bmp));
}

TEST(Captura, ImagenIncoherenteNoSeEscribe) {
  EXPECT_FALSE(codificar_captura(Imagen{}, FormatoCaptura::Png));
  // 100×100 RGBA needs 40000 bytes, but only 10 are given.
  EXPECT_FALSE(codificar_captura(Imagen{100, 100, std::vector<std::uint8_t>(10)}, FormatoCaptura::Png));
  // Dimensions this large with no pixels must also be refused rather than encoded.
  EXPECT_FALSE(codificar_captura(Imagen{0xFFFFFFFFu, 0xFFFFFFFFu, {}}, FormatoCaptura::Png));
}

TEST(Captura, ImagenesPropiasDecodifican) {
  auto logo = decodificar_png(recursos::logo().data(), recursos::logo().size());
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->ancho, 256u);
  EXPECT_EQ(logo->alto, 256u);
  EXPECT_TRUE(decodificar_png(recursos::logo_claude().data(), recursos::logo_claude().size()));
  EXPECT_TRUE(decodificar_png(recursos::logo_deepseek().data(), recursos::logo_deepseek().size()));
  const unsigned char basura[] = {1, 2, 3};
  // Three bytes cannot be a PNG, so decoding yields nothing.
  EXPECT_FALSE(decodificar_png(basura, sizeof basura));
}

}  // namespace
}  // namespace kv::ui
