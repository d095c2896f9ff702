#include "terminal/lista.h"

#include <algorithm>
#include <array>
#include <initializer_list>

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

bool alguna_opcion(std::span<const std::string> args, std::string_view prohibidas, std::string_view con_argumento,
                   Lista largas) {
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
  return !w.empty() && std::any_of(nombres.begin(), nombres.end(), [&](std::string_view n) { return n.starts_with(w); });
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
  if (prefijo_de(verbo, {"add", "append", "change", "chg", "delete", "flush", "prepend", "replace", "restore", "set",
                         "save", "test", "update"}))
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
      if (en(a, {"-f", "--fields", "-g", "--get-values", "-m", "--mode", "-c", "--colors", "-e", "--escape", "-w",
                 "--wait"}))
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
    return verbo({"up", "down", "add", "modify", "clone", "edit", "delete", "reload", "load", "import", "export",
                  "migrate"},
                 {"show", "monitor"});
  if (prefijo_de(o, {"device"})) {
    if (!verbo({"set", "connect", "reapply", "modify", "disconnect", "delete", "up", "down"},
               {"status", "show", "monitor", "wifi", "lldp"}))
      return false;
    if (p.size() >= 3 && prefijo_de(p[1], {"wifi"}))
      return !prefijo_de(p[2], {"connect", "hotspot", "rescan", "show-password"}) && prefijo_de(p[2], {"list"});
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
  if (en(v, {"dns", "domain", "default-route", "llmnr", "mdns", "dnssec", "dnsovertls", "nta"})) return p.size() <= 2;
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
      return w.starts_with("-fprint") || w == "-fls";
    });
  if (programa == "journalctl")
    return !alguna_opcion(args, "", "",
                          {"--vacuum-size", "--vacuum-files", "--vacuum-time", "--rotate", "--flush", "--sync",
                           "--relinquish-var", "--smart-relinquish-var", "--setup-keys", "--update-catalog"});
  if (programa == "date") return !alguna_opcion(args, "s", "dfrI", {"--set"});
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

bool windows_permite(const std::string& programa, std::span<const std::string> args) {
  if (programa.starts_with("get-")) return programa != "get-credential";
  if (en(programa, {"ft",           "fl",           "ls",           "dir",          "cat",
                    "ver",          "sort",         "type",         "echo",         "ping",
                    "where",        "query",        "quser",        "select",       "whoami",
                    "getmac",       "nltest",       "measure",      "netstat",      "findstr",
                    "tracert",      "hostname",     "nslookup",     "tasklist",     "gpresult",
                    "pathping",     "out-string",   "systeminfo",   "sort-object",  "format-list",
                    "driverquery",  "where-object", "format-table", "group-object", "write-output",
                    "select-object", "select-string", "measure-object", "test-connection",
                    "resolve-dnsname", "test-netconnection"}))
    return true;
  const bool hay = !args.empty();
  if (programa == "sc") return hay && en(args[0], {"qc", "query", "queryex"});
  if (programa == "arp") return arp_args_allowed(args);
  if (programa == "route") return hay && args[0] == "print";
  if (programa == "netsh") return alguno_en(args, {"show"}) && !netsh_has_forbidden_arg(args);
  if (programa == "wmic") return !wmic_has_forbidden_arg(args) && wmic_has_read_verb(args);
  if (programa == "ipconfig") return ipconfig_args_allowed(args);
  if (programa == "powercfg")
    return hay && en(args[0], {"/l", "/q", "/a", "/list", "/query", "/getactivescheme", "/availablesleepstates"});
  return false;
}

bool unix_permite(const std::string& programa, std::span<const std::string> args,
                  std::span<const std::string> args_originales) {
  if (programa == "ip") {
    return !args.empty() && en(args[0], {"a", "r", "-c", "-4", "-6", "-br", "addr", "link", "route", "address"}) &&
           !ip_has_forbidden_arg(args) && ip_lee(args);
  }
  if (programa == "systemctl")
    return !args.empty() &&
           en(args[0], {"show", "status", "is-active", "is-enabled", "list-units", "list-unit-files"});
  if (!en(programa, {"ls",       "df",      "ps",         "id",         "wc",        "du",       "ss",
                     "cat",      "dig",     "pwd",        "top",        "free",      "date",     "head",
                     "tail",     "grep",    "sort",       "uniq",       "ping",      "host",     "echo",
                     "file",     "stat",    "lsof",       "find",       "uname",     "lsblk",    "lscpu",
                     "lsusb",    "lspci",   "which",      "dmesg",      "nmcli",     "uptime",   "whoami",
                     "netstat",  "sw_vers", "vm_stat",    "hostname",   "nslookup",  "ifconfig", "journalctl",
                     "traceroute", "resolvectl", "system_profiler"}))
    return false;
  if (alguno_en(args, {"up", "add", "del", "set", "down", "delete", "modify", "connect", "-delete", "disconnect"}))
    return false;
  return unix_sin_escritura(programa, args_originales);
}

}  // namespace

std::vector<std::string> split_segments(std::string_view texto) {
  std::vector<std::string> out;
  std::string actual;
  char comilla = 0;
  auto terminar = [&] {
    std::string_view t = recortar(actual);
    if (!t.empty()) out.emplace_back(t);
    actual.clear();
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
    } else if (c == '\n' || c == ';' || c == '|') {
      terminar();
      if (i + 1 < texto.size() && texto[i + 1] == '|') ++i;
    } else if (c == '&' && i + 1 < texto.size() && texto[i + 1] == '&') {
      terminar();
      ++i;
    } else {
      actual += c;
    }
  }
  terminar();
  return out;
}

std::vector<std::string> split_words(std::string_view segmento) { return piezas(segmento, true); }

bool ipconfig_args_allowed(std::span<const std::string> args) {
  return std::all_of(args.begin(), args.end(),
                     [](const std::string& a) { return en(a, {"/?", "/all", "/displaydns", "/allcompartments"}); });
}

bool netsh_has_forbidden_arg(std::span<const std::string> args) {
  return alguno_en(args, {"delete", "reset", "set", "add"});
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
    std::vector<std::string> palabras = split_words(s);
    if (palabras.empty()) return false;
    std::string_view prog = palabras[0];
    while (prog.starts_with(".\\")) prog.remove_prefix(2);
    while (prog.ends_with(".exe")) prog.remove_suffix(4);
    const std::string programa(prog);
    const std::span<const std::string> args(palabras.begin() + 1, palabras.end());
    bool ok;
    if (unix) {
      const std::vector<std::string> originales = piezas(s, false);
      ok = unix_permite(programa, args, std::span<const std::string>(originales).subspan(1));
    } else {
      ok = windows_permite(programa, args);
    }
    if (!ok) return false;
  }
  return true;
}

bool passes_auto_run_test(std::string_view comando, bool unix) {
  if (!es_utf8(comando)) return false;
  const std::string_view t = recortar(comando);
  if (t.empty() || t.size() > 500) return false;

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
  } else if (t.find('(') != std::string_view::npos) {
    return false;
  }

  std::string bajo(t);
  minusculas(bajo);
  for (std::string_view frase : {"invoke-expression", "iex ", "start-process", "-encodedcommand", "invoke-webrequest",
                                 "iwr ", "curl ", "wget ", "invoke-restmethod", "sudo ", " -delete", "-exec", "xargs"})
    if (bajo.find(frase) != std::string::npos) return false;

  const std::vector<std::string> segmentos = split_segments(t);
  if (segmentos.empty()) return false;
  return is_read_only_command(segmentos, unix);
}

}  // namespace kv
