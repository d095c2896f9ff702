#include "terminal/lista.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <utility>

#include "base/texto.h"
#include "terminal/reglas.h"
#include "terminal/secretos.h"

namespace kv {

namespace {

using reglas::minusculas_de;
using reglas::parametro_de;
using Lista = std::initializer_list<std::string_view>;

bool en(std::string_view w, Lista lista) { return std::find(lista.begin(), lista.end(), w) != lista.end(); }

// True when `w` is a non-empty start of one of `nombres`.
bool prefijo_de(std::string_view w, Lista nombres) {
  return !w.empty() &&
         std::any_of(nombres.begin(), nombres.end(), [&](std::string_view n) { return n.starts_with(w); });
}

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
// them than the text shows and the checker cannot know which: an unquoted wildcard, an
// expansion ("$" outside single quotes), or an operator the segment splitter does not follow.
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
      if (c == '$' && comilla == '"') return std::nullopt;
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
    } else if (std::string_view("*?[<>&|;()`\\{}$").find(c) != std::string_view::npos) {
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
// of a list (blanks may stand around them: "Name, Id" is one list). None for an operator the
// segment splitter does not follow, an empty element, or an expansion: "$" outside single
// quotes, or a splatted "@name".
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
      if (c == '$' && comilla == '"') return std::nullopt;
      if (c == comilla && i < s.size() && s[i] == comilla) {
        ++i;  // a doubled quotation mark stands for one
      } else if (c == comilla) {
        comilla = 0;
        continue;
      }
      actual.texto += trozo;
      elemento += trozo;
    } else if (es_espacio(u)) {
      if (lista && elemento.empty()) continue;  // the list goes on after its comma
      if (!cerrar()) return std::nullopt;
    } else if (c == ',' && !hay && o.palabras.size() > 1) {
      // A comma after a blank carries the word before it on as a list.
      actual = std::move(o.palabras.back());
      o.palabras.pop_back();
      if (actual.elementos.empty()) actual.elementos.push_back(actual.texto);
      actual.texto += c;
      hay = lista = true;
    } else if (!hay && redireccion_en(s, ini, blanco_ps)) {
      o.redirige = true;
      i = ini + 4;
    } else if (es_comilla(c)) {
      comilla = c;
      hay = true;
    } else if (c != '\0' &&
               (std::string_view("<>&|;()`{}#$").find(c) != std::string_view::npos || (c == '@' && !hay))) {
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
    return std::any_of(ws.begin(), ws.end(), [](const std::string& w) { return names_secret(w); });
  };
  if (unix) {
    // sh looks names up as they are written: "HEAD" is another program than "head".
    const std::string& programa = palabras[0];
    // A resolver or network client sends out what it is given: after a pipe, what was read.
    if (tras_tubo && en(programa, {"nslookup", "dig", "host", "ping", "traceroute"})) return false;
    if (secreto(bajas)) return false;
    return reglas::unix_permite(programa, std::span<const std::string>(palabras).subspan(1));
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
  return reglas::windows_permite(programa, std::span<const std::string>(bajas).subspan(1), formas);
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
  // sh: an escaped quote or separator and subshells hide a second command from the splitter
  // (a background "&" is refused by the words' reader, "&&" is a separator); PowerShell runs a
  // "(…)" inside an allowed command.
  if (unix) {
    if (t.find('\\') != std::string_view::npos || t.find_first_of("()") != std::string_view::npos)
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
