#include "terminal/lista.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <utility>

#include "base/texto.h"

namespace kv {

namespace {

using Lista = std::initializer_list<std::string_view>;

bool en(std::string_view w, Lista lista) { return std::find(lista.begin(), lista.end(), w) != lista.end(); }

bool alguno_en(std::span<const std::string> args, Lista lista) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return en(a, lista); });
}

void minusculas(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// The white-space-separated pieces of `segmento` with quotation marks stripped from their ends.
std::vector<std::string> piezas(std::string_view segmento, bool bajar) {
  std::vector<std::string> out;
  std::string actual;
  bool dentro = false;
  auto cerrar = [&] {
    if (!dentro) return;
    std::string_view p = actual;
    while (!p.empty() && (p.front() == '"' || p.front() == '\'')) p.remove_prefix(1);
    while (!p.empty() && (p.back() == '"' || p.back() == '\'')) p.remove_suffix(1);
    std::string w(p);
    if (bajar) minusculas(w);
    out.push_back(std::move(w));
    actual.clear();
    dentro = false;
  };
  std::size_t i = 0;
  while (i < segmento.size()) {
    const std::size_t ini = i;
    const char32_t c = siguiente_escalar(segmento, i);
    if (es_espacio(c)) {
      cerrar();
    } else {
      actual.append(segmento.substr(ini, i - ini));
      dentro = true;
    }
  }
  cerrar();
  return out;
}

bool es_comilla(char c) { return c == '"' || c == '\''; }

// One word as the checker reads it and its program receives it: quotes removed as the shell
// removes them, "$" and the rest taken as they stand (the text sent quotes them).
struct Palabra {
  std::string texto;
  bool tilde = false;                  // sh: an unquoted "~" alone or before "/", the home folder
  std::vector<std::string> elementos;  // PowerShell: the pieces between unquoted commas, if any
};

// One program run: its words (the program's name first) and whether it ends in "2>&1".
struct Orden {
  std::vector<Palabra> palabras;
  bool redirige = false;
};

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool blanco_sh(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// "2>&1" standing as a word of its own at `i`.
bool redireccion_en(std::string_view s, std::size_t i, bool (*blanco)(char)) {
  return s.substr(i).starts_with("2>&1") && (i + 4 == s.size() || blanco(s[i + 4]));
}

// The words of one sh segment: split at unquoted blanks, quotes removed ("-de'lete'" is
// "-delete", a pair of quotes alone an empty word). None where sh would make other words of
// them than the text shows and the checker cannot know which: an unquoted wildcard, or an
// operator the segment splitter does not follow.
std::optional<Orden> palabras_sh(std::string_view s) {
  Orden o;
  Palabra actual;
  bool hay = false;
  char comilla = 0;
  auto cerrar = [&] {
    if (hay) o.palabras.push_back(std::exchange(actual, {}));
    hay = false;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (comilla) {
      if (c == comilla)
        comilla = 0;
      else
        actual.texto += c;
    } else if (blanco_sh(c)) {
      cerrar();
    } else if (!hay && redireccion_en(s, i, blanco_sh)) {
      o.redirige = true;
      i += 3;
    } else if (es_comilla(c)) {
      comilla = c;
      hay = true;
    } else if (std::string_view("*?[<>&|;()`\\{}").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      if (c == '~' && !hay) actual.tilde = i + 1 == s.size() || s[i + 1] == '/' || blanco_sh(s[i + 1]);
      actual.texto += c;
      hay = true;
    }
  }
  cerrar();
  return o;
}

bool blanco_ps(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The words of one PowerShell segment: split at unquoted white space, quotes removed ('' and ""
// inside a quote of their kind are one quotation mark), unquoted commas separating the elements
// of a list. None for an operator the segment splitter does not follow, or an empty element.
std::optional<Orden> palabras_powershell(std::string_view s) {
  Orden o;
  Palabra actual;
  std::string elemento;
  bool hay = false;
  bool lista = false;
  char comilla = 0;
  auto cerrar = [&]() -> bool {
    if (lista) {
      if (elemento.empty()) return false;
      actual.elementos.push_back(std::exchange(elemento, {}));
    }
    if (hay) o.palabras.push_back(std::exchange(actual, {}));
    elemento.clear();
    hay = lista = false;
    return true;
  };
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t ini = i;
    const char32_t u = siguiente_escalar(s, i);
    const std::string_view trozo = s.substr(ini, i - ini);
    const char c = trozo.size() == 1 ? trozo[0] : '\0';
    if (comilla) {
      if (c == comilla && i < s.size() && s[i] == comilla) {
        ++i;  // a doubled quotation mark stands for one
      } else if (c == comilla) {
        comilla = 0;
        continue;
      }
      actual.texto += trozo;
      elemento += trozo;
    } else if (es_espacio(u)) {
      if (!cerrar()) return std::nullopt;
    } else if (!hay && redireccion_en(s, ini, blanco_ps)) {
      o.redirige = true;
      i = ini + 4;
    } else if (es_comilla(c)) {
      comilla = c;
      hay = true;
    } else if (c != '\0' && std::string_view("<>&|;()`{}#").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else if (c == ',') {
      if (elemento.empty()) return std::nullopt;
      actual.elementos.push_back(std::exchange(elemento, {}));
      actual.texto += c;
      hay = lista = true;
    } else {
      actual.texto += trozo;
      elemento += trozo;
      hay = true;
    }
  }
  if (!cerrar()) return std::nullopt;
  return o;
}

// `w` as it stands when every character is in `llanos` (or a letter or digit), else in single
// quotes, a quotation mark inside written as `comilla`.
std::string citar_en(std::string_view w, std::string_view llanos, std::string_view comilla) {
  const bool llano = !w.empty() && std::all_of(w.begin(), w.end(), [&](char c) {
    return alnum(c) || llanos.find(c) != std::string_view::npos;
  });
  if (llano) return std::string(w);
  std::string r = "'";
  for (const char c : w) r += c == '\'' ? std::string(comilla) : std::string(1, c);
  return r + "'";
}

// A word for sh: bare when it holds only characters that mean nothing to sh, else in single
// quotes. A tilde the checker read as the home folder stays bare in front.
std::string texto_sh(const Palabra& p) {
  auto citar = [](std::string_view w) { return citar_en(w, "-_./:,=+%@", "'\\''"); };
  if (!p.tilde) return citar(p.texto);
  if (p.texto.size() <= 2) return p.texto;  // "~" or "~/"
  return "~/" + citar(std::string_view(p.texto).substr(2));
}

// A word for PowerShell: bare when it holds only characters that PowerShell takes as they
// stand (so cmdlet names and parameters keep their meaning), else in single quotes; a
// "-Name:value" keeps its parameter bare, a list its commas.
std::string texto_powershell(const Palabra& p) {
  auto citar = [](std::string_view w) { return citar_en(w, "-_./\\:", "''"); };
  auto parametro = [&](std::string_view w) {
    const std::size_t dos = w.find(':');
    if (w.size() > 1 && w[0] == '-' && dos != std::string_view::npos && dos > 1) {
      const std::string_view nombre = w.substr(0, dos + 1);
      if (citar(nombre) == nombre) return std::string(nombre) + citar(w.substr(dos + 1));
    }
    return citar(w);
  };
  if (p.elementos.empty()) return parametro(p.texto);
  std::string r;
  for (std::size_t i = 0; i < p.elementos.size(); ++i) {
    if (i) r += ',';
    r += i == 0 ? parametro(p.elementos[i]) : citar(p.elementos[i]);
  }
  return r;
}

// Every form a PowerShell word can reach a program in: the word, the word without its inner
// quotes ("a"b"c" is abc) and each run between quotes ("a"b may arrive as a and b).
std::vector<std::string> formas_powershell(std::span<const std::string> palabras) {
  std::vector<std::string> out;
  for (const auto& w : palabras) {
    out.push_back(w);
    if (std::none_of(w.begin(), w.end(), es_comilla)) continue;
    std::string junta;
    std::string trozo;
    for (const char c : w) {
      if (es_comilla(c)) {
        out.push_back(std::exchange(trozo, {}));
      } else {
        junta += c;
        trozo += c;
      }
    }
    out.push_back(std::move(trozo));
    out.push_back(std::move(junta));
  }
  return out;
}

// ---- The program's own secrets --------------------------------------------------------------

// One element of a sh or PowerShell wildcard: a character, "?" or "*". A "[…]" class is read
// as "?": whatever it holds, it stands for one character.
struct Comodin {
  enum class Tipo { Letra, Uno, Varios } tipo = Tipo::Letra;
  char letra = 0;
};

char baja(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The closing bracket of the class that opens at `i`, as sh finds it ("[]a]", "[!]a]" and
// "[[:upper:]]" are one class each); npos when there is none, and the "[" is an ordinary one.
std::size_t fin_de_clase(std::string_view w, std::size_t i) {
  std::size_t j = i + 1;
  if (j < w.size() && (w[j] == '!' || w[j] == '^')) ++j;
  if (j < w.size() && w[j] == ']') ++j;
  while (j < w.size()) {
    if (w[j] == '[' && j + 1 < w.size() && (w[j + 1] == ':' || w[j + 1] == '=' || w[j + 1] == '.')) {
      const std::size_t cierre = w.find(std::string{w[j + 1], ']'}, j + 2);
      if (cierre == std::string_view::npos) return cierre;
      j = cierre + 2;
      continue;
    }
    if (w[j] == ']') return j;
    ++j;
  }
  return std::string_view::npos;
}

// `w` with every bracket class replaced by "?", so that what a class holds (":" or "/" among
// it) cannot hide the name around it.
std::string sin_clases(std::string_view w) {
  std::string r;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '[') {
      const std::size_t fin = fin_de_clase(w, i);
      if (fin != std::string_view::npos) {
        r += '?';
        i = fin;
        continue;
      }
    }
    r += w[i];
  }
  return r;
}

std::vector<Comodin> comodines(std::string_view patron) {
  std::vector<Comodin> out;
  for (const char c : patron) {
    if (c == '*')
      out.push_back({Comodin::Tipo::Varios});
    else if (c == '?')
      out.push_back({Comodin::Tipo::Uno});
    else
      out.push_back({Comodin::Tipo::Letra, baja(c)});
  }
  return out;
}

// Whether element `e` (not "*") takes the character `c`.
bool casa(const Comodin& e, char c) {
  return e.tipo == Comodin::Tipo::Uno || (e.tipo == Comodin::Tipo::Letra && e.letra == c);
}

// Whether the wildcard `p` matches `nombre` (lower case), ASCII letters without case.
bool encaja(std::span<const Comodin> p, std::string_view nombre) {
  // alcanza[j]: the elements so far can match the first j characters of the name.
  std::vector<char> alcanza(nombre.size() + 1, 0);
  alcanza[0] = 1;
  for (const Comodin& e : p) {
    std::vector<char> sig(nombre.size() + 1, 0);
    for (std::size_t j = 0; j <= nombre.size(); ++j) {
      if (e.tipo == Comodin::Tipo::Varios) {
        sig[j] = alcanza[j] || (j > 0 && sig[j - 1]);
      } else {
        sig[j] = j > 0 && alcanza[j - 1] && casa(e, nombre[j - 1]);
      }
    }
    alcanza = std::move(sig);
  }
  return alcanza[nombre.size()];
}

// Whether some tail of the wildcard `p` matches `nombre`: what comes before the name is free.
bool alguna_cola_encaja(std::span<const Comodin> p, std::string_view nombre) {
  const std::size_t n = nombre.size();
  // sig[j]: the elements after the current one match the name from position j on.
  std::vector<char> sig(n + 1, 0);
  sig[n] = 1;
  for (std::size_t k = p.size(); k-- > 0;) {
    const Comodin& e = p[k];
    std::vector<char> act(n + 1, 0);
    for (std::size_t j = n + 1; j-- > 0;) {
      if (e.tipo == Comodin::Tipo::Varios) {
        act[j] = sig[j] || (j < n && act[j + 1]);
      } else {
        act[j] = j < n && sig[j + 1] && casa(e, nombre[j]);
      }
    }
    if (act[0]) return true;
    sig = std::move(act);
  }
  return false;
}

// Files of this program that hold secrets: the device key ("equipo.key", and "equipo", its copy
// in the value store and in the registry), the protection key and the API key files.
constexpr std::array<std::string_view, 5> ARCHIVOS_SECRETOS = {"equipo.key", "equipo", "proteccion.key",
                                                               "ia.key", "ia-deepseek.key"};
// The folders those live in: the maker's and the program's folder under the config and data
// folders, the private temporary folder ("kivotel-<uid>") and the registry key.
constexpr std::array<std::string_view, 2> CARPETAS_PROPIAS = {"tarvessa", "kivotel"};

// True when a (lower-cased, unquoted) word can name one of the program's secret files or its
// folders: each piece between path separators or option marks is read as a wildcard, and a
// file name may end a piece ("-fequipo.key", a value glued to its option). A bracket class
// counts as any one character, in sh and PowerShell alike.
bool nombra_secreto(std::string_view original) {
  const std::string sin = sin_clases(original);
  const std::string_view palabra = sin;
  std::size_t i = 0;
  for (;;) {
    const std::size_t fin = palabra.find_first_of("/\\=:,;@", i);
    const std::string_view pieza = palabra.substr(i, fin == std::string_view::npos ? fin : fin - i);
    if (!pieza.empty()) {
      const std::vector<Comodin> p = comodines(pieza);
      for (std::string_view n : CARPETAS_PROPIAS)
        if (pieza.find(n) != std::string_view::npos || encaja(p, n)) return true;
      for (std::string_view n : ARCHIVOS_SECRETOS)
        if (alguna_cola_encaja(p, n)) return true;
    }
    if (fin == std::string_view::npos) return false;
    i = fin + 1;
  }
}

// ---- Extra rules for the sh kind: options of allowed programs that write or run things -------

// A cluster of short options ("-xvf", never "--x"): true when one of `prohibidas` comes before
// an option of `con_argumento`, which takes the rest of the word as its value.
bool corta_con(std::string_view w, std::string_view prohibidas, std::string_view con_argumento) {
  if (w.size() < 2 || w[0] != '-' || w[1] == '-') return false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (prohibidas.find(w[i]) != std::string_view::npos) return true;
    if (con_argumento.find(w[i]) != std::string_view::npos) return false;
  }
  return false;
}

// A long option that names one of `largas`, abbreviations included (getopt_long takes any
// unambiguous prefix, "--outp=f" for "--output=f").
bool larga_de(std::string_view w, Lista largas) {
  if (!w.starts_with("--")) return false;
  const std::string_view nombre = w.substr(0, w.find('='));
  if (nombre.size() < 3) return false;
  return std::any_of(largas.begin(), largas.end(), [&](std::string_view l) { return l.starts_with(nombre); });
}

bool alguna_opcion(std::span<const std::string> args, std::string_view prohibidas,
                   std::string_view con_argumento, Lista largas) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (corta_con(a, prohibidas, con_argumento) || larga_de(a, largas)) return true;
  }
  return false;
}

bool es_opcion(std::string_view w) { return w.size() > 1 && w[0] == '-'; }

// True when `w` is a non-empty prefix of one of `nombres` (how ip and nmcli read their words).
bool prefijo_de(std::string_view w, Lista nombres) {
  return !w.empty() &&
         std::any_of(nombres.begin(), nombres.end(), [&](std::string_view n) { return n.starts_with(w); });
}

// ---- Options as the programs read them ------------------------------------------------------

enum class Valor { No, Si, Opcional };

struct Larga {
  std::string_view nombre;
  Valor valor = Valor::No;
};

struct LecturaGnu {
  std::vector<std::string> opciones;  // a short option's letter or a long option's name
  std::vector<std::string_view> operandos;
  bool tiene(Lista nombres) const {
    return std::any_of(opciones.begin(), opciones.end(),
                       [&](const std::string& o) { return en(o, nombres); });
  }
};

// `args` as getopt_long reads them: options anywhere before "--", short ones in clusters whose
// value is the rest of the word or the next word, long ones by any unambiguous start of their
// name. `cortas` is a getopt option string ("d:f:I::u"). None for an option the tables do not
// name, an ambiguous start or a missing value: the program either refuses it or reads it
// otherwise than the checker would.
std::optional<LecturaGnu> leer_gnu(std::span<const std::string> args, std::string_view cortas,
                                   std::initializer_list<Larga> largas) {
  LecturaGnu r;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") {
      for (++i; i < args.size(); ++i) r.operandos.push_back(args[i]);
      break;
    }
    if (a.starts_with("--")) {
      const std::size_t igual = a.find('=');
      const std::string_view nombre = a.substr(2, igual == std::string_view::npos ? igual : igual - 2);
      const Larga* elegida = nullptr;
      int candidatas = 0;
      for (const Larga& l : largas) {
        if (l.nombre == nombre) {
          elegida = &l;
          candidatas = 1;
          break;
        }
        if (l.nombre.starts_with(nombre)) {
          elegida = &l;
          ++candidatas;
        }
      }
      if (nombre.empty() || candidatas != 1) return std::nullopt;
      if (igual != std::string_view::npos) {
        if (elegida->valor == Valor::No) return std::nullopt;
      } else if (elegida->valor == Valor::Si && ++i >= args.size()) {
        return std::nullopt;
      }
      r.opciones.emplace_back(elegida->nombre);
      continue;
    }
    if (a.size() < 2 || a[0] != '-') {
      r.operandos.push_back(a);
      continue;
    }
    for (std::size_t j = 1; j < a.size(); ++j) {
      const std::size_t pos = a[j] == ':' ? std::string_view::npos : cortas.find(a[j]);
      if (pos == std::string_view::npos) return std::nullopt;
      r.opciones.emplace_back(1, a[j]);
      if (pos + 1 < cortas.size() && cortas[pos + 1] == ':') {
        const bool opcional = pos + 2 < cortas.size() && cortas[pos + 2] == ':';
        if (j + 1 == a.size() && !opcional && ++i >= args.size()) return std::nullopt;
        break;
      }
    }
  }
  return r;
}

// ip's options in the order ip tries them: a word names the first one that it starts ("-f" is
// "-family", "-b" "-batch"), written with one dash or two.
struct OpcionIp {
  std::string_view nombre;
  bool valor = false;
  bool exacta = false;
};
constexpr OpcionIp OPCIONES_IP[] = {
    {"-loops", true},    {"-family", true},   {"-4", false, true}, {"-6", false, true},
    {"-0", false, true}, {"-I", false, true}, {"-D", false, true}, {"-M", false, true},
    {"-B", false, true}, {"-human"},          {"-human-readable"}, {"-iec"},
    {"-stats"},          {"-statistics"},     {"-details"},        {"-resolve"},
    {"-oneline"},        {"-timestamp"},      {"-tshort"},         {"-Version"},
    {"-force"},          {"-batch", true},    {"-brief"},          {"-json"},
    {"-pretty"},         {"-rcvbuf", true},   {"-color"},          {"-colour"},
    {"-help"},           {"-netns", true},    {"-Numeric"},        {"-all"}};

// ip OBJECT VERB after its options: only the address, link, route and neighbour tables (not
// "netns exec"), only their read verbs, never a batch file. ip takes any prefix of a word: "ip
// link s" may be "set". An option's value ("-f link", "-n NAME") is no object.
bool ip_lee(std::span<const std::string> args) {
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with('-'); ++i) {
    if (args[i] == "--") {
      ++i;
      break;
    }
    std::string_view o = args[i];
    if (o.size() > 1 && o[1] == '-') o.remove_prefix(1);
    const OpcionIp* elegida = nullptr;
    for (const OpcionIp& op : OPCIONES_IP) {
      // The colour option alone takes "=WHEN" in the same word.
      const std::string_view n = op.nombre.starts_with("-colo") ? o.substr(0, o.find('=')) : o;
      if (op.exacta ? n == op.nombre : op.nombre.starts_with(n)) {
        elegida = &op;
        break;
      }
    }
    if (!elegida || elegida->nombre == "-batch") return false;
    if (elegida->valor && ++i >= args.size()) return false;
  }
  const std::span<const std::string> resto = args.subspan(i);
  if (resto.empty()) return true;
  if (!prefijo_de(resto[0], {"address", "link", "route", "neighbour", "neighbor"})) return false;
  if (resto.size() == 1) return true;
  const std::string_view verbo = resto[1];
  if (prefijo_de(verbo, {"add", "append", "change", "chg", "delete", "flush", "prepend", "replace", "restore",
                         "set", "save", "test", "update"}))
    return false;
  return prefijo_de(verbo, {"show", "list", "lst", "get"});
}

// nmcli's options: "-x" or "--x" with any start of the name, a value in the next word or after
// "=". A start shared by options that differ in taking a value is refused; so is showing the
// stored passwords.
struct OpcionNmcli {
  std::string_view nombre;
  bool valor = false;
};
constexpr OpcionNmcli OPCIONES_NMCLI[] = {
    {"overview"},     {"terse"},        {"pretty"},           {"mode", true}, {"colors", true},
    {"escape", true}, {"fields", true}, {"get-values", true}, {"nocheck"},    {"ask"},
    {"offline"},      {"show-secrets"}, {"wait", true},       {"version"},    {"help"}};

// nmcli OBJECT VERB ...: only what shows state. nmcli also takes prefixes ("nmcli c d" is
// "connection down"), so a word that could name a changing verb is refused.
bool nmcli_lee(std::span<const std::string> args) {
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with('-'); ++i) {
    std::string_view o = std::string_view(args[i]).substr(1);
    if (o.starts_with('-')) o.remove_prefix(1);
    const std::size_t igual = o.find('=');
    const std::string_view nombre = o.substr(0, igual);
    if (nombre.empty()) return false;
    std::optional<bool> valor;
    for (const OpcionNmcli& op : OPCIONES_NMCLI) {
      if (!op.nombre.starts_with(nombre)) continue;
      if (op.nombre == "show-secrets" || (valor && *valor != op.valor)) return false;
      valor = op.valor;
    }
    if (!valor || (igual != std::string_view::npos && !*valor)) return false;
    if (*valor && igual == std::string_view::npos && ++i >= args.size()) return false;
  }
  const std::span<const std::string> p = args.subspan(i);
  if (p.empty()) return true;
  auto verbo = [&](Lista cambian, Lista leen) {
    if (p.size() < 2) return true;
    return !prefijo_de(p[1], cambian) && prefijo_de(p[1], leen);
  };
  const std::string_view o = p[0];
  if (prefijo_de(o, {"agent"})) return false;
  if (prefijo_de(o, {"general"})) {
    if (!verbo({"reload"}, {"status", "hostname", "permissions", "logging"})) return false;
    return p.size() <= 2 || prefijo_de(p[1], {"status", "permissions"});
  }
  if (prefijo_de(o, {"networking"})) return verbo({"on", "off"}, {"connectivity"});
  if (prefijo_de(o, {"radio"})) return p.size() <= 2 && verbo({}, {"all", "wifi", "wwan"});
  if (prefijo_de(o, {"connection"}))
    return verbo({"up", "down", "add", "modify", "clone", "edit", "delete", "reload", "load", "import",
                  "export", "migrate"},
                 {"show", "monitor"});
  if (prefijo_de(o, {"device"})) {
    if (!verbo({"set", "connect", "reapply", "modify", "disconnect", "delete", "up", "down"},
               {"status", "show", "monitor", "wifi", "lldp"}))
      return false;
    if (p.size() >= 3 && prefijo_de(p[1], {"wifi"}))
      return !prefijo_de(p[2], {"connect", "hotspot", "rescan", "show-password"}) &&
             prefijo_de(p[2], {"list"});
    return true;
  }
  return prefijo_de(o, {"monitor", "help"});
}

// resolvectl VERB: the verbs that only show; the per-link settings only while they are read
// (at most a link named, no new value). The verb is the first word that is no option nor an
// option's value ("-t A" is a type).
bool resolvectl_lee(std::span<const std::string> args) {
  const auto l = leer_gnu(args, "h46i:t:c:p:",
                          {{"help"},
                           {"version"},
                           {"type", Valor::Si},
                           {"class", Valor::Si},
                           {"legend", Valor::Si},
                           {"interface", Valor::Si},
                           {"protocol", Valor::Si},
                           {"raw", Valor::Opcional},
                           {"cname", Valor::Si},
                           {"service-address", Valor::Si},
                           {"service-txt", Valor::Si},
                           {"search", Valor::Si},
                           {"json", Valor::Si},
                           {"no-pager"},
                           {"stale-data", Valor::Si},
                           {"validate", Valor::Si},
                           {"synthesize", Valor::Si},
                           {"cache", Valor::Si},
                           {"zone", Valor::Si},
                           {"trust-anchor", Valor::Si},
                           {"network", Valor::Si},
                           {"relax-single-label", Valor::Si}});
  if (!l) return false;
  const auto& p = l->operandos;
  if (p.empty()) return true;
  const std::string_view v = p[0];
  if (en(v, {"query", "service", "openpgp", "tlsa", "status", "statistics", "show-cache", "show-server-state",
             "monitor"}))
    return true;
  if (en(v, {"dns", "domain", "default-route", "llmnr", "mdns", "dnssec", "dnsovertls", "nta"}))
    return p.size() <= 2;
  if (v == "log-level") return p.size() == 1;
  return false;
}

// systemctl VERB: only the verbs that show; "-H" runs ssh to reach another machine.
bool systemctl_lee(std::span<const std::string> args) {
  const auto l = leer_gnu(args, "ht:p:P:alqfs:H:M:n:o:iTr",
                          {{"help"},
                           {"version"},
                           {"type", Valor::Si},
                           {"property", Valor::Si},
                           {"all"},
                           {"reverse"},
                           {"after"},
                           {"before"},
                           {"with-dependencies"},
                           {"show-types"},
                           {"failed"},
                           {"full"},
                           {"user"},
                           {"system"},
                           {"global"},
                           {"no-block"},
                           {"no-legend"},
                           {"legend", Valor::Si},
                           {"no-pager"},
                           {"no-ask-password"},
                           {"host", Valor::Si},
                           {"machine", Valor::Si},
                           {"lines", Valor::Si},
                           {"output", Valor::Si},
                           {"plain"},
                           {"state", Valor::Si},
                           {"recursive"},
                           {"timestamp", Valor::Si},
                           {"value"},
                           {"quiet"},
                           {"signal", Valor::Si},
                           {"what", Valor::Si}});
  return l && !l->tiene({"H", "host"}) && !l->operandos.empty() &&
         en(l->operandos[0], {"show", "status", "is-active", "is-enabled", "list-units", "list-unit-files"});
}

// The sh kind's programs with options or forms that write: false when the arguments (with
// their letter case, since short options differ by case) use one.
bool unix_sin_escritura(std::string_view programa, std::span<const std::string> args) {
  if (programa == "sort") return !alguna_opcion(args, "o", "kSTt", {"--output", "--compress-program"});
  // A second operand is the file uniq writes.
  if (programa == "uniq") {
    const auto l = leer_gnu(args, "cdDf:is:uw:z",
                            {{"count"},
                             {"repeated"},
                             {"all-repeated", Valor::Opcional},
                             {"group", Valor::Opcional},
                             {"skip-fields", Valor::Si},
                             {"ignore-case"},
                             {"skip-chars", Valor::Si},
                             {"unique"},
                             {"zero-terminated"},
                             {"check-chars", Valor::Si},
                             {"help"},
                             {"version"}});
    return l && l->operandos.size() < 2;
  }
  if (programa == "find")
    return std::none_of(args.begin(), args.end(), [](const std::string& a) {
      std::string w = a;
      minusculas(w);
      return w.starts_with("-fprint") || w == "-fls" || w.starts_with("-exec") || w.starts_with("-ok") ||
             w == "-delete";
    });
  // Recursion reads every file under a folder, the program's own secrets included.
  if (programa == "grep")
    return !alguna_opcion(args, "rRd", "ABCDefm",
                          {"--recursive", "--dereference-recursive", "--directories"});
  if (programa == "journalctl")
    return !alguna_opcion(
        args, "", "",
        {"--vacuum-size", "--vacuum-files", "--vacuum-time", "--rotate", "--flush", "--sync",
         "--relinquish-var", "--smart-relinquish-var", "--setup-keys", "--update-catalog", "--cursor-file"});
  if (programa == "date") {
    const auto l = leer_gnu(args, "d:f:I::r:Rs:u",
                            {{"date", Valor::Si},
                             {"debug"},
                             {"file", Valor::Si},
                             {"iso-8601", Valor::Opcional},
                             {"reference", Valor::Si},
                             {"rfc-email"},
                             {"rfc-822"},
                             {"rfc-2822"},
                             {"rfc-3339", Valor::Si},
                             {"set", Valor::Si},
                             {"uct"},
                             {"universal"},
                             {"utc"},
                             {"help"},
                             {"version"}});
    if (!l || l->tiene({"s", "set"})) return false;
    // An operand that is no "+FORMAT" sets the clock, unless an option names the dates to show.
    if (l->tiene({"d", "f", "r", "date", "file", "reference"})) return true;
    return std::all_of(l->operandos.begin(), l->operandos.end(),
                       [](std::string_view w) { return w.starts_with('+'); });
  }
  // An operand is the new name of the computer.
  if (programa == "hostname") {
    const auto l = leer_gnu(args, "aAdfbF:hiIsVvy",
                            {{"alias"},
                             {"all-fqdns"},
                             {"domain"},
                             {"fqdn"},
                             {"long"},
                             {"boot"},
                             {"file", Valor::Si},
                             {"help"},
                             {"ip-address"},
                             {"all-ip-addresses"},
                             {"short"},
                             {"version"},
                             {"verbose"},
                             {"yp"},
                             {"nis"}});
    return l && l->operandos.empty() && !l->tiene({"F", "b", "file", "boot"});
  }
  if (programa == "ifconfig") {
    std::size_t nombres = 0;
    for (const auto& a : args) {
      if (es_opcion(a)) {
        if (!en(a, {"-a", "-s", "-v"})) return false;
      } else {
        ++nombres;
      }
    }
    return nombres <= 1;
  }
  if (programa == "resolvectl") return resolvectl_lee(args);
  if (programa == "dmesg")
    return !alguna_opcion(args, "cCDEn", "Ffls",
                          {"--clear", "--read-clear", "--console-off", "--console-on", "--console-level"});
  if (programa == "file") return !alguna_opcion(args, "C", "efFmP", {"--compile"});
  if (programa == "ss") return !alguna_opcion(args, "KD", "fAFN", {"--kill", "--diag"});
  if (programa == "nmcli") return nmcli_lee(args);
  // Reading questions from standard input or a file would send what was read to the resolver.
  if (programa == "nslookup") return !alguno_en(args, {"-"});
  if (programa == "dig")
    return std::none_of(args.begin(), args.end(), [](const std::string& a) {
      return a.starts_with('-') && a.find_first_of("fk") != std::string::npos;
    });
  return true;
}

// ---- Extra rules for the Windows kind ---------------------------------------------------------

// A switch ("/name", "/name:value", "-name") and its lower-cased name; none for other words.
std::optional<std::string_view> interruptor(std::string_view w) {
  if (w.size() < 2 || (w[0] != '/' && w[0] != '-')) return std::nullopt;
  return w.substr(1, w.find(':') == std::string_view::npos ? std::string_view::npos : w.find(':') - 1);
}

// True when a word names a switch for which `prohibido` holds.
template <class F>
bool algun_interruptor(std::span<const std::string> formas, F prohibido) {
  return std::any_of(formas.begin(), formas.end(), [&](const std::string& w) {
    const auto n = interruptor(w);
    return n && prohibido(*n);
  });
}

// A PowerShell parameter that `w` can stand for: PowerShell takes any unambiguous start of a
// parameter's name ("-outf" is "-OutFile").
bool parametro_de(std::string_view w, Lista nombres) {
  if (w.size() < 2 || w[0] != '-') return false;
  const std::string_view n = w.substr(0, w.find(':'));
  return std::any_of(nombres.begin(), nombres.end(), [&](std::string_view p) { return p.starts_with(n); });
}

// Get-* cmdlets: the ones that write files, open a browser or install something.
bool get_permitido(std::string_view programa, std::span<const std::string> formas) {
  // A cmdlet's name: letters and digits after the one hyphen; anything else names a file.
  const std::string_view nombre = programa.substr(4);
  if (nombre.empty() || !std::all_of(nombre.begin(), nombre.end(), alnum)) return false;
  if (en(programa, {"get-credential", "get-windowsupdatelog"})) return false;
  auto alguno = [&](Lista nombres) {
    return std::any_of(formas.begin(), formas.end(),
                       [&](const std::string& w) { return parametro_de(w, nombres); });
  };
  if (alguno({"-outfile", "-outputpath", "-outputdirectory", "-logpath", "-destination", "-destinationpath",
              "-exportpath"}))
    return false;
  if (programa == "get-help" && alguno({"-online", "-showwindow"})) return false;
  if (en(programa, {"get-package", "get-packageprovider", "get-packagesource"}) &&
      alguno({"-forcebootstrap", "-force"}))
    return false;
  return true;
}

// nltest: one of its query operations; never an operation that shuts a computer down, resets
// or changes the secure channel, registers names or starts replication.
bool nltest_lee(std::span<const std::string> formas) {
  bool consulta = false;
  for (const auto& w : formas) {
    const auto n = interruptor(w);
    if (!n) continue;
    if (en(*n, {"shutdown", "shutdown_abort", "sc_reset", "sc_change_pwd", "sc_verify", "repl", "sync",
                "full_sync", "pdc_repl", "dsregdns", "dsderegdns", "dbflag", "transport_notify",
                "list_deltas", "dcpromo"}))
      return false;
    if (en(*n, {"?",
                "query",
                "sc_query",
                "dclist",
                "dcname",
                "dsgetdc",
                "dnsgetdc",
                "dsgetfti",
                "dsgetsite",
                "dsgetsitecov",
                "dsquerydns",
                "parentdomain",
                "dsaddresstosite",
                "bdc_query",
                "whowill",
                "finduser",
                "user",
                "time",
                "logon_query",
                "domain_trusts",
                "trusted_domains"}))
      consulta = true;
  }
  return consulta;
}

// wmic: only switches that shape a read. "/output", "/append" and "/record" write files,
// "/format" loads a style sheet from any address, "/node" and "/user" reach other computers.
// A switch may be glued to a word ("caption/format:list").
bool wmic_sin_escritura(std::span<const std::string> formas) {
  for (const auto& w : formas) {
    std::size_t i = w.starts_with('-') ? 0 : w.find('/');
    while (i != std::string::npos) {
      const std::size_t fin = w.find('/', i + 1);
      const std::string_view s =
          std::string_view(w).substr(i + 1, fin == std::string::npos ? fin : fin - i - 1);
      const std::string_view n = s.substr(0, s.find(':'));
      if (!en(n, {"?", "value", "all", "brief", "full", "every", "repeat", "namespace", "role", "locale",
                  "failfast", "implevel", "authlevel", "privileges", "aggregate"}))
        return false;
      i = fin;
    }
  }
  return true;
}

// Whether a PowerShell command reaches another computer as the signed-in user: a UNC path
// ("\\\\host\\share", slashes of either kind), a cmdlet's -ComputerName or session, a
// program's "/s HOST" switch. The ping cmdlets take their host as what they test.
bool alcanza_otro_equipo(std::string_view programa, std::span<const std::string> formas) {
  for (const auto& w : formas)
    for (std::size_t i = 0; i + 1 < w.size(); ++i)
      if ((w[i] == '\\' || w[i] == '/') && (w[i + 1] == '\\' || w[i + 1] == '/')) return true;
  const bool ping = en(programa, {"test-connection", "test-netconnection"});
  for (const auto& w : formas) {
    if (parametro_de(w, {"-cimsession", "-session", "-credential", "-source"})) return true;
    if (!ping && parametro_de(w, {"-computername", "-cn"})) return true;
  }
  if (en(programa,
         {"tasklist", "systeminfo", "getmac", "driverquery", "gpresult", "query", "quser", "whoami"}))
    return algun_interruptor(formas, [](std::string_view n) {
      return en(n, {"s", "u", "p"}) || n.starts_with("server");
    });
  return false;
}

bool windows_permite(const std::string& programa, std::span<const std::string> args,
                     std::span<const std::string> formas) {
  if (alcanza_otro_equipo(programa, formas)) return false;
  if (programa.starts_with("get-")) return get_permitido(programa, formas);
  // Windows sort.exe writes its output with "/o FILE" ("/output").
  if (programa == "sort")
    return !algun_interruptor(formas, [](std::string_view n) { return n.starts_with('o'); });
  // gpresult writes its report with "/h FILE" (HTML) or "/x FILE" (XML).
  if (programa == "gpresult")
    return !algun_interruptor(formas,
                              [](std::string_view n) { return n.starts_with('h') || n.starts_with('x'); });
  // findstr "/s" reads every file under the folder.
  if (programa == "findstr")
    return !algun_interruptor(formas,
                              [](std::string_view n) { return n.find('s') != std::string_view::npos; });
  if (programa == "nltest") return nltest_lee(formas);
  if (en(programa, {"ft",
                    "fl",
                    "ls",
                    "dir",
                    "cat",
                    "ver",
                    "type",
                    "echo",
                    "ping",
                    "where",
                    "query",
                    "quser",
                    "select",
                    "whoami",
                    "getmac",
                    "measure",
                    "netstat",
                    "tracert",
                    "hostname",
                    "tasklist",
                    "pathping",
                    "out-string",
                    "systeminfo",
                    "sort-object",
                    "format-list",
                    "driverquery",
                    "where-object",
                    "format-table",
                    "group-object",
                    "write-output",
                    "select-object",
                    "select-string",
                    "measure-object",
                    "test-connection",
                    "resolve-dnsname",
                    "test-netconnection"}))
    return true;
  const bool hay = !args.empty();
  // Sent as "sc.exe": a bare "sc" is Set-Content to Windows PowerShell. None of its
  // parameters either.
  if (programa == "sc")
    return hay && en(args[0], {"qc", "query", "queryex"}) &&
           std::none_of(formas.begin(), formas.end(),
                        [](const std::string& w) { return w.starts_with('-'); });
  // "nslookup -" reads its questions from standard input.
  if (programa == "nslookup") return !alguno_en(args, {"-"});
  if (programa == "arp") return arp_args_allowed(args) && !alguno_en(formas, {"-d", "-s", "/d", "/s"});
  // "route -f" clears the table whatever the command.
  if (programa == "route") return hay && args[0] == "print" && !alguno_en(formas, {"-f", "/f"});
  if (programa == "netsh") return alguno_en(args, {"show"}) && !netsh_has_forbidden_arg(formas);
  if (programa == "wmic")
    return !wmic_has_forbidden_arg(formas) && wmic_has_read_verb(args) && wmic_sin_escritura(formas);
  if (programa == "ipconfig") return ipconfig_args_allowed(args);
  // Only query switches: a second one could name a command that changes a plan.
  if (programa == "powercfg") {
    auto consulta = [](std::string_view w) {
      return en(w, {"/l", "/q", "/a", "/list", "/query", "/getactivescheme", "/availablesleepstates"});
    };
    return hay && consulta(args[0]) && std::all_of(formas.begin(), formas.end(), [&](const std::string& w) {
             return !interruptor(w) || consulta(w);
           });
  }
  return false;
}

// `args` with their letter case (short options differ by case), `bajas` the same lower-cased.
bool unix_permite(const std::string& programa, std::span<const std::string> args,
                  std::span<const std::string> bajas) {
  if (programa == "ip") {
    return !args.empty() &&
           en(args[0], {"a", "r", "-c", "-4", "-6", "-br", "addr", "link", "route", "address"}) &&
           !ip_has_forbidden_arg(bajas) && ip_lee(args);
  }
  if (programa == "systemctl") return systemctl_lee(args);
  if (!en(programa, {"ls",       "df",         "ps",         "id",         "wc",
                     "du",       "ss",         "cat",        "dig",        "pwd",
                     "top",      "free",       "date",       "head",       "tail",
                     "grep",     "sort",       "uniq",       "ping",       "host",
                     "echo",     "file",       "stat",       "lsof",       "find",
                     "uname",    "lsblk",      "lscpu",      "lsusb",      "lspci",
                     "which",    "dmesg",      "nmcli",      "uptime",     "whoami",
                     "netstat",  "sw_vers",    "vm_stat",    "hostname",   "nslookup",
                     "ifconfig", "journalctl", "traceroute", "resolvectl", "system_profiler"}))
    return false;
  if (alguno_en(bajas,
                {"up", "add", "del", "set", "down", "delete", "modify", "connect", "-delete", "disconnect"}))
    return false;
  return unix_sin_escritura(programa, args);
}

// How a segment joins the one before it.
enum class Union { Secuencia, Tubo, Y, O };

// A command line as the shells split it: the segments, how each one joins the one before it
// (the last separator seen; a single "|" passes on the output), and the unquoted marks that the
// checker does not follow.
struct Lectura {
  std::vector<std::string> segmentos;
  std::vector<Union> uniones;
  bool comentario = false;   // "#" at the start of a word, or "<#": the shell skips what follows
  bool almohadilla = false;  // any unquoted "#" (PowerShell's rules for it are wider than sh's)
  bool ampersand = false;    // a single "&" that is not part of "2>&1"
};

// A "#" opens a comment in sh at the start of a word: at the text's start, after a blank or
// after an operator character.
bool empieza_palabra(std::string_view texto, std::size_t i) {
  return i == 0 || std::string_view(" \t\n;&|()<>").find(texto[i - 1]) != std::string_view::npos;
}

Lectura leer(std::string_view texto) {
  Lectura l;
  std::string actual;
  Union union_ = Union::Secuencia;
  char comilla = 0;
  auto terminar = [&](Union sigue) {
    std::string_view t = recortar(actual);
    if (!t.empty()) {
      l.segmentos.emplace_back(t);
      l.uniones.push_back(union_);
    }
    actual.clear();
    union_ = sigue;
  };
  for (std::size_t i = 0; i < texto.size(); ++i) {
    const char c = texto[i];
    if (comilla) {
      actual += c;
      if (c == comilla) comilla = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      actual += c;
      comilla = c;
    } else if (c == '#' || (c == '<' && i + 1 < texto.size() && texto[i + 1] == '#')) {
      // A comment ends its segment and is dropped: to the line feed, or for a PowerShell block
      // comment to its "#>". A "#" inside a word is an ordinary character for sh.
      l.almohadilla = true;
      if (c == '#' && !empieza_palabra(texto, i)) {
        actual += c;
        continue;
      }
      l.comentario = true;
      terminar(Union::Secuencia);
      if (c == '<') {
        const std::size_t fin = texto.find("#>", i + 2);
        i = fin == std::string_view::npos ? texto.size() : fin + 1;
      } else {
        const std::size_t fin = texto.find('\n', i);
        i = fin == std::string_view::npos ? texto.size() : fin;
      }
    } else if (c == '\n' || c == ';' || c == '|') {
      const bool doble = i + 1 < texto.size() && texto[i + 1] == '|';
      terminar(c != '|' ? Union::Secuencia : doble ? Union::O : Union::Tubo);
      if (doble) ++i;
    } else if (c == '&' && i + 1 < texto.size() && texto[i + 1] == '&') {
      terminar(Union::Y);
      ++i;
    } else {
      if (c == '&' && (i == 0 || texto[i - 1] != '>')) l.ampersand = true;
      actual += c;
    }
  }
  terminar(Union::Secuencia);
  return l;
}

// The program name of a segment's first word.
std::string nombre_de_programa(std::string_view palabra) {
  while (palabra.starts_with(".\\")) palabra.remove_prefix(2);
  while (palabra.ends_with(".exe")) palabra.remove_suffix(4);
  return std::string(palabra);
}

// Characters that the shell reads otherwise than the checker: control characters other than
// the line feed (PowerShell ends a statement at a carriage return too) and the line and
// paragraph separators; non-ASCII quotes (PowerShell takes U+2018-U+201B as single and
// U+201C-U+201E as double quotes); for PowerShell, the dashes it takes as "-".
bool caracteres_sin_doble_lectura(std::string_view t, bool unix) {
  for (std::size_t i = 0; i < t.size();) {
    const char32_t c = siguiente_escalar(t, i);
    if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return false;
    if ((c >= 0x2018 && c <= 0x201F) || c == 0xAB || c == 0xBB || c == 0x2039 || c == 0x203A || c == 0xFF02 ||
        c == 0xFF07 || (c >= 0x301D && c <= 0x301F))
      return false;
    if (!unix && c >= 0x2013 && c <= 0x2015) return false;
  }
  return true;
}

// PowerShell hands the objects of a listing to the next command: a file or registry listing
// piped into a reader reads every file or value listed, and a recursive listing of the
// registry shows every value, the program's own keys among them.
bool pipeline_sin_lectura_en_cadena(const Lectura& l) {
  bool listado = false;
  bool registro = false;
  bool recursivo = false;
  for (std::size_t i = 0; i < l.segmentos.size(); ++i) {
    if (l.uniones[i] != Union::Tubo) listado = false;
    const std::vector<std::string> palabras = split_words(l.segmentos[i]);
    if (palabras.empty()) continue;
    const std::string programa = nombre_de_programa(palabras[0]);
    const std::vector<std::string> formas =
        formas_powershell(std::span<const std::string>(palabras.begin() + 1, palabras.end()));
    if (listado && en(programa, {"get-childitem", "dir", "ls", "get-item", "get-itemproperty",
                                 "get-itempropertyvalue", "get-content", "cat", "type", "select-string"}))
      return false;
    if (en(programa, {"get-childitem", "dir", "ls", "get-item", "get-psdrive"})) listado = true;
    for (const auto& w : formas) {
      if (w.starts_with("hk") || w.find("registry::") != std::string::npos) registro = true;
      if (parametro_de(w, {"-recurse", "-depth"})) recursivo = true;
    }
  }
  return !(registro && recursivo);
}

std::string minusculas_de(std::string s) {
  minusculas(s);
  return s;
}

// Whether one segment only reads, by the table of its shell. `tras_tubo`: it takes the output
// of the segment before it.
bool orden_permitida(const Orden& o, std::string_view segmento, bool unix, bool tras_tubo) {
  if (o.palabras.empty()) return false;
  std::vector<std::string> palabras;
  std::vector<std::string> bajas;
  for (const Palabra& p : o.palabras) {
    palabras.push_back(p.texto);
    bajas.push_back(minusculas_de(p.texto));
  }
  const auto secreto = [](const std::vector<std::string>& ws) {
    return std::any_of(ws.begin(), ws.end(), nombra_secreto);
  };
  if (unix) {
    // sh looks names up as they are written: "HEAD" is another program than "head".
    const std::string& programa = palabras[0];
    // A resolver or network client sends out what it is given: after a pipe, what was read.
    if (tras_tubo && en(programa, {"nslookup", "dig", "host", "ping", "traceroute"})) return false;
    if (secreto(bajas)) return false;
    return unix_permite(programa, std::span<const std::string>(palabras).subspan(1),
                        std::span<const std::string>(bajas).subspan(1));
  }
  const std::string programa = nombre_de_programa(bajas[0]);
  // A cmdlet is called by its plain name; ".\\Get-X" or "Get-X.exe" name files.
  if (programa.starts_with("get-") && bajas[0] != programa) return false;
  if (tras_tubo && en(programa, {"nslookup", "resolve-dnsname", "test-connection", "test-netconnection",
                                 "ping", "tracert", "pathping"}))
    return false;
  // Every form a word may reach a program in, the words as read here among them.
  std::vector<std::string> formas = formas_powershell(split_words(segmento));
  for (const Palabra& p : o.palabras) {
    formas.push_back(minusculas_de(p.texto));
    for (const auto& e : p.elementos) formas.push_back(minusculas_de(e));
  }
  if (secreto(formas)) return false;
  return windows_permite(programa, std::span<const std::string>(bajas).subspan(1), formas);
}

// "-exec" counts only where a word or an option starts: "Get-ExecutionPolicy" is a cmdlet.
bool contiene_frase(std::string_view bajo, std::string_view frase) {
  for (std::size_t i = bajo.find(frase); i != std::string_view::npos; i = bajo.find(frase, i + 1))
    if (frase != "-exec" || i == 0 || !alnum(bajo[i - 1])) return true;
  return false;
}

// A command that may run by itself, as its words.
struct Comprobada {
  std::vector<Orden> ordenes;
  std::vector<Union> uniones;
};

std::optional<Comprobada> comprobar(std::string_view comando, bool unix) {
  // The cap holds for the text as received: blanks around it are bytes too.
  if (comando.size() > 500 || !es_utf8(comando)) return std::nullopt;
  const std::string_view t = recortar(comando);
  if (t.empty()) return std::nullopt;
  if (!caracteres_sin_doble_lectura(t, unix)) return std::nullopt;

  std::string sin_redir;
  for (std::size_t i = 0; i < t.size();) {
    if (t.substr(i).starts_with("2>&1")) {
      i += 4;
    } else {
      sin_redir += t[i++];
    }
  }
  if (sin_redir.find('>') != std::string::npos) return std::nullopt;

  for (std::string_view prohibido : {"`", "$(", "{", "<"})
    if (t.find(prohibido) != std::string_view::npos) return std::nullopt;
  // sh: an escaped quote or separator, a background "&" and subshells hide a second command
  // from the splitter; PowerShell runs a "(…)" inside an allowed command.
  if (unix) {
    if (t.find('\\') != std::string_view::npos || sin_redir.find('&') != std::string::npos ||
        t.find_first_of("()") != std::string_view::npos)
      return std::nullopt;
  } else if (t.find('(') != std::string_view::npos || t.find("@'") != std::string_view::npos ||
             t.find("@\"") != std::string_view::npos) {
    // "@'…'@" is a here-string, whose inner quotes do not close it.
    return std::nullopt;
  }

  const std::string bajo = minusculas_de(std::string(t));
  for (std::string_view frase :
       {"invoke-expression", "iex ", "start-process", "-encodedcommand", "invoke-webrequest", "iwr ", "curl ",
        "wget ", "invoke-restmethod", "sudo ", " -delete", "-exec", "xargs"})
    if (contiene_frase(bajo, frase)) return std::nullopt;

  const Lectura l = leer(t);
  if (l.segmentos.empty() || l.comentario) return std::nullopt;
  // PowerShell: where a "#" starts a comment, and what a lone "&" does, depend on more than
  // the checker follows.
  if (!unix && (l.almohadilla || l.ampersand)) return std::nullopt;
  if (!unix && !pipeline_sin_lectura_en_cadena(l)) return std::nullopt;
  Comprobada c;
  for (std::size_t i = 0; i < l.segmentos.size(); ++i) {
    const std::string& s = l.segmentos[i];
    std::optional<Orden> o = unix ? palabras_sh(s) : palabras_powershell(s);
    if (!o || !orden_permitida(*o, s, unix, l.uniones[i] == Union::Tubo)) return std::nullopt;
    c.ordenes.push_back(std::move(*o));
    c.uniones.push_back(l.uniones[i]);
  }
  return c;
}

}  // namespace

std::vector<std::string> split_segments(std::string_view texto) { return leer(texto).segmentos; }

std::vector<std::string> split_words(std::string_view segmento) { return piezas(segmento, true); }

bool ipconfig_args_allowed(std::span<const std::string> args) {
  return std::all_of(args.begin(), args.end(), [](const std::string& a) {
    return en(a, {"/?", "/all", "/displaydns", "/allcompartments"});
  });
}

bool netsh_has_forbidden_arg(std::span<const std::string> args) {
  // netsh takes any unambiguous start of a command ("se" is "set"); "-f" and "exec" run a script.
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    const Lista cambian = {"add",   "delete",  "set",       "reset",    "dump",      "export",  "import",
                           "exec",  "install", "uninstall", "start",    "stop",      "connect", "disconnect",
                           "flush", "renew",   "release",   "register", "unregister"};
    return en(a, cambian) || a == "-f" || (a.size() >= 2 && prefijo_de(a, cambian));
  });
}

bool wmic_has_forbidden_arg(std::span<const std::string> args) {
  return alguno_en(args, {"set", "delete", "create", "call"});
}

bool wmic_has_read_verb(std::span<const std::string> args) { return alguno_en(args, {"get", "list"}); }

bool ip_has_forbidden_arg(std::span<const std::string> args) {
  return alguno_en(args, {"add", "del", "set", "flush", "delete", "change", "replace"});
}

bool arp_args_allowed(std::span<const std::string> args) { return !args.empty() && args[0] == "-a"; }

bool is_read_only_command(const std::vector<std::string>& segmentos, bool unix) {
  return std::all_of(segmentos.begin(), segmentos.end(), [&](const std::string& s) {
    const std::optional<Orden> o = unix ? palabras_sh(s) : palabras_powershell(s);
    return o && orden_permitida(*o, s, unix, false);
  });
}

std::optional<std::vector<std::vector<std::string>>> auto_run_words(std::string_view command, bool unix) {
  const std::optional<Comprobada> c = comprobar(command, unix);
  if (!c) return std::nullopt;
  std::vector<std::vector<std::string>> out;
  for (const Orden& o : c->ordenes) {
    auto& palabras = out.emplace_back();
    for (const Palabra& p : o.palabras) palabras.push_back(p.texto);
    if (!unix && minusculas_de(palabras[0]) == "sc") palabras[0] = "sc.exe";
  }
  return out;
}

std::optional<std::string> auto_run_text(std::string_view command, bool unix) {
  const std::optional<Comprobada> c = comprobar(command, unix);
  if (!c) return std::nullopt;
  std::string r;
  for (std::size_t i = 0; i < c->ordenes.size(); ++i) {
    const Orden& o = c->ordenes[i];
    if (i > 0) {
      switch (c->uniones[i]) {
        case Union::Tubo:
          r += " | ";
          break;
        case Union::Y:
          r += " && ";
          break;
        case Union::O:
          r += " || ";
          break;
        case Union::Secuencia:
          r += "; ";
          break;
      }
    }
    for (std::size_t j = 0; j < o.palabras.size(); ++j) {
      const Palabra& p = o.palabras[j];
      if (j > 0) r += ' ';
      if (unix)
        r += texto_sh(p);
      else if (j == 0 && minusculas_de(p.texto) == "sc")
        r += "sc.exe";
      else
        r += texto_powershell(p);
    }
    if (o.redirige) r += " 2>&1";
  }
  return r;
}

bool passes_auto_run_test(std::string_view comando, bool unix) {
  return comprobar(comando, unix).has_value();
}

}  // namespace kv
