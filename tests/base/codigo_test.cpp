/*
 * Checks the key-to-text functions against fixed keys and exact expected strings: short codes per
 * index, the two address spellings and their parsing, code matching, normalization of typed codes,
 * peer-address parsing and its rejections, the code shown for a history entry, and hex conversion.
 */
#include "base/codigo.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

// The hex must decode, since the result is dereferenced unchecked, and its bytes must fit the key;
// the zero initialization fills any bytes it leaves.
LlavePublica llave(std::string_view h) {
  auto b = desde_hex(h);
  LlavePublica k{};
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

// RFC 8032 test keys; expected values computed by an independent implementation.
struct Vector {
  const char* hex;
  const char* v0;
  const char* v1;
  const char* v15;
  const char* zbase32;
  const char* base32;
};
const Vector kVectores[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "bh3FYLGDQPg6", "aG3jTebfjPMr",
     "fB3hhhG3rWLq", "47pjoycnsrfmxikm95jh13y88e8qnhzu5kungjpxyepgt7a8krpy",
     "25NJQAMCWEFLPVKL73J4SZAHHIHOC4XT3KTCGJNPAINGR5YHKENA"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "NHRYLVHd5nYH", "rhCXmfQGZQGt",
     "yMaVCbhdyVRJ", "8iybxo9eeqriirizbkuw4g56z1qjomgxf5njpdgy3ik9nkzwcagy",
     "HVABPQ7IIOEVVEVXBKTU2G36XSOJQLGPF3CJNDGAZVK7CKXUMYGA"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "eTWgSRjm65TW", "GmDm55Y3W7bT",
     "6MAr6H4mCaJd", "9teh5dundno48dprx5eyrc8omyrbp5euze3o8mn77qetk1rooy1o",
     "7RI43DTCDCQ2HDNEP3IAEMHQLAEBN3ITXIZQHLC55OIRKSEQQASQ"},
};

// transport_text yields lower case while parse_transport_text takes the upper-case form;
// code_matches_key accepts the code of index 15 and refuses that of index 16.
TEST(Codigo, VectoresIndependientes) {
  for (const auto& v : kVectores) {
    const auto k = llave(v.hex);
    EXPECT_EQ(derive_short_code(k, 0), v.v0);
    EXPECT_EQ(derive_short_code(k, 1), v.v1);
    EXPECT_EQ(derive_short_code(k, 15), v.v15);
    EXPECT_EQ(address_text(k), v.zbase32);
    std::string base32 = v.base32;
    for (auto& c : base32) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(transport_text(k), base32);
    EXPECT_EQ(parse_transport_text(v.base32), k);
    EXPECT_TRUE(code_matches_key(k, v.v15));
    EXPECT_FALSE(code_matches_key(k, derive_short_code(k, 16)));
  }
}

TEST(Codigo, CoincidenciaDistingueMayusculas) {
  const auto k = llave(kVectores[0].hex);
  EXPECT_TRUE(code_matches_key(k, "bh3FYLGDQPg6"));
  EXPECT_FALSE(code_matches_key(k, "Bh3FYLGDQPg6"));
  EXPECT_FALSE(code_matches_key(k, "bh3FYLGDQPg"));
}

TEST(Codigo, Formato) {
  EXPECT_EQ(format_code("bh3FYLGDQPg6"), "bh3-FYL-GDQ-Pg6");
  EXPECT_EQ(format_code("ABCDEFG"), "ABC-DEF-G");
  EXPECT_EQ(format_code(""), "");
}

TEST(Codigo, Normalizacion) {
  struct Caso {
    const char* texto;
    std::optional<std::string> codigo;
  } casos[] = {
      {"bh3-FYL-GDQ-Pg6", "bh3FYLGDQPg6"}, {" bh 3F-YL GDQ--P g6 ", "bh3FYLGDQPg6"},
      {"Bh3FYLGDQPg6", "Bh3FYLGDQPg6"},  // kept as typed: another code
      {"bh3FYLGDQPgI", std::nullopt},    // I
      {"bh3FYLGDQPgO", std::nullopt},    // O
      {"bh3FYLGDQPg0", std::nullopt},    // 0
      {"bh3FYLGDQPg1", std::nullopt},    // 1
      {"bh3FYLGDQPgc", std::nullopt},    // lower-case c
      {"bh3FYL\tGDQPg6", std::nullopt},  // tab is not removed
      {"bh3FYLGDQPg", std::nullopt},     // 11
      {"bh3FYLGDQPg6A", std::nullopt},   // 13
  };
  // Only spaces and hyphens are removed, the case is kept, and the result must be twelve signs
  // free of the refused characters, else nullopt.
  for (const auto& c : casos) EXPECT_EQ(normalize_code(c.texto), c.codigo) << c.texto;
}

TEST(Direccion, FormasAceptadas) {
  const auto& v = kVectores[1];
  const auto k = llave(v.hex);
  std::string con_guiones = v.zbase32;
  // Inserting at 13 before inserting at 5 keeps the hyphen's place in the original text; the space
  // then shifts it to 14.
  con_guiones.insert(13, "-").insert(5, " ");
  std::string mayusculas = v.zbase32;
  for (auto& c : mayusculas) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string hex_mayus = v.hex;
  for (auto& c : hex_mayus) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string base32_minus = v.base32;
  for (auto& c : base32_minus) c = char(std::tolower(static_cast<unsigned char>(c)));
  // Every form decodes to the same key: the address text with separators or in upper case, and hex
  // and base-32 in either case.
  for (const std::string& t : {std::string(v.zbase32), con_guiones, mayusculas, std::string(v.hex), hex_mayus,
                               std::string(v.base32), base32_minus}) {
    auto r = parse_peer_address(t);
    ASSERT_TRUE(r.has_value()) << t;
    EXPECT_EQ(*r, k) << t;
  }
}

TEST(Direccion, Rechazos) {
  const auto& v = kVectores[0];
  std::string corta = std::string(v.zbase32).substr(0, 51);
  std::string bits_finales = v.zbase32;  // last sign carries 1 bit + 4 zero bits; "n" = 2 sets a trailing bit
  bits_finales.back() = 'n';
  LlavePublica no_punto{};
  no_punto[0] = 2;  // not a point of the curve
  // Each rejected input, including a key that is not a curve point in either spelling, gets the
  // same message.
  for (const std::string& t :
       {corta, bits_finales, address_text(no_punto), hex(no_punto), std::string(""), std::string("hola")}) {
    auto r = parse_peer_address(t);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error().mensaje(), "Escriba el código del otro equipo o su dirección completa.");
  }
  // The trailing-bit check lies in decoding itself, not only in parse_peer_address.
  EXPECT_FALSE(decode_address_text(bits_finales).has_value());
}

TEST(Historial, TextoDelCodigoDeUnaEntrada) {
  const auto& v = kVectores[2];
  // A stored code is returned as is; an empty one falls back to the formatted index-0 code of the
  // address, and an unreadable address gives an empty string.
  EXPECT_EQ(entry_code_text("ABC-DEF-GHJ-KLM", v.zbase32), "ABC-DEF-GHJ-KLM");
  EXPECT_EQ(entry_code_text("", v.zbase32), format_code(v.v0));
  EXPECT_EQ(entry_code_text("", "no es una dirección"), "");
}

TEST(Hex, IdaYVuelta) {
  const std::array<std::uint8_t, 3> b{0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex(b), "00abff");
  // Decoding accepts either case and returns raw bytes, zero byte included; a non-hex sign or an
  // odd length gives nullopt.
  EXPECT_EQ(desde_hex("00ABff"), std::string("\x00\xAB\xFF", 3));
  EXPECT_EQ(desde_hex("0g"), std::nullopt);
  EXPECT_EQ(desde_hex("abc"), std::nullopt);
}

}  // namespace
}  // namespace kv
