#include "terminal/secretos.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kv {

namespace {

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
// in the value store and in the registry), the protection key and the API key files; and files
// that hold the user's credentials wherever they lie.
constexpr std::string_view ARCHIVOS_SECRETOS[] = {
    "equipo.key", "equipo", "proteccion.key", "ia.key", "ia-deepseek.key",
    // Logins and tokens kept in plain files.
    ".netrc", "_netrc", ".pgpass", "pgpass.conf", ".git-credentials", ".npmrc", ".pypirc", ".my.cnf",
    ".vault-token", ".s3cfg", ".boto",
    // Stored credentials copied out of their folders, and the browsers' password databases.
    "credentials", "key3.db", "key4.db", "logins.json", "signons.sqlite", "login data"};
// Private SSH keys by the names ssh-keygen gives them, wherever they were copied and whatever
// follows the name ("id_rsa.bak", "id_ed25519 (copia)"), but for the public half (".pub").
constexpr std::string_view LLAVES_SSH[] = {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "id_xmss"};
// Private keys, keystores and password databases by their extensions.
constexpr std::string_view EXTENSIONES_SECRETAS[] = {
    ".key",  ".pem", ".p12",    ".pfx",      ".jks",         ".jceks", ".keystore", ".bks", ".ppk",
    ".kdbx", ".kdb", ".psafe3", ".keychain", ".keychain-db", ".kwl",   ".keytab",   ".p8",  ".ovpn"};
// What editors, package managers and people add to a copy they keep: a copy of a secret is one.
constexpr std::string_view SUFIJOS_DE_COPIA[] = {
    "~",         ".bak",      ".bk",      ".bkp",      ".backup",  ".old",    ".orig",     ".save",
    ".sav",      ".prev",     ".copy",    ".tmp",      ".swp",     ".swo",    ".dpkg-old", ".dpkg-dist",
    ".dpkg-bak", ".dpkg-new", ".ucf-old", ".ucf-dist", ".rpmsave", ".rpmnew", "-"};

// `pieza` without the copy suffixes at its end, however many ("id_rsa.old~").
std::string_view sin_sufijos_de_copia(std::string_view pieza) {
  for (bool quitado = true; quitado;) {
    quitado = false;
    for (std::string_view s : SUFIJOS_DE_COPIA) {
      if (pieza.size() > s.size() && pieza.ends_with(s)) {
        pieza.remove_suffix(s.size());
        quitado = true;
      }
    }
  }
  return pieza;
}
// The folders this program's secrets live in: the maker's and the program's folder under the
// config and data folders, the private temporary folder ("kivotel-<uid>") and the registry key.
constexpr std::array<std::string_view, 2> CARPETAS_PROPIAS = {"tarvessa", "kivotel"};

// Credential stores as the path pieces that end their names, wherever they lie: "*" stands for
// any name inside the folder before it (the folder alone may be listed), "(privada)" for any
// name there but the public ones; a store without either is guarded with all it holds.
constexpr std::string_view CUALQUIERA = "*";
constexpr std::string_view PRIVADA = "(privada)";
constexpr std::string_view ALMACENES[] = {
    // SSH and GnuPG keys, network and cloud logins.
    ".ssh/(privada)",
    "etc/ssh/(privada)",
    "programdata/ssh/(privada)",
    ".gnupg/*",
    "gnupg/*",
    ".aws/credentials",
    ".docker/config.json",
    ".kube/config",
    ".azure/*",
    "gcloud/*",
    ".password-store/*",
    "gh/hosts.yml",
    "rclone/rclone.conf",
    ".terraform.d/credentials.tfrc.json",
    // Desktop keyrings and browser profiles (saved passwords, cookies).
    "keyrings/*",
    ".mozilla/*",
    ".thunderbird/*",
    "mozilla/firefox/*",
    "thunderbird/profiles/*",
    "google-chrome/*",
    "chromium/*",
    "bravesoftware/*",
    "microsoft-edge/*",
    "vivaldi/*",
    "opera/*",
    "opera software/*",
    "user data/*",
    // Stored network connections (Wi-Fi passwords) and password hashes.
    "system-connections/*",
    "wpa_supplicant/*",
    "iwd/*",
    "etc/shadow",
    "etc/gshadow",
    "etc/shadow-",
    "etc/gshadow-",
    "backups/shadow.bak",
    "backups/gshadow.bak",
    // The memory of the whole machine, every process's included.
    "proc/kcore",
    "dev/mem",
    "dev/kmem",
    "dev/port",
    // Windows: saved credentials, vaults, the data protection keys and the registry hives.
    "microsoft/credentials",
    "microsoft/vault",
    "microsoft/protect",
    "system32/config/*",
};
// Names in an SSH folder that hold no secret.
bool nombre_publico_ssh(std::string_view p) {
  if (p.find_first_of("*?") != std::string_view::npos) return false;
  return p.ends_with(".pub") || p.starts_with("known_hosts") || p.starts_with("authorized_keys") ||
         p == "config" || p == "ssh_config" || p == "sshd_config" || p == "moduli" || p == "ssh_config.d" ||
         p == "sshd_config.d" || p == "ssh_import_id";
}

// What a process keeps to itself, under /proc/<pid>/ (its memory, environment, open files and
// the folders it sees), and the open files again under /dev/fd.
constexpr std::array<std::string_view, 6> PROCESO = {"mem", "environ", "fd", "map_files", "root", "cwd"};

// The pieces of a path, with "." dropped and ".." taking the piece before it away.
std::vector<std::string_view> normalizar(const std::vector<std::string_view>& piezas) {
  std::vector<std::string_view> out;
  for (std::string_view p : piezas) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(p);
  }
  return out;
}

std::vector<std::string_view> partir(std::string_view w, std::string_view separadores) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    const std::size_t fin = w.find_first_of(separadores, i);
    out.push_back(w.substr(i, fin == std::string_view::npos ? fin : fin - i));
    if (fin == std::string_view::npos) return out;
    i = fin + 1;
  }
}

bool pieza_encaja(std::string_view pieza, std::string_view nombre) {
  const std::vector<Comodin> p = comodines(pieza);
  return encaja(p, nombre);
}

// Whether the store's pieces stand in `piezas` from position `i` on (the first may end a
// longer piece, "-f.aws").
bool almacen_en(const std::vector<std::string_view>& piezas, std::size_t i, std::string_view almacen) {
  const std::vector<std::string_view> nombres = partir(almacen, "/");
  for (std::size_t k = 0; k < nombres.size(); ++k) {
    const std::string_view n = nombres[k];
    if (i + k >= piezas.size()) return false;
    const std::string_view pieza = piezas[i + k];
    if (n == CUALQUIERA) continue;
    if (n == PRIVADA) {
      if (nombre_publico_ssh(pieza)) return false;
      continue;
    }
    const std::vector<Comodin> p = comodines(pieza);
    if (k == 0 ? !alguna_cola_encaja(p, n) : !encaja(p, n)) return false;
  }
  return true;
}

// Whether a credential store stands anywhere in the path's pieces.
bool almacen_en_piezas(const std::vector<std::string_view>& piezas) {
  for (std::size_t i = 0; i < piezas.size(); ++i)
    for (std::string_view a : ALMACENES)
      if (almacen_en(piezas, i, a)) return true;
  return false;
}

}  // namespace

bool names_secret(std::string_view original) {
  const std::string sin = sin_clases(original);
  const std::vector<std::string_view> crudas = partir(sin, "/\\=:,;@");
  // A copy is judged as what it copies, here and in the stores below.
  std::vector<std::string_view> copiadas;
  for (std::string_view pieza : crudas) {
    copiadas.push_back(sin_sufijos_de_copia(pieza));
    if (pieza.empty()) continue;
    const std::vector<Comodin> p = comodines(pieza);
    for (std::string_view n : CARPETAS_PROPIAS)
      if (pieza.find(n) != std::string_view::npos || encaja(p, n)) return true;
    // A key's name anywhere in the piece: the word reaches the program as it stands.
    for (std::string_view n : LLAVES_SSH)
      if (pieza.find(n) != std::string_view::npos && !pieza.ends_with(".pub")) return true;
    const std::vector<Comodin> q = comodines(copiadas.back());
    for (std::string_view n : ARCHIVOS_SECRETOS)
      if (alguna_cola_encaja(p, n) || alguna_cola_encaja(q, n)) return true;
    for (std::string_view e : EXTENSIONES_SECRETAS)
      if (alguna_cola_encaja(q, e)) return true;
  }
  if (copiadas != crudas && almacen_en_piezas(normalizar(copiadas))) return true;
  const std::vector<std::string_view> piezas = normalizar(crudas);
  if (almacen_en_piezas(piezas)) return true;
  for (std::size_t i = 0; i < piezas.size(); ++i) {
    const bool proc = pieza_encaja(piezas[i], "proc");
    const bool dev_fd =
        pieza_encaja(piezas[i], "dev") && i + 1 < piezas.size() && pieza_encaja(piezas[i + 1], "fd");
    if (dev_fd) return true;
    if (proc)
      for (std::size_t j = i + 1; j < piezas.size(); ++j)
        for (std::string_view n : PROCESO)
          if (pieza_encaja(piezas[j], n)) return true;
  }
  return false;
}

namespace {

// Folders whose contents, read whole, would take in what `names_secret` guards: the homes, the
// program's temporary folders, /etc's stores, every process's memory, the devices, mounted
// disks and the services' data.
constexpr std::string_view CON_SECRETOS[] = {
    "home",
    "root",
    "tmp",
    "var/tmp",
    "run",
    "var/run",
    "var/lock",
    "proc",
    "dev",
    "mnt",
    "media",
    "var/backups",
    "etc/shadow",
    "etc/gshadow",
    "etc/shadow-",
    "etc/gshadow-",
    "etc/ssh",
    "etc/ssl/private",
    "etc/networkmanager",
    "etc/wpa_supplicant",
    "etc/ppp",
    "usr/tmp",
    "var/crash",
    // macOS: the homes, the per-user scratch folders and the real /tmp and /var.
    "users",
    "var/folders",
    "private",
};

// The system's own places: the only ones whose files a program that reads what files hold may
// read by itself. Each is named once, with why it holds nothing private; a folder holds all
// below it, a file only itself. Everything else waits for the technician: the home folder
// wherever it lies (a relative path or "~" included), /opt, /srv, /mnt, /media, the spools,
// /var/lib but the package database, the scratch and runtime folders, and any place not
// written here.
struct LugarDelSistema {
  std::string_view ruta;
  bool carpeta;
};
constexpr LugarDelSistema LUGARES_DEL_SISTEMA[] = {
    // The system's settings, alike on every computer of a release; the secrets kept there
    // (shadow, host keys, stored connections) are refused by name above.
    {"etc", true},
    // What the system and its services record about themselves.
    {"var/log", true},
    // Installed programs and their data, as the packages ship them.
    {"usr", true},
    {"bin", true},
    {"sbin", true},
    {"lib", true},
    {"lib32", true},
    {"lib64", true},
    {"libx32", true},
    // Kernels, their modules' settings and the boot loader's menu.
    {"boot", true},
    // The kernel's view of devices and drivers.
    {"sys", true},
    // The kernel's counters and each process's status; a process's memory, environment, open
    // files and folders, and the kernel's memory and log, are refused below.
    {"proc", true},
    // The package database: which packages are installed, from which repositories.
    {"var/lib/dpkg", true},
    {"var/lib/apt", true},
    {"var/lib/rpm", true},
    {"var/lib/pacman", true},
    // The plain facts of the runtime folder: the resolver's settings, which /etc/resolv.conf
    // links to, and the note that a restart is needed, with the packages that ask for it.
    {"run/systemd/resolve/resolv.conf", false},
    {"run/systemd/resolve/stub-resolv.conf", false},
    {"run/networkmanager/resolv.conf", false},
    {"run/networkmanager/no-stub-resolv.conf", false},
    {"run/resolvconf/resolv.conf", false},
    {"run/reboot-required", false},
    {"run/reboot-required.pkgs", false},
    // Holds nothing.
    {"dev/null", false},
};

// Inside the system's places, what leads elsewhere: /usr/tmp is /var/tmp.
constexpr std::string_view FUERA_DEL_SISTEMA[] = {"usr/tmp"};

// What a process shows of itself under /proc/<pid> that anyone may read: its state, its
// counters and its command line (which ps shows too); never its memory, environment, open files
// or the folders it sees.
constexpr std::string_view ESTADO_DE_PROCESO[] = {
    "stat",  "statm",     "status", "comm",      "cmdline",       "limits",    "cgroup", "io",
    "sched", "schedstat", "wchan",  "oom_score", "oom_score_adj", "mountinfo", "mounts"};

// The kernel's memory and the log that a read consumes.
constexpr std::string_view NUCLEO_PRIVADO[] = {"kcore", "kmsg", "kpagecount", "kpageflags", "kpagecgroup"};

bool es_numero(std::string_view p) {
  return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <std::size_t N>
bool en_lista(std::string_view w, const std::string_view (&lista)[N]) {
  return std::find(std::begin(lista), std::end(lista), w) != std::end(lista);
}

// Whether `dentro` starts with the pieces of `lugar` ("var/tmp").
bool bajo(std::span<const std::string_view> dentro, std::string_view lugar) {
  const std::vector<std::string_view> guardada = partir(lugar, "/");
  return guardada.size() <= dentro.size() && std::equal(guardada.begin(), guardada.end(), dentro.begin());
}

// The pieces of `ruta` without empty ones and ".", or none when one begins with "." (a hidden
// file or folder, or ".."): what both judgements of a path start from.
std::optional<std::vector<std::string_view>> piezas_visibles(std::string_view ruta) {
  std::vector<std::string_view> piezas;
  for (std::string_view p : partir(ruta, "/")) {
    if (p.empty() || p == ".") continue;
    if (p.starts_with('.')) return std::nullopt;
    piezas.push_back(p);
  }
  return piezas;
}

// A path under /proc: private under a process's folder but for its status files, and the
// kernel's memory and log.
bool privado_en_proc(std::span<const std::string_view> resto) {
  if (resto.empty()) return false;
  if (!es_numero(resto[0]) && resto[0] != "self" && resto[0] != "thread-self")
    return en_lista(resto[0], NUCLEO_PRIVADO);
  resto = resto.subspan(1);
  if (resto.size() >= 2 && resto[0] == "task" && es_numero(resto[1])) resto = resto.subspan(2);
  return !resto.empty() && !(resto.size() == 1 && en_lista(resto[0], ESTADO_DE_PROCESO));
}

}  // namespace

bool folder_without_secrets(std::string_view ruta) {
  if (!readable_place(ruta)) return false;
  const auto visibles = piezas_visibles(ruta);  // none for ".." and hidden folders
  if (!visibles || visibles->empty()) return false;
  const std::vector<std::string_view>& piezas = *visibles;
  for (std::string_view c : CON_SECRETOS) {
    const std::vector<std::string_view> guardada = partir(c, "/");
    const std::size_t n = std::min(guardada.size(), piezas.size());
    // One lies inside the other, or is it.
    if (std::equal(guardada.begin(), guardada.begin() + static_cast<std::ptrdiff_t>(n), piezas.begin()))
      return false;
  }
  return !names_secret(ruta);
}

namespace {

// `nombre` as a wildcard that takes its letters in either case ("[kK][eE][yY]").
std::string sin_caso(std::string_view nombre) {
  std::string r;
  for (const char c : nombre) {
    if (c >= 'a' && c <= 'z')
      r += std::string{'[', c, static_cast<char>(c - 'a' + 'A'), ']'};
    else
      r += c;
  }
  return r;
}

// The stores' folders and files as a name of their own: the piece before "*" or "(privada)",
// or the last one; hidden ones are skipped already, and the Windows, /proc and /dev ones hold
// nothing a recursion below the system's places reaches.
template <typename Dentro>
void nombres_de_almacenes(NombresPrivados& n, Dentro dentro) {
  constexpr std::string_view ajenos[] = {"microsoft", "system32", "programdata", "proc", "dev"};
  for (std::string_view a : ALMACENES) {
    const std::vector<std::string_view> piezas = partir(a, "/");
    if (std::find(std::begin(ajenos), std::end(ajenos), piezas[0]) != std::end(ajenos)) continue;
    const bool carpeta = piezas.back() == CUALQUIERA || piezas.back() == PRIVADA;
    const std::string_view nombre = carpeta ? piezas[piezas.size() - 2] : piezas.back();
    if (nombre.starts_with('.') || (!carpeta && piezas[piezas.size() - 2].starts_with('.'))) continue;
    if (carpeta)
      n.carpetas.push_back(sin_caso(nombre));
    else
      dentro(nombre);
  }
}

}  // namespace

const NombresPrivados& private_name_globs() {
  static const NombresPrivados n = [] {
    NombresPrivados r;
    r.archivos.push_back(".*");
    r.carpetas.push_back(".*");
    for (std::string_view c : CARPETAS_PROPIAS) r.carpetas.push_back("*" + sin_caso(c) + "*");
    // A name anywhere in a file's name, so that its copies go too ("id_rsa.bak", "x.key~"); a
    // name that holds another one is skipped with it.
    std::vector<std::string_view> nombres(std::begin(CARPETAS_PROPIAS), std::end(CARPETAS_PROPIAS));
    nombres.insert(nombres.end(), std::begin(LLAVES_SSH), std::end(LLAVES_SSH));
    nombres.insert(nombres.end(), std::begin(EXTENSIONES_SECRETAS), std::end(EXTENSIONES_SECRETAS));
    for (std::string_view a : ARCHIVOS_SECRETOS)
      if (!a.starts_with('.')) nombres.push_back(a);
    nombres_de_almacenes(r, [&](std::string_view n) { nombres.push_back(n); });
    for (std::string_view n : nombres) {
      const bool con_otro = std::any_of(nombres.begin(), nombres.end(), [&](std::string_view m) {
        return m != n && n.find(m) != std::string_view::npos;
      });
      const std::string g = "*" + sin_caso(n) + "*";
      if (!con_otro && std::find(r.archivos.begin(), r.archivos.end(), g) == r.archivos.end())
        r.archivos.push_back(g);
    }
    return r;
  }();
  return n;
}

bool has_parent_step(std::string_view ruta) {
  const std::vector<std::string_view> piezas = partir(ruta, "/");
  return std::find(piezas.begin(), piezas.end(), "..") != piezas.end();
}

bool readable_place(std::string_view ruta) {
  if (!ruta.starts_with('/') || ruta.find_first_of("*?[\\") != std::string_view::npos) return false;
  const auto visibles = piezas_visibles(ruta);  // none for ".." and hidden pieces
  if (!visibles || visibles->empty()) return false;
  std::vector<std::string_view> piezas = *visibles;
  // /var/run is /run, /var/lock is /run/lock.
  if (bajo(piezas, "var/run"))
    piezas.erase(piezas.begin());
  else if (bajo(piezas, "var/lock"))
    piezas[0] = "run";
  const auto lugar = std::find_if(
      std::begin(LUGARES_DEL_SISTEMA), std::end(LUGARES_DEL_SISTEMA), [&](const LugarDelSistema& l) {
        return l.carpeta ? bajo(piezas, l.ruta) : std::ranges::equal(piezas, partir(l.ruta, "/"));
      });
  if (lugar == std::end(LUGARES_DEL_SISTEMA)) return false;
  for (std::string_view f : FUERA_DEL_SISTEMA)
    if (bajo(piezas, f)) return false;
  if (piezas[0] == "proc") return !privado_en_proc(std::span(piezas).subspan(1));
  return true;
}

}  // namespace kv
