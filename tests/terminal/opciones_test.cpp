#include "terminal/opciones.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <random>

#include "terminal/secretos.h"

namespace kv {
namespace {

constexpr std::string_view kLineas[] = {
    "-a, --all",
    "-k, --key=KEYDEF",
    "-c, --check[=WHEN]",
    "-I[FMT], --iso-8601[=FMT]",
    "--color[=WHEN], --colour[=WHEN]",
    "--colorize-all",
    "-n N",
    "-NUM",
};

// What was read, written back: each option by the first name of its line, "=value" when it took
// one, then "|" and the operands; "no" where the line is refused.
std::string leido(std::vector<std::string> args) {
  static const TablaOpciones t{std::span<const std::string_view>(kLineas)};
  const auto l = read_gnu_options(args, t);
  if (!l) return "no";
  std::string r;
  for (const OpcionLeida& o : l->opciones) {
    const std::string_view linea = kLineas[o.linea];
    r += std::string(linea.substr(0, linea.find_first_of(",[ ")));
    if (o.valor) r += "=" + std::string(*o.valor);
    r += ' ';
  }
  r += '|';
  for (std::string_view w : l->operandos) r += " " + std::string(w);
  return r;
}

TEST(OpcionesGnu, SeLeenComoGetoptLong) {
  struct Caso {
    std::vector<std::string> args;
    std::string esperado;
  };
  const Caso casos[] = {
      {{"-ak2", "x"}, "-a -k=2 | x"},
      {{"-k", "--", "-a"}, "-k=-- -a |"},  // a value, whatever it looks like
      {{"-k", "-a", "x"}, "-k=-a | x"},
      {{"--key", "--", "x"}, "-k=-- | x"},
      {{"--", "-a"}, "| -a"},  // "--" ends the options where it is no value
      {{"x", "-a", "y"}, "-a | x y"},
      {{"-", "-a"}, "-a | -"},
      {{"--ke=1"}, "-k=1 |"},
      {{"--a"}, "-a |"},
      {{"--colo"}, "no"},          // color or colorize-all
      {{"--col=always"}, "no"},    // color, colour or colorize-all
      {{"--color"}, "--color |"},  // an exact name wins
      {{"--colou=never"}, "--color=never |"},
      {{"--color", "x"}, "--color | x"},  // an optional value only after "="
      {{"-c", "x"}, "-c | x"},
      {{"-cx"}, "no"},  // "-c" takes no value: "x" is an unknown option
      {{"--check=quiet"}, "-c=quiet |"},
      {{"-Iseconds"}, "-I=seconds |"},
      {{"-I", "x"}, "-I | x"},
      {{"--all=1"}, "no"},
      {{"-k"}, "no"},
      {{"--key"}, "no"},
      {{"-n", "5"}, "-n=5 |"},
      {{"-5a"}, "-a |"},
      {{"-z"}, "no"},
      {{"--zz"}, "no"},
      {{"--"}, "|"},
      {{"--="}, "no"},
  };
  for (const auto& c : casos) {
    std::string args;
    for (const auto& a : c.args) args += " " + a;
    EXPECT_EQ(leido(c.args), c.esperado) << args;
  }
}

// The C library's own getopt_long over the same table: the options read, each as its line and
// value, then the operands; none where it reports an error.
std::optional<std::string> leido_por_getopt(const std::vector<std::string>& args) {
  static const TablaOpciones t{std::span<const std::string_view>(kLineas)};
  std::string cortas = ":";  // report a missing value as such, print nothing
  for (int c = 1; c < 128; ++c) {
    const auto& k = t.corta(static_cast<char>(c));
    if (!k.existe) continue;
    cortas += static_cast<char>(c);
    if (k.valor != TablaOpciones::Valor::No) cortas += ':';
    if (k.valor == TablaOpciones::Valor::Opcional) cortas += ':';
  }
  if (t.numeros()) cortas += "0123456789";
  std::vector<std::string> nombres;
  for (const auto& l : t.largas()) nombres.emplace_back(l.nombre);
  std::vector<option> largas;
  for (std::size_t i = 0; i < t.largas().size(); ++i) {
    const auto& l = t.largas()[i];
    const int tiene = l.valor == TablaOpciones::Valor::No   ? no_argument
                      : l.valor == TablaOpciones::Valor::Si ? required_argument
                                                            : optional_argument;
    largas.push_back({nombres[i].c_str(), tiene, nullptr, 256 + static_cast<int>(l.linea)});
  }
  largas.push_back({nullptr, 0, nullptr, 0});

  std::vector<std::string> copia{"programa"};
  copia.insert(copia.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : copia) argv.push_back(a.data());
  argv.push_back(nullptr);
  opterr = 0;
  optind = 0;
  std::string r;
  for (;;) {
    const int c =
        getopt_long(static_cast<int>(copia.size()), argv.data(), cortas.c_str(), largas.data(), nullptr);
    if (c == -1) break;
    if (c == '?' || c == ':') return std::nullopt;
    if (c >= '0' && c <= '9') continue;
    const std::size_t linea =
        c >= 256 ? static_cast<std::size_t>(c - 256) : t.corta(static_cast<char>(c)).linea;
    const std::string_view l = kLineas[linea];
    r += std::string(l.substr(0, l.find_first_of(",[ ")));
    if (optarg) r += "=" + std::string(optarg);
    r += ' ';
  }
  r += '|';
  for (int i = optind; i < static_cast<int>(copia.size()); ++i) r += " " + std::string(argv[i]);
  return r;
}

// Whatever the reader takes, the C library's getopt_long takes the same way: the same options
// with the same values, and the same operands. (The reader may refuse more: an empty long name.)
TEST(OpcionesGnu, IgualQueLaBibliotecaDeC) {
  constexpr const char* kTrozos[] = {"-a",        "-ak2",
                                     "--",        "-",
                                     "x",         "--ke",
                                     "--key=1",   "--colo",
                                     "--color",   "-c",
                                     "-cx",       "-I",
                                     "-Iy",       "-n",
                                     "5",         "-k",
                                     "--all=1",   "-5",
                                     "-z",        "--check",
                                     "--check=q", "--colorize-all",
                                     "--i",       "--iso",
                                     "--colou=x", "-5an",
                                     "-an5",      "--a",
                                     "--c"};
  std::mt19937 azar(20261214);
  int leidas = 0;
  for (int n = 0; n < 20000; ++n) {
    std::vector<std::string> args;
    for (int i = 0, k = std::uniform_int_distribution<int>(0, 6)(azar); i < k; ++i)
      args.emplace_back(kTrozos[std::uniform_int_distribution<std::size_t>(0, std::size(kTrozos) - 1)(azar)]);
    const std::string mio = leido(args);
    if (mio == "no") continue;
    ++leidas;
    std::string texto;
    for (const auto& a : args) texto += " " + a;
    EXPECT_EQ(leido_por_getopt(args), mio) << texto;
  }
  EXPECT_GT(leidas, 2000);
}

TEST(OpcionesGnu, CarpetasSinSecretos) {
  struct Caso {
    const char* ruta;
    bool libre;
  };
  const Caso casos[] = {
      {"/var/log/apt", true},
      {"/usr/share/doc", true},
      {"/etc/apt", true},
      {"/opt/app/logs/", false},
      {"/srv/www", false},
      {"/var/home", false},
      {"/var/spool", false},
      {"/var/lib/dpkg/info", true},
      {"/var/lib/docker", false},
      {"/var/log/apt/", true},
      {"/usr/lib/firefox", true},
      {"/var/log", true},
      {"/", false},
      {"/home", false},
      {"/home/ana/documentos", false},
      {"/root", false},
      {"/etc", false},
      {"/etc/ssh", false},
      {"/etc/networkmanager", false},
      {"/var", false},
      {"/var/lib", false},
      {"/tmp", false},
      {"/tmp/kivotel-1000", false},
      {"/run/user/1000", false},
      {"/proc", false},
      {"/dev", false},
      {"/mnt/usb", false},
      {"var/log", false},
      {".", false},
      {"~/x", false},
      {"/var/log/../../home", false},
      {"/var/log/*", false},
      {"/opt/tarvessa", false},
      {"/usr/share/.ssh/x", false},
  };
  for (const auto& c : casos) EXPECT_EQ(folder_without_secrets(c.ruta), c.libre) << c.ruta;
}

}  // namespace
}  // namespace kv
