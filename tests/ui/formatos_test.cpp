/*
 * Checks the text helpers for byte sizes, elapsed time and local dates against tables of inputs
 * and expected strings, and the hover and press background of glyph buttons against colour bounds.
 * Each table row is checked on its own, and its input goes into the failure message so a failing
 * row names itself.
 */
#include "ui/formatos.h"

#include <gtest/gtest.h>

#include "ui/estilo.h"
#include "ui/widgets.h"

namespace kv::ui {
namespace {

TEST(Formatos, TamanoEnBytes) {
  // The unit is picked from the raw byte count and the value is rounded afterwards: 1536 B is 1.5
  // KB and prints "2 KB", and 1048575 B stays in KB as "1024 KB". From 1 MB up, one decimal is
  // kept.
  const std::pair<std::uint64_t, const char*> casos[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {2047, "2 KB"},
      {1536, "2 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {5368709120ull, "5.0 GB"},
  };
  for (const auto& [n, esperado] : casos) EXPECT_EQ(format_byte_size(n), esperado) << n;
}

TEST(Formatos, HorasMinutosSegundos) {
  // Hours do not wrap at a day: 360000 s is 100 h, printed with three digits.
  const std::pair<std::uint64_t, const char*> casos[] = {
      {0, "00:00:00"}, {59, "00:00:59"}, {3725, "01:02:05"}, {86399, "23:59:59"}, {360000, "100:00:00"},
  };
  for (const auto& [s, esperado] : casos) EXPECT_EQ(format_hms(s), esperado) << s;
}

TEST(Formatos, FechaLocal) {
  struct Caso {
    // t is Unix seconds and desfase an offset in seconds applied before the date is split, so 0
    // with −3 h lands on the previous evening.
    std::int64_t t, desfase;
    const char* esperado;
  };
  // The last row goes back 400 × 365 days, which is fewer than 400 years because of leap days, so
  // it lands on 8 April 1570 and not on 1 January.
  const Caso casos[] = {
      {0, 0, "1 ene 1970 00:00"},
      {-1, 0, "31 dic 1969 23:59"},
      {0, -3 * 3600, "31 dic 1969 21:00"},
      {951782400, 0, "29 feb 2000 00:00"},
      {1700000000, 0, "14 nov 2023 22:13"},
      {1700000000, 3600, "14 nov 2023 23:13"},
      {-86400LL * 365 * 400, 0, "8 abr 1570 00:00"},
  };
  for (const auto& c : casos) EXPECT_EQ(format_local_date(c.t, c.desfase), c.esperado) << c.t;
}

// Glyph buttons hovered or pressed keep their own colour, a little stronger: the white veil
// of a dark surface stays a veil, a green button stays green; the glyph stays readable.
TEST(Kit, FondoDeBotonDeGlifoAlPasarYPulsar) {
  const ImU32 velo = rgb(color::kBlanco, 18);  // white at 7 %
  for (int paso : {1, 2}) {
    SCOPED_TRACE(paso);
    // Each step keeps the veil's colour and only raises its alpha above 18 but no higher than 60,
    // and step 2 ends stronger than step 1.
    const ImU32 v = fondo_glifo_activo(velo, paso);
    EXPECT_EQ(v & ~IM_COL32_A_MASK, velo & ~IM_COL32_A_MASK);
    EXPECT_GT(v >> IM_COL32_A_SHIFT, 18u);
    EXPECT_LE(v >> IM_COL32_A_SHIFT, 60u);  // still a veil: the white glyph shows on it
    const ImU32 verde = fondo_glifo_activo(rgb(color::kVerde), paso);
    const auto canal = [](ImU32 c, int d) { return (c >> d) & 0xFF; };
    EXPECT_EQ(verde >> IM_COL32_A_SHIFT, 255u);
    EXPECT_LT(canal(verde, IM_COL32_G_SHIFT), 0xA3u);
    EXPECT_GT(canal(verde, IM_COL32_G_SHIFT), canal(verde, IM_COL32_R_SHIFT) + 0x40);
    EXPECT_GT(canal(verde, IM_COL32_G_SHIFT), canal(verde, IM_COL32_B_SHIFT) + 0x20);
  }
  // Opaque white and fully transparent black both fall back to the fixed soft hover colour.
  EXPECT_EQ(fondo_glifo_activo(rgb(color::kBlanco), 1), rgb(color::kHoverSuave));
  EXPECT_EQ(fondo_glifo_activo(0, 1), rgb(color::kHoverSuave));
  EXPECT_LT(fondo_glifo_activo(velo, 1) >> IM_COL32_A_SHIFT, fondo_glifo_activo(velo, 2) >> IM_COL32_A_SHIFT);
}

}  // namespace
}  // namespace kv::ui
