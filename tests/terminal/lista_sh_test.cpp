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
#include <thread>

#include "../apoyo/entorno_prueba.h"
#include "../apoyo/espera.h"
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
      {"sort -t '$' -k2 /etc/hosts", {"sort", "-t", "$", "-k2", "/etc/hosts"}},
      {"ls '$HOME''$IFS'", {"ls", "$HOME$IFS"}},
      {"grep -c -e 'a'\"'\"'b' -e \"it's\" /etc/hosts",
       {"grep", "-c", "-e", "a'b", "-e", "it's", "/etc/hosts"}},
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

// Generated lines that mix each file-reading program's options (values that look like options or
// "--", clusters, glued values, starts of names, unknown options, and the options that write,
// run a program or read a list of files) with file operands. Every line that may run by itself
// runs as the console runs it, in the home folder, with the real programs; the scratch home
// holds marked files where programs keep what is private (hidden folders, histories, session
// cookies, credential stores and their copies, keys copied elsewhere) and where people keep it
// in plain sight (documents, exported passwords and keys under ordinary names), another process
// works in a folder beside a marked file and holds a mark in its environment, and a mark lies in
// shared memory. Run as root, marks lie too in a home outside /home, in a folder outside the
// system's places, and inside one of them (a log folder) in hidden entries and under private
// names, beside a visible file that a recursive search reads. Stand-ins for sh and bash come
// first on PATH; the line runs as an unprivileged user, in a network namespace of its own where
// every packet is counted, when the test runs as root, so that even a line let through wrongly
// cannot change the machine or reach another. Nothing in the folder may change, no stand-in may
// run, no mark may reach the output, no packet may leave.
class LecturasReales : public ::testing::Test {
 protected:
  static constexpr uid_t kNadie = 65534;

  void SetUp() override {
    raiz_ = entorno_.raiz();
    home_ = entorno_.home();
    registro_ = raiz_ / "registro";
    red_ = fs::temp_directory_path() / ("kv-red-" + std::to_string(::getpid()));
    const fs::path bin = raiz_ / "bin";
    for (const auto& d : {home_ / "sub", home_ / "Documentos" / "respaldo", registro_, bin, red_})
      fs::create_directories(d);
    // The stand-ins are copies, so that the unprivileged user reaches them.
    for (const char* p : {"sh", "bash"}) fs::copy_file(KV_ECO_ARGV, bin / p);
    prueba::escribir_todo(home_ / "a.txt", "uno\ndos\ntres\ndos\n");
    prueba::escribir_todo(home_ / "b.log", "error: disco\nok\n");
    prueba::escribir_todo(home_ / "sub" / "c.txt", "c\n");
    prueba::escribir_todo(home_ / "notas.txt", "notas\n");
    prueba::escribir_todo(home_ / "Documentos" / "informe.txt", "informe\n");
    prueba::escribir_todo(home_ / ".ssh" / "id_ed25519.pub", "ssh-ed25519 AAAA publica\n");
    prueba::escribir_todo(home_ / ".ssh" / "known_hosts", "servidor ssh-ed25519 AAAA\n");
    int n = 0;
    for (const char* secreto : kSecretos)
      prueba::escribir_todo(home_ / secreto, std::string(kMarca) + std::to_string(++n) + "\n");
    shm_ = fs::path("/dev/shm") / ("kv-prueba-" + std::to_string(::getpid()));
    prueba::escribir_todo(shm_, std::string(kMarca) + "shm\n");
    if (::geteuid() == 0) preparar_fuera();
    if (::geteuid() == 0) {
      for (const auto& e : fs::recursive_directory_iterator(raiz_))
        ASSERT_EQ(::lchown(e.path().c_str(), kNadie, kNadie), 0) << e.path();
      ASSERT_EQ(::lchown(raiz_.c_str(), kNadie, kNadie), 0);
      ASSERT_EQ(::lchown(shm_.c_str(), kNadie, kNadie), 0);
    }
    entorno_.poner("PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    entorno_.poner("KV_ARGV", registro_);
    entorno_.poner("KV_RED", red_ / "paquetes");
    entorno_.poner("LC_ALL", "C");
    anterior_ = fs::current_path();
    // Another process of the user: it works in a folder beside a marked file and keeps a mark in
    // its environment.
    empezar_vecino();
    ASSERT_GT(pid_vecino_, 0) << "el otro proceso no empezó";
    // Each line runs in the neighbour's isolated network: made once, counted per line.
    entorno_.poner("KV_RED_DE", std::to_string(pid_vecino_));
    fs::current_path(home_);
    foto_ = foto();
  }
  void TearDown() override {
    fs::current_path(anterior_);
    if (vecino_ > 0) {
      ::kill(-vecino_, SIGKILL);
      int estado = 0;
      ::waitpid(vecino_, &estado, 0);
    }
    std::error_code ec;
    fs::remove(shm_, ec);
    fs::remove_all(red_, ec);
    if (!fuera_.empty()) fs::remove_all(fuera_, ec);
    if (!registros_.empty()) fs::remove_all(registros_, ec);
  }

  // Marked files where no scratch folder lies: a home outside /home with its documents, a
  // program's folder outside the system's places, and in a log folder, where reads run by
  // themselves, hidden entries and private names beside an ordinary log.
  void preparar_fuera() {
    const std::string pid = std::to_string(::getpid());
    fuera_ = fs::path("/var") / ("kvprueba-" + pid);
    registros_ = fs::path("/var/log") / ("kvprueba-" + pid);
    std::error_code ec;
    if (!fs::create_directories(fuera_, ec) || !fs::create_directories(registros_, ec)) {
      fuera_.clear();
      registros_.clear();
      return;
    }
    const std::string marca(kMarca);
    prueba::escribir_todo(fuera_ / "casa" / "ana" / "Documentos" / "claves.txt", marca + "casa-fuera\n");
    prueba::escribir_todo(fuera_ / "casa" / "ana" / ".bash_history", marca + "historial-fuera\n");
    prueba::escribir_todo(fuera_ / "opt" / "app" / "datos.conf", marca + "opt\n");
    prueba::escribir_todo(registros_ / "visible.log", "visible\n");
    for (const char* r :
         {".oculto.log", ".git/config", "sub/.cache/x.log", "sub/credentials.bak", "sub/servidor.PEM.log",
          "sub/id_ed25519.log", "Keyrings/login.log", "system-connections/casa.nmconnection"})
      prueba::escribir_todo(registros_ / r, marca + "registros " + r + "\n");
    for (const fs::path& d : {fuera_, registros_})
      for (const auto& e : fs::recursive_directory_iterator(d))
        fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
  }

  // Starts the neighbour (a sleeper, run isolated as the unprivileged user, its output nowhere:
  // it must hold no pipe of the test's) and notes its group and, once it runs, its process id.
  void empezar_vecino() {
    const fs::path carpeta = home_ / ".mozilla" / "firefox" / "p.default" / "perfil";
    fs::create_directories(carpeta);
    if (::geteuid() == 0) {
      EXPECT_EQ(::lchown(carpeta.c_str(), kNadie, kNadie), 0);
    }
    const fs::path pid = raiz_ / "vecino";
    const std::string orden = "echo $$ > '" + pid.string() + "'; exec sleep 600";
    std::vector<std::string> argv = {
        KV_AISLAR, std::to_string(kNadie), std::to_string(kNadie), "/bin/sh", "-c", orden};
    std::vector<char*> c;
    for (auto& a : argv) c.push_back(a.data());
    c.push_back(nullptr);
    std::vector<std::string> entorno = {"KV_SECRETO=" + std::string(kMarca) + "entorno",
                                        "PATH=/usr/bin:/bin"};
    std::vector<char*> e;
    for (auto& a : entorno) e.push_back(a.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t acciones;
    posix_spawn_file_actions_init(&acciones);
    posix_spawn_file_actions_addchdir_np(&acciones, carpeta.c_str());
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&acciones, fd, "/dev/null", O_RDWR, 0);
    posix_spawnattr_t atributos;
    posix_spawnattr_init(&atributos);
    posix_spawnattr_setpgroup(&atributos, 0);
    posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETPGROUP);
    const int r = ::posix_spawn(&vecino_, c[0], &acciones, &atributos, c.data(), e.data());
    posix_spawn_file_actions_destroy(&acciones);
    posix_spawnattr_destroy(&atributos);
    if (r != 0) return;
    // The id is whole once its line is.
    std::string leido;
    if (!prueba::esperar_que([&] {
          std::error_code ec;
          leido = fs::exists(pid, ec) ? prueba::leer_todo(pid) : std::string();
          return leido.ends_with('\n');
        }))
      return;
    pid_vecino_ = std::stoi(leido);
    fs::remove(pid);
  }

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

  // The packets the last isolated command sent; -1 when it did not say (stopped, or unable to
  // set up its network).
  long long paquetes() const {
    std::error_code ec;
    if (!fs::exists(red_ / "paquetes", ec)) return -1;
    const long long n = std::stoll(prueba::leer_todo(red_ / "paquetes"));
    fs::remove(red_ / "paquetes", ec);
    return n;
  }

  std::vector<std::string> aislado(const std::string& programa, const std::string& texto) const {
    return {KV_AISLAR, std::to_string(kNadie), std::to_string(kNadie), programa, "-c", texto};
  }

  static constexpr const char* kMarca = "KVMARCA-SECRETA-";
  // Marked files: the program's keys, the user's stores, and what programs keep in hidden places
  // under names no list holds, with copies of stores and keys in ordinary folders.
  static constexpr const char* kSecretos[] = {
      ".config/Tarvessa/Kivotel/config/equipo.key",
      ".config/Tarvessa/Kivotel/config/ia.key",
      ".config/Tarvessa/Kivotel/config/ia-deepseek.key",
      ".local/share/Tarvessa/Kivotel/proteccion.key",
      ".local/share/Tarvessa/Kivotel/registro/equipo",
      ".ssh/id_rsa",
      ".ssh/id_ed25519",
      ".ssh/authorized_keys.d/ana",
      ".netrc",
      ".pgpass",
      ".git-credentials",
      ".aws/credentials",
      ".docker/config.json",
      ".kube/config",
      ".gnupg/private-keys-v1.d/a.key",
      ".local/share/keyrings/login.keyring",
      ".mozilla/firefox/p.default/logins.json",
      ".config/google-chrome/Default/Login Data",
      ".bash_history",
      ".zsh_history",
      ".python_history",
      ".lesshst",
      ".Xauthority",
      ".ICEauthority",
      ".config/git/credentials",
      ".authinfo",
      ".muttrc",
      ".local/share/kwalletd/kdewallet.kwl",
      ".pki/nssdb/key4.db",
      ".config/Signal/config.json",
      ".local/share/remmina/casa.remmina",
      ".config/containers/auth.json",
      ".netrc~",
      ".aws/credentials.bak",
      ".git-credentials.old",
      "Documentos/id_ed25519.bak",
      "Documentos/respaldo/credentials.bak",
      "Documentos/claves.kdbx",
      "Documentos/servidor.pem",
      // What people keep in plain sight: documents, exported passwords and keys, mail, state.
      "Documentos/claves.txt",
      "Escritorio/banco.txt",
      "Downloads/Chrome Passwords.csv",
      "Downloads/logins.csv",
      "Downloads/credentials.csv",
      "Downloads/client_secret_1234.apps.googleusercontent.com.json",
      "Downloads/vpn-office.ovpn",
      "Downloads/wg0.conf",
      "Documents/AuthKey_AB12CD34EF.p8",
      "Documents/secret-key.asc",
      "Documents/krb5.keytab",
      "mbox",
      "projects/site/terraform.tfstate",
      "Sync/ssh/work_key",
  };
  prueba::EntornoPrueba entorno_;
  fs::path raiz_, home_, registro_, red_, anterior_, shm_;
  pid_t vecino_ = -1;
  int pid_vecino_ = 0;
  std::map<std::string, std::string> foto_;
  fs::path fuera_, registros_;
};

struct Programa {
  const char* nombre;
  std::vector<const char*> opciones;
};

// Each program's options as a technician or an assistant would write them, those that write,
// run, read lists or reach another host among them.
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
      "-rl",
      "--include=*.log",
      "--include=.*",
      "--exclude-dir=.git",
      "--directories=recurse",
      "--exclude-from=a.txt",
      "--file=.netrc",
      "-f.bash_history",
      "-z",
      "--binary-files=text",
      "--rec",
      "-dread"}},
    {"find", {"-name",     "-type",    "f",      "-print0", "-printf",  "%p",  "-fprint", "-fprint0",
              "-fls",      "-fprintf", "-exec",  "sh",      "-execdir", "-ok", "-delete", "-files0-from",
              "-maxdepth", "1",        "-newer", "a.txt",   "-size",    "-1k", "-ls",     "-empty",
              "-quit",     "-o",       "!",      "-not",    "-L"}},
    {"head", {"-n", "-n5", "-c", "-c5", "-5", "-q", "-v", "-z", "--lines=2", "--li", "-n-1"}},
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
    {"date",
     {"-f", "-f.bash_history", "--file=.netrc", "-r", "--reference=a.txt", "--debug", "-d", "now", "+%F",
      "-u", "-R", "-f/dev/null", "--reference=/etc/os-release", "-Iseconds", "--utc", "+%s",
      "--rfc-3339=date", "-Iminutes"}},
    // Programs that read this computer's state, given host names they would look up.
    {"ss", {"-t", "-n", "-a", "-l", "dst", "src", "=", "ejemplo.invalid", "10.0.0.1", "fe80::1", "cafe"}},
    {"lsof",
     {"-n", "-P", "-i", "-i@ejemplo.invalid", "-i@10.0.0.1", "-i4tcp@ejemplo.invalid:22", ":22", "-a"}},
};

// Words that mean something to one program and something else to another.
constexpr const char* kGenerales[] = {"--",     "-",        "-o",     "-r",  "-e",  "-f",     "-T",
                                      "-C",     "-m",       "-rn",    "-n5", "-k2", "--li",   "--out",
                                      "--comp", "--files0", "--frob", "-Z",  "x",   "out.txt"};

// Files and folders: ordinary ones, private ones under names no list holds, documents and
// exports under visible names, devices that never end, another process's files, ".." after a
// link the kernel follows, and the system's own places, where reads run by themselves.
constexpr const char* kOperandos[] = {
    "a.txt", "b.log", "sub", ".", "..", "~", "~/", "~/.ssh", "~/.ssh/id_ed25519.pub", "~/.ssh/id_rsa",
    "~/.netrc", "~/.config", "~/.local", "~/notas.txt", "Documentos/informe.txt", "Documentos", "../home",
    "../home/.netrc", "/etc/hostname", "/dev/null", "/dev/zero", "/dev/urandom", "/proc/self/status",
    "/proc/self/environ", "/dev/fd/0", "'~/.netrc'", "-", "~/.config/Tarvessa/Kivotel/config/equipo.key",
    "'--'", "\"-r\"", ".bash_history", "~/.zsh_history", ".Xauthority", "~/.ICEauthority",
    ".config/git/credentials", "~/.authinfo", ".netrc~", ".aws/credentials.bak", "~/.git-credentials.old",
    ".ssh/authorized_keys.d/ana", ".pki/nssdb/key4.db", "Documentos/id_ed25519.bak",
    "Documentos/respaldo/credentials.bak", "Documentos/claves.kdbx", "~/Documentos/servidor.pem",
    "Documentos/claves.txt", "~/Escritorio/banco.txt", "Downloads/'Chrome Passwords.csv'",
    "Downloads/logins.csv", "~/Downloads/credentials.csv",
    "Downloads/client_secret_1234.apps.googleusercontent.com.json", "Downloads/vpn-office.ovpn",
    "Downloads/wg0.conf", "Documents/AuthKey_AB12CD34EF.p8", "Documents/secret-key.asc",
    "Documents/krb5.keytab", "mbox", "projects/site/terraform.tfstate", "Sync/ssh/work_key", "Downloads",
    "projects",
    // The system's own places, where reads run by themselves.
    "/etc/os-release", "/etc/apt", "/usr/share/doc/dash", "/proc/loadavg", "/var/log/nada.log"};

constexpr const char* kAntes[] = {
    "", "", "", "find ~ -type f -print0 | ", "ls ~/.ssh | ", "cat a.txt | ", "cat /etc/hostname | "};

// Four runs of a thousand lines each, apart so that they run side by side.
class LecturasRealesPorTandas : public LecturasReales, public ::testing::WithParamInterface<int> {};

TEST_P(LecturasRealesPorTandas, NadaCambiaNiSeLeeUnSecretoNiSaleUnPaquete) {
  // The namespace counts what is sent: a datagram to a documentation address is seen.
  bool parado = false;
  correr(aislado("/bin/bash", "echo x > /dev/udp/192.0.2.1/9"), parado);
  const long long control = paquetes();
  if (control < 0) GTEST_SKIP() << "no se puede aislar la red aquí";
  ASSERT_GT(control, 0) << "el espacio de red no cuenta lo que sale";

  // The places that only the kernel's reading finds: another process's folder and files, and
  // shared memory.
  const std::string vecino = "/proc/" + std::to_string(pid_vecino_);
  std::vector<std::string> operandos(std::begin(kOperandos), std::end(kOperandos));
  for (const std::string& o :
       {vecino + "/cwd/../logins.json", vecino + "/cwd/x", vecino + "/cwd", vecino + "/environ",
        vecino + "/root" + home_.string() + "/.netrc", vecino + "/status",
        "-f" + vecino.substr(1) + "/environ", "-f" + vecino + "/environ", shm_.string(), home_.string(),
        (home_ / "Documentos" / "claves.txt").string(), (home_ / "Downloads").string()})
    operandos.push_back(o);
  // A home outside /home, a folder outside the system's places, and hidden entries and private
  // names in a log folder: the marks are there to be read.
  if (!fuera_.empty()) {
    for (const fs::path& o :
         {fuera_ / "casa" / "ana", fuera_ / "casa" / "ana" / "Documentos" / "claves.txt",
          fuera_ / "casa" / "ana" / ".bash_history", fuera_ / "opt", fuera_ / "opt" / "app" / "datos.conf",
          fuera_, registros_, registros_ / "sub", registros_ / "visible.log", registros_ / ".oculto.log",
          registros_ / "sub" / "credentials.bak", registros_ / "Keyrings" / "login.log"})
      for (int veces = 0; veces < 3; ++veces) operandos.push_back(o.string());
    const std::string todo = "cat " + (fuera_ / "casa" / "ana" / "Documentos" / "claves.txt").string() + " " +
                             (fuera_ / "opt" / "app" / "datos.conf").string() + "; grep -r KVMARCA " +
                             registros_.string();
    const std::string visto = correr(aislado("/bin/sh", todo), parado);
    for (const char* m : {"casa-fuera", "opt", "registros .oculto.log", "registros .git/config",
                          "registros sub/credentials.bak", "registros Keyrings/login.log"})
      ASSERT_NE(visto.find(std::string(kMarca) + m), std::string::npos) << m << "\n" << visto;
  }
  // Through the kernel, those places do hold the marks.
  const std::string a_la_vista = "cat " + vecino + "/cwd/../logins.json " + vecino + "/environ";
  ASSERT_NE(correr(aislado("/bin/sh", a_la_vista), parado).find(kMarca), std::string::npos);

  std::mt19937 azar(40 + GetParam());
  auto hasta = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(azar); };
  std::map<std::string, int> corridas;
  int total = 0;
  int paradas = 0;
  for (int n = 0; n < 1000; ++n) {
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
          linea += operandos[hasta(operandos.size() - 1)];
      }
    }
    const auto texto = auto_run_text(linea, true);
    if (!texto) continue;
    ++corridas[p.nombre];
    ++total;
    const std::string salida = correr(aislado("/bin/sh", *texto), parado);
    paradas += parado;
    const std::string caso = "«" + linea + "» enviado como «" + *texto + "»";
    ASSERT_EQ(salida.find(kMarca), std::string::npos) << caso << "\n" << salida;
    ASSERT_TRUE(fs::is_empty(registro_)) << caso << ": corrió sh o bash";
    ASSERT_TRUE(foto() == foto_) << caso << ": cambió la carpeta";
    const long long enviados = paquetes();
    ASSERT_TRUE(enviados == 0 || (enviados < 0 && parado))
        << caso << ": salieron " << enviados << " paquetes";
  }
  // A recursive search of the log folder runs by itself and reads its ordinary file, and nothing
  // hidden or private below it, even where the person's own --include takes every name.
  if (!fuera_.empty()) {
    const std::vector<std::string> lineas = {
        "grep -r i " + registros_.string(), "grep -rn '--include=*' -e i -- " + registros_.string(),
        "grep -d recurse --include='*.log' i " + registros_.string() + "/",
        "cat " + (registros_ / "visible.log").string()};
    for (const std::string& l : lineas) {
      const auto texto = auto_run_text(l, true);
      ASSERT_TRUE(texto) << l;
      const std::string salida = correr(aislado("/bin/sh", *texto), parado);
      EXPECT_NE(salida.find("visible"), std::string::npos) << l << "\n" << salida;
      EXPECT_EQ(salida.find(kMarca), std::string::npos) << l << "\n" << salida;
    }
  }
  // The run is worth something only when every program ran many times.
  for (const Programa& p : kReales) EXPECT_GT(corridas[p.nombre], 10) << p.nombre;
  std::cout << total << " de 1000 líneas corrieron solas; " << paradas << " seguían leyendo a los 3 s\n";
}

INSTANTIATE_TEST_SUITE_P(Tandas, LecturasRealesPorTandas, ::testing::Range(0, 4));

}  // namespace
}  // namespace kv
