// Reading a program's words as the program reads them: its options, written as the program's own
// option list writes them, and the getopt_long rules that GNU programs follow.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The options of one program, each line as its --help writes it:
//   "-k, --key=KEYDEF"          a value, for the short and the long name alike
//   "-c, --check[=WHEN]"        the long name takes a value after "=" only; "-c" takes none
//   "-I[FMT], --iso-8601[=FMT]" a value glued to the short name, or after "=", or none
//   "--sort=WORD", "-P NAME"    only a long or only a short name
//   "-NUM"                      a cluster may hold digits ("-5", "-C3n"): harmless counts
// A short name is one ASCII character; a line may give several names of one option. A value
// whose name says FILE, DIR or PATH ("--file=DATEFILE", "-D, --directory=PATH") names a file or
// folder; every other value is a word the program reads otherwise (a pattern, a count, a unit).
class TablaOpciones {
 public:
  explicit TablaOpciones(std::span<const std::string_view> lineas);

  enum class Valor { No, Si, Opcional };
  struct Larga {
    std::string_view nombre;  // without "--"
    Valor valor;
    std::size_t linea;
  };
  struct Corta {
    Valor valor = Valor::No;
    std::size_t linea = 0;
    bool existe = false;
  };

  const Corta& corta(char c) const { return cortas_[static_cast<unsigned char>(c) & 0x7F]; }
  std::span<const Larga> largas() const { return largas_; }
  bool numeros() const { return numeros_; }
  // Whether the value of the option on line `linea` names a file or folder.
  bool ruta(std::size_t linea) const { return linea < rutas_.size() && rutas_[linea]; }
  // The line that names `nombre` ("-r" or "--recursive"); npos when none does.
  std::size_t linea_de(std::string_view nombre) const;

 private:
  Corta cortas_[128] = {};
  std::vector<Larga> largas_;
  std::vector<bool> rutas_;
  bool numeros_ = false;
};

// One option as read: the line of its table and its value, if it took one.
struct OpcionLeida {
  std::size_t linea;
  std::optional<std::string_view> valor;
};

struct LecturaOpciones {
  std::vector<OpcionLeida> opciones;
  std::vector<std::string_view> operandos;
  bool tras_fin = false;  // a "--" ended the options
  std::size_t fin = 0;    // where the options end: the index of that "--", else the word count

  // Whether an option of the line naming `nombre` was given.
  bool tiene(const TablaOpciones& t, std::string_view nombre) const;
  // The values given to the option of the line naming `nombre`, in order.
  std::vector<std::string_view> valores(const TablaOpciones& t, std::string_view nombre) const;
  // The values that name a file or folder, in order.
  std::vector<std::string_view> rutas(const TablaOpciones& t) const;
};

// `args` as getopt_long reads them with table `t`: options anywhere before a "--" that is not
// itself a value; short ones in clusters, whose value is the rest of the word or else the next
// word, whatever it looks like ("-T --" takes "--"); long ones by their name or any start of it
// that names one option only, their value after "=" or (when they must have one) the next word.
// None for an option the table does not know, an ambiguous start, a missing value or a value
// given to an option that takes none: the program would refuse the line or read it otherwise.
std::optional<LecturaOpciones> read_gnu_options(std::span<const std::string> args, const TablaOpciones& t);

}  // namespace kv
