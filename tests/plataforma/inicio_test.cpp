/*
 * Checks the login autostart entry. linea_exec quotes the executable path into an Exec line, and
 * contenido_autostart wraps that line in a fixed [Desktop Entry] text. set_autostart writes or
 * removes that file under HOME's .config/autostart, and autostart_enabled reads it back. Each test
 * runs in an EntornoPrueba so the file lands in a throwaway home. The last tests put a file or
 * folder where the entry or its folder should be, to reach each failure.
 */
#include "plataforma/inicio.h"

#include <gtest/gtest.h>

#include "../apoyo/entorno_prueba.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using prueba::EntornoPrueba;

TEST(InicioTest, LineaExecConComillasYEscapes) {
  // The path is always wrapped in double quotes. Quote, backtick, dollar and backslash get a
  // backslash that is itself doubled ("a\"b" becomes "a\\"b"), % is doubled, and newline and tab
  // become \n and \t. Non-ASCII UTF-8 and shell metacharacters pass unchanged.
  struct Caso {
    const char* ruta;
    const char* exec;
  } const casos[] = {
      {"/usr/bin/kivotel", R"("/usr/bin/kivotel" --al-iniciar)"},
      {"/opt/Mi Programa/kivotel", R"("/opt/Mi Programa/kivotel" --al-iniciar)"},
      {"/opt/a\"b", R"("/opt/a\\"b" --al-iniciar)"},
      {"/opt/$HOME/`x`", R"("/opt/\\$HOME/\\`x\\`" --al-iniciar)"},
      {"/opt/a\\b", R"("/opt/a\\\\b" --al-iniciar)"},
      {"/opt/100%/k", R"("/opt/100%%/k" --al-iniciar)"},
      {"/opt/ñandú/k", R"("/opt/ñandú/k" --al-iniciar)"},
      {"/opt/a\nb\tc", R"("/opt/a\nb\tc" --al-iniciar)"},
      {"/opt/'x';|&<>*?#()~", R"("/opt/'x';|&<>*?#()~" --al-iniciar)"},
  };
  for (const auto& c : casos) {
    auto r = linea_exec(c.ruta);
    ASSERT_TRUE(r) << c.ruta;
    EXPECT_EQ(*r, c.exec) << c.ruta;
  }
  // A byte that is not valid UTF-8, or another control character such as 0x01, makes linea_exec
  // return nothing.
  EXPECT_FALSE(linea_exec("/opt/\xff"));
  EXPECT_FALSE(linea_exec("/opt/a\x01"));
}

TEST(InicioTest, ContenidoDeLaEntrada) {
  auto c = contenido_autostart("/opt/Kivotel/kivotel");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Kivotel\n"
            "Exec=\"/opt/Kivotel/kivotel\" --al-iniciar\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(InicioTest, ActivarDosVecesYDesactivar) {
  EntornoPrueba entorno;
  const fs::path ruta = entorno.home() / ".config" / "autostart" / "Kivotel.desktop";
  EXPECT_EQ(ruta_autostart(), ruta);
  EXPECT_FALSE(autostart_enabled());
  // Disabling with no entry present still succeeds.
  EXPECT_TRUE(set_autostart(false));  // nothing to remove: no error

  ASSERT_TRUE(set_autostart(true));
  const std::string primero = prueba::leer_todo(ruta);
  // Enabling again rewrites identical bytes, so repeated calls are harmless.
  ASSERT_TRUE(set_autostart(true));
  EXPECT_EQ(prueba::leer_todo(ruta), primero);
  EXPECT_TRUE(autostart_enabled());
  // The entry points at the running test binary, so its Exec line is built from ruta_ejecutable.
  auto programa = ruta_ejecutable();
  ASSERT_TRUE(programa);
  EXPECT_EQ(primero, *contenido_autostart(*programa));
  EXPECT_NE(primero.find("Exec=\"" + programa->string() + "\" --al-iniciar\n"), std::string::npos);

  ASSERT_TRUE(set_autostart(false));
  EXPECT_FALSE(fs::exists(ruta));
  EXPECT_FALSE(autostart_enabled());
}

TEST(InicioTest, EntradasQueNoCuentan) {
  EntornoPrueba entorno;
  const fs::path ruta = ruta_autostart();
  struct Caso {
    const char* texto;
    bool activa;
  } const casos[] = {
      {"[Desktop Entry]\nExec=x\n", true},        {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nName=Kivotel\n", false}, {"[Otro]\nExec=x\n", false},
      {"[Desktop Entry]\nExec=\n", false},
  };
  // An entry counts only with a [Desktop Entry] group, a non-empty Exec and no Hidden=true.
  for (const auto& c : casos) {
    prueba::escribir_todo(ruta, c.texto);
    EXPECT_EQ(autostart_enabled(), c.activa) << c.texto;
  }
  fs::remove(ruta);
  // A directory at the entry's path is not a valid entry.
  fs::create_directories(ruta);  // a folder in its place
  EXPECT_FALSE(autostart_enabled());
}

TEST(InicioTest, ErroresConLosTextosDeAjustes) {
  EntornoPrueba entorno;
  // The autostart folder cannot be made: a file stands where it should be.
  prueba::escribir_todo(entorno.home() / ".config" / "autostart", "x");
  auto r = set_autostart(true);
  ASSERT_FALSE(r);
  // The whole message, compared through completo(), is the one returned when the autostart folder
  // cannot be created.
  EXPECT_EQ(r.error().completo(), "No se pudo abrir el registro de inicio de Windows.");
  fs::remove(entorno.home() / ".config" / "autostart");
  // The entry cannot be replaced: a non-empty folder stands in its place.
  fs::create_directories(ruta_autostart() / "dentro");
  // A non-empty folder cannot be replaced by the file, so writing fails with the second message.
  r = set_autostart(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().completo(), "No se pudo escribir en el registro de inicio de Windows.");
}

}  // namespace
}  // namespace kv
