// The home view's pure pieces: key minutes, copy feedback with a fake clock, the header's
// pill, the code's status row and the dark card's pattern.
#include "ui/inicio.h"

#include <gtest/gtest.h>

#include "ui/encabezado.h"
#include "ui/estilo.h"

namespace kv::ui {
namespace {

using namespace std::chrono_literals;

TEST(Inicio, MinutosDeLaClave) {
  struct Caso {
    Reloj::duration resta;
    std::uint64_t minutos;
  };
  const Caso casos[] = {{600s, 10},   {599s, 10}, {599500ms, 10}, {61s, 2}, {60s, 1},
                        {60999ms, 1}, {59s, 1},   {1s, 1},        {0s, 1},  {-3s, 1}};
  for (const auto& c : casos) EXPECT_EQ(minutos_clave(c.resta), c.minutos) << c.resta.count();
}

TEST(Inicio, CopiadoDuraSegundoYMedio) {
  const Instante t0{std::chrono::hours(2)};  // a fake clock
  const std::optional<std::pair<std::string, Instante>> codigo{{"codigo", t0}};
  EXPECT_TRUE(was_just_copied(codigo, "codigo", t0));
  EXPECT_TRUE(was_just_copied(codigo, "codigo", t0 + 1499ms));
  EXPECT_FALSE(was_just_copied(codigo, "codigo", t0 + 1500ms));
  EXPECT_FALSE(was_just_copied(codigo, "id", t0));
  EXPECT_FALSE(was_just_copied(std::nullopt, "codigo", t0));
  // Copying the address next moves the check mark to it.
  const std::optional<std::pair<std::string, Instante>> luego{{"id", t0 + 1s}};
  EXPECT_TRUE(was_just_copied(luego, "id", t0 + 2s));
  EXPECT_FALSE(was_just_copied(luego, "codigo", t0 + 2s));
}

TEST(Encabezado, PildoraDeRed) {
  struct Caso {
    bool nodo;
    std::uint8_t en_linea;
    std::string_view texto;
    std::uint32_t color;
  };
  const Caso casos[] = {
      {false, 2, "Preparando\u2026", color::kAmbar}, {false, 1, "Preparando\u2026", color::kAmbar},
      {false, 0, "Preparando\u2026", color::kAmbar}, {true, 2, "Preparando\u2026", color::kAmbar},
      {true, 1, "En l\u00ednea", color::kVerde},     {true, 0, "S\u00f3lo red local", color::kAmbar},
  };
  for (const auto& c : casos) {
    const Pildora p = network_pill_state(c.nodo, c.en_linea);
    EXPECT_EQ(p.texto, c.texto);
    EXPECT_EQ(p.color, c.color);
  }
}

TEST(Encabezado, CentradoDeLosEnlaces) {
  EXPECT_EQ(centrado(100, 40), 30.0f);
  EXPECT_EQ(centrado(100, 140), 0.0f);
  EXPECT_EQ(centrado(100.1f, 40), 30.0625f);  // nearest 1/32 point
}

TEST(Inicio, EstadoDelRegistro) {
  EXPECT_EQ(directory_code_state(2).etiqueta, "activando\u2026");
  EXPECT_EQ(directory_code_state(2).color, rgb(color::kBlanco, 153));
  EXPECT_EQ(directory_code_state(1).etiqueta, "activo");
  EXPECT_EQ(directory_code_state(1).color, rgb(color::kVerdeClaro));
  EXPECT_EQ(directory_code_state(0).etiqueta, "no disponible ahora");
  EXPECT_EQ(directory_code_state(0).color, rgb(color::kAmbarVivo));
  EXPECT_NE(directory_code_state(0).ayuda.find("direcci\u00f3n completa"), std::string_view::npos);
}

TEST(Patron, CuadradosHaciaLaEsquinaYCursorQueParpadea) {
  const ImVec2 a(0, 0), b(400, 300);
  const auto formas = card_pattern(a, b, 0.0);  // floor(1.6 × 0) is even: the cursor is on
  ASSERT_FALSE(formas.empty());
  const auto& cursor = formas.back();
  EXPECT_FALSE(cursor.relleno);
  EXPECT_EQ(cursor.min.x, 390 - 44);
  EXPECT_EQ(cursor.min.y, 290 - 55);
  EXPECT_EQ(cursor.color, rgb(color::kVerdeClaro));
  // Squares: 7 × 7 on an 11-point grid ending 10 points inside the right and bottom edges,
  // in the right half and the lower 58 %.
  bool esquina = false;
  for (std::size_t i = 0; i + 1 < formas.size(); ++i) {
    const auto& f = formas[i];
    EXPECT_TRUE(f.relleno);
    EXPECT_EQ(f.max.x - f.min.x, 7);
    EXPECT_GE(f.min.x, 200 - 4);
    EXPECT_GE(f.min.y, 0.42f * 300 - 4);
    EXPECT_LE(f.max.x, 390);
    EXPECT_LE(f.max.y, 290);
    if (f.max.x == 390 && f.max.y == 290) esquina = true;
  }
  EXPECT_TRUE(esquina) << "the bottom-right square weighs most and is always drawn";
  // Blinking: off at t = 0.7 (floor(1.12) = 1); the squares change every 0.9 s at most.
  EXPECT_TRUE(card_pattern(a, b, 0.7).back().relleno);
  EXPECT_EQ(card_pattern(a, b, 0.7).size() + 1, formas.size());
  const auto x = card_pattern(a, b, 0.1), y = card_pattern(a, b, 0.6);
  ASSERT_EQ(x.size(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(x[i].color, y[i].color);
}

TEST(Patron, TarjetaPequenaSinCuadrados) {
  const auto formas = card_pattern(ImVec2(0, 0), ImVec2(20, 20), 0.0);
  ASSERT_EQ(formas.size(), 1u);  // only the cursor
  EXPECT_FALSE(formas[0].relleno);
}

}  // namespace
}  // namespace kv::ui
