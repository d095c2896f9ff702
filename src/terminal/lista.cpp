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
  bool tilde = false;  // an unquoted "~" alone or before "/", the home folder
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

// How a segment joins the one before it.
enum class Union { Secuencia, Tubo, Y, O };

// A command line as the shells split it: the segments, how each one joins the one before it
// (the last separator seen; a single "|" passes on the output), and the unquoted marks that the
// checker does not follow.
struct Lectura {
  std::vector<std::string> segmentos;
  std::vector<Union> uniones;
  bool comentario = false;  // "#" at the start of a word, or "<#": the shell skips what follows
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
      actual += c;
    }
  }
  terminar(Union::Secuencia);
  return l;
}

// Characters that the shell reads otherwise than the checker: control characters other than
// the line feed, the line and paragraph separators, and non-ASCII quotes (a person reading the
// card takes them for quotes; sh does not).
bool caracteres_sin_doble_lectura(std::string_view t) {
  for (std::size_t i = 0; i < t.size();) {
    const char32_t c = siguiente_escalar(t, i);
    if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return false;
    if ((c >= 0x2018 && c <= 0x201F) || c == 0xAB || c == 0xBB || c == 0x2039 || c == 0x203A || c == 0xFF02 ||
        c == 0xFF07 || (c >= 0x301D && c <= 0x301F))
      return false;
  }
  return true;
}

// Programs that show only names, sizes and dates of the paths they are given (or, echo, their
// own words), never what a file holds: they may name any place.
constexpr std::string_view SOLO_NOMBRES[] = {"ls",   "du",    "stat",  "find", "df",
                                             "lsof", "lsblk", "which", "echo"};

// Every path a word may hand its program: the word itself, what follows each "=", and for an
// option every tail, since a value may be glued to it behind any number of other letters
// ("-fFILE", "-nfFILE", "--file=FILE").
std::vector<std::string_view> rutas_de(std::string_view w) {
  std::vector<std::string_view> out{w};
  if (w.starts_with('-')) {
    for (std::size_t k = 1; k < w.size(); ++k) out.push_back(w.substr(k));
    return out;
  }
  for (std::size_t i = w.find('='); i != std::string_view::npos; i = w.find('=', i + 1))
    out.push_back(w.substr(i + 1));
  return out;
}

// grep's own words that skip, in a folder read whole, every hidden entry and every private name
// below it. Placed last among its options: where --include and --exclude both match a name, the
// last one given wins.
std::vector<Palabra> exclusiones_de_grep() {
  std::vector<Palabra> out;
  const NombresPrivados& n = private_name_globs();
  for (const std::string& g : n.archivos) out.push_back({"--exclude=" + g});
  for (const std::string& g : n.carpetas) out.push_back({"--exclude-dir=" + g});
  return out;
}

// Whether one segment only reads, and never what is private; a recursive grep gains the words
// that skip what is private below its folders. `tras_tubo`: it takes the output of the segment
// before it.
bool orden_permitida(Orden& o, bool tras_tubo) {
  if (o.palabras.empty()) return false;
  std::vector<std::string> palabras;
  for (const Palabra& p : o.palabras) palabras.push_back(p.texto);
  // sh looks names up as they are written: "HEAD" is another program than "head".
  const std::string& programa = palabras[0];
  // A resolver or network client sends out what it is given: after a pipe, what was read.
  if (tras_tubo && en(programa, {"nslookup", "dig", "host", "ping", "traceroute"})) return false;
  const bool solo_nombres =
      std::find(std::begin(SOLO_NOMBRES), std::end(SOLO_NOMBRES), programa) != std::end(SOLO_NOMBRES);
  // Such a program may take any word for a path.
  if (solo_nombres) {
    for (const std::string& w : palabras) {
      const std::string bajo = minusculas_de(w);
      if (names_secret(bajo)) return false;
      for (std::string_view ruta : rutas_de(bajo))
        if (has_parent_step(ruta)) return false;
    }
  }
  const auto lee = reglas::unix_lecturas(programa, std::span<const std::string>(palabras).subspan(1));
  if (!lee) return false;
  // What files hold is read only in the system's own places, and never under a private name;
  // "-" is the program's input. Its other words (patterns, units, counts) name no file.
  for (const std::string& r : lee->contenidos) {
    const std::string bajo = minusculas_de(r);
    if (r != "-" && (!readable_place(bajo) || names_secret(bajo))) return false;
  }
  for (const std::string& r : lee->recorridos)
    if (!folder_without_secrets(minusculas_de(r))) return false;
  if (lee->excluir_en) {
    const std::vector<Palabra> mas = exclusiones_de_grep();
    o.palabras.insert(o.palabras.begin() + 1 + static_cast<std::ptrdiff_t>(*lee->excluir_en), mas.begin(),
                      mas.end());
  }
  return true;
}

// "-exec" counts only where a word or an option starts.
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
  // PowerShell is never what this program's console runs, so its rules could not be tried
  // against the shell they guard: a computer that reports Windows runs nothing by itself.
  if (!unix) return std::nullopt;
  // The cap holds for the text as received: blanks around it are bytes too.
  if (comando.size() > 500 || !es_utf8(comando)) return std::nullopt;
  const std::string_view t = recortar(comando);
  if (t.empty()) return std::nullopt;
  if (!caracteres_sin_doble_lectura(t)) return std::nullopt;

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
  // An escaped quote or separator and subshells hide a second command from the splitter (a
  // background "&" is refused by the words' reader, "&&" is a separator).
  if (t.find('\\') != std::string_view::npos || t.find_first_of("()") != std::string_view::npos)
    return std::nullopt;

  const std::string bajo = minusculas_de(std::string(t));
  for (std::string_view frase :
       {"invoke-expression", "iex ", "start-process", "-encodedcommand", "invoke-webrequest", "iwr ", "curl ",
        "wget ", "invoke-restmethod", "sudo ", " -delete", "-exec", "xargs"})
    if (contiene_frase(bajo, frase)) return std::nullopt;

  const Lectura l = leer(t);
  if (l.segmentos.empty() || l.comentario) return std::nullopt;
  Comprobada c;
  for (std::size_t i = 0; i < l.segmentos.size(); ++i) {
    std::optional<Orden> o = palabras_sh(l.segmentos[i]);
    if (!o || !orden_permitida(*o, l.uniones[i] == Union::Tubo)) return std::nullopt;
    c.ordenes.push_back(std::move(*o));
    c.uniones.push_back(l.uniones[i]);
  }
  return c;
}

}  // namespace

std::vector<std::string> split_segments(std::string_view texto) { return leer(texto).segmentos; }

std::vector<std::string> split_words(std::string_view segmento) { return piezas(segmento, true); }

bool ip_has_forbidden_arg(std::span<const std::string> args) {
  return alguno_en(args, {"add", "del", "set", "flush", "delete", "change", "replace"});
}

bool is_read_only_command(const std::vector<std::string>& segmentos, bool unix) {
  return unix && std::all_of(segmentos.begin(), segmentos.end(), [&](const std::string& s) {
           std::optional<Orden> o = palabras_sh(s);
           return o && orden_permitida(*o, false);
         });
}

std::optional<std::vector<std::vector<std::string>>> auto_run_words(std::string_view command, bool unix) {
  const std::optional<Comprobada> c = comprobar(command, unix);
  if (!c) return std::nullopt;
  std::vector<std::vector<std::string>> out;
  for (const Orden& o : c->ordenes) {
    auto& palabras = out.emplace_back();
    for (const Palabra& p : o.palabras) palabras.push_back(p.texto);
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
    // top makes its settings folder (~/.config/procps) when it starts; pointed at a folder that
    // cannot be made, it makes none and reads its defaults.
    if (o.palabras[0].texto == "top") r += "XDG_CONFIG_HOME=/dev/null ";
    for (std::size_t j = 0; j < o.palabras.size(); ++j) {
      if (j > 0) r += ' ';
      r += texto_sh(o.palabras[j]);
    }
    if (o.redirige) r += " 2>&1";
  }
  return r;
}

bool passes_auto_run_test(std::string_view comando, bool unix) {
  return comprobar(comando, unix).has_value();
}

}  // namespace kv
