#include "consola/proceso.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "base/programas.h"
#include "base/texto.h"

extern char** environ;

namespace kv {

namespace {

using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

// How long the reader may keep waiting for the pipe's end once the process has ended: a
// background child that inherited the pipe must not hold the command forever.
constexpr auto GRACIA_LECTOR = 2s;

std::string error_sistema(int e) {
  char buf[256];
  const char* s = strerror_r(e, buf, sizeof buf);
  return s;
}

// What the reader got from the pipe.
struct LecturaTubo {
  std::string datos;          // the first LIMITE_LECTURA_SALIDA bytes
  std::uint64_t despues = 0;  // bytes read after them and dropped
  std::uint64_t blancos = 0;  // of those, the line ends and spaces at the very end
  bool interrumpida = false;  // given up while the command still wrote
};

bool es_blanco(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads the pipe to its end, keeping the first LIMITE_LECTURA_SALIDA bytes and counting the
// rest, so that the command never waits on a full pipe and the total is true. Gives up when the
// pipe stays silent past `plazo` (set once the process has ended), or, past the kept bytes, when
// `plazo` has passed at all: a child outside the group that keeps writing must not hold the
// command.
LecturaTubo leer_tubo(int fd, const std::atomic<Reloj::rep>& plazo) {
  LecturaTubo l;
  std::string buf(65536, '\0');
  auto vencido = [&] { return Reloj::now().time_since_epoch().count() >= plazo.load(); };
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 50);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      if (vencido()) break;
      continue;
    }
    if (l.despues > 0 && vencido()) {
      l.interrumpida = true;
      break;
    }
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    const std::string_view leido(buf.data(), static_cast<std::size_t>(n));
    const std::size_t cabe = std::min(leido.size(), LIMITE_LECTURA_SALIDA - l.datos.size());
    l.datos.append(leido.substr(0, cabe));
    const std::string_view resto = leido.substr(cabe);
    if (resto.empty()) continue;
    l.despues += resto.size();
    const auto ultimo = std::find_if_not(resto.rbegin(), resto.rend(), es_blanco);
    l.blancos = ultimo == resto.rend() ? l.blancos + resto.size()
                                       : static_cast<std::uint64_t>(ultimo - resto.rbegin());
  }
  ::close(fd);
  return l;
}

// The bytes of a character left unfinished at the end of `s` (its other bytes came later).
std::size_t caracter_a_medias(std::string_view s) {
  for (std::size_t atras = 1; atras <= std::min<std::size_t>(3, s.size()); ++atras) {
    const auto b = static_cast<unsigned char>(s[s.size() - atras]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: its start lies further back
    const std::size_t largo = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return largo > atras ? atras : 0;
  }
  return 0;
}

std::int32_t codigo_de(int estado) {
  if (WIFEXITED(estado)) return WEXITSTATUS(estado);
  if (WIFSIGNALED(estado)) return 128 + WTERMSIG(estado);
  return 1;
}

bool es_carpeta(const char* ruta) {
  struct stat st {};
  return ruta && ruta[0] == '/' && ::stat(ruta, &st) == 0 && S_ISDIR(st.st_mode);
}

// The program `nombre` names: a name with "/" as it stands, another found on PATH. Looked up
// before the process is forked, where nothing may allocate.
std::optional<std::string> programa_de(const std::string& nombre) {
  if (nombre.find('/') != std::string::npos) return nombre;
  return buscar_en_path(nombre);
}

// The child between fork and exec: only async-signal-safe calls. Every signal back to its
// default and unblocked (the program ignores SIGPIPE, which pipelines rely on), its own group,
// standard input from /dev/null, output and errors into the pipe, its folder and its memory
// bound; an error number goes back through `aviso` when anything fails.
[[noreturn]] void en_el_hijo(const char* programa, char* const* args, int tubo, int aviso,
                             const char* carpeta, const rlimit* memoria) {
  struct sigaction defecto {};
  defecto.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &defecto, nullptr);
  auto fallar = [&](int e) {
    while (::write(aviso, &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  ::setpgid(0, 0);
  const int nulo = ::open("/dev/null", O_RDONLY);
  if (nulo < 0 || ::dup2(nulo, 0) < 0 || ::dup2(tubo, 1) < 0 || ::dup2(tubo, 2) < 0) fallar(errno);
  if (carpeta && ::chdir(carpeta) != 0) fallar(errno);
  if (memoria && ::setrlimit(RLIMIT_DATA, memoria) != 0) fallar(errno);
  sigset_t vacia;
  sigemptyset(&vacia);
  ::sigprocmask(SIG_SETMASK, &vacia, nullptr);
  ::execve(programa, args, environ);
  fallar(errno);
  ::_exit(127);
}

// Whether any process of the group `grupo` is left.
bool queda_alguno(pid_t grupo) { return ::kill(-grupo, 0) == 0 || errno == EPERM; }

// The memory of a command: all the processes it started together, however many a pipeline
// holds. Taken by sampling, not by a cgroup: a memory limit needs a cgroup of its own below one
// that holds no process and has the memory controller enabled for its children; this program
// runs in the cgroup of its session or desktop unit, which the service manager owns and which
// holds the program itself, and making one elsewhere needs that manager's help (a transient
// scope), which sessions of root, containers and systems with the memory controller on the old
// hierarchy lack. Sampling works on all of them, as any user.
//
// Counted: each process's memory of its own, resident or swapped out (RssAnon and VmSwap of
// /proc/<pid>/status, kept as counters by the kernel and cheap to read): what it takes from the
// computer. Pages of files and libraries are the page cache's, shared and given back under
// pressure. The processes: the command's group, the descendants of its processes wherever their
// group is (by the parent in /proc/<pid>/stat), and, while they live, those found so far (one
// outside the group whose parent ended is then still known). Each look lists /proc and reads the
// stat of new processes only: one that is not the command's when it appears never becomes it.
class MemoriaComando {
 public:
  explicit MemoriaComando(pid_t grupo) : grupo_(grupo) {}

  // Bytes the command holds now.
  std::uint64_t medir() {
    std::vector<pid_t> listados;
    if (DIR* d = ::opendir("/proc")) {
      while (const dirent* e = ::readdir(d)) {
        char* fin = nullptr;
        const long pid = std::strtol(e->d_name, &fin, 10);
        if (pid > 0 && *fin == '\0') listados.push_back(static_cast<pid_t>(pid));
      }
      ::closedir(d);
    }
    std::ranges::sort(listados);
    // Forgotten once gone from the list, so that a number given again is read again.
    const auto listado = [&](pid_t pid) { return std::ranges::binary_search(listados, pid); };
    std::erase_if(ajenos_, [&](pid_t pid) { return !listado(pid); });
    std::erase_if(suyos_, [&](const Proceso& p) { return !listado(p.pid); });
    std::vector<Proceso> nuevos;
    for (const pid_t pid : listados) {
      if (std::ranges::binary_search(ajenos_, pid) || suyo(pid)) continue;
      if (auto p = leer_stat(pid)) nuevos.push_back(*p);
    }
    // A new process is the command's when it is in the group or its parent is the command's;
    // each pass takes one more level of new ones.
    for (bool mas = true; mas;) {
      mas = false;
      std::erase_if(nuevos, [&](const Proceso& p) {
        if (p.grupo != grupo_ && !suyo(p.padre)) return false;
        suyos_.push_back(p);
        mas = true;
        return true;
      });
    }
    for (const Proceso& p : nuevos) ajenos_.push_back(p.pid);
    std::ranges::sort(ajenos_);
    std::uint64_t total = 0;
    for (const Proceso& p : suyos_) total += memoria_propia(p.pid);
    return total;
  }

  // Sends `senal` to the command's processes now outside its group (the group gets it as one),
  // each only while it is still the same process.
  void senalar_fuera(int senal) const {
    for (const Proceso& p : suyos_)
      if (fuera(p)) ::kill(p.pid, senal);
  }

  // Whether any of the command's processes outside its group is left.
  bool quedan_fuera() const {
    return std::ranges::any_of(suyos_, [&](const Proceso& p) { return fuera(p); });
  }

 private:
  struct Proceso {
    pid_t pid = 0;
    pid_t padre = 0;
    pid_t grupo = 0;
    std::uint64_t inicio = 0;  // start time: a number given again names another process
    bool zombi = false;
  };

  static int proc() {
    static const int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd;
  }

  // Fields of /proc/<pid>/stat after the name, which may hold spaces and ")": the state, the
  // parent, the group, and the start time as the 20th.
  static std::optional<Proceso> leer_stat(pid_t pid) {
    char ruta[32];
    std::snprintf(ruta, sizeof ruta, "%d/stat", static_cast<int>(pid));
    const int fd = ::openat(proc(), ruta, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    const char* c = std::strrchr(buf, ')');
    if (!c) return std::nullopt;
    char estado = 0;
    long padre = 0;
    long grupo = 0;
    unsigned long long inicio = 0;
    if (std::sscanf(c + 1, " %c %ld %ld %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                    &estado, &padre, &grupo, &inicio) != 4)
      return std::nullopt;
    return Proceso{.pid = pid,
                   .padre = static_cast<pid_t>(padre),
                   .grupo = static_cast<pid_t>(grupo),
                   .inicio = inicio,
                   .zombi = estado == 'Z' || estado == 'X'};
  }

  bool suyo(pid_t pid) const {
    return std::ranges::any_of(suyos_, [&](const Proceso& p) { return p.pid == pid; });
  }

  // Whether `p` is still the same live process, now outside the command's group.
  bool fuera(const Proceso& p) const {
    const auto ahora = leer_stat(p.pid);
    return ahora && ahora->inicio == p.inicio && !ahora->zombi && ahora->grupo != grupo_;
  }

  // RssAnon and VmSwap of /proc/<pid>/status, in bytes; nothing for a process gone.
  static std::uint64_t memoria_propia(pid_t pid) {
    char ruta[32];
    std::snprintf(ruta, sizeof ruta, "%d/status", static_cast<int>(pid));
    const int fd = ::openat(proc(), ruta, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    std::uint64_t kb = 0;
    for (const char* campo : {"\nRssAnon:", "\nVmSwap:"})
      if (const char* c = std::strstr(buf, campo)) kb += std::strtoull(c + std::strlen(campo), nullptr, 10);
    return kb * 1024;
  }

  pid_t grupo_;
  std::vector<Proceso> suyos_;  // the command's processes found so far
  std::vector<pid_t> ajenos_;   // the others listed, sorted
};

// How often the command's memory is taken: the wait shrinks as the bound nears, so that memory
// growing at RITMO_MEMORIA (several programs faulting fresh pages in at once) passes the bound
// by at most RITMO_MEMORIA × MEDIDA_MINIMA (40 MiB) before it is seen; far below the bound, a
// look every MEDIDA_MAXIMA keeps a small command cheap.
constexpr std::uint64_t RITMO_MEMORIA = std::uint64_t{8} << 30;  // bytes a second
constexpr Reloj::duration MEDIDA_MINIMA = 5ms;
constexpr Reloj::duration MEDIDA_MAXIMA = 100ms;

Reloj::duration hasta_medir(std::uint64_t usado, std::uint64_t tope) {
  const std::uint64_t falta = tope > usado ? tope - usado : 0;
  const auto espera = std::chrono::duration_cast<Reloj::duration>(
      std::chrono::duration<double>(static_cast<double>(falta) / static_cast<double>(RITMO_MEMORIA)));
  return std::clamp(espera, MEDIDA_MINIMA, MEDIDA_MAXIMA);
}

// The program's exit stops the processes running then, each through its own runner (which alone
// signals and reaps its group): a command must not outlive the program that bounds it.
struct Paradas {
  std::mutex m;
  std::condition_variable cv;
  int en_marcha = 0;
  std::atomic<std::uint64_t> generacion{0};
  std::atomic<Reloj::rep> gracia{0};
};
Paradas& paradas() {
  static Paradas p;
  return p;
}

// Counts one runner as running while it lives.
class EnMarcha {
 public:
  EnMarcha() {
    std::lock_guard l(paradas().m);
    ++paradas().en_marcha;
  }
  ~EnMarcha() {
    {
      std::lock_guard l(paradas().m);
      --paradas().en_marcha;
    }
    paradas().cv.notify_all();
  }
  EnMarcha(const EnMarcha&) = delete;
  EnMarcha& operator=(const EnMarcha&) = delete;
};

}  // namespace

void stop_running_processes(std::chrono::steady_clock::duration gracia) {
  Paradas& p = paradas();
  p.gracia.store(gracia.count());
  p.generacion.fetch_add(1);
  // Each runner sees the stop within its 50-ms poll, then takes at most the grace.
  std::unique_lock l(p.m);
  p.cv.wait_for(l, gracia + 1s, [&] { return p.en_marcha == 0; });
}

std::vector<std::string> console_argv(std::string_view comando) {
  return {"/bin/sh", "-c", std::string(comando)};
}

std::optional<std::filesystem::path> carpeta_personal() {
  const char* home = std::getenv("HOME");
  if (es_carpeta(home)) return std::filesystem::path(home);
  long tam = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<std::size_t>(tam > 0 ? tam : 16384));
  passwd pw{};
  passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && es_carpeta(res->pw_dir))
    return std::filesystem::path(res->pw_dir);
  return std::nullopt;
}

std::uint64_t memoria_por_comando() {
  constexpr std::uint64_t tope = std::uint64_t{2} << 30;
  const long paginas = ::sysconf(_SC_PHYS_PAGES);
  const long pagina = ::sysconf(_SC_PAGE_SIZE);
  if (paginas <= 0 || pagina <= 0) return tope;
  return std::min(tope, static_cast<std::uint64_t>(paginas) * static_cast<std::uint64_t>(pagina) / 4);
}

SalidaComando run_powershell(std::string_view comando) {
  // Relative paths of the command lie in the home folder, as the allow-list judged them.
  const auto home = carpeta_personal();
  if (!home)
    return SalidaComando{"No se pudo ejecutar: no se encontró la carpeta personal del usuario.",
                         std::nullopt};
  const std::uint64_t memoria = memoria_por_comando();
  auto s =
      run_process(console_argv(comando), {.carpeta = *home, .memoria = memoria, .memoria_comando = memoria});
  return SalidaComando{std::move(s.salida), s.codigo};
}

std::string nota_memoria(std::uint64_t tope) {
  return fmt::format("\n[cortado: usó más de {} de memoria]", tamano_legible(tope));
}

std::string truncate_output(std::string_view texto, RestoSalida resto) {
  if (resto.bytes == 0 && resto.completo) {
    const std::string_view t = recortar_final(texto);
    if (t.size() <= LIMITE_TEXTO_SALIDA) return std::string(t);
    return fmt::format("{}\n[… salida recortada: {} bytes en total]", cortar_bytes(t, LIMITE_TEXTO_SALIDA),
                       t.size());
  }
  return fmt::format("{}\n[… salida recortada: {}{} bytes en total]",
                     cortar_bytes(texto, LIMITE_TEXTO_SALIDA), resto.completo ? "" : "más de ",
                     texto.size() + resto.bytes);
}

SalidaProceso run_process(const std::vector<std::string>& argv, const LimitesProceso& limites) {
  const std::optional<std::string> programa = programa_de(argv.at(0));
  if (!programa) return {"No se pudo ejecutar: " + error_sistema(ENOENT), std::nullopt};
  int tubo[2];
  if (::pipe2(tubo, O_CLOEXEC) != 0) return {"No se pudo ejecutar: " + error_sistema(errno), std::nullopt};
  int aviso[2];
  if (::pipe2(aviso, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(tubo[0]);
    ::close(tubo[1]);
    return {"No se pudo ejecutar: " + error_sistema(e), std::nullopt};
  }

  // Everything the child uses is made here: after fork it may not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string carpeta = limites.carpeta ? limites.carpeta->string() : std::string();
  rlimit memoria{};
  if (limites.memoria) memoria = {*limites.memoria, *limites.memoria};

  // A stop asked for from here on ends this process too.
  const EnMarcha en_marcha;
  const std::uint64_t generacion = paradas().generacion.load();

  // No signal handler of this program may run in the child before its exec.
  sigset_t todas;
  sigset_t antes;
  sigfillset(&todas);
  ::pthread_sigmask(SIG_SETMASK, &todas, &antes);
  const pid_t pid = ::fork();
  if (pid == 0)
    en_el_hijo(programa->c_str(), args.data(), tubo[1], aviso[1], limites.carpeta ? carpeta.c_str() : nullptr,
               limites.memoria ? &memoria : nullptr);
  const int error_fork = errno;
  ::pthread_sigmask(SIG_SETMASK, &antes, nullptr);
  ::close(tubo[1]);
  ::close(aviso[1]);
  if (pid < 0) {
    ::close(tubo[0]);
    ::close(aviso[0]);
    return {"No se pudo ejecutar: " + error_sistema(error_fork), std::nullopt};
  }
  ::setpgid(pid, pid);  // the group exists before anything is signalled, whoever runs first
  int e = 0;
  ssize_t n;
  while ((n = ::read(aviso[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(aviso[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ::close(tubo[0]);
    return {"No se pudo ejecutar: " + error_sistema(e), std::nullopt};
  }

  std::atomic<Reloj::rep> plazo{std::numeric_limits<Reloj::rep>::max()};
  LecturaTubo leido;
  std::thread lector;
  try {
    lector = std::thread([&] { leido = leer_tubo(tubo[0], plazo); });
  } catch (...) {
    ::kill(-pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ::close(tubo[0]);
    throw;
  }

  const auto inicio = Reloj::now();
  std::optional<std::int32_t> codigo;
  bool cortado = false;
  bool parado = false;
  bool esperado = false;
  MemoriaComando grupo(pid);
  const std::optional<std::uint64_t> tope = limites.memoria_comando;
  bool excedido = false;
  // Nothing can reach the bound sooner than the first look: a short command is never looked at.
  auto medir_en = tope ? inicio + hasta_medir(0, *tope) : inicio;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      codigo = codigo_de(st);
      esperado = true;
      break;
    }
    parado = paradas().generacion.load() != generacion;
    const auto ahora = Reloj::now();
    if ((r < 0 && errno != EINTR) || ahora - inicio >= limites.tiempo || parado) {
      cortado = true;
      break;
    }
    if (tope && ahora >= medir_en) {
      const std::uint64_t usado = grupo.medir();
      if (usado > *tope) {
        cortado = excedido = true;
        break;
      }
      medir_en = Reloj::now() + hasta_medir(usado, *tope);
    }
    std::this_thread::sleep_for(tope ? std::clamp<Reloj::duration>(medir_en - Reloj::now(), 0ms, 50ms)
                                     : 50ms);
  }

  if (cortado) {
    // Asked to end, programs such as sort remove their temporary files; what is left of the
    // group after the grace is killed. Stopped for its memory, the command's processes outside
    // the group go too (they were counted), and what grows on in the grace past an eighth more
    // is killed at once: the grace is for ending, not for taking more.
    ::kill(-pid, SIGTERM);
    if (excedido) grupo.senalar_fuera(SIGTERM);
    const auto gracia =
        parado ? std::min(limites.gracia, Reloj::duration(paradas().gracia.load())) : limites.gracia;
    const auto fin_gracia = Reloj::now() + gracia;
    auto quedan = [&] { return queda_alguno(pid) || (excedido && grupo.quedan_fuera()); };
    while (Reloj::now() < fin_gracia) {
      int st = 0;
      if (!esperado && ::waitpid(pid, &st, WNOHANG) == pid) esperado = true;
      if (esperado && !quedan()) break;
      if (excedido && grupo.medir() > *tope + *tope / 8) break;
      std::this_thread::sleep_for(20ms);
    }
    if (!esperado || quedan()) {
      ::kill(-pid, SIGKILL);
      if (excedido) grupo.senalar_fuera(SIGKILL);
    }
    int st = 0;
    while (!esperado && ::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // The reader ends at the pipe's end; a child outside the group that kept the pipe open
  // only delays it by the grace period.
  plazo.store((Reloj::now() + GRACIA_LECTOR).time_since_epoch().count());
  lector.join();

  // Past the kept bytes, the total counts what the command wrote after them, a character cut
  // at the limit included, but not the white space at its very end.
  std::string_view datos = leido.datos;
  RestoSalida resto;
  if (leido.despues > 0) {
    const std::size_t a_medias = caracter_a_medias(datos);
    datos.remove_suffix(a_medias);
    resto = {.bytes = a_medias + leido.despues - (leido.interrumpida ? 0 : leido.blancos),
             .completo = !leido.interrumpida};
  }
  std::string texto = truncate_output(utf8_con_reemplazo(datos), resto);
  if (cortado) {
    texto += excedido ? nota_memoria(*tope) : parado ? std::string(NOTA_PARADO) : std::string(NOTA_CORTADO);
    return {std::move(texto), std::nullopt};
  }
  return {std::move(texto), codigo};
}

}  // namespace kv
