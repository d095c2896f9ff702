#include "red/clave.h"

#include <gtest/gtest.h>

#include <map>

#include "base/codigo.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

TEST(Clave, SeisSignosDelAlfabetoConFrecuenciasParejas) {
  std::map<char, int> cuenta;
  constexpr int N = 20000;
  for (int i = 0; i < N; ++i) {
    const std::string k = draw_access_key();
    ASSERT_EQ(k.size(), 6u);
    for (char c : k) {
      ASSERT_NE(ALFABETO_CODIGO.find(c), std::string_view::npos) << c;
      ++cuenta[c];
    }
  }
  ASSERT_EQ(cuenta.size(), 46u);
  // 120,000 signs over 46: about 2,609 each; a bound of ±25 % never trips by chance.
  for (auto [c, n] : cuenta) {
    EXPECT_GT(n, 1956) << c;
    EXPECT_LT(n, 3261) << c;
  }
}

TEST(Clave, IndiceConAcarreo) {
  auto sin_segunda = [] {
    ADD_FAILURE() << "no second word expected";
    return 0u;
  };
  EXPECT_EQ(indice_clave(0, sin_segunda), 0u);
  EXPECT_EQ(indice_clave(0xFFFFFFFFu, [] { return 0u; }), 45u);
  // w = 93,368,854 gives a low half of 2^32 − 12 (≥ 2^32 − 45): a second word is drawn.
  const std::uint32_t w = 93368854u;
  ASSERT_EQ(static_cast<std::uint32_t>(std::uint64_t{w} * 46), 4294967284u);
  EXPECT_EQ(indice_clave(w, [] { return 0u; }), 0u);           // adds 0: no carry
  EXPECT_EQ(indice_clave(w, [] { return 0xFFFFFFFFu; }), 1u);  // adds 45: carry
  std::uint32_t siguiente = 0;
  const std::string k = draw_access_key_from([&] { return siguiente++ * 0x1000000u; });
  EXPECT_EQ(k.size(), 6u);
}

TEST(Clave, TiempoRestante) {
  const auto t = Reloj::time_point(1000s);
  EXPECT_EQ(access_key_time_left(t, t), 600s);
  EXPECT_EQ(access_key_time_left(t, t + 599s), 1s);
  EXPECT_EQ(access_key_time_left(t, t + 600s), 0s);
  EXPECT_EQ(access_key_time_left(t, t + 5000s), 0s);
  EXPECT_EQ(access_key_time_left(t, t - 10s), 600s);
  EXPECT_EQ(access_key_time_left(std::nullopt, t), 0s);
  EXPECT_EQ(access_key_time_left(t, t + 1ns), 600s - 1ns);
}

TEST(Clave, Comparacion) {
  struct Caso {
    const char* actual;
    const char* escrita;
    bool igual;
  };
  const Caso casos[] = {
      {"abcdef", "abcdef", true},
      {"abcdef", "  abcdef ", true},
      {"abcdef", "abcdef\n", true},
      {"abcdef", "\u00A0abcdef\u2003", true},
      {"abcdef", "abc def", false},
      {"abcdef", "ABCDEF", false},
      {"abcdef", "abcde", false},
      {"abcdef", "abcdefg", false},
      {"abcdef", "", false},
      {"", "", true},
      {"", "   ", true},
  };
  for (const auto& c : casos)
    EXPECT_EQ(keys_match(c.actual, c.escrita), c.igual) << c.actual << " / " << c.escrita;
}

}  // namespace
}  // namespace kv
