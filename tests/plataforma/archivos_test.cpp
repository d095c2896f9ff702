#include "plataforma/archivos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../apoyo/entorno_prueba.h"
#include "plataforma/carpetas.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using prueba::EntornoPrueba;

std::size_t entradas(const fs::path& carpeta) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(carpeta)) ++n;
  return n;
}

TEST(ArchivosTest, EscrituraAtomicaReemplazaConElModoPedido) {
  EntornoPrueba entorno;
  const fs::path ruta = entorno.raiz() / "a.json";
  prueba::escribir_todo(ruta, "viejo contenido largo");
  ::chmod(ruta.c_str(), 0644);
  ASSERT_TRUE(escribir_atomico(ruta, "nuevo", 0600));
  EXPECT_EQ(prueba::leer_todo(ruta), "nuevo");
  EXPECT_EQ(prueba::modo(ruta), 0600u);
  ASSERT_TRUE(escribir_atomico(ruta, "", 0640));
  EXPECT_EQ(prueba::leer_todo(ruta), "");
  EXPECT_EQ(prueba::modo(ruta), 0640u);
  // Only the file itself and the two folders of the fixture remain: no temporary file.
  EXPECT_EQ(entradas(entorno.raiz()), 3u);
}

TEST(ArchivosTest, EscrituraEnCarpetaInexistenteFallaSinTocarNada) {
  EntornoPrueba entorno;
  auto r = escribir_atomico(entorno.raiz() / "no" / "a.json", "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().completo().empty());
}

TEST(ArchivosTest, LecturaConLimite) {
  EntornoPrueba entorno;
  const fs::path ruta = entorno.raiz() / "b";
  prueba::escribir_todo(ruta, std::string(100, 'x'));
  auto r = leer_archivo(ruta, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 100u);
  EXPECT_FALSE(leer_archivo(ruta, 99));
  EXPECT_FALSE(leer_archivo(entorno.raiz() / "falta", 100));
  EXPECT_FALSE(leer_archivo(entorno.raiz(), 100));  // a folder is not a file
}

TEST(ArchivosTest, CarpetaPrivadaSeCreaCon0700) {
  EntornoPrueba entorno;
  const fs::path c = entorno.raiz() / "x" / "y" / "z";
  ASSERT_TRUE(crear_carpeta_privada(c));
  EXPECT_EQ(prueba::modo(entorno.raiz() / "x"), 0700u);
  EXPECT_EQ(prueba::modo(c), 0700u);
  EXPECT_TRUE(crear_carpeta_privada(c));  // already there
}

TEST(ArchivosTest, CarpetaPrivadaRechazaEnlacesYArchivos) {
  EntornoPrueba entorno;
  fs::create_directories(entorno.raiz() / "destino");
  fs::create_directory_symlink(entorno.raiz() / "destino", entorno.raiz() / "enlace");
  EXPECT_FALSE(crear_carpeta_privada(entorno.raiz() / "enlace"));
  prueba::escribir_todo(entorno.raiz() / "archivo", "x");
  EXPECT_FALSE(crear_carpeta_privada(entorno.raiz() / "archivo"));
}

TEST(ArchivosTest, CarpetaTemporalAjenaSeRechaza) {
  EntornoPrueba entorno;
  const fs::path raiz = carpeta_temporal_privada();
  ASSERT_EQ(raiz, entorno.raiz() / "run" / "kivotel");
  fs::create_directories(raiz);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  ASSERT_EQ(::chown(raiz.c_str(), 54321, 54321), 0);
  EXPECT_FALSE(crear_carpeta_privada(raiz));
  EXPECT_FALSE(crear_carpeta_privada(raiz / "Kivotel"));  // inside it: the root is checked too
  ASSERT_EQ(::chown(raiz.c_str(), ::geteuid(), ::getegid()), 0);
  EXPECT_TRUE(crear_carpeta_privada(raiz / "Kivotel"));
}

TEST(ArchivosTest, EnlaceEnLugarDeLaCarpetaTemporalSeRechazaSinCrearNadaDentro) {
  EntornoPrueba entorno;
  const fs::path raiz = carpeta_temporal_privada();
  const fs::path ajena = entorno.raiz() / "ajena";
  fs::create_directories(ajena);
  fs::create_directory_symlink(ajena, raiz);
  EXPECT_FALSE(crear_carpeta_privada(raiz / "Kivotel"));
  EXPECT_FALSE(fs::exists(ajena / "Kivotel"));
}

}  // namespace
}  // namespace kv
