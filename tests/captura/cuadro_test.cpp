// The frame body on the screen stream: its bytes, and what the reader refuses before it
// allocates anything for the tiles.
#include "captura/cuadro.h"

#include <gtest/gtest.h>

namespace kv::captura {
namespace {

using B = std::vector<std::uint8_t>;

TEST(Cuadro, BytesDelCuerpo) {
  Cuadro c{300, 2, {{64, 0, {1, 2, 3}}, {128, 0, {}}}, std::pair{0.5f, 0.25f}};
  EXPECT_EQ(encode_frame(c), (B{0xAC, 0x02, 0x02, 0x02, 0x40, 0x00, 0x03, 0x01, 0x02, 0x03, 0x80, 0x01,
                                0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0x3E}));
  c.cursor.reset();
  c.mosaicos.clear();
  EXPECT_EQ(encode_frame(c), (B{0xAC, 0x02, 0x02, 0x00, 0x00}));
}

TEST(Cuadro, IdaYVueltaYBytesSobrantes) {
  Cuadro c{1920, 1080, {{0, 64, B(300, 7)}, {1856, 1024, {9}}}, std::pair{1.0f, 0.0f}};
  auto b = encode_frame(c);
  b.push_back(0x55);  // ignored
  auto r = decode_frame(b, 1920);
  ASSERT_TRUE(r) << r.error().completo();
  EXPECT_EQ(*r, c);
}

TEST(Cuadro, LadosFueraDeLimitesYCuerposRotos) {
  EXPECT_EQ(lado_maximo_aceptado(0), 1024u);
  EXPECT_EQ(lado_maximo_aceptado(8192), 8192u);
  EXPECT_EQ(lado_maximo_aceptado(32768), 16384u);
  struct Caso {
    std::uint32_t ancho, alto;
    bool vale;
  };
  for (const Caso& k : {Caso{0, 10, false}, Caso{10, 0, false}, Caso{4096, 4096, true}, Caso{4097, 10, false},
                        Caso{10, 4097, false}, Caso{0xFFFFFFFF, 0xFFFFFFFF, false}}) {
    const auto b = encode_frame(Cuadro{k.ancho, k.alto, {}, std::nullopt});
    auto r = decode_frame(b, 4096);
    EXPECT_EQ(r.has_value(), k.vale) << k.ancho << "x" << k.alto;
    if (!r) {
      EXPECT_EQ(r.error().mensaje(), "cuadro fuera de límites");
    }
  }
  // A count of 2^40 tiles in a short body: refused as the body runs out, nothing reserved.
  const B enorme{0x10, 0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x00, 0x00, 0x01, 0x00};
  EXPECT_FALSE(decode_frame(enorme, 4096));
  // A tile length beyond the body, a bad option byte, and every truncation of a good body.
  EXPECT_FALSE(decode_frame(B{0x10, 0x10, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00}, 4096));
  EXPECT_FALSE(decode_frame(B{0x10, 0x10, 0x00, 0x02}, 4096));
  const auto bueno = encode_frame(Cuadro{16, 16, {{0, 0, {1, 2}}}, std::pair{0.1f, 0.2f}});
  for (std::size_t n = 0; n < bueno.size(); ++n)
    EXPECT_FALSE(decode_frame(std::span(bueno.data(), n), 4096)) << n;
}

// At most one tile per 64 × 64 cell: a count above the cells is refused as soon as it is read,
// before any tile is.
TEST(Cuadro, MasMosaicosQueCeldas) {
  EXPECT_EQ(celdas_de(100, 70), 4u);
  EXPECT_EQ(celdas_de(64, 64), 1u);
  EXPECT_EQ(celdas_de(65, 1), 2u);
  EXPECT_EQ(celdas_de(16384, 16384), 65536u);
  struct Caso {
    std::uint32_t ancho, alto;
    std::size_t mosaicos;
    std::string error;  // empty: decoded
  };
  const std::vector<Caso> casos{
      {100, 70, 4, ""},
      {100, 70, 5, "cuadro fuera de límites: 5 mosaicos; el máximo es 4"},
      {1, 1, 1, ""},
      {1, 1, 2, "cuadro fuera de límites: 2 mosaicos; el máximo es 1"},
      {1920, 1080, 30 * 17, ""},
      {1920, 1080, 30 * 17 + 1, "cuadro fuera de límites: 511 mosaicos; el máximo es 510"},
  };
  for (const auto& c : casos) {
    Cuadro k{c.ancho, c.alto, std::vector<Mosaico>(c.mosaicos, Mosaico{0, 0, {1}}), std::nullopt};
    auto r = decode_frame(encode_frame(k), 4096);
    EXPECT_EQ(r ? "" : r.error().completo(), c.error) << c.ancho << "x" << c.alto << ", " << c.mosaicos;
  }
  // Counts far above the cells of a body too short to hold them: the count is what is refused.
  EXPECT_EQ(decode_frame(B{0x80, 0x80, 0x01, 0x80, 0x80, 0x01, 0x81, 0x80, 0x04}, 16384).error().completo(),
            "cuadro fuera de límites: 65537 mosaicos; el máximo es 65536");
  EXPECT_EQ(decode_frame(B{0x10, 0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x00}, 4096).error().completo(),
            "cuadro fuera de límites: 1099511627776 mosaicos; el máximo es 1");
}

// A frame that makes the picture anew must carry a tile of its cell's share of bytes (a 32nd
// of the cell's pixel bytes) in every cell; what does not count, and the message of a refusal.
TEST(Cuadro, CuadroNuevoEnteroConSusBytes) {
  EXPECT_EQ(bytes_minimos_mosaico(64, 64), 512u);
  EXPECT_EQ(bytes_minimos_mosaico(36, 6), 27u);
  EXPECT_EQ(bytes_minimos_mosaico(1, 1), 1u);
  // 100 × 70: cells of 64 × 64, 36 × 64, 64 × 6 and 36 × 6 pixels.
  auto de = [](std::uint32_t x, std::uint32_t y, std::size_t bytes) { return Mosaico{x, y, B(bytes, 1)}; };
  const std::vector<Mosaico> justos{de(0, 0, 512), de(64, 0, 288), de(0, 64, 48), de(64, 64, 27)};
  auto con = [&](std::size_t i, Mosaico m) {
    auto v = justos;
    v[i] = std::move(m);
    return v;
  };
  auto mas = [&](Mosaico m) {
    auto v = justos;
    v.push_back(std::move(m));
    return v;
  };
  struct Caso {
    const char* que;
    std::uint32_t ancho, alto;
    std::vector<Mosaico> mosaicos;
    std::string error;  // empty: whole
  };
  const std::string tres = "cuadro nuevo incompleto: 3 de 4 celdas de 100×70 píxeles con su mosaico";
  const std::vector<Caso> casos{
      {"cada celda con sus bytes justos", 100, 70, justos, ""},
      {"y un mosaico de sobra", 100, 70, mas(de(0, 0, 1)), ""},
      {"sin mosaicos", 100, 70, {}, "cuadro nuevo incompleto: 0 mosaicos para 4 celdas de 100×70 píxeles"},
      {"un mosaico para una celda de menos",
       64,
       65,
       {justos[0]},
       "cuadro nuevo incompleto: 1 mosaico para 2 celdas de 64×65 píxeles"},
      {"una celda sin su mosaico",
       10,
       10,
       {de(0, 0, 4)},
       "cuadro nuevo incompleto: 0 de 1 celda de 10×10 píxeles con su mosaico"},
      {"menos mosaicos que celdas",
       100,
       70,
       {justos[0], justos[1], justos[2]},
       "cuadro nuevo incompleto: 3 mosaicos para 4 celdas de 100×70 píxeles"},
      {"un byte de menos en la esquina", 100, 70, con(3, de(64, 64, 26)), tres},
      {"un byte de menos en una celda entera", 100, 70, con(0, de(0, 0, 511)), tres},
      {"una celda repetida en lugar de otra", 100, 70, con(3, de(0, 0, 512)), tres},
      {"fuera de la rejilla", 100, 70, con(3, de(64, 65, 512)), tres},
      {"fuera del cuadro", 100, 70, con(3, de(128, 64, 512)), tres},
      {"16384 × 16384 en pocos bytes",
       16384,
       16384,
       {},
       "cuadro nuevo incompleto: 0 mosaicos para 65536 celdas de 16384×16384 píxeles"},
      {"16384 × 16384 con un mosaico corto por celda", 16384, 16384, std::vector<Mosaico>(65536, de(0, 0, 4)),
       "cuadro nuevo incompleto: 0 de 65536 celdas de 16384×16384 píxeles con su mosaico"},
  };
  for (const auto& c : casos) {
    const auto r = comprobar_cuadro_entero(Cuadro{c.ancho, c.alto, c.mosaicos, std::nullopt});
    EXPECT_EQ(r ? "" : r.error().completo(), c.error) << c.que;
  }
}

// A new picture is bounded by the pixel budget alone: the screens the welcome listed may grow,
// turn or give way to others during the session.
TEST(Cuadro, TamanoNuevoDentroDelPresupuestoDePixeles) {
  const std::string fuera = "cuadro fuera de límites: ";
  struct Caso {
    std::uint32_t ancho, alto;
    std::string error;  // none: accepted
  };
  const Caso casos[] = {
      {1920, 1080, ""},
      {2560, 1080, ""},  // a monitor grown during the session
      {1080, 1920, ""},  // turned
      {7680, 4320, ""},
      {4320, 7680, ""},
      {16384, 2025, ""},  // a whole desk in one row, at the budget
      {16384, 2026, fuera + "16384×2026 píxeles; el máximo es 33177600 píxeles"},
      {7680, 4321, fuera + "7680×4321 píxeles; el máximo es 33177600 píxeles"},
      {16384, 16384, fuera + "16384×16384 píxeles; el máximo es 33177600 píxeles"},
      {0xFFFFFFFF, 0xFFFFFFFF, fuera + "4294967295×4294967295 píxeles; el máximo es 33177600 píxeles"},
  };
  for (const auto& c : casos) {
    const auto r = comprobar_tamano_nuevo(c.ancho, c.alto);
    EXPECT_EQ(r ? "" : r.error().completo(), c.error) << c.ancho << "×" << c.alto;
  }
}

}  // namespace
}  // namespace kv::captura
