// The record of what the input injector changed on a display: its text, the display's name, and
// which records the next start mends (only those of runs that have ended, on its own display).
#include "control/rastro.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "../apoyo/entorno_prueba.h"

namespace kv::control {
namespace {

namespace fs = std::filesystem;

Cambios ejemplo(std::string pantalla = ":7") {
  Cambios c;
  c.pantalla = std::move(pantalla);
  c.sin_repeticion = {113, 255};
  c.pulsadas = {8, 50, 113};
  c.botones = {1, 3};
  c.enlaces = {{247, 0x1000175}, {248, 0xf1}};
  return c;
}

std::vector<std::string> archivos(const fs::path& carpeta) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(carpeta)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

void escribir(const fs::path& p, const std::string& texto) { std::ofstream(p) << texto; }

std::string leer(const fs::path& p) {
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(Rastro, TextoDeIdaYVuelta) {
  for (const Cambios& c : {ejemplo(), Cambios{"localhost:10", {}, {}, {}, {}}}) {
    const std::string t = texto_de_cambios(c);
    EXPECT_EQ(cambios_de_texto(t), std::optional(c)) << t;
  }
}

TEST(Rastro, TextosQueNoSonUnRegistro) {
  const char* casos[] = {
      "",                                     // no display
      "pulsadas 50\n",                        // no display
      "pantalla\n",                           // a display without its name
      "pantalla :1 :2\n",                     // two names
      "pantalla :1\npulsadas 7\n",            // below the first keycode
      "pantalla :1\nsin-repeticion 256\n",    // beyond the last keycode
      "pantalla :1\npulsadas 5x\n",           // not a number
      "pantalla :1\nbotones 0\n",             // no button 0
      "pantalla :1\nenlaces 9=f1\n",          // a keysym without its 0x
      "pantalla :1\nenlaces 9=0x0\n",         // NoSymbol
      "pantalla :1\nenlaces 9=0x20000000\n",  // beyond the keysyms
      "pantalla :1\nenlaces 300=0xf1\n",      // beyond the last keycode
      "pantalla :1\nenlaces 9\n",             // a keycode without its keysym
      "pantalla :1\notra 1\n",                // unknown
  };
  for (const char* t : casos) EXPECT_EQ(cambios_de_texto(t), std::nullopt) << t;
}

TEST(Rastro, NombresDePantalla) {
  prueba::EntornoPrueba entorno;
  entorno.poner("DISPLAY", ":3.0");
  const std::pair<const char*, const char*> casos[] = {
      {":1", ":1"},
      {":1.0", ":1"},
      {"unix:1", ":1"},
      {"unix:1.2", ":1"},
      {"localhost:10.0", "localhost:10"},
      {"", ":3"},  // $DISPLAY
      {"sin-numero", ""},
      {":a", ""},
      {":1.x", ""},
      {"otro equipo:1", ""},
  };
  for (const auto& [dado, nombre] : casos) EXPECT_EQ(nombre_pantalla(dado), nombre) << dado;
  entorno.quitar("DISPLAY");
  EXPECT_EQ(nombre_pantalla(""), "");
}

// Records of the same display: the live one stays, the abandoned one is mended and goes, one
// that cannot be read goes; those of other displays stay, and so does one that could not be
// mended. A temporary left by a writer killed mid-write goes too.
TEST(Rastro, SoloSeReparaLoDeUnaEjecucionTerminadaEnLaMismaPantalla) {
  prueba::EntornoPrueba entorno;
  const fs::path carpeta = entorno.raiz() / "run" / "kivotel" / "teclado";
  Rastro vivo(carpeta);
  ASSERT_TRUE(vivo.guardar(ejemplo()));
  const auto solo_vivo = archivos(carpeta);
  ASSERT_EQ(solo_vivo.size(), 1u);
  EXPECT_EQ(cambios_de_texto(leer(carpeta / solo_vivo[0])), std::optional(ejemplo()));

  escribir(carpeta / "teclado-1-0", texto_de_cambios(ejemplo()));
  escribir(carpeta / "teclado-1-1", texto_de_cambios(ejemplo(":8")));
  escribir(carpeta / "teclado-1-2", "basura");
  escribir(carpeta / "teclado-1-3", texto_de_cambios(ejemplo(":9")));
  escribir(carpeta / ".kivotel-tmp.teclado.AbC123", "pantalla :7\n");
  std::vector<Cambios> reparados;
  reparar_rastros(carpeta, ":7", [&](const Cambios& c) {
    reparados.push_back(c);
    return true;
  });
  EXPECT_EQ(reparados, std::vector<Cambios>{ejemplo()});
  auto quedan = solo_vivo;
  quedan.insert(quedan.end(), {"teclado-1-1", "teclado-1-3"});
  std::sort(quedan.begin(), quedan.end());
  EXPECT_EQ(archivos(carpeta), quedan);

  reparar_rastros(carpeta, ":9", [&](const Cambios&) { return false; });  // the display was not there
  EXPECT_EQ(archivos(carpeta), quedan);

  // Nothing to put back: the record goes at once.
  ASSERT_TRUE(vivo.guardar(Cambios{":7", {}, {}, {}, {}}));
  EXPECT_EQ(archivos(carpeta), (std::vector<std::string>{"teclado-1-1", "teclado-1-3"}));
}

// Each change replaces the record whole, under the same name; the writer's end removes it.
TEST(Rastro, CadaCambioReemplazaElRegistroYElFinLoQuita) {
  prueba::EntornoPrueba entorno;
  const fs::path carpeta = carpeta_rastros();
  EXPECT_EQ(carpeta, entorno.raiz() / "run" / "kivotel" / "teclado");
  {
    Rastro r;
    Cambios c{":7", {}, {}, {}, {}};
    std::string nombre;
    for (std::uint8_t k = 10; k < 40; ++k) {
      c.pulsadas.insert(k);
      ASSERT_TRUE(r.guardar(c));
      const auto v = archivos(carpeta);
      ASSERT_EQ(v.size(), 1u);
      if (nombre.empty()) nombre = v[0];
      EXPECT_EQ(v[0], nombre);
      EXPECT_EQ(cambios_de_texto(leer(carpeta / nombre)), std::optional(c));
    }
    // Still live: a start meanwhile leaves it alone.
    reparar_rastros(carpeta, ":7", [](const Cambios&) { return true; });
    EXPECT_EQ(archivos(carpeta), std::vector<std::string>{nombre});
  }
  EXPECT_TRUE(archivos(carpeta).empty());
}

}  // namespace
}  // namespace kv::control
