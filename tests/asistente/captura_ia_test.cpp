// The assistant's screenshot: its size, its JPEG form, and where it comes from.
#include "asistente/captura_ia.h"

#include <gtest/gtest.h>

#include "captura/jpeg.h"

namespace kv {
namespace {

TEST(CapturaIA, Tamanos) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  struct Caso {
    std::uint32_t w, h;
    P esperado;
  };
  for (const Caso& c : {Caso{1920, 1080, {1568, 882}}, Caso{1568, 1000, {1568, 1000}},
                        Caso{1366, 768, {1366, 768}}, Caso{4000, 1, {1568, 1}}, Caso{1080, 1920, {882, 1568}},
                        Caso{3840, 2160, {1568, 882}}, Caso{1569, 1569, {1568, 1568}}, Caso{1, 1, {1, 1}}})
    EXPECT_EQ(assistant_picture_size(c.w, c.h), c.esperado) << c.w << "x" << c.h;
}

ImagenRgba imagen(std::uint32_t w, std::uint32_t h) {
  ImagenRgba img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixeles.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1u, w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1u, h - 1));
      p[2] = 200;
      p[3] = 0;  // alpha is dropped, never read as colour
    }
  return img;
}

// The markers of a baseline JFIF file: SOF0 with three components sampled 1×1 and the
// standard tables scaled for quality 80.
struct Marcas {
  bool jfif = false;
  bool sof0 = false;
  int ancho = 0, alto = 0;
  std::vector<int> muestreo;
  std::vector<int> primeros_dqt;  // the first (DC) entry of each quantisation table
};

Marcas leer_marcas(const std::string& j) {
  Marcas m;
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(j[i]); };
  std::size_t i = 2;
  while (i + 4 <= j.size() && u(i) == 0xFF) {
    const int tipo = u(i + 1);
    const std::size_t largo = (u(i + 2) << 8) | u(i + 3);
    if (tipo == 0xE0 && j.compare(i + 4, 5, std::string("JFIF\0", 5)) == 0) m.jfif = true;
    if (tipo == 0xC0) {
      m.sof0 = true;
      m.alto = (u(i + 5) << 8) | u(i + 6);
      m.ancho = (u(i + 7) << 8) | u(i + 8);
      for (int k = 0; k < u(i + 9); ++k) m.muestreo.push_back(u(i + 11 + k * 3));
    }
    if (tipo == 0xDB)
      for (std::size_t k = i + 4; k < i + 2 + largo; k += 65) m.primeros_dqt.push_back(u(k + 1));
    if (tipo == 0xDA) break;
    i += 2 + largo;
  }
  return m;
}

TEST(CapturaIA, JpegReducidoCuatroCuatroCuatroCalidad80) {
  const auto j = encode_for_assistant(imagen(1920, 1080));
  ASSERT_TRUE(j.has_value());
  ASSERT_GT(j->size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>((*j)[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>((*j)[1]), 0xD8);
  const Marcas m = leer_marcas(*j);
  EXPECT_TRUE(m.jfif);
  EXPECT_TRUE(m.sof0);
  EXPECT_EQ(m.ancho, 1568);
  EXPECT_EQ(m.alto, 882);
  EXPECT_EQ(m.muestreo, (std::vector<int>{0x11, 0x11, 0x11}));
  // Standard tables at quality 80: DC 16 → 6 (luminance), 17 → 7 (chrominance).
  EXPECT_EQ(m.primeros_dqt, (std::vector<int>{6, 7}));

  // Decodes back to a picture close to the gradient.
  captura::DecodificadorJpeg d;
  ImagenRgba de_vuelta;
  ASSERT_TRUE(d.decodificar(std::span(reinterpret_cast<const std::uint8_t*>(j->data()), j->size()), 1568, 882,
                            de_vuelta));
  ASSERT_EQ(de_vuelta.ancho, 1568u);
  ASSERT_EQ(de_vuelta.alto, 882u);
  const std::uint8_t* centro = de_vuelta.pixeles.data() + (441 * 1568 + 784) * 4;
  EXPECT_NEAR(centro[0], 127, 4);
  EXPECT_NEAR(centro[1], 127, 4);
  EXPECT_NEAR(centro[2], 200, 4);
}

TEST(CapturaIA, SinReducirYVacias) {
  const auto j = encode_for_assistant(imagen(1366, 768));
  ASSERT_TRUE(j.has_value());
  const Marcas m = leer_marcas(*j);
  EXPECT_EQ(m.ancho, 1366);
  EXPECT_EQ(m.alto, 768);
  const auto f = encode_for_assistant(imagen(4000, 1));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(leer_marcas(*f).ancho, 1568);
  EXPECT_EQ(leer_marcas(*f).alto, 1);
  EXPECT_EQ(encode_for_assistant(ImagenRgba{}), std::nullopt);
  EXPECT_EQ(encode_for_assistant(ImagenRgba{2, 2, std::vector<std::uint8_t>(3)}), std::nullopt);
}

TEST(CapturaIA, DeLaImagenRemota) {
  auto estado = crear_estado();
  EXPECT_EQ(capture_for_assistant(estado), std::nullopt);  // before the first picture
  std::shared_ptr<ImagenRemota> img;
  {
    GuardaEstado g = lock_state(estado);
    img = g->remoto.imagen;
  }
  {
    std::lock_guard l(img->m);
    img->imagen = imagen(64, 48);
  }
  const auto j = capture_for_assistant(estado);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(leer_marcas(*j).ancho, 64);
}

}  // namespace
}  // namespace kv
