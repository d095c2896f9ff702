// The demonstration scenes as the real program captures them (KIVOTEL_CAPTURA with
// KIVOTEL_DEMO): every scene list writes its picture and ends, and the pages, dialogs and the
// transferred-files box show at their sizes and in their colours.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "proceso.h"

namespace kv::prueba {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Imagen {
  // A rectangle of pixels, both ends included.
  struct Caja {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    int ancho() const { return x1 - x0 + 1; }
    int alto() const { return y1 - y0 + 1; }
  };

  int w = 0, h = 0;
  std::vector<unsigned char> px;

  std::uint32_t en(int x, int y) const {
    const std::size_t i = (std::size_t(y) * w + x) * 4;
    return (std::uint32_t(px[i]) << 16) | (std::uint32_t(px[i + 1]) << 8) | px[i + 2];
  }
  // True when some pixel (inside `caja` when given) is within `tolerancia` of `c` on each
  // channel (text is antialiased).
  bool hay(std::uint32_t c, int tolerancia = 0, const Caja* caja = nullptr) const {
    const Caja k = caja ? *caja : Caja{0, 0, w - 1, h - 1};
    for (int y = std::max(0, k.y0); y <= std::min(h - 1, k.y1); ++y)
      for (int x = std::max(0, k.x0); x <= std::min(w - 1, k.x1); ++x) {
        const std::uint32_t p = en(x, y);
        bool cerca = true;
        for (int s = 0; s < 24; s += 8)
          cerca = cerca && std::abs(int((p >> s) & 0xFF) - int((c >> s) & 0xFF)) <= tolerancia;
        if (cerca) return true;
      }
    return false;
  }
  // The box around every pure white pixel: under a dialog's backdrop only the dialog is white.
  Caja blanco() const {
    Caja c;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (en(x, y) == 0xFFFFFF) {
          c.x0 = std::min(c.x0, x), c.y0 = std::min(c.y0, y);
          c.x1 = std::max(c.x1, x), c.y1 = std::max(c.y1, y);
        }
    return c;
  }
};

// Each test captures the scene lists it looks at, each in its own home.
class Escenas : public ::testing::Test {
 protected:
  // Runs the program with `lista` until it has written its picture and ended.
  const Imagen& imagen(const std::string& lista) {
    if (auto it = imagenes_.find(lista); it != imagenes_.end()) return it->second;
    auto& d = dirs_[lista];
    d = std::make_unique<CarpetaTemporal>();
    const fs::path png = d->ruta() / "escena.png";
    Entorno e = d->entorno();
    e["KIVOTEL_CAPTURA"] = png.string();
    e["KIVOTEL_DEMO"] = lista;
    const pid_t pid = lanzar({KIVOTEL_BINARIO, "--opengl"}, e, d->ruta() / "salida.txt");
    EXPECT_EQ(esperar(pid, 120s), std::optional<int>(0)) << leer_archivo(d->ruta() / "salida.txt");
    Imagen& i = imagenes_[lista];
    int n = 0;
    if (unsigned char* p = stbi_load(png.c_str(), &i.w, &i.h, &n, 4)) {
      i.px.assign(p, p + std::size_t(i.w) * i.h * 4);
      stbi_image_free(p);
      // Kept when asked, to look at them.
      if (const char* guardar = std::getenv("KIVOTEL_ESCENAS_GUARDAR"))
        fs::copy_file(png, fs::path(guardar) / ((lista.empty() ? "vacia" : lista) + ".png"),
                      fs::copy_options::overwrite_existing);
    } else {
      ADD_FAILURE() << "sin captura de \u00ab" << lista << "\u00bb";
    }
    return i;
  }
  // A page dialog: the page width plus 48 points of margins, the page H − 88 high plus 40;
  // the white area lies inside the dialog's 1-point border.
  void pagina(const std::string& l, int ancho_pagina) {
    const Imagen& i = imagen(l);
    ASSERT_EQ(i.w, 880);
    const auto c = i.blanco();
    EXPECT_NEAR(c.ancho(), ancho_pagina + 48 - 2, 1) << l;
    EXPECT_NEAR(c.alto(), i.h - 88 + 40 - 2, 2) << l;
    EXPECT_NEAR((c.x0 + c.x1) / 2, 440, 1) << l;
    // The backdrop: black at alpha 120 over the header's #F2F3F2.
    EXPECT_NEAR(int(i.en(3, 3) >> 16), 0xF2 * (255 - 120) / 255, 2) << l;
    EXPECT_TRUE(i.hay(0x16A34A, 16, &c)) << l;  // the green kicker
    EXPECT_TRUE(i.hay(0x5C6660, 16, &c)) << l;  // the close glyph, secondary texts
  }

  std::map<std::string, std::unique_ptr<CarpetaTemporal>> dirs_;
  std::map<std::string, Imagen> imagenes_;
};

TEST_F(Escenas, Ayuda) { pagina("ayuda", 500); }

TEST_F(Escenas, AjustesConIaYAccesos) {
  pagina("ajustes,ia,accesos", 440);
  const Imagen& i = imagen("ajustes,ia,accesos");
  EXPECT_TRUE(i.hay(0xF2F3F2));  // the name field
}

TEST_F(Escenas, Historial) {
  pagina("historial", 560);
  EXPECT_TRUE(imagen("historial").hay(0xD5DAD7));  // the rows' lines and buttons' borders
}

TEST_F(Escenas, Nombrar) {
  const Imagen& i = imagen("nombrar");
  ASSERT_EQ(i.w, 880);
  const auto c = i.blanco();
  EXPECT_NEAR(c.ancho(), 380 + 48 - 2, 1);
  EXPECT_LT(c.alto(), 260);
  EXPECT_TRUE(i.hay(0x16A34A, 16, &c));  // "Sesión terminada"
  EXPECT_TRUE(i.hay(0x0A0D0B, 0, &c));   // "Guardar"
}

TEST_F(Escenas, ArchivosBajoLasTarjetas) {
  const Imagen& i = imagen("archivos");
  const Imagen& sin = imagen("");
  ASSERT_EQ(i.w, 880);
  EXPECT_GT(i.h, sin.h);  // the window grew for the box
  // The white box spans the width under the cards, the home background around it.
  const int y = i.h - 30 - 4 - 40;
  EXPECT_EQ(i.en(30, y), 0xFFFFFFu);
  EXPECT_EQ(i.en(850, y), 0xFFFFFFu);
  EXPECT_EQ(i.en(10, y), 0xF2F3F2u);
  EXPECT_TRUE(i.hay(0x16A34A));  // the progress bar's fill
  EXPECT_NE(sin.en(30, sin.h - 30 - 4 - 40), 0xFFFFFFu);
}

TEST_F(Escenas, Solicitud) {
  const Imagen& i = imagen("solicitud");
  EXPECT_NEAR(int(i.en(3, 3) >> 16), 0xF2 * (255 - 140) / 255, 2);
  EXPECT_TRUE(i.hay(0x16A34A));
}

// The assisted side's compact window: the time in green, both chat bubbles, the red
// "Terminar sesión" across the bottom.
TEST_F(Escenas, SesionCompactaConChat) {
  const Imagen& i = imagen("sesion");
  ASSERT_EQ(i.w, 360);
  ASSERT_EQ(i.h, 460);
  EXPECT_TRUE(i.hay(0x16A34A));  // the elapsed time, the person's own bubble
  EXPECT_TRUE(i.hay(0xF2F3F2));  // the technician's bubbles, the input
  auto rojo = [](std::uint32_t c) {
    return std::abs(int(c >> 16) - 0xB9) <= 3 && std::abs(int((c >> 8) & 0xFF) - 0x1C) <= 3 &&
           std::abs(int(c & 0xFF) - 0x1C) <= 3;
  };
  for (int x : {20, 180, 340})
    EXPECT_TRUE(rojo(i.en(x, 460 - 16 - 10))) << x << " " << std::hex << i.en(x, 434);
  EXPECT_FALSE(rojo(i.en(180, 460 - 16 - 50)));  // the chat's input row above it
}

// The session window's scenes are drawn by the session views; here they capture and end.
TEST_F(Escenas, TerminalYSesionTerminanConSuCaptura) {
  EXPECT_GT(imagen("terminal").w, 0);
  EXPECT_GT(imagen("sesion").w, 0);
}

}  // namespace
}  // namespace kv::prueba
