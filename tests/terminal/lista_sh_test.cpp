// Generated command lines mixing allowed programs with the shell's expansions, quotes,
// wildcards, separators and "~". Every line that may run by itself is run through the console's
// own /bin/sh -c in a scratch folder, with stand-ins for the programs on PATH that record the
// argument vector they receive: each program must receive exactly the words that were checked.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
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

// The literal forms: a word the shell would have rewritten reaches the program unchanged.
TEST_F(ArgvExacto, PalabrasQueElShellReescribiria) {
  struct Caso {
    const char* comando;
    std::vector<std::string> argv;
  };
  const Caso casos[] = {
      {"find . -name x -del$9ete", {"find", ".", "-name", "x", "-del$9ete"}},
      {"sort --out$9put=f x", {"sort", "--out$9put=f", "x"}},
      {"cat \"$HOME\"'$IFS'", {"cat", "$HOME$IFS"}},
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

}  // namespace
}  // namespace kv
