/*
 * Checks where the platform folders land as the test environment's variables are removed one by
 * one. The config folder falls from XDG_CONFIG_HOME to HOME's .config, then to the runtime folder,
 * then to a per-user folder under /tmp. The data folder has no fallback once HOME is gone. The
 * received-files folder follows the download entry of user-dirs.dirs, whose parser is also tested
 * alone with a fixed home.
 */
#include "plataforma/carpetas.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "../apoyo/entorno_prueba.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using prueba::EntornoPrueba;

TEST(CarpetasTest, CarpetaDeConfiguracion) {
  EntornoPrueba entorno;
  // The config folder is exactly the environment's config path, and accesses_path is that folder
  // joined with "accesos.json".
  EXPECT_EQ(config_folder(), entorno.config());
  EXPECT_EQ(accesses_path(), entorno.config() / "accesos.json");
  EXPECT_FALSE(fs::exists(config_folder()));  // computing it creates nothing

  entorno.quitar("XDG_CONFIG_HOME");
  EXPECT_EQ(config_folder(), entorno.home() / ".config" / "Tarvessa" / "Kivotel" / "config");
  // A relative XDG_CONFIG_HOME counts as unset, so the result stays the HOME-based path above.
  entorno.poner("XDG_CONFIG_HOME", "relativa");  // not absolute: ignored
  EXPECT_EQ(config_folder(), entorno.home() / ".config" / "Tarvessa" / "Kivotel" / "config");

  entorno.quitar("XDG_CONFIG_HOME");
  entorno.quitar("HOME");
  // With neither XDG_CONFIG_HOME nor HOME, the runtime folder is used; the environment points
  // XDG_RUNTIME_DIR under raiz()/run.
  EXPECT_EQ(config_folder(), entorno.raiz() / "run" / "kivotel");
  entorno.quitar("XDG_RUNTIME_DIR");
  // Last fallback: "/tmp/kivotel-" plus the effective uid, e.g. uid 1000 gives /tmp/kivotel-1000.
  EXPECT_EQ(config_folder(), fs::path("/tmp/kivotel-" + std::to_string(::geteuid())));
}

TEST(CarpetasTest, CarpetaDeDatos) {
  EntornoPrueba entorno;
  EXPECT_EQ(carpeta_datos(), entorno.home() / ".local" / "share" / "Tarvessa" / "Kivotel");
  // With or without XDG_DATA_HOME the result is under HOME's .local/share.
  entorno.quitar("XDG_DATA_HOME");
  EXPECT_EQ(carpeta_datos(), entorno.home() / ".local" / "share" / "Tarvessa" / "Kivotel");
  entorno.quitar("HOME");
  // Unlike the config folder, the data folder has no runtime or /tmp fallback, so the result is
  // empty.
  EXPECT_FALSE(carpeta_datos().has_value());
}

TEST(CarpetasTest, DescargasSegunUserDirs) {
  const fs::path home = "/home/ana";
  struct Caso {
    const char* texto;
    std::optional<fs::path> esperada;
  } const casos[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n", fs::path("/home/ana/Descargas")},
      {"# comentario\nXDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n  XDG_DOWNLOAD_DIR=\"/datos/bajadas\"  \n",
       fs::path("/datos/bajadas")},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Mis \\\"cosas\\\"\"", fs::path("/home/ana/Mis \"cosas\"")},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"relativa\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/sin-comillas\n", std::nullopt},
      {"", std::nullopt},
  };
  // In these cases only a double-quoted value that is absolute or starts with "$HOME/" counts;
  // escaped quotes are unescaped, comment lines and surrounding spaces are skipped, and bare
  // $HOME, relative, unquoted or missing values give nothing.
  for (const auto& c : casos) EXPECT_EQ(carpeta_descargas_de(c.texto, home), c.esperada) << c.texto;
}

TEST(CarpetasTest, CarpetaDeRecibidos) {
  EntornoPrueba entorno;
  // With no user-dirs.dirs file, downloads default to HOME/Downloads.
  EXPECT_EQ(received_files_folder(), entorno.home() / "Downloads" / "Kivotel");
  prueba::escribir_todo(entorno.home() / ".config" / "user-dirs.dirs",
                        "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n");
  EXPECT_EQ(received_files_folder(), entorno.home() / "Descargas" / "Kivotel");
  // Choosing the folder does not create it.
  EXPECT_FALSE(fs::exists(entorno.home() / "Descargas"));
  entorno.quitar("HOME");
  // Without HOME, the Kivotel subfolder goes under the runtime fallback that config_folder also
  // uses.
  EXPECT_EQ(received_files_folder(), entorno.raiz() / "run" / "kivotel" / "Kivotel");
}

}  // namespace
}  // namespace kv
