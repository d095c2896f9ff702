// The file-open dialog: how zenity's answer is read, the environment it gets, and a stand-in
// zenity run as the real dialog is.
#include "plataforma/dialogo_archivos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "../apoyo/espera.h"
#include "proceso.h"

namespace kv {
namespace {
namespace fs = std::filesystem;

using Rutas = std::vector<fs::path>;

TEST(DialogoArchivos, RespuestaDeZenity) {
  struct Caso {
    std::string salida;
    Rutas rutas;
  };
  const Caso casos[] = {
      {"", {}},    // cancelled
      {"\n", {}},  // nothing chosen
      {"/home/ana/informe.pdf\n", {"/home/ana/informe.pdf"}},
      {"/a/uno.txt//b/dos con espacios.txt//c/tres\n", {"/a/uno.txt", "/b/dos con espacios.txt", "/c/tres"}},
      // Line feeds inside names, one at the very end of the last name.
      {"/a\n/b//c/fin\n\n", {"/a\n/b", "/c/fin\n"}},
      // A leading pair of slashes is kept by GLib, first or later.
      {"//red/x///red/y\n", {"//red/x", "//red/y"}},
      // Names that are not UTF-8 come out as "(null)" and are left out.
      {"(null)//b/ok\n", {"/b/ok"}},
      {"/a/ok/(null)\n", {"/a/ok/(null)"}},  // indistinguishable from a real name; fails when sent
      // Whatever zenity's separator, a path is never cut inside a name.
      {"/x/a:b;c|d\n", {"/x/a:b;c|d"}},
  };
  for (const auto& c : casos) EXPECT_EQ(leer_rutas_zenity(c.salida), c.rutas) << c.salida;
  EXPECT_EQ(argumentos_zenity(),
            (std::vector<std::string>{"--file-selection", "--multiple", "--separator=/"}));
}

TEST(DialogoArchivos, EntornoDeZenity) {
  using V = std::vector<std::string>;
  // A UTF-8 locale stays; the file-name encoding overrides go.
  EXPECT_EQ(entorno_zenity(
                {"LANG=es_ES.UTF-8", "G_FILENAME_ENCODING=ISO-8859-1", "HOME=/h", "G_BROKEN_FILENAMES=1"}),
            (V{"LANG=es_ES.UTF-8", "HOME=/h"}));
  EXPECT_EQ(entorno_zenity({"LC_ALL=es_ES.utf8", "LANG=C"}), (V{"LC_ALL=es_ES.utf8", "LANG=C"}));
  // LC_ALL wins over LANG, then LC_CTYPE; a non-UTF-8 one becomes C.UTF-8.
  EXPECT_EQ(entorno_zenity({"LC_ALL=C", "LANG=es_ES.UTF-8"}), (V{"LANG=es_ES.UTF-8", "LC_ALL=C.UTF-8"}));
  EXPECT_EQ(entorno_zenity({"LC_CTYPE=es_ES.ISO-8859-1", "LANG=es_ES.UTF-8"}),
            (V{"LC_CTYPE=es_ES.ISO-8859-1", "LANG=es_ES.UTF-8", "LC_ALL=C.UTF-8"}));
  EXPECT_EQ(entorno_zenity({"PATH=/bin"}), (V{"PATH=/bin", "LC_ALL=C.UTF-8"}));
}

// A stand-in zenity: records its arguments, then answers `respuesta` with exit code `codigo`.
fs::path zenity_falso(const prueba::CarpetaTemporal& dir, const std::string& respuesta, int codigo) {
  const fs::path guion = dir.ruta() / "zenity";
  std::ofstream(guion) << "#!/bin/sh\n"
                       << "printf '%s\\n' \"$@\" > '" << (dir.ruta() / "argumentos").string() << "'\n"
                       << "printf '%s' '" << respuesta << "'\n"
                       << "exit " << codigo << "\n";
  fs::permissions(guion, fs::perms::owner_all);
  return guion;
}

TEST(DialogoArchivos, ZenityDeVerdadSinShell) {
  prueba::CarpetaTemporal dir;
  auto d = dialogo_archivos_zenity(zenity_falso(dir, "/tmp/uno//tmp/dos dos\n", 0).string());
  EXPECT_EQ(d->elegir(), (Rutas{"/tmp/uno", "/tmp/dos dos"}));
  EXPECT_EQ(prueba::leer_archivo(dir.ruta() / "argumentos"), "--file-selection\n--multiple\n--separator=/\n");

  // Cancelled: exit code 1, whatever it printed.
  EXPECT_TRUE(dialogo_archivos_zenity(zenity_falso(dir, "/tmp/uno\n", 1).string())->elegir().empty());
  // No such program: nothing.
  EXPECT_TRUE(dialogo_archivos_zenity((dir.ruta() / "no-existe").string())->elegir().empty());
  EXPECT_TRUE(dialogo_archivos_zenity("kivotel-no-existe-zenity")->elegir().empty());
}

TEST(DialogoArchivos, CerrarTerminaElDialogoAbiertoYLosSiguientes) {
  prueba::CarpetaTemporal dir;
  const fs::path abierto = dir.ruta() / "abierto";
  const fs::path guion = dir.ruta() / "zenity";
  // Shows itself, answers a file, and waits like a user who never picks.
  std::ofstream(guion) << "#!/bin/sh\n"
                       << "printf '/tmp/uno'\n"
                       << ": > '" << abierto.string() << "'\n"
                       << "exec sleep 1000\n";
  fs::permissions(guion, fs::perms::owner_all);
  auto d = dialogo_archivos_zenity(guion.string());

  auto eleccion = std::async(std::launch::async, [&] { return d->elegir(); });
  ASSERT_TRUE(prueba::esperar_que([&] { return fs::exists(abierto); }));
  d->cerrar();
  EXPECT_TRUE(eleccion.get().empty());

  fs::remove(abierto);
  EXPECT_TRUE(d->elegir().empty());
}

}  // namespace
}  // namespace kv
