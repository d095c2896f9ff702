#include "consola/proceso.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kv {
namespace {

using namespace std::chrono_literals;

SalidaProceso sh(const std::string& orden, std::chrono::steady_clock::duration limite = LIMITE_COMANDO) {
  return run_process({"/bin/sh", "-c", orden}, limite);
}

TEST(Proceso, CodigosDeSalidaYSalida) {
  struct Caso {
    const char* orden;
    const char* salida;
    std::optional<std::int32_t> codigo;
  };
  const Caso casos[] = {
      {"true", "", 0},
      {"echo hola; exit 3", "hola", 3},
      {"echo error >&2; exit 1", "error", 1},
      {"printf 'a\\n\\n\\n  \\n'", "a", 0},
      {"kill -TERM $$", "", 128 + SIGTERM},
      {"exit 255", "", 255},
      {"printf 'x\\377y'", "x\xEF\xBF\xBDy", 0},
      {"read x; echo \"[$x]\"", "[]", 0},  // standard input is empty
  };
  for (const auto& c : casos) {
    auto r = sh(c.orden);
    EXPECT_EQ(r.salida, c.salida) << c.orden;
    EXPECT_EQ(r.codigo, c.codigo) << c.orden;
  }
}

TEST(Proceso, SalidaLargaSeRecorta) {
  auto r = sh("head -c 30000 /dev/zero | tr '\\0' a");
  ASSERT_EQ(r.codigo, 0);
  EXPECT_EQ(r.salida, std::string(24576, 'a') + "\n[… salida recortada: 30000 bytes en total]");
}

TEST(Proceso, SoloSeLeenLosPrimeros98304Bytes) {
  auto r = sh("head -c 200000 /dev/zero | tr '\\0' a");
  EXPECT_EQ(r.salida, std::string(24576, 'a') + "\n[… salida recortada: 98304 bytes en total]");
}

TEST(Proceso, RecorteEnLimiteDeCaracter) {
  // 24,575 ASCII bytes then "é" (2 bytes): the cut falls inside it and backs up.
  const std::string texto = std::string(24575, 'a') + "\xC3\xA9" + "zz";
  EXPECT_EQ(truncate_output(texto), std::string(24575, 'a') + "\n[… salida recortada: 24579 bytes en total]");
  EXPECT_EQ(truncate_output("hola \r\n\t "), "hola");
  EXPECT_EQ(truncate_output(std::string(24576, 'b') + "   "), std::string(24576, 'b'));
}

TEST(Proceso, ElLimiteMataAlGrupoEntero) {
  const auto dir = std::filesystem::temp_directory_path() / ("kv-proceso-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto pidfile = dir / "hijo";
  auto r = sh("echo antes; sleep 300 & echo $! > '" + pidfile.string() + "'; sleep 300", 1s);
  EXPECT_EQ(r.codigo, std::nullopt);
  EXPECT_EQ(r.salida, "antes\n[cortado: tardó más de 60 s]");
  std::ifstream f(pidfile);
  pid_t hijo = 0;
  f >> hijo;
  ASSERT_GT(hijo, 0);
  // The background child was in the group and is gone (reaped by init, or a zombie at most).
  bool vivo = true;
  for (int i = 0; i < 100 && vivo; ++i) {
    std::ifstream st("/proc/" + std::to_string(hijo) + "/stat");
    std::string linea;
    vivo = st && std::getline(st, linea) && linea.find(") Z") == std::string::npos;
    if (vivo) std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(vivo);
  std::filesystem::remove_all(dir);
}

TEST(Proceso, HijoQueRetieneElTuboNoBloqueaParaSiempre) {
  // The shell ends at once; its background child keeps the pipe for 5 s, past the 2-s grace.
  auto r = sh("echo listo; setsid sleep 5 >/dev/stdout 2>&1 &");
  EXPECT_EQ(r.codigo, 0);
  EXPECT_EQ(r.salida, "listo");
}

TEST(Proceso, ProgramaInexistente) {
  auto r = run_process({"/nonexistent/programa"});
  EXPECT_EQ(r.codigo, std::nullopt);
  EXPECT_EQ(r.salida, "No se pudo ejecutar: No such file or directory");
}

// The console runs sh even where pwsh is installed: this computer reports "linux", so the
// technician checks proposed commands with the sh rules, and sh must be what runs them.
TEST(Proceso, ShAunqueHayaPwsh) {
  const char* antes = std::getenv("PATH");
  const std::string guardado = antes ? antes : "";
  const auto dir = std::filesystem::temp_directory_path() / ("kv-pwsh-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream f(dir / "pwsh");
    f << "#!/bin/sh\necho pwsh\n";
  }
  std::filesystem::permissions(dir / "pwsh", std::filesystem::perms::owner_all);
  ::setenv("PATH", (dir.string() + ":" + guardado).c_str(), 1);
  EXPECT_EQ(console_argv("Get-Date"), (std::vector<std::string>{"/bin/sh", "-c", "Get-Date"}));
  const SalidaComando s = run_powershell("echo uno # it's");
  EXPECT_EQ(s.salida, "uno");
  EXPECT_EQ(s.codigo, 0);
  EXPECT_EQ(SISTEMA_CONSOLA, "linux");
  ::setenv("PATH", guardado.c_str(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kv
