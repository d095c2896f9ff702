// The main window's views as the real application object draws them: each scene captured
// under X and checked for its size and the colours its parts are drawn with.
#include <gtest/gtest.h>

#include <filesystem>

#include "apoyo_ui.h"

namespace kv::prueba {
namespace {
using namespace std::chrono_literals;

std::optional<Pixeles> dibujar(const std::string& escena, bool opengl, const CarpetaTemporal& dir) {
  const auto png = dir.ruta() / (escena + (opengl ? "-gl.png" : "-vk.png"));
  std::vector<std::string> argv{KIVOTEL_VISTAS, png.string(), escena};
  if (opengl) argv.push_back("--opengl");
  auto r = capturar(argv, png, dir);
  // Keep the pictures when asked, to look at them.
  if (const char* d = std::getenv("KIVOTEL_VISTAS_GUARDAR"); d && r)
    std::filesystem::copy_file(png, std::filesystem::path(d) / png.filename(),
                               std::filesystem::copy_options::overwrite_existing);
  return r;
}

class Vistas : public ::testing::TestWithParam<bool> {
 protected:
  CarpetaTemporal dir;
};

TEST_P(Vistas, Inicio) {
  auto p = dibujar("inicio", GetParam(), dir);
  ASSERT_TRUE(p) << leer_archivo(dir.ruta() / "salida.txt");
  EXPECT_EQ(p->w, 880);
  EXPECT_GE(p->h, 360);
  EXPECT_EQ(p->en(5, 5), 0xF2F3F2u);         // header fill
  EXPECT_EQ(p->en(5, p->h - 5), 0xF2F3F2u);  // footer fill
  EXPECT_EQ(p->en(60, 80), 0x030604u);       // the dark card
  EXPECT_EQ(p->en(850, 80), 0xFFFFFFu);      // the white card
  EXPECT_TRUE(p->hay(0x4ADE80));             // the key
  EXPECT_TRUE(p->hay(0xFBBF24));             // "no disponible ahora"
  EXPECT_TRUE(p->hay(0x9AA19D));             // "Conectar" disabled: no network in this scene
  EXPECT_TRUE(p->hay(0x7FB893));             // and its pale green block
  EXPECT_TRUE(p->hay(0xD5DAD7));             // recent rows' lines, field borders
  EXPECT_TRUE(p->hay(0x16A34A));             // remembered dot, lit squares
}

TEST_P(Vistas, Solicitud) {
  auto p = dibujar("solicitud", GetParam(), dir);
  ASSERT_TRUE(p) << leer_archivo(dir.ruta() / "salida.txt");
  EXPECT_EQ(p->w, 880);
  // The backdrop darkens the header (black at alpha 140 over #F2F3F2).
  const std::uint32_t fondo = p->en(3, 3);
  EXPECT_NEAR(int(fondo >> 16), 0xF2 * (255 - 140) / 255, 2);
  // The dialog: "Aceptar" black with its green block, ticked tiles filled pale green.
  EXPECT_TRUE(p->hay(0x000000));
  EXPECT_TRUE(p->hay(0x16A34A));
  EXPECT_TRUE(p->hay(0xF0FDF4));
  EXPECT_TRUE(p->hay(0xFFFFFF));
}

TEST_P(Vistas, Conectando) {
  auto p = dibujar("conectando", GetParam(), dir);
  ASSERT_TRUE(p) << leer_archivo(dir.ruta() / "salida.txt");
  // A white dialog in the middle over the backdrop (alpha 120).
  EXPECT_EQ(p->en(440, p->h / 2 + 30), 0xFFFFFFu);
  EXPECT_NEAR(int(p->en(3, 3) >> 16), 0xF2 * (255 - 120) / 255, 2);
  EXPECT_TRUE(p->hay(0x16A34A));  // the spinner
}

TEST_P(Vistas, AvisosYFranjaDelFirewall) {
  auto p = dibujar("avisos", GetParam(), dir);
  ASSERT_TRUE(p) << leer_archivo(dir.ruta() / "salida.txt");
  EXPECT_EQ(p->en(5, 70), 0xFEF3C7u);  // the pale amber strip under the header
  EXPECT_TRUE(p->hay(0x0A0D0B));       // its button
  EXPECT_TRUE(p->hay(0xA16207));       // a warning's border
  EXPECT_TRUE(p->hay(0x16A34A));       // a success's border
}

TEST_P(Vistas, SesionDelTecnico) {
  auto p = dibujar("sesion", GetParam(), dir);
  ASSERT_TRUE(p) << leer_archivo(dir.ruta() / "salida.txt");
  EXPECT_EQ(p->en(3, 3), 0xFFFFFFu);         // the white top bar
  EXPECT_TRUE(p->hay(0xB91C1C));             // "Desconectar"
  EXPECT_TRUE(p->hay(0xFEF3C7));             // the relay strip under the bar
  EXPECT_TRUE(p->hay(0x16A34A));             // the highlighted chat switch, the progress bar
  EXPECT_EQ(p->en(3, p->h - 3), 0x030604u);  // the view's dark fill beside the picture fitted to its height
  // The fitted picture, centred: its four quadrants around the middle of the view.
  const int cx = p->w / 2, cy = (p->h + 44 + 40) / 2;
  EXPECT_EQ(p->en(cx - 40, cy - 40), 0xDC1E1Eu);
  EXPECT_EQ(p->en(cx + 40, cy - 40), 0x1EC81Eu);
  EXPECT_EQ(p->en(cx - 40, cy + 40), 0x1E1EDCu);
  EXPECT_EQ(p->en(cx + 40, cy + 40), 0xE6E628u);
}

INSTANTIATE_TEST_SUITE_P(Renderers, Vistas, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "OpenGL" : "Vulkan"; });

}  // namespace
}  // namespace kv::prueba
