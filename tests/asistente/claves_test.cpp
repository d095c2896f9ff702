// The API key files: sealed for this user under the per-user master key, written atomically
// with owner-only permissions, unreadable for another master key.
#include "asistente/claves.h"

#include <gtest/gtest.h>

#include "../apoyo/entorno_prueba.h"
#include "plataforma/protegido.h"

namespace kv {
namespace {

using prueba::EntornoPrueba;
using prueba::leer_todo;
using prueba::modo;

TEST(ClavesApi, IdaYVueltaConCarpetasNuevasYPermisos) {
  EntornoPrueba entorno;
  ASSERT_FALSE(std::filesystem::exists(entorno.config()));
  EXPECT_EQ(load_api_key(Proveedor::Claude), std::nullopt);

  ASSERT_TRUE(save_api_key(Proveedor::Claude, "  sk-ant-clave-1\n").has_value());
  EXPECT_EQ(api_key_path(Proveedor::Claude), entorno.config() / "ia.key");
  EXPECT_EQ(load_api_key(Proveedor::Claude), "sk-ant-clave-1");
  // Claude and Otro share one file; DeepSeek has its own.
  EXPECT_EQ(load_api_key(Proveedor::Otro), "sk-ant-clave-1");
  EXPECT_EQ(load_api_key(Proveedor::DeepSeek), std::nullopt);
  ASSERT_TRUE(save_api_key(Proveedor::DeepSeek, "sk-ds-2").has_value());
  EXPECT_EQ(load_api_key(Proveedor::DeepSeek), "sk-ds-2");
  EXPECT_EQ(api_key_path(Proveedor::DeepSeek), entorno.config() / "ia-deepseek.key");

  // Owner-only files, the master key outside the config folder, the key never in clear.
  EXPECT_EQ(modo(entorno.config() / "ia.key"), 0600u);
  EXPECT_EQ(modo(entorno.config()), 0700u);
  EXPECT_EQ(modo(master_key_path()), 0600u);
  EXPECT_EQ(master_key_path(),
            entorno.home() / ".local" / "share" / "Tarvessa" / "Kivotel" / "proteccion.key");
  EXPECT_EQ(leer_todo(entorno.config() / "ia.key").find("sk-ant"), std::string::npos);
  EXPECT_EQ(leer_todo(master_key_path()).size(), 32u);
  // No temporary file is left behind.
  std::size_t archivos = 0;
  for (const auto& e : std::filesystem::directory_iterator(entorno.config())) {
    (void)e;
    ++archivos;
  }
  EXPECT_EQ(archivos, 2u);

  // Deleting the config folder keeps the master key; a new key file opens again.
  std::filesystem::remove_all(entorno.config());
  EXPECT_EQ(load_api_key(Proveedor::Claude), std::nullopt);
  ASSERT_TRUE(save_api_key(Proveedor::Claude, "sk-3").has_value());
  EXPECT_EQ(load_api_key(Proveedor::Otro), "sk-3");

  ASSERT_TRUE(remove_api_key(Proveedor::Claude).has_value());
  ASSERT_TRUE(remove_api_key(Proveedor::Claude).has_value());  // already gone
  EXPECT_EQ(load_api_key(Proveedor::Claude), std::nullopt);
}

TEST(ClavesApi, SinClave) {
  EntornoPrueba entorno;
  ASSERT_TRUE(save_api_key(Proveedor::Claude, "sk-1").has_value());
  const std::string bueno = leer_todo(entorno.config() / "ia.key");

  auto con = [&](const std::string& contenido) {
    prueba::escribir_todo(entorno.config() / "ia.key", contenido);
    return load_api_key(Proveedor::Claude);
  };
  // Blank once opened, a damaged blob, a blob without its header, plain text.
  auto blanco = proteger_datos(" \n\t ");
  ASSERT_TRUE(blanco.has_value());
  EXPECT_EQ(con(*blanco), std::nullopt);
  auto invalido = proteger_datos("sk-\xff");
  ASSERT_TRUE(invalido.has_value());
  EXPECT_EQ(con(*invalido), std::nullopt);
  std::string danado = bueno;
  danado.back() ^= 1;
  EXPECT_EQ(con(danado), std::nullopt);
  EXPECT_EQ(con(bueno.substr(4)), std::nullopt);
  EXPECT_EQ(con("sk-en-claro"), std::nullopt);
  EXPECT_EQ(con(bueno), "sk-1");
  auto con_salto = proteger_datos("sk-x\r\n");
  ASSERT_TRUE(con_salto.has_value());
  EXPECT_EQ(con(*con_salto), "sk-x");
}

// A file sealed under another master key (another user, another computer) opens for nobody.
TEST(ClavesApi, OtraLlaveMaestra) {
  EntornoPrueba entorno;
  ASSERT_TRUE(save_api_key(Proveedor::DeepSeek, "sk-ajena").has_value());
  const std::string blob = leer_todo(entorno.config() / "ia-deepseek.key");

  EntornoPrueba otro;
  prueba::escribir_todo(otro.config() / "ia-deepseek.key", blob);
  EXPECT_EQ(load_api_key(Proveedor::DeepSeek), std::nullopt);  // no master key here at all
  ASSERT_TRUE(save_api_key(Proveedor::Claude, "sk-propia").has_value());
  EXPECT_EQ(load_api_key(Proveedor::DeepSeek), std::nullopt);  // a different master key
  EXPECT_EQ(load_api_key(Proveedor::Claude), "sk-propia");
}

TEST(ClavesApi, ErrorAlGuardar) {
  EntornoPrueba entorno;
  // The config folder's place is taken by a file.
  prueba::escribir_todo(entorno.config(), "x");
  auto r = save_api_key(Proveedor::Claude, "sk-secreta");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().completo().starts_with("No se pudo guardar la API key: ")) << r.error().completo();
  EXPECT_EQ(r.error().completo().find("sk-secreta"), std::string::npos);
}

TEST(ClavesApi, LlaveMaestraAjenaNoSeUsa) {
  EntornoPrueba entorno;
  // A master key that is not a regular file of 32 bytes is neither used nor replaced.
  prueba::escribir_todo(master_key_path(), "corta");
  EXPECT_FALSE(save_api_key(Proveedor::Claude, "sk-1").has_value());
  EXPECT_EQ(leer_todo(master_key_path()), "corta");
}

}  // namespace
}  // namespace kv
