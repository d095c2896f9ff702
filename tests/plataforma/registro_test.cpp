/*
 * Checks a named-value store that keeps each value in a file under the data folder's registro
 * subfolder. escribir_valor saves a type with the bytes. leer_valor returns both, or only the
 * bytes when a requested type matches, and borrar_valor removes the value. Names are validated
 * before any access, and with no data folder nothing is stored or read.
 */
#include "plataforma/registro.h"

#include <gtest/gtest.h>

#include "../apoyo/entorno_prueba.h"
#include "plataforma/carpetas.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using prueba::EntornoPrueba;

TEST(RegistroTest, GuardaElTipoYLosBytes) {
  EntornoPrueba entorno;
  // The length is passed explicitly so the string keeps the embedded NUL, along with the 0xff
  // byte.
  const std::string binario("\0\1\2\xff", 4);
  ASSERT_TRUE(escribir_valor("equipo", {TipoValor::Binario, binario}));
  ASSERT_TRUE(escribir_valor("nombre", {TipoValor::Texto, "Kivotel"}));
  auto v = leer_valor("equipo");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->tipo, TipoValor::Binario);
  EXPECT_EQ(v->datos, binario);
  EXPECT_EQ(leer_valor("equipo", TipoValor::Binario), binario);
  // A type mismatch yields nothing rather than the bytes.
  EXPECT_FALSE(leer_valor("equipo", TipoValor::Texto));
  EXPECT_EQ(leer_valor("nombre", TipoValor::Texto), "Kivotel");
  EXPECT_FALSE(leer_valor("nombre", TipoValor::Binario));

  const fs::path carpeta = *carpeta_datos() / "registro";
  // The folder is owner-only (0700) and each value file is 0600.
  EXPECT_EQ(prueba::modo(carpeta), 0700u);
  EXPECT_EQ(prueba::modo(carpeta / "equipo"), 0600u);
  // The store lives outside the config folder.
  EXPECT_FALSE(fs::exists(config_folder()));
}

TEST(RegistroTest, ValoresAusentesDanadosYNombresInvalidos) {
  EntornoPrueba entorno;
  EXPECT_FALSE(leer_valor("falta"));
  const fs::path carpeta = *carpeta_datos() / "registro";
  // Content not in the stored format reads as absent, as does a file that only starts like one.
  prueba::escribir_todo(carpeta / "roto", "basura");
  EXPECT_FALSE(leer_valor("roto"));
  prueba::escribir_todo(carpeta / "tipo", "kvreg1Xdatos");
  EXPECT_FALSE(leer_valor("tipo"));
  // Empty names, slashes, a leading dot and spaces are rejected, and both write and read refuse
  // them.
  for (const char* n : {"", "../fuera", "a/b", ".oculto", "con espacio"}) {
    EXPECT_FALSE(nombre_valor_valido(n)) << n;
    EXPECT_FALSE(escribir_valor(n, {TipoValor::Texto, "x"})) << n;
    EXPECT_FALSE(leer_valor(n)) << n;
  }
  // Letters, digits, underscore and hyphen are accepted.
  EXPECT_TRUE(nombre_valor_valido("equipo_2-b"));
}

TEST(RegistroTest, Borrar) {
  EntornoPrueba entorno;
  ASSERT_TRUE(escribir_valor("v", {TipoValor::Texto, "x"}));
  EXPECT_TRUE(borrar_valor("v"));
  EXPECT_FALSE(leer_valor("v"));
  // Deleting an absent value still succeeds.
  EXPECT_TRUE(borrar_valor("v"));
}

TEST(RegistroTest, SinCarpetaDeDatosNoHayValores) {
  EntornoPrueba entorno;
  entorno.quitar("HOME");
  // With both variables gone carpeta_datos is empty, so both writing and reading fail.
  entorno.quitar("XDG_DATA_HOME");
  EXPECT_FALSE(escribir_valor("v", {TipoValor::Texto, "x"}));
  EXPECT_FALSE(leer_valor("v"));
}

}  // namespace
}  // namespace kv
