#include "terminal/opciones.h"

#include <gtest/gtest.h>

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

TEST(OpcionesGnu, CarpetasSinSecretos) {
  struct Caso {
    const char* ruta;
    bool libre;
  };
  const Caso casos[] = {
      {"/var/log/apt", true},
      {"/usr/share/doc", true},
      {"/etc/apt", true},
      {"/opt/app/logs/", true},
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
