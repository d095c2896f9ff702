/*
 * Tests the UTF-8 text helpers: validation, replacement of bad sequences, cutting by scalars or
 * bytes, trimming of Unicode spaces, removal of control and format characters, marking of
 * invisible characters in a command, singular and plural counts, template filling, and reading an
 * environment variable only when it holds valid UTF-8. Table-driven tests stream the failing input
 * after EXPECT_EQ, so a failure names its case.
 */
#include "base/texto.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(Utf8, ValidaYRechaza) {
  struct Caso {
    std::string bytes;
    bool valido;
  } casos[] = {
      {"", true},
      {"hola ñandú — ¿sí?", true},
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"\x80", false},              // lone continuation
      {"a\xFF"
       "b",
       false},
  };
  // The empty string counts as valid; a single bad byte between good ones, as in the last case,
  // makes the whole string invalid.
  for (const auto& c : casos) EXPECT_EQ(es_utf8(c.bytes), c.valido) << c.bytes;
}

TEST(Utf8, ReemplazaSecuenciasInvalidas) {
  EXPECT_EQ(utf8_con_reemplazo("a\xFF"
                               "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_con_reemplazo("ñ"), "ñ");
  // The input mixes a truncated, an overlong and a surrogate sequence; only the validity of the
  // result is checked here, not how many replacement marks appear.
  EXPECT_TRUE(es_utf8(utf8_con_reemplazo("\xE2\x82\xC0\xAF\xED\xA0\x80z")));
}

TEST(Utf8, CortesPorEscalaresYBytes) {
  EXPECT_EQ(contar_escalares("añ€😀"), 4u);
  // The emoji is one scalar though it takes four bytes, so a cut at 4 scalars keeps everything
  // before "x".
  EXPECT_EQ(cortar_escalares("añ€😀x", 4), "añ€😀");
  EXPECT_EQ(cortar_escalares("ab", 10), "ab");
  // "€" is 3 bytes: a 2-byte cut backs up to the character boundary.
  EXPECT_EQ(cortar_bytes("a€", 2), "a");
  // A 4-byte cut fits "a" (1 byte) plus "€" (3 bytes) exactly, so nothing is dropped.
  EXPECT_EQ(cortar_bytes("a€", 4), "a€");
}

TEST(Utf8, RecortaEspaciosUnicode) {
  // Non-ASCII spaces at either end are trimmed along with ASCII tab, newline and space.
  EXPECT_EQ(recortar("\u00A0\u3000 hola\t\n\u2009"), "hola");
  EXPECT_EQ(recortar("   "), "");
  EXPECT_EQ(recortar_inicio("  a "), "a ");
  EXPECT_EQ(recortar_final("  a "), "  a");
  EXPECT_EQ(recortar("ñ"), "ñ");
}

// ESC, CR, LF and the C1 NEL are dropped, but the printable "[31m" that followed ESC stays.
TEST(Utf8, QuitaControles) { EXPECT_EQ(sin_controles("Ana\x1B[31m\r\n\u0085López"), "Ana[31mLópez"); }

// Text from outside loses the characters that reorder or hide what is drawn around them; the
// visible ones next to them stay.
TEST(Utf8, QuitaCaracteresDeFormato) {
  struct Caso {
    std::string entrada;
    std::string esperado;
  } casos[] = {
      {"factura\u202Efdp.exe", "facturafdp.exe"},                            // right-to-left override
      {"\u202Aa\u202Bb\u202Cc\u202Dd", "abcd"},                              // embeddings, pop
      {"\u2066x\u2067y\u2068z\u2069", "xyz"},                                // isolates
      {"l\u200Bs\u200C \u200D-\u200E\u200F", "ls -"},                        // zero width, marks
      {"\uFEFFAna\u2060\u2061\u2062\u2063\u2064\u2065\u206A\u206F", "Ana"},  // BOM, invisibles
      {"co\u00ADmo\u061C\u180E", "como"},                                    // soft hyphen, marks
      {"\u0600\u06DD\u070F\u0890\u08E2\uFFF9\uFFFB", ""},
      {"\U000110BD\U00013430\U0001343F\U0001BCA0\U0001D173\U000E0001\U000E0041\U000E007F", ""},
      // Neighbours of the format characters are kept.
      {"\u00AC\u00AE\u200A\u2010\u2029\u205F\u2070\uFEFE\uFFFC\U000E0080",
       "\u00AC\u00AE\u200A\u2010\u2029\u205F\u2070\uFEFE\uFFFC\U000E0080"},
      {"Técnico 😀 ñandú", "Técnico 😀 ñandú"},
  };
  // These characters are removed outright, where marcar_invisibles below replaces them with a
  // mark.
  for (const auto& c : casos) EXPECT_EQ(sin_controles(c.entrada), c.esperado) << c.entrada;
  EXPECT_TRUE(es_formato(0x202E));
  EXPECT_TRUE(es_formato(0xE007F));
  EXPECT_FALSE(es_formato(0x20));
  // es_formato takes a code point; the highest one, 0x10FFFF, is not a format character.
  EXPECT_FALSE(es_formato(0x10FFFF));
}

// A command as it is shown: lines and tabs as they are, anything invisible as the mark.
TEST(Utf8, MarcaLoInvisibleDeUnComando) {
  struct Caso {
    std::string entrada;
    std::string esperado;
  } casos[] = {
      {"echo uno\tdos\necho tres", "echo uno\tdos\necho tres"},
      {"echo tres\r\necho \"cuatro\x1b"
       "cinco\"",
       "echo tres\ufffd\necho \"cuatro\ufffdcinco\""},
      {"a\x7f"
       "b\u0085c\x01",
       "a\ufffdb\ufffdc\ufffd"},
      {"ls\u202e -la\u200b", "ls\ufffd -la\ufffd"},
      {"t\xE9"
       "cnico",
       "t\ufffdcnico"},
      {"Técnico ñandú \ufffd", "Técnico ñandú \ufffd"},
  };
  // Unlike sin_controles, tab and LF are kept while CR, DEL, C1 controls, format characters and an
  // invalid Latin-1 byte each become U+FFFD; an existing U+FFFD passes through unchanged.
  for (const auto& c : casos) EXPECT_EQ(marcar_invisibles(c.entrada), c.esperado) << c.entrada;
}

TEST(Conteo, SingularYPlural) {
  EXPECT_EQ(contar(0, "archivo", "archivos"), "0 archivos");
  // Only a count of exactly 1 takes the singular form; 0 takes the plural.
  EXPECT_EQ(contar(1, "archivo", "archivos"), "1 archivo");
  EXPECT_EQ(contar(2, "modelo disponible", "modelos disponibles"), "2 modelos disponibles");
  EXPECT_EQ(contar(1, "modelo disponible", "modelos disponibles"), "1 modelo disponible");
}

TEST(Plantilla, RellenaEnOrden) {
  EXPECT_EQ(rellenar("{} de {}", {"uno", "dos"}), "uno de dos");
  // With fewer values than placeholders, the unfilled "{}" stays as written; an unused value is
  // dropped.
  EXPECT_EQ(rellenar("{} y {}", {"solo"}), "solo y {}");
  EXPECT_EQ(rellenar("sin huecos", {"x"}), "sin huecos");
}

TEST(Entorno, SoloUtf8Valido) {
  ::setenv("KV_PRUEBA_UTF8", "técnico", 1);
  EXPECT_EQ(entorno_utf8("KV_PRUEBA_UTF8"), "técnico");
  ::setenv("KV_PRUEBA_UTF8",
           "t\xE9"
           "cnico",
           1);  // Latin-1, not UTF-8
  // Invalid bytes yield nullopt, not a string with replacement marks.
  EXPECT_EQ(entorno_utf8("KV_PRUEBA_UTF8"), std::nullopt);
  ::unsetenv("KV_PRUEBA_UTF8");
  // An unset variable also yields nullopt, so a caller cannot tell it from invalid text.
  EXPECT_EQ(entorno_utf8("KV_PRUEBA_UTF8"), std::nullopt);
}

}  // namespace
}  // namespace kv
