/*
 * Checks the message codec byte by byte and by round trip. It pins reference frames, re-decodes
 * every message kind, and accepts non-minimal varints and trailing bytes. It also refuses a
 * catalogue of malformed bodies and enforces the bounds on lists and texts, naming the field in
 * the cause. frame_bytes gives a 4-byte little-endian length followed by the body, while
 * encode_message and decode_message work on the body alone. Escritor builds bodies by hand where
 * no Mensaje can express them.
 */
#include "proto/codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "proto/marco.h"

namespace kv::proto {
namespace {

// Reads whitespace-separated hex pairs, so "0B 01" gives {0x0B, 0x01} and an empty string gives no
// bytes; a token that is not hex makes std::stoul throw.
Bytes hexa(std::string_view s) {
  Bytes b;
  std::istringstream in{std::string(s)};
  std::string par;
  while (in >> par) b.push_back(static_cast<std::uint8_t>(std::stoul(par, nullptr, 16)));
  return b;
}

struct Vector {
  const char* nombre;
  Mensaje mensaje;
  const char* marco;
};

// In "03 00 00 00 03 00 01" the header announces a 3-byte body: tag 3 (Rueda), then 0 and -1
// zigzag-coded as 00 and 01. Floats go as 4 little-endian IEEE-754 bytes, so 0.5f is 00 00 00 3F,
// and an optional i32 is a presence byte followed by the value only when it is 01.
TEST(Codec, VectoresDeReferencia) {
  // Texts carry a varint byte length, so "Técnico" is 08 and eight bytes because é takes two; 8192
  // as a varint is 80 40.
  const Vector casos[] = {
      {"fin", Fin{}, "01 00 00 00 0B"},
      {"puntero", Puntero{0.5f, 1.0f}, "09 00 00 00 01 00 00 00 3F 00 00 80 3F"},
      {"rueda", Rueda{0, -1}, "03 00 00 00 03 00 01"},
      {"tecla_e_agudo", EventoTecla{Tecla::de_caracter(U'\u00E9'), true}, "06 00 00 00 05 00 02 C3 A9 01"},
      {"chat", Chat{"hola"}, "06 00 00 00 0C 04 68 6F 6C 61"},
      {"resultado", Resultado{7, "ok", 0}, "07 00 00 00 10 07 02 6F 6B 01 00"},
      {"resultado_sin_codigo", Resultado{7, "ok", std::nullopt}, "06 00 00 00 10 07 02 6F 6B 00"},
      {"resultado_menos_uno", Resultado{7, "ok", -1}, "07 00 00 00 10 07 02 6F 6B 01 01"},
      {"saludo", Saludo{2, "Técnico", "", 8192, ""},
       "0F 00 00 00 00 02 08 54 C3 A9 63 6E 69 63 6F 00 80 40 00"},
      {"funcion", EventoTecla{Tecla::de_funcion(12), false}, "04 00 00 00 05 10 0C 00"},
      {"info_red", InfoRed{1, 0, 1, 0, 1}, "06 00 00 00 0E 01 00 01 00 01"},
      {"clic", Clic{Boton::Medio, true, 0.0f, 0.0f}, "0B 00 00 00 02 02 01 00 00 00 00 00 00 00 00"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const Bytes esperado = hexa(c.marco);
    EXPECT_EQ(frame_bytes(c.mensaje), esperado);
    // Decoding starts past the four header bytes, since decode_message takes only the body.
    auto m = decode_message(std::span(esperado).subspan(4));
    ASSERT_TRUE(m.has_value()) << m.error().completo();
    EXPECT_EQ(*m, c.mensaje);
  }
}

// Bodies from encode_message go straight back to decode_message; the cases reach the i32 and u32
// extremes, a four-byte UTF-8 character and empty texts.
TEST(Codec, IdaYVueltaDeCadaTipo) {
  const Mensaje casos[] = {
      Saludo{2, "Ana", "abc123", 4096, "ABCDEFGHJKLM"},
      Puntero{0.25f, 0.75f},
      Clic{Boton::Derecho, false, 0.1f, 0.9f},
      Rueda{-300, 2147483647},
      Rueda{-2147483647 - 1, 0},
      Modificadores{true, false, true, false},
      EventoTecla{Tecla::de_caracter(U'\U0001F600'), true},
      EventoTecla{{Tecla::Tipo::AvPag}, true},
      Texto{"añadir ✓"},
      ElegirPantalla{4294967295u},
      Bienvenida{"PC-Ana",
                 {{"Pantalla 1", 1920, 1080, true}, {"DP-2", 1280, 1024, false}},
                 true,
                 false,
                 true,
                 "linux",
                 true},
      Rechazo{"Clave incorrecta."},
      Portapapeles{std::string(1000, 'x')},
      Fin{},
      Chat{""},
      Resolucion{1280},
      InfoRed{0, 1, 0, 1, 0},
      Ejecutar{300, "Get-Process"},
      Resultado{4294967295u, "", -2147483647 - 1},
  };
  for (const auto& m : casos) {
    SCOPED_TRACE(etiqueta(m));
    const Bytes b = encode_message(m);
    auto d = decode_message(b);
    ASSERT_TRUE(d.has_value()) << d.error().completo();
    EXPECT_EQ(*d, m);
  }
}

// 8B 00 is the tag 0x0B padded with one continuation byte, and it still decodes as Fin.
TEST(Codec, VarintsMasLargosDeLoNecesarioSeAceptan) {
  auto m = decode_message(hexa("8B 00"));
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(std::holds_alternative<Fin>(*m));
  // ElegirPantalla with 0xFFFFFFFF in the full five bytes.
  m = decode_message(hexa("07 FF FF FF FF 0F"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::get<ElegirPantalla>(*m).indice, 0xFFFFFFFFu);
}

// 0B completes a Fin, and the 01 02 03 after it are left unread.
TEST(Codec, BytesSobrantesSeIgnoran) {
  auto m = decode_message(hexa("0B 01 02 03"));
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(std::holds_alternative<Fin>(*m));
}

// A character field holding "ab" keeps only its first character.
TEST(Codec, CaracterDeVariosSignosTomaElPrimero) {
  auto m = decode_message(hexa("05 00 02 61 62 01"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::get<EventoTecla>(*m).tecla, Tecla::de_caracter(U'a'));
}

TEST(Codec, CuerposRechazados) {
  struct Caso {
    const char* nombre;
    const char* cuerpo;
  };
  // A tag's five-byte varint may use only the low four bits of its last byte, and a sixth byte is
  // too many. A length varint may take ten bytes, the last at most 01. A character is 1 to 4 bytes
  // of one valid UTF-8 character, so the surrogate ED A0 80 fails, as does the overlong C0 80 in a
  // text. Option and flag bytes must be 00 or 01.
  const Caso casos[] = {
      {"vacio", ""},
      {"etiqueta_17", "11"},
      {"etiqueta_enorme", "FF FF FF FF 0F"},
      {"etiqueta_quinto_byte_grande", "80 80 80 80 10"},
      {"etiqueta_seis_bytes", "80 80 80 80 80 00"},
      {"etiqueta_cortada", "80"},
      {"modificadores_flag_2", "04 00 02 00 00"},
      {"modificadores_cortado", "04 00 01"},
      {"clic_boton_3", "02 03 00 00 00 00 00 00 00 00 00"},
      {"tecla_17", "05 11 00"},
      {"caracter_5_bytes", "05 00 05 61 62 63 64 65 00"},
      {"caracter_0_bytes", "05 00 00 00"},
      {"caracter_no_utf8", "05 00 01 FF 00"},
      {"caracter_utf8_cortado", "05 00 01 C3 00"},
      {"caracter_sustituto", "05 00 03 ED A0 80 00"},
      {"texto_no_utf8", "0C 02 C3 28"},
      {"texto_sobrelargo", "0C 02 C0 80"},
      {"texto_cortado", "0C 05 68 6F"},
      {"longitud_11_bytes", "0C 80 80 80 80 80 80 80 80 80 80 00"},
      {"longitud_decimo_byte_2", "0C 80 80 80 80 80 80 80 80 80 02"},
      {"longitud_enorme", "0C FF FF FF FF FF FF FF FF FF 01"},
      {"opcion_2", "10 07 02 6F 6B 02 00"},
      {"opcion_sin_valor", "10 07 02 6F 6B 01"},
      {"u32_quinto_byte_0x10", "07 80 80 80 80 10"},
      {"i32_cortado", "03 00"},
      {"f32_cortado", "01 00 00 00 3F 00 00"},
      {"pantallas_de_mas", "08 00 FF FF FF FF 0F"},
      {"pantallas_cortadas", "08 00 02 00 00 00 00"},
      {"bienvenida_bool_mal", "08 00 00 01 01 03 00 00"},
      {"info_red_flag_2", "0E 00 00 00 00 02"},
      {"saludo_cortado", "00 02 03 41"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const Bytes b = hexa(c.cuerpo);
    auto m = decode_message(b);
    EXPECT_FALSE(m.has_value());
    // EXPECT_FALSE does not stop the test, so this guard keeps error() from being read after a
    // body that decoded.
    if (!m) {
      EXPECT_EQ(m.error().mensaje(), "mensaje mal formado");
    }
  }
}

// A text to type holds at most MAX_CARACTERES_TEXTO characters, counted as characters, not
// bytes; one more is refused like any malformed body. Other texts have no such limit.
TEST(Codec, TextoParaTeclearAcotado) {
  struct Caso {
    std::string_view caracter;
    std::size_t veces;
    bool aceptado;
  };
  // The bound counts characters, so é repeated MAX_CARACTERES_TEXTO times passes at twice the
  // bytes, while one emoji more fails.
  const Caso casos[] = {
      {"a", MAX_CARACTERES_TEXTO, true},
      {"a", MAX_CARACTERES_TEXTO + 1, false},
      {"\u00e9", MAX_CARACTERES_TEXTO, true},  // twice as many bytes
      {"\U0001F600", MAX_CARACTERES_TEXTO, true},
      {"\U0001F600", MAX_CARACTERES_TEXTO + 1, false},
      {"a", 1'000'000, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.caracter) + " × " + std::to_string(c.veces));
    std::string t;
    for (std::size_t i = 0; i < c.veces; ++i) t += c.caracter;
    auto m = decode_message(encode_message(Texto{t}));
    EXPECT_EQ(m.has_value(), c.aceptado);
    if (m) {
      EXPECT_EQ(std::get<Texto>(*m).texto, t);
    } else {
      EXPECT_EQ(m.error().mensaje(), "mensaje mal formado");
    }
  }
  // One character past the bound still decodes in Chat and Portapapeles.
  const std::string largo(MAX_CARACTERES_TEXTO + 1, 'x');
  EXPECT_TRUE(decode_message(encode_message(Chat{largo})).has_value());
  EXPECT_TRUE(decode_message(encode_message(Portapapeles{largo})).has_value());
}

// `n` bytes of valid UTF-8 that end with a two-byte character when `n` allows it.
std::string de_bytes(std::size_t n) {
  // n = 5 gives "a" + "ññ" and n = 4 gives "ññ"; what remains after the optional 'a' is even, so
  // the loop stops at exactly n.
  std::string s(n % 2, 'a');
  while (s.size() < n) s += "\u00f1";
  return s;
}

Bienvenida con_pantallas(std::size_t n, const std::string& nombre) {
  Bienvenida b{"PC", {}, true, false, true, "linux", false};
  for (std::size_t i = 0; i < n; ++i) b.pantallas.push_back({nombre, 1920, 1080, i == 0});
  return b;
}

// What the decoder says of a field one past its bound `limite`.
std::string pasado(std::string_view campo, std::size_t limite, std::string_view unidad = " bytes") {
  // pasado("pantallas", 64, "") gives "pantallas: 65, más de 64"; the default unit puts " bytes"
  // after the count.
  return std::string(campo) + ": " + std::to_string(limite + 1) + std::string(unidad) + ", más de " +
         std::to_string(limite);
}

// Every list and every bounded text of a message, at its bound and one past it: at the bound it
// goes through unchanged; past it the body is refused as malformed, with the field named. The
// texts without a bound of their own take whatever the frame holds.
TEST(Codec, CamposAcotados) {
  struct Caso {
    const char* campo;
    std::function<Mensaje(std::size_t)> con;  // the message with that field `n` long
    std::size_t limite;
    std::string error;  // the refusal's cause one past the bound; empty when unbounded
  };
  // de_bytes makes each bounded text end on a two-byte character, so the bound is reached in
  // bytes, and one past it is an odd length that begins with 'a'.
  const Caso casos[] = {
      {"Bienvenida.equipo",
       [](std::size_t n) { return Bienvenida{de_bytes(n), {}, true, true, true, "linux", true}; },
       MAX_BYTES_NOMBRE, pasado("nombre del equipo", MAX_BYTES_NOMBRE)},
      {"Bienvenida.pantallas", [](std::size_t n) { return con_pantallas(n, "DP-1"); }, MAX_PANTALLAS,
       pasado("pantallas", MAX_PANTALLAS, "")},
      {"Bienvenida.pantallas sin nombre", [](std::size_t n) { return con_pantallas(n, ""); }, MAX_PANTALLAS,
       pasado("pantallas", MAX_PANTALLAS, "")},
      {"Pantalla.nombre", [](std::size_t n) { return con_pantallas(3, de_bytes(n)); }, MAX_BYTES_NOMBRE,
       pasado("nombre de pantalla", MAX_BYTES_NOMBRE)},
      {"Bienvenida.sistema",
       [](std::size_t n) { return Bienvenida{"PC", {}, false, false, false, de_bytes(n), false}; },
       MAX_BYTES_NOMBRE, pasado("nombre del sistema", MAX_BYTES_NOMBRE)},
      {"Rechazo.motivo", [](std::size_t n) { return Rechazo{de_bytes(n)}; }, MAX_BYTES_MOTIVO,
       pasado("motivo del rechazo", MAX_BYTES_MOTIVO)},
      {"Portapapeles.texto", [](std::size_t n) { return Portapapeles{de_bytes(n)}; }, MAX_BYTES_PORTAPAPELES,
       pasado("texto del portapapeles", MAX_BYTES_PORTAPAPELES)},
      {"Resultado.salida",
       [](std::size_t n) {
         return Resultado{9, de_bytes(n), 0};
       },
       MAX_BYTES_SALIDA, pasado("salida del comando", MAX_BYTES_SALIDA)},
      // Cut where they are used (a name to 60 characters, a chat line to its most, a command's
      // notice to its start and end), or bounded by the greeting's own frame.
      {"Saludo.tecnico",
       [](std::size_t n) {
         // For the unbounded fields 1 << 20 is just a large size; both it and one byte more must
         // decode.
         return Saludo{2, de_bytes(n), "", 8192, ""};
       },
       1 << 20, ""},
      {"Saludo.clave",
       [](std::size_t n) {
         return Saludo{2, "Ana", de_bytes(n), 8192, ""};
       },
       1 << 20, ""},
      {"Saludo.codigo",
       [](std::size_t n) {
         return Saludo{2, "Ana", "", 8192, de_bytes(n)};
       },
       1 << 20, ""},
      {"Chat.texto", [](std::size_t n) { return Chat{de_bytes(n)}; }, 1 << 20, ""},
      {"Ejecutar.comando",
       [](std::size_t n) {
         return Ejecutar{3, de_bytes(n)};
       },
       1 << 20, ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.campo);
    const Mensaje justo = c.con(c.limite);
    auto m = decode_message(encode_message(justo));
    ASSERT_TRUE(m.has_value()) << m.error().completo();
    EXPECT_EQ(*m, justo);

    // One past the bound, an unbounded field only has to decode, while a bounded one must fail
    // with exactly that one cause.
    m = decode_message(encode_message(c.con(c.limite + 1)));
    if (c.error.empty()) {
      EXPECT_TRUE(m.has_value());
      continue;
    }
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().mensaje(), "mensaje mal formado");
    EXPECT_EQ(m.error().causas(), std::vector<std::string>{c.error});
  }
}

// A count is checked against its bound first, then against the bytes left, before anything is
// reserved for it: the welcome of 16,777,212 screens in 64 MiB is refused by its count alone.
TEST(Codec, CuentaDePantallas) {
  struct Caso {
    const char* nombre;
    std::uint64_t cuenta;
    std::size_t pantallas_escritas;  // of 4 bytes each
    std::string error;
  };
  // 16,777,212 screens of 4 bytes take 67,108,848 bytes, which together with the tag, the name and
  // the count still fit a 64 MiB frame. One over the bound fails on the bound even with all its
  // bytes, and at the bound with one screen short the body runs out instead.
  const Caso casos[] = {
      {"millones", 16'777'212, 0, "pantallas: 16777212, más de 64"},
      {"la mayor cuenta", ~std::uint64_t{0}, 0, "pantallas: 18446744073709551615, más de 64"},
      {"una de más con sus bytes", MAX_PANTALLAS + 1, MAX_PANTALLAS + 1,
       pasado("pantallas", MAX_PANTALLAS, "")},
      {"al límite sin sus bytes", MAX_PANTALLAS, MAX_PANTALLAS - 1, "el cuerpo termina antes de tiempo"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // A Bienvenida body written by hand, because a Mensaje cannot carry a count that disagrees
    // with its list: tag 8, the name "PC", then the count.
    Escritor e;
    e.u32(8);
    e.texto("PC");
    e.varint(c.cuenta);
    // Each screen is 4 bytes: the empty name's length, the two sizes of 1 as one-byte varints, and
    // the flag.
    for (std::size_t i = 0; i < c.pantallas_escritas; ++i) {
      e.texto("");
      e.u32(1);
      e.u32(1);
      e.booleano(false);
    }
    auto m = decode_message(e.datos());
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().causas(), std::vector<std::string>{c.error});
  }
}

// The welcome a computer writes about itself keeps to the bounds whatever its system reports:
// the first screens in their order, names cut at a character boundary; and the reader takes it.
TEST(Codec, BienvenidaPropiaAcotada) {
  // After the leading "x" every ñ starts at an odd offset. The expected cut of MAX_BYTES_NOMBRE -
  // 1 bytes means the character across the bound is dropped whole rather than split.
  const std::string largo = "x" + de_bytes(400);  // a two-byte character across the bound
  Bienvenida b = con_pantallas(MAX_PANTALLAS + 6, largo);
  // Each width is its own index, so the loop below proves the kept screens are the first ones, in
  // order.
  for (std::size_t i = 0; i < b.pantallas.size(); ++i) b.pantallas[i].ancho = std::uint32_t(i);
  b.equipo = largo;
  b.sistema = largo;
  acotar_bienvenida(b);
  ASSERT_EQ(b.pantallas.size(), MAX_PANTALLAS);
  const std::string cortado = largo.substr(0, MAX_BYTES_NOMBRE - 1);
  for (std::size_t i = 0; i < b.pantallas.size(); ++i) {
    EXPECT_EQ(b.pantallas[i].ancho, i);
    EXPECT_EQ(b.pantallas[i].nombre, cortado);
  }
  EXPECT_EQ(b.equipo, cortado);
  EXPECT_EQ(b.sistema, cortado);
  auto m = decode_message(encode_message(b));
  ASSERT_TRUE(m.has_value()) << m.error().completo();
  EXPECT_EQ(*m, Mensaje(b));

  // A welcome already within bounds must come out of acotar_bienvenida untouched.
  Bienvenida corta = con_pantallas(2, "DP-1");
  const Bienvenida antes = corta;
  acotar_bienvenida(corta);
  EXPECT_EQ(corta, antes);
}

// Seven bits go in each byte, low bits first, with the high bit set on every byte but the last:
// 300 becomes AC (0x2C | 0x80) then 02, and the u64 maximum takes ten bytes.
TEST(Codec, ElEscritorUsaLaFormaMasCorta) {
  struct Caso {
    std::uint64_t v;
    const char* bytes;
  };
  const Caso casos[] = {{0, "00"},
                        {127, "7F"},
                        {128, "80 01"},
                        {300, "AC 02"},
                        {0xFFFFFFFFFFFFFFFFull, "FF FF FF FF FF FF FF FF FF 01"}};
  for (const auto& c : casos) {
    Escritor e;
    e.varint(c.v);
    EXPECT_EQ(e.datos(), hexa(c.bytes)) << c.v;
    Lector l(e.datos());
    EXPECT_EQ(l.u64().value(), c.v);
  }
  // i32 values are zigzag-mapped first, so 0, -1, 1, -2 and 2 become the one-byte varints 0 to 4.
  const std::pair<std::int32_t, const char*> zz[] = {{0, "00"}, {-1, "01"}, {1, "02"}, {-2, "03"}, {2, "04"}};
  for (auto [v, b] : zz) {
    Escritor e;
    e.i32(v);
    EXPECT_EQ(e.datos(), hexa(b)) << v;
  }
}

}  // namespace
}  // namespace kv::proto
