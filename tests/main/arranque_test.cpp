/*
 * Tests startup behaviour: choosing OpenGL from arguments or a marker path, refusing to relaunch
 * when OpenGL is already in use, log line format and appending, panic text, the window-error
 * message, and the panic hook chaining to the previous one. A child process also checks that two
 * panics before the first frame lead to a single relaunch. ConCarpeta points the environment at a
 * temporary folder before each test.
 */
#include "main/arranque.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "base/panico.h"
#include "base/version.h"
#include "proceso.h"

namespace kv::arranque {
namespace {
namespace fs = std::filesystem;

class ConCarpeta : public ::testing::Test {
 protected:
  void SetUp() override { prueba::usar_entorno(dir_.entorno()); }
  prueba::CarpetaTemporal dir_;
};

// OpenGL is chosen only for an exact "--opengl" argument anywhere in the list, or when something
// exists at the marker path.
TEST_F(ConCarpeta, EleccionDeOpenGL) {
  const fs::path marcador = dir_.ruta() / "usar-opengl";
  struct Caso {
    std::vector<std::string> args;
    bool esperado;
  };
  const Caso casos[] = {
      {{}, false},           {{"--opengl"}, true},    {{"--al-iniciar", "--opengl"}, true},
      {{"--OpenGL"}, false}, {{"--opengl=1"}, false}, {{" --opengl"}, false},
  };
  for (const auto& c : casos)
    EXPECT_EQ(use_opengl(c.args, marcador), c.esperado) << ::testing::PrintToString(c.args);

  fs::create_directory(marcador);  // a folder of that name counts like the file
  EXPECT_TRUE(use_opengl({}, marcador));
  fs::remove(marcador);
  prueba::leer_archivo(marcador);
  { std::ofstream(marcador) << "error"; }
  EXPECT_TRUE(use_opengl({}, marcador));
  // The marker lives in the config folder.
  EXPECT_EQ(opengl_marker_path(), dir_.config() / "usar-opengl");
}

// The saved arguments already contain --opengl, so relaunch refuses and writes neither the marker
// nor the log.
TEST_F(ConCarpeta, ConOpenGLYaEnUsoNoSeRelanza) {
  char a0[] = "kivotel";
  char a1[] = "--opengl";
  char* argv[] = {a0, a1, nullptr};
  guardar_argumentos(2, argv);
  EXPECT_FALSE(relaunch_with_opengl("falla"));
  EXPECT_FALSE(fs::exists(opengl_marker_path()));
  EXPECT_FALSE(fs::exists(log_path()));
  // Resets the saved arguments so later tests do not see --opengl.
  guardar_argumentos(0, argv);
}

// Embedded newlines in the message are kept, and exactly one newline ends the line.
TEST(Log, FormatoDeLinea) {
  EXPECT_EQ(linea_log(1700000000, "hola"),
            "[1700000000] Kivotel " + std::string(kv::VERSION_PROGRAMA) + " \xC2\xB7 hola\n");
  EXPECT_EQ(linea_log(0, "dos\nlíneas"),
            "[0] Kivotel " + std::string(kv::VERSION_PROGRAMA) + " \xC2\xB7 dos\nlíneas\n");
}

// The second call appends to the file rather than replacing it.
TEST_F(ConCarpeta, CadaEntradaSeAnade) {
  append_log("primera");
  append_log("segunda");
  const std::string log = prueba::leer_archivo(dir_.config() / "kivotel.log");
  EXPECT_TRUE(std::regex_match(log, std::regex("\\[[0-9]+\\] Kivotel 1\\.0\\.3 \xC2\xB7 primera\n"
                                               "\\[[0-9]+\\] Kivotel 1\\.0\\.3 \xC2\xB7 segunda\n")))
      << log;
}

TEST(Panico, Texto) {
  EXPECT_EQ(texto_panico("src/a.cpp:10:5", "algo"), "panicked at src/a.cpp:10:5:\nalgo");
  // An empty message drops the trailing colon and line break.
  EXPECT_EQ(texto_panico("src/a.cpp:10:5", ""), "panicked at src/a.cpp:10:5");
}

TEST(MensajeVentana, CuatroParrafos) {
  EXPECT_EQ(
      mensaje_error_ventana("sin GPU", "/x/kivotel.log"),
      "Kivotel no pudo abrir su ventana en este equipo.\n\nCausa: sin GPU\n\n"
      "Suele pasar en servidores o máquinas virtuales sin aceleración de video. Instale o actualice el "
      "controlador de video (o habilite la aceleración 3D de la máquina virtual) y vuelva a abrirlo.\n\n"
      "Detalle guardado en: /x/kivotel.log");
}

TEST_F(ConCarpeta, PanicoTrasElPrimerCuadroVaAlLogYAlGanchoPrevio) {
  std::vector<std::string> previos;
  std::mutex m;
  auto original = instalar_gancho_panico([&](std::string_view lugar, std::string_view msg) {
    std::lock_guard l(m);
    previos.push_back(std::string(lugar) + "|" + std::string(msg));
  });
  // The callback returns true, which matches the case in the test name: the first frame is already
  // drawn, so the panic is only logged and passed on.
  instalar_panic_hook([] { return true; });
  std::thread([] { con_captura("hilo", [] { panic("se rompió"); }); }).join();
  // Restores the previous hook so other tests are not affected.
  instalar_gancho_panico(original);

  ASSERT_EQ(previos.size(), 1u);
  EXPECT_EQ(previos[0], "hilo|se rompió");
  const std::string log = prueba::leer_archivo(dir_.config() / "kivotel.log");
  EXPECT_TRUE(std::regex_match(
      log,
      std::regex(
          "\\[[0-9]+\\] Kivotel 1\\.0\\.3 \xC2\xB7 error: panicked at .*arranque_test\\.cpp:[0-9]+:[0-9]+:\n"
          "se rompió\n")))
      << log;
}

// The child panics on two threads at once. It should exit with status 0, start exactly one child,
// write the panic text to the marker, and add one log entry, counted by its '['.
TEST(PanicoAntesDelPrimerCuadro, DosHilosUnSoloRelanzamiento) {
  prueba::CarpetaTemporal dir;
  const pid_t pid = prueba::lanzar({KIVOTEL_PANICO_DOBLE}, dir.entorno(), dir.ruta() / "salida.txt");
  EXPECT_EQ(prueba::esperar(pid, std::chrono::seconds(60)), 0);  // relaunched: status 0
  const fs::path hijos = dir.ruta() / "hijos.txt";
  EXPECT_TRUE(
      prueba::esperar_que([&] { return !prueba::leer_archivo(hijos).empty(); }, std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // room for a second one, which must not come
  EXPECT_EQ(prueba::leer_archivo(hijos), "hijo\n");
  const std::string marcador = prueba::leer_archivo(dir.config() / "usar-opengl");
  EXPECT_TRUE(std::regex_match(marcador,
                               std::regex("panicked at .*panico_doble\\.cpp:[0-9]+:[0-9]+:\ndos a la vez\n")))
      << marcador;
  const std::string log = prueba::leer_archivo(dir.config() / "kivotel.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '['), 1) << log;
}

}  // namespace
}  // namespace kv::arranque
