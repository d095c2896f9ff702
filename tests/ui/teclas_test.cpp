// The window shell delivers each tap of a key even when two taps of it arrive between frames,
// and a Ctrl+V with its Ctrl let go first still as a Ctrl+V.
#include <gtest/gtest.h>

#include "proceso.h"

namespace kv::prueba {
namespace {

TEST(Teclas, DosToquesEntreCuadrosSonDosPulsaciones) {
  CarpetaTemporal dir;
  const pid_t pid = lanzar({KIVOTEL_TECLAS, "--opengl"}, dir.entorno(), dir.ruta() / "salida.txt");
  ASSERT_EQ(esperar(pid, std::chrono::seconds(60)), std::optional<int>(0))
      << leer_archivo(dir.ruta() / "salida.txt");
  EXPECT_EQ(leer_archivo(dir.ruta() / "salida.txt"), "2 1\n");
}

}  // namespace
}  // namespace kv::prueba
