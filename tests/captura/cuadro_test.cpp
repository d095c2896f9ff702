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

}  // namespace
}  // namespace kv::captura
