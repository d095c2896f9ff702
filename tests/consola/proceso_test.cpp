#include "consola/proceso.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../apoyo/entorno_prueba.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

SalidaProceso sh(const std::string& orden, LimitesProceso limites = {}) {
  return run_process({"/bin/sh", "-c", orden}, limites);
}

// Whether the process `pid` is gone (or a zombie waiting for init), within a few seconds.
bool se_fue(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string linea;
    if (!st || !std::getline(st, linea) || linea.find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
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

// Past the bytes kept, what the command writes is read and counted: it runs to its end, never
// waiting on a full pipe, and the note's total is the whole output's, white space at its end
// left out as in shorter outputs.
TEST(Proceso, PasadoLoQueSeGuardaSeCuentaElTotal) {
  struct Caso {
    const char* orden;
    std::string principio;
    std::uint64_t total;
  };
  const std::string aes(24576, 'a');
  const Caso casos[] = {
      {"head -c 200000 /dev/zero | tr '\\0' a", aes, 200000},
      {"head -c 200000 /dev/zero | tr '\\0' a; printf '\\n \\n\\t\\n'", aes, 200000},
      // Only white space after the bytes kept: the end of these is the end of the output.
      {"head -c 98304 /dev/zero | tr '\\0' a; printf '\\n\\n\\n'", aes, 98304},
      // A character cut at the limit counts as its bytes, not as a replacement mark.
      {"head -c 98303 /dev/zero | tr '\\0' a; yes é | head -n 1000 | tr -d '\\n'", aes, 98303 + 2000},
      // 108,894 bytes with the last line end.
      {"seq 1 20000", "", 108893},
  };
  for (const auto& c : casos) {
    auto r = sh(c.orden);
    EXPECT_EQ(r.codigo, 0) << c.orden;
    const std::string nota = fmt::format("\n[… salida recortada: {} bytes en total]", c.total);
    EXPECT_TRUE(r.salida.ends_with(nota)) << c.orden << ": " << r.salida.substr(r.salida.rfind('\n'));
    EXPECT_EQ(r.salida.size(), LIMITE_TEXTO_SALIDA + nota.size()) << c.orden;
    EXPECT_TRUE(r.salida.starts_with(c.principio)) << c.orden;
  }
  EXPECT_TRUE(sh("seq 1 20000").salida.starts_with("1\n2\n3\n"));
}

// A child outside the group that keeps writing after the command has ended holds the reader no
// longer than the grace, and then the total is what was read: the note says it was more.
TEST(Proceso, SalidaQueNoAcabaSeDaComoMinimo) {
  prueba::EntornoPrueba entorno;
  const auto pidfile = entorno.raiz() / "yes";
  auto r = sh("setsid yes & echo $! > '" + pidfile.string() + "'");
  EXPECT_EQ(r.codigo, 0);
  const std::string inicio = "\n[… salida recortada: más de ";
  const auto nota = r.salida.rfind(inicio);
  ASSERT_NE(nota, std::string::npos) << r.salida.substr(r.salida.size() - 80);
  EXPECT_EQ(nota, LIMITE_TEXTO_SALIDA);
  EXPECT_TRUE(r.salida.ends_with(" bytes en total]"));
  EXPECT_GT(std::stoull(r.salida.substr(nota + inicio.size())), LIMITE_LECTURA_SALIDA);
  pid_t hijo = 0;
  std::ifstream(pidfile) >> hijo;
  ASSERT_GT(hijo, 0);
  EXPECT_TRUE(se_fue(hijo)) << "yes sigue escribiendo en un tubo cerrado";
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
  auto r = sh("echo antes; sleep 300 & echo $! > '" + pidfile.string() + "'; sleep 300", {.tiempo = 1s});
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

// At the limit the group is asked to end first: sort removes its temporary files. Killed at
// once, it used to leave them behind.
TEST(Proceso, AlLimiteElGrupoLimpiaAntesDeAcabar) {
  prueba::EntornoPrueba entorno;
  const auto tmp = entorno.raiz() / "tmp";
  std::filesystem::create_directories(tmp);
  entorno.poner("TMPDIR", tmp);
  // The stand-in disk fills fast with a small buffer: random lines never end.
  auto r = sh("sort -S 1M /dev/urandom", {.tiempo = 2s});
  EXPECT_EQ(r.codigo, std::nullopt);
  EXPECT_TRUE(r.salida.ends_with(NOTA_CORTADO)) << r.salida;
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "quedaron archivos temporales";
}

// What does not end when asked is killed once the grace has passed.
TEST(Proceso, LoQueNoAcabaSeMataTrasLaGracia) {
  auto r = sh("trap '' TERM; echo listo; while :; do sleep 1; done", {.tiempo = 1s, .gracia = 1s});
  EXPECT_EQ(r.codigo, std::nullopt);
  EXPECT_EQ(r.salida, std::string("listo") + std::string(NOTA_CORTADO));
}

// The program's exit stops the commands running then, one that ends when asked and one that
// ignores it (killed after the grace) alike, with their background children; a command started
// after it runs as usual.
TEST(Proceso, LaSalidaDelProgramaParaLoQueCorre) {
  prueba::EntornoPrueba entorno;
  const auto dir = entorno.raiz();
  struct Orden {
    std::string texto;
    std::filesystem::path pid;
    SalidaProceso r;
    std::thread hilo;
  };
  Orden ordenes[2];
  // Each writes its line, then the pid of a background child: once that is written, the line is
  // in the pipe.
  ordenes[0].texto = "echo uno; sleep 300 & echo $! > '" + (dir / "0").string() + "'; sleep 300";
  ordenes[1].texto =
      "trap '' TERM; echo dos; sleep 300 & echo $! > '" + (dir / "1").string() + "'; sleep 300";
  for (int i = 0; i < 2; ++i) {
    ordenes[i].pid = dir / std::to_string(i);
    ordenes[i].hilo = std::thread([&o = ordenes[i]] { o.r = sh(o.texto); });
  }
  auto escrito = [](const std::filesystem::path& p) {
    pid_t n = 0;
    std::ifstream f(p);
    return (f >> n) && n > 0;
  };
  for (auto& o : ordenes)
    while (!escrito(o.pid)) std::this_thread::sleep_for(20ms);

  stop_running_processes(500ms);
  for (auto& o : ordenes) o.hilo.join();
  EXPECT_EQ(ordenes[0].r.salida, "uno" + std::string(NOTA_PARADO));
  EXPECT_EQ(ordenes[1].r.salida, "dos" + std::string(NOTA_PARADO));
  for (auto& o : ordenes) {
    EXPECT_EQ(o.r.codigo, std::nullopt);
    pid_t hijo = 0;
    std::ifstream(o.pid) >> hijo;
    ASSERT_GT(hijo, 0);
    EXPECT_TRUE(se_fue(hijo)) << o.texto;
  }

  const auto despues = sh("echo otra");
  EXPECT_EQ(despues.salida, "otra");
  EXPECT_EQ(despues.codigo, 0);
}

// A command that grows without end stops at its memory bound, never near the computer's
// memory: tail over /dev/zero waits for a line that never comes.
TEST(Proceso, LaMemoriaTieneTope) {
  constexpr std::uint64_t tope = 64 << 20;
  auto r = sh("tail /dev/zero", {.memoria = tope});
  EXPECT_EQ(r.codigo, 1);
  EXPECT_EQ(r.salida, "tail: memory exhausted");
  // The largest child this test process waited for, itself or through sh.
  rusage uso{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &uso), 0);
  EXPECT_LT(static_cast<std::uint64_t>(uso.ru_maxrss) * 1024, tope + (16 << 20));
  // The console's own bound: a quarter of the memory, never more than 2 GiB.
  const auto total = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                     static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
  EXPECT_EQ(memoria_por_comando(), std::min<std::uint64_t>(total / 4, std::uint64_t{2} << 30));
}

// The MiB that each stand-in program of a command said it held when the command ended.
std::uint64_t mib_tomados(const std::filesystem::path& carpeta, std::initializer_list<const char*> nombres) {
  std::uint64_t total = 0;
  for (const char* n : nombres) {
    std::uint64_t mib = 0;
    std::ifstream(carpeta / n) >> mib;
    total += mib;
  }
  return total;
}

// The bound is on the command as a whole: a pipeline of three programs, each growing toward the
// bound of one process, is stopped once they hold more than it together, with a note saying
// why; its processes outside the group go with it. A command under the bound runs untouched.
TEST(Proceso, LaMemoriaDelComandoEntero) {
  prueba::EntornoPrueba entorno;
  const auto dir = entorno.raiz();
  constexpr std::uint64_t MIB = 1 << 20;
  constexpr std::uint64_t tope = 32 * MIB;
  const LimitesProceso limites{.memoria = 48 * MIB, .memoria_comando = tope};
  const std::string crece = KV_CRECE;
  auto programa = [&](int mib, const char* archivo, bool queda) {
    return fmt::format("{} {} '{}'{}", crece, mib, (dir / archivo).string(), queda ? " queda" : "");
  };

  const auto bajo = sh(
      programa(8, "a", false) + " | " + programa(8, "b", false) + " | " + programa(8, "c", false), limites);
  EXPECT_EQ(bajo.salida, "8");
  EXPECT_EQ(bajo.codigo, 0);

  struct Caso {
    std::string orden;
    bool fuera;  // its first program leaves the group
  };
  const Caso casos[] = {
      {programa(40, "a", true) + " | " + programa(40, "b", true) + " | " + programa(40, "c", true), false},
      // They would end only after a minute's grace: taking more in it, past an eighth over the
      // bound, ends them at once.
      {"trap '' TERM; " + programa(40, "a", true) + " | " + programa(40, "b", true) + " | " +
           programa(40, "c", true),
       false},
      {"setsid " + programa(40, "a", true) + " & echo $! > '" + (dir / "pid").string() + "'; " +
           programa(40, "b", true) + " | " + programa(40, "c", true),
       true},
  };
  for (const auto& c : casos) {
    LimitesProceso l = limites;
    l.gracia = 60s;
    auto r = sh(c.orden, l);
    EXPECT_EQ(r.codigo, std::nullopt) << c.orden;
    EXPECT_EQ(r.salida, "\n[cortado: usó más de 32.0 MB de memoria]") << c.orden;
    // Without the whole bound each would reach its 40 MiB: 120 together.
    const std::uint64_t tomados = mib_tomados(dir, {"a", "b", "c"});
    EXPECT_GT(tomados * MIB, tope / 2) << c.orden;
    EXPECT_LE(tomados * MIB, 2 * tope) << c.orden;
    if (c.fuera) {
      pid_t fuera = 0;
      std::ifstream(dir / "pid") >> fuera;
      ASSERT_GT(fuera, 0);
      EXPECT_TRUE(se_fue(fuera)) << c.orden;
    }
  }
}

// The console runs every command in the home folder, where the allow-list judges relative
// paths to lie, whatever folder this program was started in.
TEST(Proceso, LaConsolaCorreEnLaCarpetaPersonal) {
  prueba::EntornoPrueba entorno;
  prueba::escribir_todo(entorno.home() / "notas.txt", "en casa\n");
  const auto antes = std::filesystem::current_path();
  std::filesystem::current_path("/");
  const SalidaComando pwd = run_powershell("pwd");
  const SalidaComando cat = run_powershell("cat notas.txt");
  std::filesystem::current_path(antes);
  EXPECT_EQ(pwd.salida, entorno.home().string());
  EXPECT_EQ(cat.salida, "en casa");
  // A $HOME that names no folder gives way to the account's home.
  entorno.poner("HOME", entorno.raiz() / "no-existe");
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  if (std::filesystem::is_directory(pw->pw_dir)) {
    EXPECT_EQ(run_powershell("pwd").salida, pw->pw_dir);
  }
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
