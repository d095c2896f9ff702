/*
 * Tests device key storage and the variant setting. load_device_key keeps the 32-byte seed in two
 * copies: the file equipo.key in the config folder and the binary value "equipo" in the value
 * store. Each run repairs either copy from the other, and a new key is made only when neither copy
 * is valid. parse_variant, save_variant and load_variant store a small number as text in the
 * config folder and read it back.
 */
#include "estado/llave.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "../apoyo/entorno_prueba.h"
#include "plataforma/carpetas.h"
#include "plataforma/registro.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using prueba::EntornoPrueba;

// n copies of byte b, used for both valid 32-byte contents and wrong-length contents.
std::string bytes(std::uint8_t b, std::size_t n = 32) { return std::string(n, static_cast<char>(b)); }

LlaveEquipo::Semilla semilla(std::uint8_t b) {
  LlaveEquipo::Semilla s{};
  s.fill(b);
  return s;
}

class LlaveTest : public ::testing::Test {
 protected:
  EntornoPrueba entorno;
  fs::path archivo() const { return entorno.config() / "equipo.key"; }
  std::optional<ValorRegistro> copia() const { return leer_valor("equipo"); }
};

// The first run creates a 0600 file inside a 0700 folder plus a binary store copy. The second run
// returns the same seed without rewriting the file, so its modification time stays unchanged.
TEST_F(LlaveTest, PrimerInicioCreaAmbasCopiasYElSegundoNoEscribe) {
  const LlaveEquipo k = load_device_key();
  ASSERT_TRUE(fs::exists(archivo()));
  EXPECT_EQ(fs::file_size(archivo()), 32u);
  EXPECT_EQ(prueba::modo(archivo()), 0600u);
  EXPECT_EQ(prueba::modo(entorno.config()), 0700u);
  auto c = copia();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tipo, TipoValor::Binario);
  EXPECT_EQ(c->datos, std::string(k.semilla().begin(), k.semilla().end()));

  const auto antes = fs::last_write_time(archivo());
  const LlaveEquipo k2 = load_device_key();
  EXPECT_EQ(k2.semilla(), k.semilla());
  EXPECT_EQ(fs::last_write_time(archivo()), antes);
}

// The public half must match the Ed25519 public key that libsodium derives from the same seed.
TEST_F(LlaveTest, LaPublicaEsLaDeEd25519) {
  const LlaveEquipo k(semilla(7));
  unsigned char pk[32], sk[64];
  // sodium_init returns a negative value only when initialisation fails.
  ASSERT_EQ(sodium_init() < 0, false);
  crypto_sign_seed_keypair(pk, sk, k.semilla().data());
  EXPECT_EQ(0, std::memcmp(pk, k.publica().data(), 32));
}

// file content (none = missing) × value-store copy (none = missing) → key used, copies after.
struct CasoReparacion {
  const char* nombre;
  std::optional<std::string> archivo;
  std::optional<ValorRegistro> registro;
  std::optional<std::uint8_t> esperada;  // none: a fresh key
};

// A copy counts only if it is exactly 32 bytes, and in the store it must also have binary type.
// When both copies are valid the file wins, and any invalid copy is overwritten from the chosen
// key.
TEST_F(LlaveTest, MatrizDeReparacion) {
  const CasoReparacion casos[] = {
      {"iguales", bytes(1), ValorRegistro{TipoValor::Binario, bytes(1)}, 1},
      {"distintas: gana el archivo", bytes(1), ValorRegistro{TipoValor::Binario, bytes(2)}, 1},
      {"sin registro", bytes(1), std::nullopt, 1},
      {"registro de 16 bytes", bytes(1), ValorRegistro{TipoValor::Binario, bytes(2, 16)}, 1},
      {"registro de texto", bytes(1), ValorRegistro{TipoValor::Texto, bytes(2)}, 1},
      {"archivo de 31 bytes", bytes(1, 31), ValorRegistro{TipoValor::Binario, bytes(2)}, 2},
      {"archivo de 33 bytes", bytes(1, 33), ValorRegistro{TipoValor::Binario, bytes(2)}, 2},
      {"sin archivo", std::nullopt, ValorRegistro{TipoValor::Binario, bytes(2)}, 2},
      {"ninguna", std::nullopt, std::nullopt, std::nullopt},
      {"ninguna válida", bytes(1, 5), ValorRegistro{TipoValor::Binario, bytes(2, 33)}, std::nullopt},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    std::error_code ec;
    // Each case starts from an empty home so copies left by the previous case cannot leak in.
    fs::remove_all(entorno.home(), ec);
    fs::create_directories(entorno.home());
    if (c.archivo) prueba::escribir_todo(archivo(), *c.archivo);
    if (c.registro) {
      ASSERT_TRUE(escribir_valor("equipo", *c.registro));
    }

    const LlaveEquipo k = load_device_key();
    if (c.esperada) {
      EXPECT_EQ(k.semilla(), semilla(*c.esperada));
    }
    // For cases that make a fresh key the seed is unknown, so the test only checks that both
    // copies now hold it.
    const std::string esperado(k.semilla().begin(), k.semilla().end());
    EXPECT_EQ(prueba::leer_todo(archivo()), esperado);
    auto r = copia();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tipo, TipoValor::Binario);
    EXPECT_EQ(r->datos, esperado);
  }
}

// With the config folder gone, the store copy restores the same identity and the file is recreated
// with mode 0600.
TEST_F(LlaveTest, BorrarLaCarpetaDeConfiguracionConservaLaIdentidad) {
  const LlaveEquipo k = load_device_key();
  fs::remove_all(entorno.config());
  const LlaveEquipo k2 = load_device_key();
  EXPECT_EQ(k2.publica(), k.publica());
  EXPECT_EQ(fs::file_size(archivo()), 32u);
  EXPECT_EQ(prueba::modo(archivo()), 0600u);
}

// After trimming and at most one '+', digits with a value of 0 to 15 are accepted, leading zeros
// included. Anything else gives 0, including values that overflow. The case with leading non-ASCII
// bytes before "3" still yields 3, while a lone \xff yields 0.
TEST(VarianteTest, Lectura) {
  struct Caso {
    std::string texto;
    std::uint8_t valor;
  } const casos[] = {
      {"7", 7},
      {"7\n", 7},
      {"+7", 7},
      {" 12 ", 12},
      {"15", 15},
      {"007", 7},
      {"16", 0},
      {"255", 0},
      {"256", 0},
      {"-1", 0},
      {"7a", 0},
      {"", 0},
      {"+", 0},
      {"++7", 0},
      {"1 2", 0},
      {"\xff", 0},
      {"\xe2\x80\x83"
       "3",
       3},
      {"99999999999999999999", 0},
  };
  for (const auto& c : casos) EXPECT_EQ(parse_variant(c.texto), c.valor) << "texto: " << c.texto;
}

// A missing file reads as 0. save_variant writes 200 as plain text anyway, but loading applies the
// same range rule and returns 0.
TEST(VarianteTest, GuardarYCargar) {
  EntornoPrueba entorno;
  EXPECT_EQ(load_variant(), 0);
  save_variant(12);
  EXPECT_EQ(prueba::leer_todo(entorno.config() / "variante"), "12");
  EXPECT_EQ(load_variant(), 12);
  save_variant(200);
  EXPECT_EQ(prueba::leer_todo(entorno.config() / "variante"), "200");
  EXPECT_EQ(load_variant(), 0);
}

}  // namespace
}  // namespace kv
