#include "ui/fuentes.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "ui/recursos.h"
#include "ui/widgets.h"

namespace kv::ui {
namespace {
namespace fs = std::filesystem;

class Atlas : public ::testing::Test {
 protected:
  void SetUp() override { ctx_ = ImGui::CreateContext(); }
  void TearDown() override { ImGui::DestroyContext(ctx_); }
  ImGuiContext* ctx_ = nullptr;
};

TEST_F(Atlas, TodosLosIconosYLosSignosEspecialesTienenGlifo) {
  Fuentes f;
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  f.cargar(atlas, elegir_caras(candidatos_arial(std::nullopt)));
  ASSERT_TRUE(atlas.Build());
  f.completar(atlas);
  const ImWchar especiales[] = {0x2026, 0x2014, 0x00BF, 0x00F1, 0x00B7, 0x2192, 0x25BE, 0x00E1, 0x00C9};
  for (Familia fam : {Familia::Proporcional, Familia::Monoespaciada, Familia::Negrita}) {
    for (float t : {11.5f, 13.5f, 15.0f, 20.0f}) {
      ImFont* font = f.fuente(fam, t);
      ASSERT_NE(font, nullptr);
      for (ImWchar c : especiales)
        EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << std::hex << std::uint32_t(c);
      for (char32_t c : kCodigosIconos)
        EXPECT_NE(font->FindGlyphNoFallback(ImWchar(c)), nullptr) << std::hex << std::uint32_t(c);
    }
  }
  ImFont* iconos = f.fuente(Familia::Iconos, 20.0f);
  for (char32_t c : kCodigosIconos)
    EXPECT_NE(iconos->FindGlyphNoFallback(ImWchar(c)), nullptr) << std::hex << std::uint32_t(c);
  // The drawn triangle has ink.
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  atlas.GetTexDataAsAlpha8(&px, &w, &h);
  const ImFontGlyph* g = f.fuente(Familia::Proporcional, 13.5f)->FindGlyphNoFallback(0x25BE);
  const int x0 = int(g->U0 * float(w)), y0 = int(g->V0 * float(h)), x1 = int(g->U1 * float(w)),
            y1 = int(g->V1 * float(h));
  int tinta = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) tinta += px[y * w + x] > 128;
  EXPECT_GT(tinta, 4);
}

// The replacement mark that stands for characters that cannot be shown is drawn in every text
// font, as a dark diamond with a light question mark, never as the character "?"; a character
// without a glyph shows it too.
TEST_F(Atlas, LaMarcaDeReemplazoSeDibujaYNoEsUnaInterrogacion) {
  Fuentes f;
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  f.cargar(atlas, elegir_caras(candidatos_arial(std::nullopt)));
  ASSERT_TRUE(atlas.Build());
  f.completar(atlas);
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  atlas.GetTexDataAsAlpha8(&px, &w, &h);
  for (Familia fam : {Familia::Proporcional, Familia::Negrita}) {
    for (float t : {11.0f, 13.5f, 18.0f, 34.0f}) {
      SCOPED_TRACE(t);
      ImFont* font = f.fuente(fam, t);
      const ImFontGlyph* g = font->FindGlyphNoFallback(0xFFFD);
      ASSERT_NE(g, nullptr);
      EXPECT_NE(g, font->FindGlyphNoFallback('?'));
      EXPECT_EQ(font->FallbackChar, 0xFFFD);
      EXPECT_EQ(font->FindGlyph(0x4E2D), g);  // a CJK character, outside every loaded range
      EXPECT_EQ(font->FindGlyph(0x001B), g);  // Escape
      // Ink on the diamond's rim, and a hole for the question mark's stem in its middle.
      const int x0 = int(g->U0 * float(w)), y0 = int(g->V0 * float(h));
      const int lado = int(std::lround((g->U1 - g->U0) * float(w)));
      ASSERT_GE(lado, 7);
      auto en = [&](float u, float v) {
        return px[(y0 + int(v * float(lado))) * w + x0 + int(u * float(lado))];
      };
      EXPECT_GT(en(0.5f, 0.15f), 200);
      EXPECT_GT(en(0.3f, 0.5f), 200);
      EXPECT_GT(en(0.5f, 0.9f), 150);
      EXPECT_LT(en(0.5f, 0.6f), 100);
      EXPECT_LT(en(0.05f, 0.05f), 30);  // outside the diamond
    }
  }
}

TEST_F(Atlas, ElTamanoMasCercano) {
  Fuentes f;
  f.cargar(*ImGui::GetIO().Fonts, elegir_caras(candidatos_arial(std::nullopt)));
  ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
  EXPECT_FLOAT_EQ(f.fuente(Familia::Proporcional, 13.5f)->FontSize, 13.5f);
  EXPECT_FLOAT_EQ(f.fuente(Familia::Negrita, 15.0f)->FontSize, 15.0f);
  EXPECT_FLOAT_EQ(f.fuente(Familia::Proporcional, 17.9f)->FontSize, 18.0f);
  EXPECT_EQ(f.fuente(Familia::Monoespaciada, 13.5f), f.fuente(Familia::Proporcional, 13.5f));
  // The body face is ImGui's default font.
  EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0], f.fuente(Familia::Proporcional, 13.5f));
}

// A paragraph's rows are the toolkit's: as many as its own measure of the wrapped text counts,
// each cut after the last word that fits.
TEST_F(Atlas, FilasDeUnParrafoComoLasDelToolkit) {
  Fuentes f;
  f.cargar(*ImGui::GetIO().Fonts, elegir_caras(candidatos_arial(std::nullopt)));
  ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
  const ImFont& font = *f.fuente(Familia::Proporcional, 13.5f);
  const float x = font.CalcTextSizeA(13.5f, FLT_MAX, 0, "x").x;
  struct Caso {
    std::string texto;
    float ancho;  // in widths of "x"
    std::vector<std::string_view> filas;
  };
  const Caso casos[] = {
      {"", 10, {""}},
      {"abc", 10, {"abc"}},
      {"abc\n", 10, {"abc"}},  // a final line break opens no row
      {"\n", 10, {""}},
      {"a\n\nb", 10, {"a", "", "b"}},
      {"a\r\nb\r\n", 10, {"a\r", "b\r"}},        // the "\r" is not drawn
      {"xx xx xx", 5.5f, {"xx xx", "xx"}},       // the blank at the cut is left out
      {"  xx", 10, {"  xx"}},                    // blanks that start a line are kept
      {"xxxxxxxx", 3.5f, {"xxx", "xxx", "xx"}},  // a word longer than the row is cut anywhere
      {"xx xxxxxxxx\nxx", 3.5f, {"xx", "xxx", "xxx", "xx", "xx"}},
  };
  for (const Caso& c : casos) {
    const auto filas = wrap_rows(c.texto, font, 13.5f, c.ancho * x);
    EXPECT_EQ(filas, c.filas) << c.texto;
    const float alto =
        font.CalcTextSizeA(13.5f, FLT_MAX, c.ancho * x, c.texto.data(), c.texto.data() + c.texto.size()).y;
    EXPECT_FLOAT_EQ(float(filas.size()) * 13.5f, alto) << c.texto;
  }
}

TEST(Fuentes, OrdenDeBusqueda) {
  auto c = candidatos_arial(std::string("C:/Windows"));
  ASSERT_EQ(c.normal.size(), 7u);
  ASSERT_EQ(c.negrita.size(), 7u);
  EXPECT_EQ(c.normal[0], fs::path("C:/Windows/Fonts/arial.ttf"));
  EXPECT_EQ(c.negrita[0], fs::path("C:/Windows/Fonts/arialbd.ttf"));
  EXPECT_EQ(c.normal[1], fs::path("/System/Library/Fonts/Supplemental/Arial.ttf"));
  EXPECT_EQ(c.negrita[2], fs::path("/Library/Fonts/Arial Bold.ttf"));
  EXPECT_EQ(c.normal[3], fs::path("/usr/share/fonts/truetype/msttcorefonts/Arial.ttf"));
  EXPECT_EQ(c.normal[4], fs::path("/usr/share/fonts/truetype/msttcorefonts/arial.ttf"));
  EXPECT_EQ(c.negrita[6], fs::path("/usr/share/fonts/msttcore/arialbd.ttf"));
  EXPECT_EQ(candidatos_arial(std::nullopt).normal.size(), 6u);
}

class CarasDelSistema : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-fuentes-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "Fonts");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void escribir(const char* nombre, const std::string& datos) {
    std::ofstream(dir_ / "Fonts" / nombre, std::ios::binary) << datos;
  }
  fs::path dir_;
};

TEST_F(CarasDelSistema, SoloLaNormalNoBastaYSeUsanLasPropias) {
  escribir("arial.ttf", "normal");
  auto caras = elegir_caras({{dir_ / "Fonts" / "arial.ttf"}, {dir_ / "Fonts" / "arialbd.ttf"}});
  EXPECT_FALSE(caras.del_sistema);
  EXPECT_EQ(caras.normal.size(), recursos::fuente_normal().size());
  EXPECT_EQ(caras.negrita.size(), recursos::fuente_negrita().size());
}

TEST_F(CarasDelSistema, LasDosCarasDelSistemaSeUsan) {
  escribir("arial.ttf", "normal");
  escribir("arialbd.ttf", "negrita");
  auto caras = elegir_caras(candidatos_arial(dir_.string()));
  EXPECT_TRUE(caras.del_sistema);
  EXPECT_EQ(std::string(caras.normal.begin(), caras.normal.end()), "normal");
  EXPECT_EQ(std::string(caras.negrita.begin(), caras.negrita.end()), "negrita");
}

TEST(Recursos, LaFuenteDeIconosEsElRecorte) {
  EXPECT_EQ(recursos::fuente_iconos().size(), 4604u);
  EXPECT_GT(recursos::fuente_normal().size(), 400000u);
  EXPECT_GT(recursos::fuente_negrita().size(), 400000u);
}

}  // namespace
}  // namespace kv::ui
