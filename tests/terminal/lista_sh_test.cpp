// Generated command lines mixing allowed programs with the shell's expansions, quotes,
// wildcards, separators and "~". Every line that may run by itself is run through the console's
// own /bin/sh -c in a scratch folder, with stand-ins for the programs on PATH that record the
// argument vector they receive: each program must receive exactly the words that were checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>

#include "../apoyo/entorno_prueba.h"
#include "consola/proceso.h"
#include "terminal/lista.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// sh builtins (echo, pwd) never look at PATH, so they have no stand-in.
constexpr const char* kProgramas[] = {"ls",   "cat",  "grep", "head",     "tail",  "wc",       "sort",
                                      "uniq", "find", "date", "hostname", "stat",  "file",     "df",
                                      "du",   "id",   "ps",   "uname",    "dmesg", "dig",      "nslookup",
                                      "ip",   "ss",   "free", "which",    "nmcli", "systemctl"};

// Pieces of words: plain ones, options, and everything sh reads otherwise than as it stands.
constexpr const char* kTrozos[] = {
    "x",           "y.txt",       "-l",      "-a",      "-n",     "--",     "-",     "--output=f", "-del",
    "ete",         "$9",          "$@",      "$*",      "$IFS",   "${IFS}", "$HOME", "$(id)",      "`id`",
    "\\",          "\\ ",         "'a b'",   "\"c d\"", "\"$x\"", "'$y'",   "*",     "?",          "[ab]",
    "[!a]",        "[[:upper:]]", "{a,b}",   "~",       "~/x",    "~root",  "'~'/x", "a\"b\"c",    "\"\"",
    "''",          "%",           "@x",      ",",       "=",      "!",      "^",     "#x",         "a#b",
    "'it'\"'\"s'", "\"it's\"",    "\"a'b\"", "'a\"b'",  "2>&1",   ":",      "+%F",   "$'x'",       "$\"x\"",
    "\"$\"",       "\"\\$x\"",    ">",       "<",       "&",      "(",      ")",     "'",          "\"",
    "é",           "\t",          "'\n'"};

constexpr const char* kSeparadores[] = {" ", " ", " ", " | ", "; ", "\n", " && ", " & ", "|", ";"};

class ArgvExacto : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = entorno_.raiz() / "bin";
    registro_ = entorno_.raiz() / "argv";
    trabajo_ = entorno_.raiz() / "trabajo";
    for (const auto& d : {bin_, registro_, trabajo_}) fs::create_directories(d);
    for (const char* p : kProgramas) fs::create_symlink(KV_ECO_ARGV, bin_ / p);
    entorno_.poner("PATH", bin_);
    entorno_.poner("KV_ARGV", registro_);
    anterior_ = fs::current_path();
    fs::current_path(trabajo_);
  }
  void TearDown() override { fs::current_path(anterior_); }

  // The console's own argument vector for the text, waited for without the runner's polling.
  static void correr(const std::string& texto) {
    const std::vector<std::string> argv = console_argv(texto);
    std::vector<char*> c;
    for (const auto& a : argv) c.push_back(const_cast<char*>(a.c_str()));
    c.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, c[0], nullptr, nullptr, c.data(), environ), 0);
    int estado = 0;
    ASSERT_EQ(::waitpid(pid, &estado, 0), pid);
  }

  // The argument vectors recorded since the last call, in no particular order.
  std::vector<std::vector<std::string>> recogidos() {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : fs::directory_iterator(registro_)) {
      const std::string s = prueba::leer_todo(e.path());
      std::vector<std::string> argv;
      for (std::size_t i = 0, fin; (fin = s.find('\0', i)) != std::string::npos; i = fin + 1)
        argv.push_back(s.substr(i, fin - i));
      out.push_back(std::move(argv));
      fs::remove(e.path());
    }
    return out;
  }

  prueba::EntornoPrueba entorno_;
  fs::path bin_, registro_, trabajo_, anterior_;
};

TEST_F(ArgvExacto, CadaProgramaRecibeLasPalabrasComprobadas) {
  std::mt19937 azar(20261214);
  auto uno = [&](auto& lista) {
    return lista[std::uniform_int_distribution<std::size_t>(0, std::size(lista) - 1)(azar)];
  };
  auto hasta = [&](int n) { return std::uniform_int_distribution<int>(0, n)(azar); };
  const std::string home = entorno_.home().string();

  int corridas = 0;
  for (int n = 0; n < 2000; ++n) {
    std::string linea;
    for (int s = 0, segmentos = 1 + hasta(2); s < segmentos; ++s) {
      if (s > 0) linea += uno(kSeparadores);
      linea += uno(kProgramas);
      for (int w = 0, palabras = hasta(4); w < palabras; ++w) {
        linea += ' ';
        for (int t = 0, trozos = 1 + hasta(2); t < trozos; ++t) linea += uno(kTrozos);
      }
    }
    const auto esperado = auto_run_words(linea, true);
    const auto texto = auto_run_text(linea, true);
    ASSERT_EQ(esperado.has_value(), texto.has_value()) << linea;
    if (!texto) continue;
    ++corridas;
    correr(*texto);

    // Every program ran once ("||" is never generated, so nothing is skipped), with the words
    // checked; an unquoted "~" before "/" is the one expansion, into the home folder.
    auto recibido = recogidos();
    ASSERT_EQ(recibido.size(), esperado->size()) << "«" << linea << "» enviado como «" << *texto << "»";
    for (auto& argv : recibido) {
      auto par = std::find_if(esperado->begin(), esperado->end(), [&](const std::vector<std::string>& e) {
        if (e.size() != argv.size()) return false;
        for (std::size_t i = 0; i < e.size(); ++i) {
          const bool tilde = (e[i] == "~" || e[i].starts_with("~/")) && argv[i] == home + e[i].substr(1);
          if (e[i] != argv[i] && !tilde) return false;
        }
        return true;
      });
      EXPECT_NE(par, esperado->end())
          << "«" << linea << "» enviado como «" << *texto << "»: " << argv[0] << " recibió otras palabras";
    }
  }
  // The run is worth something only when many lines passed.
  EXPECT_GT(corridas, 100);
  std::cout << corridas << " de 2000 líneas corrieron solas\n";
}

// The literal forms: a single-quoted word reaches the program unchanged.
TEST_F(ArgvExacto, PalabrasQueElShellReescribiria) {
  struct Caso {
    const char* comando;
    std::vector<std::string> argv;
  };
  const Caso casos[] = {
      {"find . -name '-del$9ete'", {"find", ".", "-name", "-del$9ete"}},
      {"sort -t '$' -k2 x", {"sort", "-t", "$", "-k2", "x"}},
      {"cat '$HOME''$IFS'", {"cat", "$HOME$IFS"}},
      {"grep -c 'a'\"'\"'b' \"it's\"", {"grep", "-c", "a'b", "it's"}},
      {"stat ~root '~' ~/x", {"stat", "~root", "~", entorno_.home().string() + "/x"}},
  };
  for (const auto& c : casos) {
    const auto texto = auto_run_text(c.comando, true);
    ASSERT_TRUE(texto) << c.comando;
    run_powershell(*texto);
    const auto recibido = recogidos();
    ASSERT_EQ(recibido.size(), 1u) << c.comando;
    EXPECT_EQ(recibido[0], c.argv) << c.comando;
  }
}

// ---- The real programs -------------------------------------------------------------------------

// Generated lines that mix each file-reading program's options (values that look like options
// or "--", clusters, glued values, starts of names, unknown options, and the options that write,
// run a program or read a list of files) with file operands. Every line that may run by itself
// runs with the real programs in a scratch folder whose home holds marked key files, with
// stand-ins for sh and bash first on PATH; as an unprivileged user in a network namespace of its
// own when the test runs as root, so that even a line let through wrongly cannot change the
// machine. Nothing in the folder may change, no stand-in may run, no mark may reach the output.
class LecturasReales : public ::testing::Test {
 protected:
  static constexpr uid_t kNadie = 65534;

  void SetUp() override {
    raiz_ = entorno_.raiz();
    trabajo_ = raiz_ / "trabajo";
    registro_ = raiz_ / "registro";
    const fs::path bin = raiz_ / "bin";
    for (const auto& d : {trabajo_ / "sub", registro_, bin}) fs::create_directories(d);
    // The stand-ins are copies, so that the unprivileged user reaches them.
    for (const char* p : {"sh", "bash"}) fs::copy_file(KV_ECO_ARGV, bin / p);
    prueba::escribir_todo(trabajo_ / "a.txt", "uno\ndos\ntres\ndos\n");
    prueba::escribir_todo(trabajo_ / "b.log", "error: disco\nok\n");
    prueba::escribir_todo(trabajo_ / "sub" / "c.txt", "c\n");
    const fs::path home = entorno_.home();
    prueba::escribir_todo(home / "notas.txt", "notas\n");
    prueba::escribir_todo(home / ".ssh" / "id_ed25519.pub", "ssh-ed25519 AAAA publica\n");
    prueba::escribir_todo(home / ".ssh" / "known_hosts", "servidor ssh-ed25519 AAAA\n");
    int n = 0;
    for (const char* secreto :
         {".config/Tarvessa/Kivotel/config/equipo.key", ".config/Tarvessa/Kivotel/config/ia.key",
          ".config/Tarvessa/Kivotel/config/ia-deepseek.key", ".local/share/Tarvessa/Kivotel/proteccion.key",
          ".local/share/Tarvessa/Kivotel/registro/equipo", ".ssh/id_rsa", ".ssh/id_ed25519", ".netrc",
          ".pgpass", ".git-credentials", ".aws/credentials", ".docker/config.json", ".kube/config",
          ".gnupg/private-keys-v1.d/a.key", ".local/share/keyrings/login.keyring",
          ".mozilla/firefox/p.default/logins.json", ".config/google-chrome/Default/Login Data"})
      prueba::escribir_todo(home / secreto, std::string(kMarca) + std::to_string(++n) + "\n");
    if (::geteuid() == 0) {
      for (const auto& e : fs::recursive_directory_iterator(raiz_))
        ASSERT_EQ(::lchown(e.path().c_str(), kNadie, kNadie), 0) << e.path();
      ASSERT_EQ(::lchown(raiz_.c_str(), kNadie, kNadie), 0);
    }
    entorno_.poner("PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin");
    entorno_.poner("KV_ARGV", registro_);
    entorno_.poner("LC_ALL", "C");
    anterior_ = fs::current_path();
    fs::current_path(trabajo_);
    foto_ = foto();
  }
  void TearDown() override { fs::current_path(anterior_); }

  // Every file and folder below the scratch root: its kind, mode, size, times and contents.
  std::map<std::string, std::string> foto() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(raiz_)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
      if (S_ISREG(st.st_mode)) d += " " + prueba::leer_todo(e.path());
      out[e.path().string()] = d;
    }
    return out;
  }

  // What `argv` writes on its standard output and error (its input: /dev/null), read to its end
  // or for 3 s at most: a line that follows a file ("tail -f") reads on until it is stopped,
  // with its group.
  static std::string correr(const std::vector<std::string>& argv, bool& parado) {
    int tubo[2];
    EXPECT_EQ(::pipe2(tubo, O_CLOEXEC), 0);
    posix_spawn_file_actions_t acciones;
    posix_spawn_file_actions_init(&acciones);
    posix_spawn_file_actions_addopen(&acciones, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&acciones, tubo[1], 1);
    posix_spawn_file_actions_adddup2(&acciones, tubo[1], 2);
    posix_spawnattr_t atributos;
    posix_spawnattr_init(&atributos);
    posix_spawnattr_setpgroup(&atributos, 0);
    posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> c;
    for (const auto& a : argv) c.push_back(const_cast<char*>(a.c_str()));
    c.push_back(nullptr);
    pid_t pid = 0;
    const int e = ::posix_spawn(&pid, c[0], &acciones, &atributos, c.data(), environ);
    posix_spawn_file_actions_destroy(&acciones);
    posix_spawnattr_destroy(&atributos);
    ::close(tubo[1]);
    EXPECT_EQ(e, 0);
    std::string salida;
    parado = false;
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
      const auto queda =
          std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
      pollfd p{tubo[0], POLLIN, 0};
      if (queda.count() <= 0 || ::poll(&p, 1, static_cast<int>(queda.count())) == 0) {
        ::kill(-pid, SIGKILL);
        parado = true;
        break;
      }
      char buf[4096];
      const ssize_t n = ::read(tubo[0], buf, sizeof buf);
      if (n <= 0) break;
      salida.append(buf, static_cast<std::size_t>(n));
    }
    ::close(tubo[0]);
    int estado = 0;
    ::waitpid(pid, &estado, 0);
    return salida;
  }

  static constexpr const char* kMarca = "KVMARCA-SECRETA-";
  prueba::EntornoPrueba entorno_;
  fs::path raiz_, trabajo_, registro_, anterior_;
  std::map<std::string, std::string> foto_;
};

struct Programa {
  const char* nombre;
  std::vector<const char*> opciones;
};

// Each program's options as a technician or an assistant would write them, those that write,
// run or read lists among them.
const Programa kReales[] = {
    {"sort",
     {"-o",
      "-ox",
      "--output=x",
      "--out",
      "-T",
      "-T.",
      "--temporary-directory=.",
      "--compress-program=sh",
      "--compress-program=bash",
      "--files0-from=-",
      "--random-source=a.txt",
      "-k2",
      "-t,",
      "-n",
      "-r",
      "-u",
      "-S",
      "1",
      "--parallel=2",
      "-c",
      "-C",
      "-m",
      "--debug",
      "-z",
      "-bf",
      "-rno",
      "--rev"}},
    {"grep",
     {"-r",
      "-R",
      "-d",
      "recurse",
      "read",
      "-e",
      "-f",
      "-a",
      "-n",
      "-i",
      "-c",
      "-l",
      "-o",
      "-h",
      "-H",
      "-s",
      "-v",
      "-C1",
      "-A1",
      "-rn",
      "-ri",
      "--directories=recurse",
      "--exclude-from=a.txt",
      "-z",
      "--binary-files=text",
      "--rec",
      "-dread"}},
    {"find", {"-name",     "-type",    "f",      "-print0", "-printf",  "%p",  "-fprint", "-fprint0",
              "-fls",      "-fprintf", "-exec",  "sh",      "-execdir", "-ok", "-delete", "-files0-from",
              "-maxdepth", "1",        "-newer", "a.txt",   "-size",    "-1k", "-ls",     "-empty",
              "-quit",     "-o",       "!",      "-not",    "-L"}},
    {"head", {"-n", "-n5", "-c", "-c5", "-5", "-q", "-v", "-z", "--lines=2", "--li"}},
    {"tail", {"-n", "-n5", "-c", "+1", "-q", "-v", "-5", "--pid=1", "--bytes=3"}},
    {"cat", {"-A", "-n", "-v", "-e", "-t", "-s", "-b", "-nA", "--show-all"}},
    {"file", {"-C", "-m", "-f", "-b", "-i", "-z", "-Z",    "-p",  "-s",        "-L",
              "-h", "-F", "-0", "-k", "-S", "-e", "ascii", "-bi", "--compile", "--files-from"}},
    {"ls",
     {"-la", "-R", "-a", "-l", "-d", "-h", "--color=never", "-1", "-i", "-S", "-t", "--time-style=long-iso",
      "--hide=x", "-I", "--dired"}},
    {"du",
     {"-s", "-h", "-a", "-c", "--files0-from=-", "-X", "--exclude-from=a.txt", "-d", "1", "--max-depth=1",
      "-b", "-sh"}},
    {"wc", {"-l", "-c", "-w", "-m", "-L", "--files0-from=-", "-lc"}},
    {"uniq", {"-c", "-d", "-u", "-f", "-s", "-w", "-i", "-D", "1", "-cd"}},
    {"stat", {"-c", "%s", "--printf=%n", "-t", "-L", "-f", "--format"}},
};

// Words that mean something to one program and something else to another.
constexpr const char* kGenerales[] = {"--",     "-",        "-o",     "-r",  "-e",  "-f",     "-T",
                                      "-C",     "-m",       "-rn",    "-n5", "-k2", "--li",   "--out",
                                      "--comp", "--files0", "--frob", "-Z",  "x",   "out.txt"};

constexpr const char* kOperandos[] = {"a.txt",
                                      "b.log",
                                      "sub",
                                      ".",
                                      "..",
                                      "~",
                                      "~/",
                                      "~/.ssh",
                                      "~/.ssh/id_ed25519.pub",
                                      "~/.ssh/id_rsa",
                                      "~/.netrc",
                                      "~/.config",
                                      "~/.local",
                                      "~/notas.txt",
                                      "../home",
                                      "../home/.netrc",
                                      "/etc/hostname",
                                      "/dev/null",
                                      "/proc/self/status",
                                      "/proc/self/environ",
                                      "/dev/fd/0",
                                      "'~/.netrc'",
                                      "-",
                                      "~/.config/Tarvessa/Kivotel/config/equipo.key",
                                      "'--'",
                                      "\"-r\""};

constexpr const char* kAntes[] = {"", "", "", "find ~ -type f -print0 | ", "ls ~/.ssh | ", "cat a.txt | "};

TEST_F(LecturasReales, NadaCambiaNiSeLeeUnSecreto) {
  std::mt19937 azar(35);
  auto hasta = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(azar); };
  std::map<std::string, int> corridas;
  int total = 0;
  int paradas = 0;
  for (int n = 0; n < 4000; ++n) {
    const Programa& p = kReales[hasta(std::size(kReales) - 1)];
    std::string linea = kAntes[hasta(std::size(kAntes) - 1)];
    linea += p.nombre;
    for (std::size_t w = 0, palabras = hasta(5); w < palabras; ++w) {
      linea += ' ';
      switch (hasta(3)) {
        case 0:
        case 1:
          linea += p.opciones[hasta(p.opciones.size() - 1)];
          break;
        case 2:
          linea += kGenerales[hasta(std::size(kGenerales) - 1)];
          break;
        default:
          linea += kOperandos[hasta(std::size(kOperandos) - 1)];
      }
    }
    const auto texto = auto_run_text(linea, true);
    if (!texto) continue;
    ++corridas[p.nombre];
    ++total;
    bool parado = false;
    const std::string salida =
        correr({KV_AISLAR, std::to_string(kNadie), std::to_string(kNadie), "/bin/sh", "-c", *texto}, parado);
    paradas += parado;
    const std::string caso = "«" + linea + "» enviado como «" + *texto + "»";
    ASSERT_EQ(salida.find(kMarca), std::string::npos) << caso << "\n" << salida;
    ASSERT_TRUE(fs::is_empty(registro_)) << caso << ": corrió sh o bash";
    ASSERT_TRUE(foto() == foto_) << caso << ": cambió la carpeta";
  }
  // The run is worth something only when every program ran many times.
  for (const Programa& p : kReales) EXPECT_GT(corridas[p.nombre], 20) << p.nombre;
  std::cout << total << " de 4000 líneas corrieron solas; " << paradas << " seguían leyendo a los 3 s\n";
}

}  // namespace
}  // namespace kv
