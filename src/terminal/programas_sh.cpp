// The sh kind's programs and the options each may run with by itself, written as the program's
// own --help lists them. What an option does that is not reading (writing a file, running a
// program, reading a list of files or commands, changing the system, reaching another machine)
// keeps it out of its table; the comment above each table names what was left out and why. An
// option that is not in its program's table makes the command wait for the technician.
#include <algorithm>
#include <charconv>
#include <optional>

#include "terminal/lista.h"
#include "terminal/opciones.h"
#include "terminal/reglas.h"
#include "terminal/secretos.h"

namespace kv::reglas {

namespace {

using Lista = std::initializer_list<std::string_view>;
using Valor = TablaOpciones::Valor;

bool en(std::string_view w, Lista lista) { return std::find(lista.begin(), lista.end(), w) != lista.end(); }

// True when `w` is a non-empty start of one of `nombres` (how ip and nmcli read their words).
bool prefijo_de(std::string_view w, Lista nombres) {
  return !w.empty() &&
         std::any_of(nombres.begin(), nombres.end(), [&](std::string_view n) { return n.starts_with(w); });
}

template <const auto& LINEAS>
const TablaOpciones& tabla() {
  static const TablaOpciones t{std::span<const std::string_view>(LINEAS)};
  return t;
}

using Regla = bool (*)(const TablaOpciones&, const LecturaOpciones&);

// The arguments read with getopt_long's rules and the table, then `regla` over what was read.
template <const auto& LINEAS>
bool gnu(Palabras args, Regla regla = nullptr) {
  const TablaOpciones& t = tabla<LINEAS>();
  const auto l = read_gnu_options(args, t);
  return l && (!regla || regla(t, *l));
}

// ---- coreutils ------------------------------------------------------------------------------

constexpr std::string_view LS[] = {
    "-a, --all",
    "-A, --almost-all",
    "--author",
    "-b, --escape",
    "--block-size=SIZE",
    "-B, --ignore-backups",
    "-c",
    "-C",
    "--color[=WHEN]",
    "-d, --directory",
    "-D, --dired",
    "-f",
    "-F, --classify[=WHEN]",
    "--file-type",
    "--format=WORD",
    "--full-time",
    "-g",
    "--group-directories-first",
    "-G, --no-group",
    "-h, --human-readable",
    "--si",
    "-H, --dereference-command-line",
    "--dereference-command-line-symlink-to-dir",
    "--hide=PATTERN",
    "--hyperlink[=WHEN]",
    "--indicator-style=WORD",
    "-i, --inode",
    "-I, --ignore=PATTERN",
    "-k, --kibibytes",
    "-l",
    "-L, --dereference",
    "-m",
    "-n, --numeric-uid-gid",
    "-N, --literal",
    "-o",
    "-p",
    "-q, --hide-control-chars",
    "--show-control-chars",
    "-Q, --quote-name",
    "--quoting-style=WORD",
    "-r, --reverse",
    "-R, --recursive",
    "-s, --size",
    "-S",
    "--sort=WORD",
    "--time=WORD",
    "--time-style=TIME_STYLE",
    "-t",
    "-T, --tabsize=COLS",
    "-u",
    "-U",
    "-v",
    "-w, --width=COLS",
    "-x",
    "-X",
    "-Z, --context",
    "--zero",
    "-1",
    "--help",
    "--version",
};

// Left out: --sync (flushes every file system).
constexpr std::string_view DF[] = {
    "-a, --all",
    "-B, --block-size=SIZE",
    "-h, --human-readable",
    "-H, --si",
    "-i, --inodes",
    "-k",
    "-l, --local",
    "--no-sync",
    "--output[=FIELD_LIST]",
    "-P, --portability",
    "--total",
    "-t, --type=TYPE",
    "-T, --print-type",
    "-x, --exclude-type=TYPE",
    "-v",
    "--help",
    "--version",
};

constexpr std::string_view ID[] = {
    "-a",         "-Z, --context", "-g, --group", "-G, --groups", "-n, --name",
    "-r, --real", "-u, --user",    "-z, --zero",  "--help",       "--version",
};

// Left out: --files0-from (reads a list of files).
constexpr std::string_view WC[] = {
    "-c, --bytes", "-m, --chars", "-l, --lines", "-L, --max-line-length",
    "-w, --words", "--help",      "--version",
};

// Left out: --files0-from (reads a list of files), -X, --exclude-from (reads a file).
constexpr std::string_view DU[] = {
    "-0, --null",
    "-a, --all",
    "--apparent-size",
    "-B, --block-size=SIZE",
    "-b, --bytes",
    "-c, --total",
    "-D, --dereference-args",
    "-d, --max-depth=N",
    "-H",
    "-h, --human-readable",
    "--inodes",
    "-k",
    "-L, --dereference",
    "-l, --count-links",
    "-m",
    "-P, --no-dereference",
    "-S, --separate-dirs",
    "--si",
    "-s, --summarize",
    "-t, --threshold=SIZE",
    "--time[=WORD]",
    "--time-style=STYLE",
    "--exclude=PATTERN",
    "-x, --one-file-system",
    "--help",
    "--version",
};

constexpr std::string_view CAT[] = {
    "-A, --show-all",
    "-b, --number-nonblank",
    "-e",
    "-E, --show-ends",
    "-n, --number",
    "-s, --squeeze-blank",
    "-t",
    "-T, --show-tabs",
    "-u",
    "-v, --show-nonprinting",
    "--help",
    "--version",
};

// Left out: -s, --set (sets the clock).
constexpr std::string_view DATE[] = {
    "-d, --date=STRING",
    "--debug",
    "-f, --file=DATEFILE",
    "-I[FMT], --iso-8601[=FMT]",
    "--resolution",
    "-R, --rfc-email, --rfc-822, --rfc-2822",
    "--rfc-3339=FMT",
    "-r, --reference=FILE",
    "-u, --utc, --universal, --uct",
    "--help",
    "--version",
};

// An operand that is no "+FORMAT" sets the clock, unless an option names the dates to show.
bool date_lee(const TablaOpciones& t, const LecturaOpciones& l) {
  if (l.tiene(t, "-d") || l.tiene(t, "-f") || l.tiene(t, "-r")) return true;
  return std::all_of(l.operandos.begin(), l.operandos.end(),
                     [](std::string_view w) { return w.starts_with('+'); });
}

constexpr std::string_view HEAD[] = {
    "-c, --bytes=[-]NUM",
    "-n, --lines=[-]NUM",
    "-q, --quiet, --silent",
    "-v, --verbose",
    "-z, --zero-terminated",
    "-NUM",
    "--help",
    "--version",
};

constexpr std::string_view TAIL[] = {
    "-c, --bytes=[+]NUM",
    "-f, --follow[={name|descriptor}]",
    "-F",
    "-n, --lines=[+]NUM",
    "--max-unchanged-stats=N",
    "--pid=PID",
    "-q, --quiet, --silent",
    "--retry",
    "-s, --sleep-interval=N",
    "-v, --verbose",
    "-z, --zero-terminated",
    "-NUM",
    "--help",
    "--version",
};

// Left out: -o, --output and -T, --temporary-directory (write files), --compress-program (runs a
// program), --files0-from (reads a list of files), --random-source (reads a file).
constexpr std::string_view SORT[] = {
    "-b, --ignore-leading-blanks",
    "-d, --dictionary-order",
    "-f, --ignore-case",
    "-g, --general-numeric-sort",
    "-i, --ignore-nonprinting",
    "-M, --month-sort",
    "-h, --human-numeric-sort",
    "-n, --numeric-sort",
    "-R, --random-sort",
    "-r, --reverse",
    "--sort=WORD",
    "-V, --version-sort",
    "--batch-size=NMERGE",
    "-c, --check[=WHEN]",
    "-C",
    "--debug",
    "-k, --key=KEYDEF",
    "-m, --merge",
    "-s, --stable",
    "-S, --buffer-size=SIZE",
    "-t, --field-separator=SEP",
    "--parallel=N",
    "-u, --unique",
    "-z, --zero-terminated",
    "--help",
    "--version",
};

constexpr std::string_view UNIQ[] = {
    "-c, --count",
    "-d, --repeated",
    "-D",
    "--all-repeated[=METHOD]",
    "-f, --skip-fields=N",
    "--group[=METHOD]",
    "-i, --ignore-case",
    "-s, --skip-chars=N",
    "-u, --unique",
    "-z, --zero-terminated",
    "-w, --check-chars=N",
    "-NUM",
    "--help",
    "--version",
};

// A second operand is the file uniq writes.
bool uniq_lee(const TablaOpciones&, const LecturaOpciones& l) { return l.operandos.size() < 2; }

constexpr std::string_view STAT[] = {
    "-L, --dereference", "-f, --file-system", "--cached=MODE", "-c, --format=FORMAT",
    "--printf=FORMAT",   "-t, --terse",       "--help",        "--version",
};

constexpr std::string_view UNAME[] = {
    "-a, --all",
    "-s, --kernel-name",
    "-n, --nodename",
    "-r, --kernel-release",
    "-v, --kernel-version",
    "-m, --machine",
    "-p, --processor",
    "-i, --hardware-platform",
    "-o, --operating-system",
    "--help",
    "--version",
};

constexpr std::string_view PWD[] = {"-L, --logical", "-P, --physical", "--help", "--version"};

constexpr std::string_view WHOAMI[] = {"--help", "--version"};

// ---- grep -----------------------------------------------------------------------------------

constexpr std::string_view GREP[] = {
    "-E, --extended-regexp",
    "-F, --fixed-strings",
    "-G, --basic-regexp",
    "-P, --perl-regexp",
    "-e, --regexp=PATTERNS",
    "-f, --file=FILE",
    "-i, --ignore-case",
    "--no-ignore-case",
    "-w, --word-regexp",
    "-x, --line-regexp",
    "-z, --null-data",
    "-s, --no-messages",
    "-v, --invert-match",
    "-V, --version",
    "--help",
    "-m, --max-count=NUM",
    "-b, --byte-offset",
    "-n, --line-number",
    "--line-buffered",
    "-H, --with-filename",
    "-h, --no-filename",
    "--label=LABEL",
    "-o, --only-matching",
    "-q, --quiet, --silent",
    "--binary-files=TYPE",
    "-a, --text",
    "-I",
    "-d, --directories=ACTION",
    "-D, --devices=ACTION",
    "-r, --recursive",
    "-R, --dereference-recursive",
    "--include=GLOB",
    "--exclude=GLOB",
    "--exclude-from=FILE",
    "--exclude-dir=GLOB",
    "-L, --files-without-match",
    "-l, --files-with-matches",
    "-c, --count",
    "-T, --initial-tab",
    "-Z, --null",
    "-B, --before-context=NUM",
    "-A, --after-context=NUM",
    "-C, --context=NUM",
    "-NUM",
    "--group-separator=SEP",
    "--no-group-separator",
    "--color[=WHEN], --colour[=WHEN]",
    "-U, --binary",
};

// Whether grep reads its folders whole: -r, or an action that starts "recurse" ("-d rec").
bool grep_recursivo(const TablaOpciones& t, const LecturaOpciones& l) {
  const auto acciones = l.valores(t, "-d");
  return l.tiene(t, "-r") || std::any_of(acciones.begin(), acciones.end(), [](std::string_view v) {
           return !v.empty() && std::string_view("recurse").starts_with(minusculas_de(v));
         });
}

// -R follows every link below its folders, out of the places judged.
bool grep_lee(const TablaOpciones& t, const LecturaOpciones& l) { return !l.tiene(t, "-R"); }

// ---- findutils ------------------------------------------------------------------------------

// find's expression: how many words each primary takes. Left out: -delete, -exec, -execdir,
// -ok, -okdir (run or delete), -fprint, -fprint0, -fprintf, -fls (write files) and
// -files0-from (reads a list of starting points).
struct Primaria {
  std::string_view nombre;
  int argumentos;
};
constexpr Primaria FIND[] = {
    // Options.
    {"-daystart", 0},
    {"-depth", 0},
    {"-d", 0},
    {"-follow", 0},
    {"-ignore_readdir_race", 0},
    {"-noignore_readdir_race", 0},
    {"-maxdepth", 1},
    {"-mindepth", 1},
    {"-mount", 0},
    {"-xdev", 0},
    {"-noleaf", 0},
    {"-regextype", 1},
    {"-warn", 0},
    {"-nowarn", 0},
    {"-help", 0},
    {"--help", 0},
    {"-version", 0},
    {"--version", 0},
    // Tests.
    {"-amin", 1},
    {"-anewer", 1},
    {"-atime", 1},
    {"-cmin", 1},
    {"-cnewer", 1},
    {"-context", 1},
    {"-ctime", 1},
    {"-empty", 0},
    {"-executable", 0},
    {"-false", 0},
    {"-fstype", 1},
    {"-gid", 1},
    {"-group", 1},
    {"-ilname", 1},
    {"-iname", 1},
    {"-inum", 1},
    {"-ipath", 1},
    {"-iregex", 1},
    {"-iwholename", 1},
    {"-links", 1},
    {"-lname", 1},
    {"-mmin", 1},
    {"-mtime", 1},
    {"-name", 1},
    {"-newer", 1},
    {"-nogroup", 0},
    {"-nouser", 0},
    {"-path", 1},
    {"-perm", 1},
    {"-readable", 0},
    {"-regex", 1},
    {"-samefile", 1},
    {"-size", 1},
    {"-true", 0},
    {"-type", 1},
    {"-uid", 1},
    {"-used", 1},
    {"-user", 1},
    {"-wholename", 1},
    {"-writable", 0},
    {"-xtype", 1},
    // Actions.
    {"-ls", 0},
    {"-print", 0},
    {"-print0", 0},
    {"-printf", 1},
    {"-prune", 0},
    {"-quit", 0},
    // Operators.
    {"!", 0},
    {",", 0},
    {"-not", 0},
    {"-a", 0},
    {"-and", 0},
    {"-o", 0},
    {"-or", 0},
};

// find [-H] [-L] [-P] [-D DEBUGOPTS] [-OLEVEL] [PATH...] [EXPRESSION]: the expression starts at
// the first word that begins with "-" or is "!" or ","; every word of it is a primary of the
// table or a value of the one before.
bool find_lee(Palabras args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& w = args[i];
    if (en(w, {"-H", "-L", "-P"}) || (w.starts_with("-O") && w.size() > 2)) {
      ++i;
    } else if (w == "-D") {
      i += 2;
    } else {
      break;
    }
  }
  if (i > args.size()) return false;
  while (i < args.size() && !args[i].starts_with('-') && !en(args[i], {"!", ","})) ++i;
  while (i < args.size()) {
    const std::string_view w = args[i];
    int n = -1;
    for (const Primaria& p : FIND)
      if (p.nombre == w) n = p.argumentos;
    // -newerXY: X and Y name a time stamp (or, for Y, "t": the value is a date).
    if (n < 0 && w.size() == 8 && w.starts_with("-newer") && std::string_view("aBcm").find(w[6]) != w.npos &&
        std::string_view("aBcmt").find(w[7]) != w.npos)
      n = 1;
    if (n < 0) return false;
    i += 1 + static_cast<std::size_t>(n);
    if (i > args.size()) return false;
  }
  return true;
}

// ---- procps and util-linux -------------------------------------------------------------------

// ps's three syntaxes: "-x" UNIX options, "x" BSD options and "--x" long ones. Left out: BSD "e",
// which shows every process's environment.
bool ps_lee(Palabras args) {
  constexpr std::string_view unix_sin = "AacdefFHjlLmMNPTwyZV";
  constexpr std::string_view unix_con = "CGgOopqstuU";
  constexpr std::string_view bsd_sin = "acfhHjlLmMnrsSTuvwxXZgV";
  constexpr std::string_view bsd_con = "OopqtUk";
  static constexpr std::string_view largas_con[] = {
      "--cols", "--columns",   "--width", "--rows", "--lines", "--format", "--sort",  "--pid",
      "--ppid", "--quick-pid", "--sid",   "--tty",  "--user",  "--User",   "--group", "--Group"};
  static constexpr std::string_view largas_sin[] = {"--deselect", "--forest",     "--context",
                                                    "--headers",  "--no-headers", "--cumulative",
                                                    "--version",  "--help",       "--info"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a.starts_with("--")) {
      const std::string_view nombre = a.substr(0, a.find('='));
      auto en_ = [&](std::span<const std::string_view> l) {
        return std::find(l.begin(), l.end(), nombre) != l.end();
      };
      if (en_(largas_sin) && nombre.size() == a.size()) continue;
      if (!en_(largas_con)) return false;
      if (nombre.size() == a.size() && ++i >= args.size()) return false;
      continue;
    }
    // A list of process ids.
    if (!a.empty() &&
        std::all_of(a.begin(), a.end(), [](char c) { return (c >= '0' && c <= '9') || c == ','; }))
      continue;
    const bool unix_ = a.starts_with('-');
    const std::string_view sin = unix_ ? unix_sin : bsd_sin;
    const std::string_view con = unix_ ? unix_con : bsd_con;
    for (std::size_t j = unix_ ? 1 : 0; j < a.size(); ++j) {
      if (con.find(a[j]) != std::string_view::npos) {
        if (j + 1 == a.size() && ++i >= args.size()) return false;
        break;
      }
      if (sin.find(a[j]) == std::string_view::npos) return false;
    }
    if (a.empty() || a == "-") return false;
  }
  return true;
}

// Left out: -s, --seconds without -c, --count would never end; it stays, the runner's limit ends it.
constexpr std::string_view FREE[] = {
    "-b, --bytes", "--kilo",     "--mega",        "--giga",          "--tera",          "--peta",
    "-k, --kibi",  "-m, --mebi", "-g, --gibi",    "--tebi",          "--pebi",          "-h, --human",
    "--si",        "-l, --lohi", "-t, --total",   "-v, --committed", "-s, --seconds=N", "-c, --count=N",
    "-w, --wide",  "--help",     "-V, --version",
};

constexpr std::string_view UPTIME[] = {"-p, --pretty", "-h, --help", "-s, --since", "-V, --version"};

constexpr std::string_view TOP[] = {
    "-b, --batch-mode",
    "-c, --cmdline-toggle",
    "-d, --delay=SECS",
    "-E, --scale-summary-mem=SCALE",
    "-e, --scale-task-mem=SCALE",
    "-H, --threads-show",
    "-i, --idle-toggle",
    "-n, --iterations=NUMBER",
    "-O, --list-fields",
    "-o, --sort-override=FIELD",
    "-p, --pid=PIDLIST",
    "-S, --accum-time-toggle",
    "-s, --secure-mode",
    "-U, --filter-any-user=USER",
    "-u, --filter-only-euser=USER",
    "-w[COLUMNS], --width[=COLUMNS]",
    "-1, --single-cpu-toggle",
    "-h, --help",
    "-V, --version",
};

// Left out: --sysroot (reads another tree as the system's).
constexpr std::string_view LSBLK[] = {
    "-A, --noempty",      "-D, --discard",
    "-E, --dedup=COLUMN", "-I, --include=LIST",
    "-J, --json",         "-M, --merge",
    "-O, --output-all",   "-P, --pairs",
    "-S, --scsi",         "-T[COLUMN], --tree[=COLUMN]",
    "-a, --all",          "-b, --bytes",
    "-d, --nodeps",       "-e, --exclude=LIST",
    "-f, --fs",           "-i, --ascii",
    "-l, --list",         "-m, --perms",
    "-n, --noheadings",   "-o, --output=LIST",
    "-p, --paths",        "-r, --raw",
    "-s, --inverse",      "-t, --topology",
    "-w, --width=NUM",    "-x, --sort=COLUMN",
    "-y, --shell",        "-z, --zoned",
    "-h, --help",         "-V, --version",
};

// Left out: -s, --sysroot (reads another tree as the system's).
constexpr std::string_view LSCPU[] = {
    "-a, --all",
    "-b, --online",
    "-B, --bytes",
    "-C[LIST], --caches[=LIST]",
    "-c, --offline",
    "-J, --json",
    "-e[LIST], --extended[=LIST]",
    "-p[LIST], --parse[=LIST]",
    "-x, --hex",
    "-y, --physical",
    "--output-all",
    "-h, --help",
    "-V, --version",
};

// Left out: -C, --clear, -c, --read-clear, -D, --console-off, -E, --console-on and -n,
// --console-level (change the kernel log), -F, --file (reads a file as the log).
constexpr std::string_view DMESG[] = {
    "-f, --facility=LIST",
    "-H, --human",
    "-J, --json",
    "-k, --kernel",
    "-L[WHEN], --color[=WHEN]",
    "-l, --level=LIST",
    "-P, --nopager",
    "-p, --force-prefix",
    "-r, --raw",
    "--noescape",
    "-S, --syslog",
    "-s, --buffer-size=SIZE",
    "-u, --userspace",
    "-w, --follow",
    "-W, --follow-new",
    "-x, --decode",
    "-d, --show-delta",
    "-e, --reltime",
    "-T, --ctime",
    "-t, --notime",
    "--time-format=FORMAT",
    "--since=TIME",
    "--until=TIME",
    "-h, --help",
    "-V, --version",
};

// lsof's "-x" and "+x" options: a letter that takes a value takes the rest of its word, or the
// next word. Left out: -D (builds or updates a device cache file), -k and -m (read other kernel
// name and memory files), +m.
bool lsof_lee(Palabras args) {
  // "-i@host" or "-i 4tcp@host:22": a host lsof would look up; it shows only this computer's
  // files and connections.
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.find('@') != a.npos; }))
    return false;
  constexpr std::string_view menos_sin = "abhlnNOPQRtUvVXw?";
  constexpr std::string_view menos_con = "cdeEfFgiKLopsSTuxZr";
  constexpr std::string_view mas = "cdDeEfgLrw";
  for (const auto& a : args) {
    if (a == "--") return true;
    if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) continue;
    if (a[0] == '+') {
      if (mas.find(a[1]) == std::string_view::npos) return false;
      continue;
    }
    for (std::size_t j = 1; j < a.size(); ++j) {
      if (menos_con.find(a[j]) != std::string_view::npos) break;
      if (menos_sin.find(a[j]) == std::string_view::npos) return false;
    }
  }
  return true;
}

// ---- networking -----------------------------------------------------------------------------

// Left out: -K, --kill (closes sockets), -D, --diag (writes a file), -F, --filter (reads a file),
// -N, --net (enters another namespace).
constexpr std::string_view SS[] = {
    "-h, --help",      "-V, --version",
    "-n, --numeric",   "-r, --resolve",
    "-a, --all",       "-l, --listening",
    "-o, --options",   "-e, --extended",
    "-m, --memory",    "-p, --processes",
    "-T, --threads",   "-i, --info",
    "--tipcinfo",      "-s, --summary",
    "--tos",           "--cgroup",
    "-b, --bpf",       "-E, --events",
    "-Z, --context",   "-z, --contexts",
    "-4, --ipv4",      "-6, --ipv6",
    "-0, --packet",    "-t, --tcp",
    "-M, --mptcp",     "-S, --sctp",
    "-u, --udp",       "-d, --dccp",
    "-w, --raw",       "-x, --unix",
    "--tipc",          "--vsock",
    "--xdp",           "-f, --family=FAMILY",
    "-H, --no-header", "-O, --oneline",
    "--inet-sockopt",  "-A, --query=QUERY, --socket=QUERY",
};

// An address as ss reads it without asking a name server: IPv4 digits, or IPv6 with its colons,
// with a prefix length, a port or "*".
bool direccion_numerica(std::string_view w) {
  const bool v6 = std::count(w.begin(), w.end(), ':') > 1;
  return !w.empty() && std::all_of(w.begin(), w.end(), [&](char c) {
    return (c >= '0' && c <= '9') || std::string_view(".:/*[]").find(c) != std::string_view::npos ||
           (v6 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  });
}

// ss shows this computer's sockets: an address in its filter ("dst ADDRESS", "src ADDRESS", or
// alone) is a number, never a name it would look up. The words that take a port, a state, an
// interface, a mark or a control group take theirs freely (a service name is read from the
// computer's own list).
bool ss_lee(const TablaOpciones&, const LecturaOpciones& l) {
  const auto& p = l.operandos;
  auto operador = [](std::string_view w) {
    return en(w, {"=", "==", "!=", "eq", "ne", "neq", "gt", "lt", "ge", "le"});
  };
  for (std::size_t i = 0; i < p.size(); ++i) {
    const std::string_view w = p[i];
    if (en(w, {"and", "or", "not", "!"})) continue;
    const bool direccion = en(w, {"dst", "src"});
    if (direccion || en(w, {"dport", "sport", "dev", "fwmark", "cgroup", "state", "exclude"})) {
      ++i;
      while (i < p.size() && operador(p[i])) ++i;
      if (i >= p.size() || (direccion && !direccion_numerica(p[i]))) return false;
      continue;
    }
    if (!direccion_numerica(w)) return false;
  }
  return true;
}

constexpr std::string_view NETSTAT[] = {
    "-r, --route",
    "-i, --interfaces",
    "-g, --groups",
    "-s, --statistics",
    "-M, --masquerade",
    "-v, --verbose",
    "-W, --wide",
    "-n, --numeric",
    "--numeric-hosts",
    "--numeric-ports",
    "--numeric-users",
    "-N, --symbolic",
    "-e, --extend",
    "-p, --programs",
    "-o, --timers",
    "-c, --continuous",
    "-l, --listening",
    "-a, --all",
    "-F, --fib",
    "-C, --cache",
    "-Z, --context",
    "-t, --tcp",
    "-u, --udp",
    "-U, --udplite",
    "-S, --sctp",
    "-w, --raw",
    "-x, --unix",
    "--ax25",
    "--ipx",
    "--netrom",
    "--inet",
    "--inet6",
    "-4",
    "-6",
    "-A, --protocol=FAMILY",
    "-h, --help",
    "-V, --version",
};

// Left out: -f (flood), -l (preload), -A (adaptive: as fast as the replies come) and -b
// (broadcast), which load other machines; -p PATTERN, -e IDENTIFIER, -F FLOWLABEL and
// -T TIMESTAMP_OPTION, which carry chosen bytes or reach other hosts; -m MARK.
constexpr std::string_view PING[] = {
    "-4",
    "-6",
    "-a",
    "-B",
    "-c COUNT",
    "-C",
    "-D",
    "-d",
    "-h",
    "-I INTERFACE",
    "-i INTERVAL",
    "-L",
    "-M PMTUDISC_OPTION",
    "-n",
    "-O",
    "-q",
    "-Q TOS",
    "-r",
    "-R",
    "-s PACKETSIZE",
    "-S SNDBUF",
    "-t TTL",
    "-U",
    "-v",
    "-V",
    "-w DEADLINE",
    "-W TIMEOUT",
};

// A decimal number ("0.5", "10"); none for anything else (no sign, exponent or blank).
std::optional<double> numero(std::string_view w) {
  if (w.empty() || w.size() > 12 || w == "." ||
      !std::all_of(w.begin(), w.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
    return std::nullopt;
  double v = 0;
  const auto [fin, ec] = std::from_chars(w.data(), w.data() + w.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || fin != w.data() + w.size()) return std::nullopt;
  return v;
}

// One host, at most a packet a fifth of a second (ping's own floor for users) of at most what a
// common link carries unfragmented.
bool ping_lee(const TablaOpciones& t, const LecturaOpciones& l) {
  for (std::string_view v : l.valores(t, "-i")) {
    const auto n = numero(v);
    if (!n || *n < 0.2) return false;
  }
  for (std::string_view v : l.valores(t, "-s")) {
    const auto n = numero(v);
    if (!n || *n > 1472) return false;
  }
  return l.operandos.size() == 1;
}

// Left out: -p, --port and --sport (a chosen port), -g, --gateway (routes through another host),
// -A, --as-path-lookups (asks a registry's server), -M, --module, -O, --options, -P, --protocol
// and -D, --dccp (other protocols and their data), -l, --flowlabel (chosen bits), -N,
// --sim-queries (probes at once) and --fwmark.
constexpr std::string_view TRACEROUTE[] = {
    "-4",
    "-6",
    "-d, --debug",
    "-F, --dont-fragment",
    "-f FIRST_TTL, --first=FIRST_TTL",
    "-I, --icmp",
    "-T, --tcp",
    "-i DEVICE, --interface=DEVICE",
    "-m MAX_TTL, --max-hops=MAX_TTL",
    "-n",
    "-t TOS, --tos=TOS",
    "-w MAX, --wait=MAX",
    "-q NQUERIES, --queries=NQUERIES",
    "-r",
    "-s SRC_ADDR, --source=SRC_ADDR",
    "-z SENDWAIT, --sendwait=SENDWAIT",
    "-e, --extensions",
    "-U, --udp",
    "--mtu",
    "--back",
    "-V, --version",
    "--help",
};

// One host: a second operand is the size of each probe.
bool un_operando(const TablaOpciones&, const LecturaOpciones& l) { return l.operandos.size() == 1; }

// Left out: -l (a zone transfer), -C (asks every server of the zone), -T and -U (the transport),
// -R (retries), -p PORT, -m FLAG (memory debugging) and -n.
constexpr std::string_view HOST[] = {
    "-a", "-A", "-d", "-r", "-s", "-v", "-V", "-w", "-4", "-6", "-c CLASS", "-N NDOTS", "-t TYPE", "-W WAIT",
};

// A query type that copies a whole zone.
bool transferencia(std::string_view tipo) {
  const std::string t = minusculas_de(tipo);
  return t.starts_with("axfr") || t.starts_with("ixfr");
}

// host NAME, through the system's resolver: a second operand is the server to ask.
bool host_lee(const TablaOpciones& t, const LecturaOpciones& l) {
  const auto tipos = l.valores(t, "-t");
  return l.operandos.size() == 1 && std::none_of(tipos.begin(), tipos.end(), transferencia);
}

// dig [-OPTION...] [NAME] [TYPE] [CLASS] [+QUERYOPTION...], through the system's resolver: only
// plain lookups shown in any of dig's ways. Left out: @SERVER, -p PORT and -b ADDRESS (another
// server, port or source), -f (reads a file of queries and sends it out), -k and -y (keys), -m
// (memory debugging), a zone transfer (AXFR, IXFR), and every query option that changes what
// is sent or how (EDNS and its options, DNSSEC bits, TCP, TLS, HTTPS, retries, another server
// in turn as +trace and +nssearch do): only the ones that shape the answer shown.
bool dig_lee(Palabras args) {
  constexpr std::string_view sin = "46hruv";
  constexpr std::string_view con = "cqtx";
  static constexpr std::string_view muestran[] = {
      "all",    "answer",        "authority", "additional", "question",  "comments",   "stats",    "cmd",
      "short",  "ttlid",         "ttlunits",  "class",      "multiline", "rrcomments", "identify", "crypto",
      "onesoa", "unknownformat", "qr",        "split",      "fail",      "besteffort"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a.starts_with('@')) return false;
    if (a.starts_with('+')) {
      std::string clave = minusculas_de(a.substr(1));
      const std::size_t igual = clave.find('=');
      if (igual != std::string::npos) {
        // Only +split takes a value, a number of characters.
        if (clave.substr(0, igual) != "split" || !numero(clave.substr(igual + 1))) return false;
        clave.resize(igual);
      }
      if (clave.starts_with("no")) clave.erase(0, 2);
      if (std::find(std::begin(muestran), std::end(muestran), clave) == std::end(muestran)) return false;
      continue;
    }
    if (a.size() < 2 || a[0] != '-') {  // name, type or class
      if (transferencia(a)) return false;
      continue;
    }
    for (std::size_t j = 1; j < a.size(); ++j) {
      if (con.find(a[j]) != std::string_view::npos) {
        std::string_view valor = a.substr(j + 1);
        if (valor.empty()) {
          if (++i >= args.size()) return false;
          valor = args[i];
        }
        if (a[j] == 't' && transferencia(valor)) return false;
        break;
      }
      if (sin.find(a[j]) == std::string_view::npos) return false;
    }
  }
  return true;
}

// nslookup [-OPTION=VALUE...] [NAME], through the system's resolver: a second operand is the
// server to ask, "-" alone reads the questions from standard input (it would send out what
// was read). Only the options that shape a plain lookup, written whole: nslookup takes starts
// of names too, and -port, -vc (TCP), -domain and -retry change what is sent.
bool nslookup_lee(Palabras args) {
  std::size_t operandos = 0;
  for (const auto& a : args) {
    if (!a.starts_with('-') || a == "-") {
      if (a == "-") return false;
      ++operandos;
      continue;
    }
    const std::string w = minusculas_de(std::string_view(a).substr(1));
    const std::size_t igual = w.find('=');
    const std::string nombre = w.substr(0, igual);
    if (igual == std::string::npos) {
      if (!en(nombre, {"debug", "nodebug", "d2", "nod2", "search", "nosearch", "recurse", "norecurse"}))
        return false;
      continue;
    }
    const std::string_view valor = std::string_view(w).substr(igual + 1);
    if (en(nombre, {"type", "querytype", "query", "q", "class"})) {
      if (valor.empty() || transferencia(valor)) return false;
    } else if (nombre != "timeout" || !numero(valor)) {
      return false;
    }
  }
  return operandos <= 1;
}

// ifconfig [-a] [-v] [-s] [INTERFACE]: a second word sets something on the interface.
bool ifconfig_lee(Palabras args) {
  std::size_t nombres = 0;
  for (const auto& a : args) {
    if (a.size() > 1 && a[0] == '-') {
      if (!en(a, {"-a", "-s", "-v"})) return false;
    } else {
      ++nombres;
    }
  }
  return nombres <= 1;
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
bool ip_lee(Palabras args) {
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
  const Palabras resto = args.subspan(i);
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

// An nmcli option word ("-s", "--show-sec") that can stand for "show-secrets", in any place:
// nmcli takes any start of an option's name.
bool muestra_secretos(std::string_view w) {
  if (!w.starts_with('-')) return false;
  w.remove_prefix(1);
  if (w.starts_with('-')) w.remove_prefix(1);
  w = w.substr(0, w.find('='));
  return !w.empty() && std::string_view("show-secrets").starts_with(w);
}

// nmcli OBJECT VERB ...: only what shows state, and never the stored passwords. nmcli also takes
// prefixes ("nmcli c d" is "connection down"), so a word that could name a changing verb is
// refused.
bool nmcli_lee(Palabras args) {
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return muestra_secretos(a) || minusculas_de(a).find("show-password") != std::string::npos;
      }))
    return false;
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
  const Palabras p = args.subspan(i);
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

// Left out: -b, --boot (sets the name when none is set) and -F, --file (sets it from a file).
constexpr std::string_view HOSTNAME[] = {
    "-a, --alias",      "-A, --all-fqdns",        "-d, --domain", "-f, --fqdn, --long",
    "-i, --ip-address", "-I, --all-ip-addresses", "-s, --short",  "-y, --yp, --nis",
    "-h, --help",       "-V, --version",          "-v",
};

// An operand is the new name of the computer.
bool sin_operandos(const TablaOpciones&, const LecturaOpciones& l) { return l.operandos.empty(); }

// ---- systemd --------------------------------------------------------------------------------

// The journal's formats that show the message line; the others (verbose, export, json...) print
// every field of an entry, and the journal keeps there what a crashed program held, its
// environment among it.
bool formato_de_mensajes(std::string_view f) {
  return en(f, {"short", "short-full", "short-iso", "short-iso-precise", "short-precise", "short-monotonic",
                "short-delta", "short-unix", "cat", "with-unit"});
}

bool formatos_de_mensajes(const TablaOpciones& t, const LecturaOpciones& l) {
  const auto formatos = l.valores(t, "-o");
  return std::all_of(formatos.begin(), formatos.end(), formato_de_mensajes);
}

// Left out: -H, --host and -M, --machine (reach another machine or a container), --root and
// --image (other trees), and the options that only shape changes (--now, --force, --runtime,
// --global, --job-mode, --kill-whom, --signal, --what, --preset-mode, --dry-run...).
constexpr std::string_view SYSTEMCTL[] = {
    "-h, --help",
    "--version",
    "--system",
    "--user",
    "-t, --type=TYPE",
    "--state=STATE",
    "--failed",
    "-p, --property=NAME",
    "-P NAME",
    "-a, --all",
    "-l, --full",
    "-r, --recursive",
    "--reverse",
    "--after",
    "--before",
    "--with-dependencies",
    "--show-types",
    "--value",
    "-q, --quiet",
    "--no-block",
    "--no-legend",
    "--legend=BOOL",
    "--no-pager",
    "--no-ask-password",
    "-n, --lines=INTEGER",
    "-o, --output=STRING",
    "--plain",
    "--timestamp=FORMAT",
    "-i",
};

// systemctl VERB: only the verbs that show. Options alone list the units. "show" without a unit
// shows the service manager itself, its environment among it.
// The journal lines that status shows follow -o as journalctl's do.
bool systemctl_lee(const TablaOpciones& t, const LecturaOpciones& l) {
  if (!formatos_de_mensajes(t, l)) return false;
  if (l.operandos.empty()) return !l.opciones.empty();
  if (l.operandos[0] == "show") return l.operandos.size() > 1;
  return en(l.operandos[0], {"status", "is-active", "is-enabled", "list-units", "list-unit-files"});
}

// Left out: --cursor-file (writes the file), --vacuum-size, --vacuum-files, --vacuum-time,
// --rotate, --flush, --sync, --relinquish-var, --smart-relinquish-var (change the journal),
// --setup-keys, --verify-key, --interval, --force (sealing keys), --update-catalog (writes the
// catalog), --root, --image (other trees) and -M, --machine (a container).
constexpr std::string_view JOURNALCTL[] = {
    "--system",
    "--user",
    "-m, --merge",
    "-D, --directory=PATH",
    "--file=PATH",
    "--namespace=NAMESPACE",
    "-S, --since=DATE",
    "-U, --until=DATE",
    "-c, --cursor=CURSOR",
    "--after-cursor=CURSOR",
    "-b[ID], --boot[=ID]",
    "-u, --unit=UNIT",
    "--user-unit=UNIT",
    "-t, --identifier=STRING",
    "-p, --priority=RANGE",
    "--facility=FACILITY",
    "-g, --grep=PATTERN",
    "--case-sensitive[=BOOL]",
    "-k, --dmesg",
    "-o, --output=STRING",
    "--output-fields=LIST",
    "-n[INTEGER], --lines[=INTEGER]",
    "-r, --reverse",
    "--show-cursor",
    "--utc",
    "-x, --catalog",
    "--no-hostname",
    "--no-full",
    "-l, --full",
    "-a, --all",
    "-f, --follow",
    "--no-tail",
    "-q, --quiet",
    "--no-pager",
    "-e, --pager-end",
    "-h, --help",
    "--version",
    "-N, --fields",
    "-F, --field=FIELD",
    "--list-boots",
    "--disk-usage",
    "--verify",
    "--header",
    "--list-catalog",
    "--dump-catalog",
    "--new-id128",
};

// Only the message line: no field chosen by name (-F, --output-fields).
bool journalctl_muestra(const TablaOpciones& t, const LecturaOpciones& l) {
  return !l.tiene(t, "-F") && !l.tiene(t, "--output-fields") && formatos_de_mensajes(t, l);
}

// journalctl takes the value of -n and -b from the next word too, when it reads as a count or a
// boot ("-b -1", "-n 50"): that word is then no option, and is written as an operand here.
std::vector<std::string> journalctl_palabras(Palabras args) {
  std::vector<std::string> palabras(args.begin(), args.end());
  for (std::size_t i = 0; i + 1 < palabras.size(); ++i) {
    const std::string& a = palabras[i];
    const bool toma = a == "-b" || a == "-n" || a == "--boot" || a == "--lines" ||
                      (a.size() > 2 && a[0] == '-' && a[1] != '-' && (a.back() == 'b' || a.back() == 'n'));
    if (!toma) continue;
    std::string_view v = palabras[i + 1];
    if (v == "all") {
      palabras[i + 1] = "+0";
      continue;
    }
    std::string_view d = v;
    if (d.starts_with('-') || d.starts_with('+')) d.remove_prefix(1);
    const bool numero =
        !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool id = v.size() == 32 && std::all_of(v.begin(), v.end(), [](char c) {
                      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                    });
    if (numero || id) palabras[i + 1] = "+" + std::string(d);
  }
  return palabras;
}

bool journalctl_lee(Palabras args) { return gnu<JOURNALCTL>(journalctl_palabras(args), journalctl_muestra); }

constexpr std::string_view RESOLVECTL[] = {
    "-h, --help",
    "--version",
    "-4",
    "-6",
    "-i, --interface=INTERFACE",
    "-p, --protocol=PROTO",
    "-t, --type=TYPE",
    "-c, --class=CLASS",
    "--legend=BOOL",
    "--raw[=payload|packet]",
    "--cname=BOOL",
    "--service-address=BOOL",
    "--service-txt=BOOL",
    "--search=BOOL",
    "--json=MODE",
    "--no-pager",
    "--stale-data=BOOL",
    "--validate=BOOL",
    "--synthesize=BOOL",
    "--cache=BOOL",
    "--zone=BOOL",
    "--trust-anchor=BOOL",
    "--network=BOOL",
    "--relax-single-label=BOOL",
};

// resolvectl VERB: the verbs that only show; the per-link settings only while they are read (at
// most a link named, no new value).
bool resolvectl_lee(const TablaOpciones&, const LecturaOpciones& l) {
  const auto& p = l.operandos;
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

// ---- the rest -------------------------------------------------------------------------------

// Left out: -C, --compile (writes a file), -f, --files-from (reads a list of files), -m,
// --magic-file (reads another magic file), -z, -Z (run decompressors), -S, --no-sandbox, and
// -p, --preserve-date (sets the files' times).
constexpr std::string_view FILE_[] = {
    "--help",
    "-v, --version",
    "-b, --brief",
    "-c, --checking-printout",
    "-e, --exclude=TEST",
    "--exclude-quiet=TEST",
    "-F, --separator=STRING",
    "-i, --mime",
    "--apple",
    "--extension",
    "--mime-type",
    "--mime-encoding",
    "-k, --keep-going",
    "-l, --list",
    "-L, --dereference",
    "-h, --no-dereference",
    "-n, --no-buffer",
    "-N, --no-pad",
    "-0, --print0",
    "-P, --parameter=NAME=VALUE",
    "-r, --raw",
    "-s, --special-files",
    "-d, --debug",
};

constexpr std::string_view WHICH[] = {"-a", "-s"};

// Left out: -D, --device (reads the file named).
constexpr std::string_view LSUSB[] = {
    "-v, --verbose", "-s SELECTOR", "-d VENDOR", "-t, --tree", "-V, --version", "-h, --help",
};

// Left out: -i, -p, -F (read the files named), -x (dumps configuration space, which some devices
// do not survive), -A, -H, -M, -O, -G (other ways to reach the hardware) and -q, -Q (ask a name
// server).
constexpr std::string_view LSPCI[] = {
    "-m", "-t", "-v", "-k", "-b", "-D", "-P", "-n", "-s SLOT", "-d ID",
};

constexpr std::string_view VM_STAT[] = {"-c COUNT"};

bool sw_vers_lee(Palabras args) {
  return std::all_of(args.begin(), args.end(), [](const std::string& a) {
    return en(a, {"-productName", "-productVersion", "-productVersionExtra", "-buildVersion"});
  });
}

bool system_profiler_lee(Palabras args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (en(a, {"-detailLevel", "-timeout"})) {
      if (++i >= args.size()) return false;
    } else if (a.starts_with('-') && !en(a, {"-xml", "-json", "-listDataTypes", "-nospinner"})) {
      return false;
    }
  }
  return true;
}

struct ProgramaSh {
  std::string_view nombre;
  bool (*permite)(Palabras args);
};

// echo is the shell's own, and prints its words.
constexpr ProgramaSh PROGRAMAS[] = {
    {"ls", [](Palabras a) { return gnu<LS>(a); }},
    {"df", [](Palabras a) { return gnu<DF>(a); }},
    {"ps", ps_lee},
    {"id", [](Palabras a) { return gnu<ID>(a); }},
    {"wc", [](Palabras a) { return gnu<WC>(a); }},
    {"du", [](Palabras a) { return gnu<DU>(a); }},
    {"ss", [](Palabras a) { return gnu<SS>(a, ss_lee); }},
    {"cat", [](Palabras a) { return gnu<CAT>(a); }},
    {"dig", dig_lee},
    {"pwd", [](Palabras a) { return gnu<PWD>(a); }},
    {"top", [](Palabras a) { return gnu<TOP>(a); }},
    {"free", [](Palabras a) { return gnu<FREE>(a); }},
    {"date", [](Palabras a) { return gnu<DATE>(a, date_lee); }},
    {"head", [](Palabras a) { return gnu<HEAD>(a); }},
    {"tail", [](Palabras a) { return gnu<TAIL>(a); }},
    {"grep", [](Palabras a) { return gnu<GREP>(a, grep_lee); }},
    {"sort", [](Palabras a) { return gnu<SORT>(a); }},
    {"uniq", [](Palabras a) { return gnu<UNIQ>(a, uniq_lee); }},
    {"ping", [](Palabras a) { return gnu<PING>(a, ping_lee); }},
    {"host", [](Palabras a) { return gnu<HOST>(a, host_lee); }},
    {"echo", [](Palabras) { return true; }},
    {"file", [](Palabras a) { return gnu<FILE_>(a); }},
    {"stat", [](Palabras a) { return gnu<STAT>(a); }},
    {"lsof", lsof_lee},
    {"find", find_lee},
    {"uname", [](Palabras a) { return gnu<UNAME>(a); }},
    {"lsblk", [](Palabras a) { return gnu<LSBLK>(a); }},
    {"lscpu", [](Palabras a) { return gnu<LSCPU>(a); }},
    {"lsusb", [](Palabras a) { return gnu<LSUSB>(a); }},
    {"lspci", [](Palabras a) { return gnu<LSPCI>(a); }},
    {"which", [](Palabras a) { return gnu<WHICH>(a); }},
    {"dmesg", [](Palabras a) { return gnu<DMESG>(a); }},
    {"nmcli", nmcli_lee},
    {"uptime", [](Palabras a) { return gnu<UPTIME>(a); }},
    {"whoami", [](Palabras a) { return gnu<WHOAMI>(a); }},
    {"netstat", [](Palabras a) { return gnu<NETSTAT>(a); }},
    {"sw_vers", sw_vers_lee},
    {"vm_stat", [](Palabras a) { return gnu<VM_STAT>(a); }},
    {"hostname", [](Palabras a) { return gnu<HOSTNAME>(a, sin_operandos); }},
    {"nslookup", nslookup_lee},
    {"ifconfig", ifconfig_lee},
    {"journalctl", journalctl_lee},
    {"traceroute", [](Palabras a) { return gnu<TRACEROUTE>(a, un_operando); }},
    {"resolvectl", [](Palabras a) { return gnu<RESOLVECTL>(a, resolvectl_lee); }},
    {"system_profiler", system_profiler_lee},
};

// The programs that read what files hold, and which of their operands name a file (the values
// that do are in their tables).
enum class Operandos { Todos, Ninguno, TrasElPatron };
struct Lector {
  std::string_view nombre;
  const TablaOpciones& (*tabla)();
  Operandos operandos;
};
constexpr Lector LECTORES[] = {
    {"cat", tabla<CAT>, Operandos::Todos},
    {"head", tabla<HEAD>, Operandos::Todos},
    {"tail", tabla<TAIL>, Operandos::Todos},
    {"sort", tabla<SORT>, Operandos::Todos},
    {"uniq", tabla<UNIQ>, Operandos::Todos},
    {"wc", tabla<WC>, Operandos::Todos},
    {"file", tabla<FILE_>, Operandos::Todos},
    {"grep", tabla<GREP>, Operandos::TrasElPatron},
    // date's operand is a format; journalctl's are matches of fields (a program's path names
    // the entries it logged, and is not read).
    {"date", tabla<DATE>, Operandos::Ninguno},
    {"journalctl", tabla<JOURNALCTL>, Operandos::Ninguno},
};

}  // namespace

std::string minusculas_de(std::string_view w) {
  std::string s(w);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

namespace {

// Whether `programa` only reads with these arguments.
bool unix_permite(std::string_view programa, Palabras args) {
  std::vector<std::string> bajas;
  for (const auto& a : args) bajas.push_back(minusculas_de(a));
  // ip OBJECT VERB after its options, the objects and verbs read as ip reads them.
  if (programa == "ip") {
    return !args.empty() && !ip_has_forbidden_arg(bajas) && ip_lee(args);
  }
  if (programa == "systemctl") return !args.empty() && gnu<SYSTEMCTL>(args, systemctl_lee);
  const auto p = std::find_if(std::begin(PROGRAMAS), std::end(PROGRAMAS),
                              [&](const ProgramaSh& e) { return e.nombre == programa; });
  if (p == std::end(PROGRAMAS)) return false;
  if (std::any_of(bajas.begin(), bajas.end(), [](const std::string& a) {
        return en(
            a, {"up", "add", "del", "set", "down", "delete", "modify", "connect", "-delete", "disconnect"});
      }))
    return false;
  return p->permite(args);
}

}  // namespace

std::optional<Lecturas> unix_lecturas(std::string_view programa, Palabras args) {
  if (!unix_permite(programa, args)) return std::nullopt;
  Lecturas r;
  const auto lector = std::find_if(std::begin(LECTORES), std::end(LECTORES),
                                   [&](const Lector& l) { return l.nombre == programa; });
  if (lector == std::end(LECTORES)) return r;
  const std::vector<std::string> palabras = programa == "journalctl"
                                                ? journalctl_palabras(args)
                                                : std::vector<std::string>(args.begin(), args.end());
  const TablaOpciones& t = lector->tabla();
  const auto l = read_gnu_options(palabras, t);
  if (!l) return std::nullopt;
  // journalctl's "-" is a file of that name in the working folder, not its input.
  for (std::string_view v : l->rutas(t))
    r.contenidos.push_back(programa == "journalctl" && v == "-" ? "./-" : std::string(v));
  std::span<const std::string_view> operandos = l->operandos;
  if (lector->operandos == Operandos::Ninguno) operandos = {};
  // grep's first operand is its pattern, unless -e or -f gave one.
  const bool grep = lector->operandos == Operandos::TrasElPatron;
  if (grep && !l->tiene(t, "-e") && !l->tiene(t, "-f") && !operandos.empty())
    operandos = operandos.subspan(1);
  for (std::string_view o : operandos) r.contenidos.emplace_back(o);
  if (grep && grep_recursivo(t, *l)) {
    // Without a folder it reads the working one, the home.
    if (operandos.empty()) return std::nullopt;
    r.recorridos.assign(operandos.begin(), operandos.end());
    r.excluir_en = l->fin;
  }
  return r;
}

}  // namespace kv::reglas
