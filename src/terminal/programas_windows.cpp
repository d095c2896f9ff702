// The Windows (PowerShell) kind's programs and what each may run with by itself.
#include <algorithm>
#include <array>
#include <optional>

#include "terminal/lista.h"
#include "terminal/reglas.h"

namespace kv::reglas {

namespace {

using Lista = std::initializer_list<std::string_view>;

bool en(std::string_view w, Lista lista) { return std::find(lista.begin(), lista.end(), w) != lista.end(); }

bool alguno_en(Palabras args, Lista lista) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return en(a, lista); });
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A switch ("/name", "/name:value", "-name") and its lower-cased name; none for other words.
std::optional<std::string_view> interruptor(std::string_view w) {
  if (w.size() < 2 || (w[0] != '/' && w[0] != '-')) return std::nullopt;
  return w.substr(1, w.find(':') == std::string_view::npos ? std::string_view::npos : w.find(':') - 1);
}

// True when a word names a switch for which `prohibido` holds.
template <class F>
bool algun_interruptor(Palabras formas, F prohibido) {
  return std::any_of(formas.begin(), formas.end(), [&](const std::string& w) {
    const auto n = interruptor(w);
    return n && prohibido(*n);
  });
}

// Get-* cmdlets: the ones that write files, open a browser or install something, and the ones
// that return stored passwords (saved credentials, secret vaults, local administrator
// passwords).
bool get_permitido(std::string_view programa, Palabras formas) {
  // A cmdlet's name: letters and digits after the one hyphen; anything else names a file.
  const std::string_view nombre = programa.substr(4);
  if (nombre.empty() || !std::all_of(nombre.begin(), nombre.end(), alnum)) return false;
  if (en(programa, {"get-credential", "get-windowsupdatelog", "get-storedcredential", "get-secret",
                    "get-lapsadpassword", "get-lapsaadpassword", "get-admpwdpassword"}))
    return false;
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

// nltest: one of its query operations, on this computer; never an operation that shuts a
// computer down, resets or changes the secure channel, registers names or starts replication,
// nor "/server:" (another computer, with the user's credentials).
bool nltest_lee(Palabras formas) {
  bool consulta = false;
  for (const auto& w : formas) {
    const auto n = interruptor(w);
    if (!n) continue;
    if (n->starts_with("server") ||
        en(*n, {"shutdown", "shutdown_abort", "sc_reset", "sc_change_pwd", "sc_verify", "repl", "sync",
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
bool wmic_sin_escritura(Palabras formas) {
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

// A cmdlet parameter that reaches another computer or carries credentials, under every name
// PowerShell takes for it: -ComputerName and its aliases, sessions, credentials and a ping's
// source. Each pinging or resolving cmdlet takes its target under some of these names, and a few
// cmdlets use one of them for something of this computer; those are theirs.
constexpr std::string_view PARAMETROS_REMOTOS[] = {
    "-computername",   "-cn",         "-servername", "-ipaddress",  "-__server", "-server",
    "-pscomputername", "-cimsession", "-session",    "-credential", "-source"};

struct Propios {
  std::string_view programa;
  std::array<std::string_view, 5> nombres;
};
constexpr Propios PROPIOS[] = {
    {"test-connection", {"-computername", "-cn", "-ipaddress", "-__server", "-server"}},
    {"test-netconnection", {"-computername", "-cn"}},
    {"resolve-dnsname", {"-server"}},
    {"get-netipaddress", {"-ipaddress"}},
    {"get-netneighbor", {"-ipaddress"}},
    {"get-eventlog", {"-source"}},
};

bool parametro_remoto(std::string_view programa, std::string_view w) {
  if (w.size() < 2 || w[0] != '-') return false;
  const std::string_view n = w.substr(0, w.find(':'));
  std::span<const std::string_view> propios;
  for (const Propios& p : PROPIOS)
    if (p.programa == programa) propios = p.nombres;
  auto propio = [&](std::string_view p) {
    return std::find(propios.begin(), propios.end(), p) != propios.end();
  };
  // An exact name of the cmdlet's own is its own; a start is remote when it can stand for a
  // remote name that is not.
  if (propio(n)) return false;
  return std::any_of(std::begin(PARAMETROS_REMOTOS), std::end(PARAMETROS_REMOTOS),
                     [&](std::string_view p) { return p.starts_with(n) && !propio(p); });
}

// Whether a PowerShell command reaches another computer as the signed-in user: a UNC path
// ("\\\\host\\share", slashes of either kind), a remote cmdlet parameter, a program's "/s HOST"
// switch.
bool alcanza_otro_equipo(std::string_view programa, Palabras formas) {
  for (const auto& w : formas)
    for (std::size_t i = 0; i + 1 < w.size(); ++i)
      if ((w[i] == '\\' || w[i] == '/') && (w[i + 1] == '\\' || w[i + 1] == '/')) return true;
  for (const auto& w : formas)
    if (parametro_remoto(programa, w)) return true;
  if (en(programa,
         {"tasklist", "systeminfo", "getmac", "driverquery", "gpresult", "query", "quser", "whoami"}))
    return algun_interruptor(formas, [](std::string_view n) {
      return en(n, {"s", "u", "p"}) || n.starts_with("server");
    });
  return false;
}

// WMI and CIM classes that list files and folders anywhere on the disk by parts of their names,
// and wmic's aliases for them.
bool consulta_archivos(Palabras formas) {
  return std::any_of(formas.begin(), formas.end(), [](const std::string& w) {
    for (std::string_view c :
         {"datafile", "logicalfile", "shortcutfile", "codecfile", "eventlogfile", "cim_directory",
          "win32_directory", "win32_subdirectory", "directorycontainsfile"})
      if (w.find(c) != std::string::npos) return true;
    return w == "fsdir";
  });
}

}  // namespace

bool parametro_de(std::string_view w, std::initializer_list<std::string_view> nombres) {
  if (w.size() < 2 || w[0] != '-') return false;
  const std::string_view n = w.substr(0, w.find(':'));
  return std::any_of(nombres.begin(), nombres.end(), [&](std::string_view p) { return p.starts_with(n); });
}

bool windows_permite(std::string_view programa, Palabras args, Palabras formas) {
  if (alcanza_otro_equipo(programa, formas) || consulta_archivos(formas)) return false;
  if (programa.starts_with("get-")) return get_permitido(programa, formas);
  // Windows sort.exe writes its output with "/o FILE" ("/output").
  if (programa == "sort")
    return !algun_interruptor(formas, [](std::string_view n) { return n.starts_with('o'); });
  // gpresult writes its report with "/h FILE" (HTML) or "/x FILE" (XML).
  if (programa == "gpresult")
    return !algun_interruptor(formas,
                              [](std::string_view n) { return n.starts_with('h') || n.starts_with('x'); });
  // findstr "/s" reads every file under the folder, "/f:FILE" every file a list names (standard
  // input for "/f:/"). Its switches may share one slash ("/si").
  if (programa == "findstr")
    return !algun_interruptor(
        formas, [](std::string_view n) { return n.find_first_of("sf") != std::string_view::npos; });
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
  // netsh's "-r HOST", "-u USER" and "-p PASSWORD" reach another computer, "-a" and "-f" run the
  // commands of a file; "key=clear" shows a stored Wi-Fi password (netsh takes any start of a
  // tag, and the value in its place without the tag).
  if (programa == "netsh") {
    const bool clave = std::any_of(formas.begin(), formas.end(), [](const std::string& w) {
      const std::size_t igual = w.find('=');
      const std::string_view etiqueta = std::string_view(w).substr(0, igual);
      return w == "clear" || w.ends_with("=clear") ||
             (igual != std::string::npos && !etiqueta.empty() &&
              std::string_view("key").starts_with(etiqueta));
    });
    return alguno_en(args, {"show"}) && !netsh_has_forbidden_arg(formas) && !clave &&
           !algun_interruptor(formas, [](std::string_view n) {
             return en(n, {"a", "r", "u", "p", "f"});
           });
  }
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

}  // namespace kv::reglas
