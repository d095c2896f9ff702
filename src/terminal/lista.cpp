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

// The words of one sh segment as the program receives them: split at unquoted blanks, quotes
// removed wherever they are ("-de'lete'" is "-delete"); a pair of quotes alone is an empty word.
std::vector<std::string> palabras_sh(std::string_view segmento) {
  std::vector<std::string> out;
  std::string actual;
  bool hay = false;
  char comilla = 0;
  for (const char c : segmento) {
    if (comilla) {
      if (c == comilla)
        comilla = 0;
      else
        actual += c;
    } else if (es_comilla(c)) {
      comilla = c;
      hay = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (hay) out.push_back(std::move(actual));
      actual.clear();
      hay = false;
    } else {
      actual += c;
      hay = true;
    }
  }
  if (hay) out.push_back(std::move(actual));
  return out;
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

// One element of a sh or PowerShell wildcard: a character, "?", "*" or a "[…]" class.
struct Comodin {
  enum class Tipo { Letra, Uno, Varios, Clase } tipo = Tipo::Letra;
  char letra = 0;
  std::string clase;  // the class's text between the brackets, without the negation mark
  bool negada = false;
};

char baja(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::vector<Comodin> comodines(std::string_view patron) {
  std::vector<Comodin> out;
  for (std::size_t i = 0; i < patron.size(); ++i) {
    const char c = patron[i];
    if (c == '*') {
      out.push_back({Comodin::Tipo::Varios});
    } else if (c == '?') {
      out.push_back({Comodin::Tipo::Uno});
    } else if (c == '[') {
      std::size_t j = i + 1;
      const bool negada = j < patron.size() && (patron[j] == '!' || patron[j] == '^');
      if (negada) ++j;
      const std::size_t ini = j;
      if (j < patron.size() && patron[j] == ']') ++j;  // a "]" first is an ordinary member
      while (j < patron.size() && patron[j] != ']') ++j;
      if (j >= patron.size()) {
        out.push_back({Comodin::Tipo::Letra, baja(c)});  // no closing bracket: an ordinary "["
        continue;
      }
      out.push_back({Comodin::Tipo::Clase, 0, std::string(patron.substr(ini, j - ini)), negada});
      i = j;
    } else {
      out.push_back({Comodin::Tipo::Letra, baja(c)});
    }
  }
  return out;
}

bool en_clase(const Comodin& e, char c) {
  bool dentro = false;
  const std::string& k = e.clase;
  for (std::size_t i = 0; i < k.size(); ++i) {
    if (i + 2 < k.size() && k[i + 1] == '-') {
      const char a = baja(k[i]), b = baja(k[i + 2]);
      if ((a <= c && c <= b) || (k[i] <= c && c <= k[i + 2])) dentro = true;
      i += 2;
    } else if (baja(k[i]) == c) {
      dentro = true;
    }
  }
  return dentro != e.negada;
}

// Whether element `e` (not "*") takes the character `c`.
bool casa(const Comodin& e, char c) {
  return e.tipo == Comodin::Tipo::Uno || (e.tipo == Comodin::Tipo::Letra && e.letra == c) ||
         (e.tipo == Comodin::Tipo::Clase && en_clase(e, c));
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
// file name may end a piece ("-fequipo.key", a value glued to its option).
bool nombra_secreto(std::string_view palabra) {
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

// The words that are not options ("-" alone is standard input, everything after "--" counts).
std::vector<std::string_view> posicionales(std::span<const std::string> args) {
  std::vector<std::string_view> out;
  bool fin_opciones = false;
  for (const auto& a : args) {
    if (!fin_opciones && a == "--") {
      fin_opciones = true;
      continue;
    }
    if (fin_opciones || !es_opcion(a)) out.push_back(a);
  }
  return out;
}

// True when `w` is a non-empty prefix of one of `nombres` (how ip and nmcli read their words).
bool prefijo_de(std::string_view w, Lista nombres) {
  return !w.empty() &&
         std::any_of(nombres.begin(), nombres.end(), [&](std::string_view n) { return n.starts_with(w); });
}

// ip OBJECT VERB: only the address, link, route and neighbour tables (not "netns exec"), only
// their read verbs, never a batch file. ip takes any prefix of a word: "ip link s" is "set".
bool ip_lee(std::span<const std::string> args) {
  std::vector<std::string_view> resto;
  for (const auto& a : args) {
    if (es_opcion(a)) {
      std::string_view o = a;
      if (o.starts_with("--")) o.remove_prefix(1);
      if (o.size() >= 2 && std::string_view("-batch").starts_with(o)) return false;
      continue;
    }
    resto.push_back(a);
  }
  if (resto.empty()) return true;
  if (!prefijo_de(resto[0], {"address", "link", "route", "neighbour", "neighbor"})) return false;
  if (resto.size() == 1) return true;
  const std::string_view verbo = resto[1];
  if (prefijo_de(verbo, {"add", "append", "change", "chg", "delete", "flush", "prepend", "replace", "restore",
                         "set", "save", "test", "update"}))
    return false;
  return prefijo_de(verbo, {"show", "list", "lst", "get"});
}

// nmcli OBJECT VERB ...: only what shows state. nmcli also takes prefixes ("nmcli c d" is
// "connection down"), so a word that could name a changing verb is refused.
bool nmcli_lee(std::span<const std::string> args) {
  std::vector<std::string_view> p;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (es_opcion(a)) {
      if (en(a, {"-f", "--fields", "-g", "--get-values", "-m", "--mode", "-c", "--colors", "-e", "--escape",
                 "-w", "--wait"}))
        ++i;
      continue;
    }
    p.push_back(a);
  }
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
// (at most a link named, no new value).
bool resolvectl_lee(std::span<const std::string> args) {
  const auto p = posicionales(args);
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

// The sh kind's programs with options or forms that write: false when the arguments (with
// their letter case, since short options differ by case) use one.
bool unix_sin_escritura(std::string_view programa, std::span<const std::string> args) {
  if (programa == "sort") return !alguna_opcion(args, "o", "kSTt", {"--output", "--compress-program"});
  if (programa == "uniq") return posicionales(args).size() < 2;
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
    if (alguna_opcion(args, "s", "dfrI", {"--set"})) return false;
    // An operand that is no "+FORMAT" sets the clock, unless an option names the dates to show.
    if (alguna_opcion(args, "dfr", "I", {"--date", "--file", "--reference"})) return true;
    const auto p = posicionales(args);
    return std::all_of(p.begin(), p.end(), [](std::string_view w) { return w.starts_with('+'); });
  }
  if (programa == "hostname")
    return posicionales(args).empty() && !alguna_opcion(args, "Fb", "", {"--file", "--boot"});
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

bool windows_permite(const std::string& programa, std::span<const std::string> args,
                     std::span<const std::string> formas) {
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
                    "nslookup",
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
  if (programa == "sc") return hay && en(args[0], {"qc", "query", "queryex"});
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

bool unix_permite(const std::string& programa, std::span<const std::string> args,
                  std::span<const std::string> args_originales) {
  if (programa == "ip") {
    return !args.empty() &&
           en(args[0], {"a", "r", "-c", "-4", "-6", "-br", "addr", "link", "route", "address"}) &&
           !ip_has_forbidden_arg(args) && ip_lee(args);
  }
  // systemctl -H runs ssh to reach another machine.
  if (programa == "systemctl")
    return !args.empty() &&
           en(args[0], {"show", "status", "is-active", "is-enabled", "list-units", "list-unit-files"}) &&
           !alguna_opcion(args_originales, "H", "tpsnoM", {"--host"});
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
  if (alguno_en(args,
                {"up", "add", "del", "set", "down", "delete", "modify", "connect", "-delete", "disconnect"}))
    return false;
  return unix_sin_escritura(programa, args_originales);
}

// A command line as the shells split it: the segments, whether each one takes the previous
// one's output (a single "|"), and the unquoted marks that the checker does not follow.
struct Lectura {
  std::vector<std::string> segmentos;
  std::vector<bool> tras_tubo;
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
  bool tubo = false;  // the current segment follows a single "|"
  char comilla = 0;
  auto terminar = [&](bool sigue_tubo) {
    std::string_view t = recortar(actual);
    if (!t.empty()) {
      l.segmentos.emplace_back(t);
      l.tras_tubo.push_back(tubo);
    }
    actual.clear();
    tubo = sigue_tubo;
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
      terminar(false);
      if (c == '<') {
        const std::size_t fin = texto.find("#>", i + 2);
        i = fin == std::string_view::npos ? texto.size() : fin + 1;
      } else {
        const std::size_t fin = texto.find('\n', i);
        i = fin == std::string_view::npos ? texto.size() : fin;
      }
    } else if (c == '\n' || c == ';' || c == '|') {
      const bool doble = i + 1 < texto.size() && texto[i + 1] == '|';
      terminar(c == '|' && !doble);
      if (doble) ++i;
    } else if (c == '&' && i + 1 < texto.size() && texto[i + 1] == '&') {
      terminar(false);
      ++i;
    } else {
      if (c == '&' && (i == 0 || texto[i - 1] != '>')) l.ampersand = true;
      actual += c;
    }
  }
  terminar(false);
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
    if (!l.tras_tubo[i]) listado = false;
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
  for (const auto& s : segmentos) {
    // sh hands a program its words with every quote removed; PowerShell as split_words reads
    // them, or split further at inner quotes.
    const std::vector<std::string> originales = unix ? palabras_sh(s) : std::vector<std::string>{};
    std::vector<std::string> palabras = unix ? originales : split_words(s);
    if (unix)
      for (auto& w : palabras) minusculas(w);
    if (palabras.empty()) return false;
    const std::string programa = nombre_de_programa(palabras[0]);
    const std::span<const std::string> args(palabras.begin() + 1, palabras.end());
    const std::vector<std::string> formas = unix ? palabras : formas_powershell(args);
    if (std::any_of(formas.begin(), formas.end(), [](const std::string& w) { return nombra_secreto(w); }))
      return false;
    const bool ok = unix ? unix_permite(programa, args, std::span<const std::string>(originales).subspan(1))
                         : windows_permite(programa, args, formas);
    if (!ok) return false;
  }
  return true;
}

bool passes_auto_run_test(std::string_view comando, bool unix) {
  if (!es_utf8(comando)) return false;
  const std::string_view t = recortar(comando);
  if (t.empty() || t.size() > 500) return false;
  if (!caracteres_sin_doble_lectura(t, unix)) return false;

  std::string sin_redir;
  for (std::size_t i = 0; i < t.size();) {
    if (t.substr(i).starts_with("2>&1")) {
      i += 4;
    } else {
      sin_redir += t[i++];
    }
  }
  if (sin_redir.find('>') != std::string::npos) return false;

  for (std::string_view prohibido : {"`", "$(", "{", "<"})
    if (t.find(prohibido) != std::string_view::npos) return false;
  // sh: an escaped quote or separator, a background "&" and subshells hide a second command
  // from the splitter; PowerShell runs a "(…)" inside an allowed command.
  if (unix) {
    if (t.find('\\') != std::string_view::npos || sin_redir.find('&') != std::string::npos ||
        t.find_first_of("()") != std::string_view::npos)
      return false;
  } else if (t.find('(') != std::string_view::npos || t.find("@'") != std::string_view::npos ||
             t.find("@\"") != std::string_view::npos) {
    // "@'…'@" is a here-string, whose inner quotes do not close it.
    return false;
  }

  std::string bajo(t);
  minusculas(bajo);
  for (std::string_view frase :
       {"invoke-expression", "iex ", "start-process", "-encodedcommand", "invoke-webrequest", "iwr ", "curl ",
        "wget ", "invoke-restmethod", "sudo ", " -delete", "-exec", "xargs"})
    if (bajo.find(frase) != std::string::npos) return false;

  const Lectura l = leer(t);
  if (l.segmentos.empty() || l.comentario) return false;
  // PowerShell: where a "#" starts a comment, and what a lone "&" does, depend on more than
  // the checker follows.
  if (!unix && (l.almohadilla || l.ampersand)) return false;
  if (!unix && !pipeline_sin_lectura_en_cadena(l)) return false;
  return is_read_only_command(l.segmentos, unix);
}

}  // namespace kv
