// The widget kit drawn by both renderers: both pictures are the window's size, show the
// dark primary button and the green accent, and agree with each other.
#include <gtest/gtest.h>

#include <filesystem>

#include "apoyo_ui.h"

namespace kv::prueba {
namespace {
using namespace std::chrono_literals;

std::optional<Pixeles> dibujar(bool opengl, const CarpetaTemporal& dir) {
  const auto png = dir.ruta() / (opengl ? "gl.png" : "vk.png");
  std::vector<std::string> argv{KIVOTEL_GALERIA, png.string()};
  if (opengl) argv.push_back("--opengl");
  return capturar(argv, png, dir);
}

TEST(Galeria, AmbosRenderersDibujanElKit) {
  CarpetaTemporal dir;
  auto vk = dibujar(false, dir);
  auto gl = dibujar(true, dir);
  ASSERT_TRUE(vk) << leer_archivo(dir.ruta() / "salida.txt");
  ASSERT_TRUE(gl) << leer_archivo(dir.ruta() / "salida.txt");
  for (const Pixeles* p : {&*vk, &*gl}) {
    EXPECT_EQ(p->w, 880);
    EXPECT_EQ(p->h, 500);
    EXPECT_TRUE(p->hay(0x00, 0x00, 0x00));  // primary button body
    EXPECT_TRUE(p->hay(0x16, 0xA3, 0x4A));  // its green block
    EXPECT_TRUE(p->hay(0x9A, 0xA1, 0x9D));  // the disabled one
    EXPECT_TRUE(p->hay(0xF2, 0xF3, 0xF2));  // light fill
    EXPECT_TRUE(p->hay(0x4A, 0xDE, 0x80));  // the logo texture
    EXPECT_TRUE(p->hay(0xFF, 0x00, 0x00));  // its corner, updated from another thread
  }
  // The two renderers draw the same picture, give or take rounding at edges.
  std::size_t distintos = 0;
  for (std::size_t i = 0; i < vk->px.size(); i += 4)
    for (int c = 0; c < 3; ++c)
      if (std::abs(int(vk->px[i + c]) - int(gl->px[i + c])) > 8) {
        ++distintos;
        break;
      }
  EXPECT_LT(distintos, vk->px.size() / 4 / 100) << "más del 1 % de los píxeles difieren";
}

}  // namespace
}  // namespace kv::prueba
