#include "proceso.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kv::prueba {
namespace fs = std::filesystem;

namespace {
std::vector<std::string> entorno_con(const Entorno& cambios) {
  std::map<std::string, std::string> e;
  for (char** p = environ; *p; ++p) {
    std::string s(*p);
    auto i = s.find('=');
    if (i != std::string::npos) e[s.substr(0, i)] = s.substr(i + 1);
  }
  for (const auto& [k, v] : cambios) {
    if (v)
      e[k] = *v;
    else
      e.erase(k);
  }
  std::vector<std::string> r;
  for (const auto& [k, v] : e) r.push_back(k + "=" + v);
  return r;
}

// Reads `fd` until its end (or, with `linea`, the first line end) or until `limite` passes.
std::string leer_con_limite(int fd, std::chrono::seconds limite, bool linea) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  std::string s;
  while (std::chrono::steady_clock::now() < fin) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, linea ? 1 : sizeof buf);
    if (n <= 0) break;
    if (linea && buf[0] == '\n') break;
    s.append(buf, std::size_t(n));
  }
  return s;
}

pid_t lanzar_con(const std::vector<std::string>& argv, const Entorno& cambios,
                 posix_spawn_file_actions_t* fa) {
  std::vector<std::string> env = entorno_con(cambios);
  std::vector<char*> a, e;
  std::vector<std::string> copia = argv;
  for (auto& s : copia) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], fa, nullptr, a.data(), e.data()) != 0) return -1;
  return pid;
}
}  // namespace

pid_t lanzar(const std::vector<std::string>& argv, const Entorno& cambios,
             const std::optional<fs::path>& salida) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (salida) {
    posix_spawn_file_actions_addopen(&fa, 1, salida->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  pid_t pid = lanzar_con(argv, cambios, &fa);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::optional<int> esperar(pid_t pid, std::chrono::seconds limite) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() > fin) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string leer_salida(const std::vector<std::string>& argv, const Entorno& cambios) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  pid_t pid = lanzar_con(argv, cambios, &fa);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  std::string s = leer_con_limite(p[0], std::chrono::seconds(30), false);
  close(p[0]);
  if (pid > 0) esperar(pid, std::chrono::seconds(30));
  return s;
}

// openbox announces itself (_NET_SUPPORTING_WM_CHECK, the manager selection, the root's maps
// redirected) well before its event loop runs, and a map request that reaches it in between is
// never answered. Once running it runs its --startup command, which marks the root with this.
constexpr const char* kGestorEnMarcha = "_KIVOTEL_PRUEBA_GESTOR";

namespace {
// Only one client at a time may redirect the root's maps: the window manager.
bool mapas_redirigidos(Display* d) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, DefaultRootWindow(d), &a) != 0 &&
         (a.all_event_masks & SubstructureRedirectMask) != 0;
}
}  // namespace

bool hay_gestor_de_ventanas(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const bool hay = mapas_redirigidos(d);
  XCloseDisplay(d);
  return hay;
}

pid_t lanzar_openbox(const std::string& display, std::chrono::seconds limite) {
  // One connection throughout: a server that resets when its last client leaves refuses
  // connections for a moment after that (as after hay_gestor_de_ventanas), and would reset
  // under openbox if this connection closed before openbox had connected.
  Display* d = nullptr;
  if (!esperar_que([&] { return (d = XOpenDisplay(display.c_str())) != nullptr; }, limite)) return -1;
  const Window raiz = DefaultRootWindow(d);
  const Atom marca = XInternAtom(d, kGestorEnMarcha, False);
  // A mark left by an earlier openbox on a server that does not reset would pass for this one's.
  XDeleteProperty(d, raiz, marca);
  XSync(d, False);
  pid_t pid =
      lanzar({"openbox", "--sm-disable", "--startup",
              std::string("xprop -root -f ") + kGestorEnMarcha + " 8s -set " + kGestorEnMarcha + " 1"},
             {{"DISPLAY", display}}, fs::path("/dev/null"));
  const auto en_marcha = [&] {
    Atom tipo = None;
    int formato = 0;
    unsigned long n = 0, resto = 0;
    unsigned char* datos = nullptr;
    const int r =
        XGetWindowProperty(d, raiz, marca, 0, 0, False, AnyPropertyType, &tipo, &formato, &n, &resto, &datos);
    if (datos) XFree(datos);
    return r == Success && tipo != None;
  };
  if (pid > 0 && !esperar_que(en_marcha, limite)) {
    kill(pid, SIGTERM);
    if (!esperar(pid, std::chrono::seconds(10))) kill(pid, SIGKILL);
    pid = -1;
  }
  XCloseDisplay(d);
  return pid;
}

bool gestor_maneja_ventanas(const std::string& display, std::chrono::seconds limite) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  bool mapeada = false;
  // With the root's maps redirected, only the manager maps the probe; without, it would map
  // by itself and prove nothing.
  if (mapas_redirigidos(d)) {
    const Window sonda = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    XSelectInput(d, sonda, StructureNotifyMask);
    XMapWindow(d, sonda);
    XFlush(d);
    const auto fin = std::chrono::steady_clock::now() + limite;
    while (!mapeada) {
      XEvent e;
      if (XPending(d)) {
        XNextEvent(d, &e);
        mapeada = e.type == MapNotify && e.xmap.window == sonda;
        continue;
      }
      const auto resta =
          std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now())
              .count();
      if (resta <= 0) break;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, int(resta));
    }
    XDestroyWindow(d, sonda);
  }
  XCloseDisplay(d);
  return mapeada;
}

std::string leer_archivo(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

double cpu_de_proceso(pid_t pid) {
  if (pid <= 0) return 0;
  const std::string s = leer_archivo("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command's name, which may hold anything but ends at the last ')'.
  const auto p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string campo;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> campo; ++i) {
    if (i == 14) ut = std::stoull(campo);
    if (i == 15) st = std::stoull(campo);
  }
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

CarpetaTemporal::CarpetaTemporal() {
  static std::atomic<int> n{0};
  ruta_ = fs::temp_directory_path() /
          ("kv-prueba-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(ruta_);
}

CarpetaTemporal::~CarpetaTemporal() {
  std::error_code ec;
  fs::remove_all(ruta_, ec);
}

void usar_entorno(const Entorno& cambios) {
  for (const auto& [k, v] : cambios) {
    if (v)
      setenv(k.c_str(), v->c_str(), 1);
    else
      unsetenv(k.c_str());
  }
}

Entorno CarpetaTemporal::entorno() const {
  return {{"HOME", ruta_.string()},
          {"XDG_CONFIG_HOME", (ruta_ / ".config").string()},
          {"XDG_DATA_HOME", (ruta_ / ".local/share").string()},
          {"XDG_RUNTIME_DIR", std::nullopt},
          {"KIVOTEL_CAPTURA", std::nullopt},
          {"KIVOTEL_DEMO", std::nullopt}};
}

PantallaConGestor::PantallaConGestor(bool gestor) {
  int p[2];
  if (pipe(p) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const std::string fd = std::to_string(p[1]);
  xvfb_ = lanzar_con({"Xvfb", "-displayfd", fd, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, {}, &fa);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  const std::string numero = leer_con_limite(p[0], std::chrono::seconds(30), true);
  close(p[0]);
  if (xvfb_ < 0 || numero.empty()) return;
  numero_ = std::stoi(numero);
  // Xvfb reports its display number once it accepts clients.
  if (!gestor) {
    lista_ = true;
    return;
  }
  openbox_ = lanzar_openbox(display(), std::chrono::seconds(30));
  lista_ = openbox_ > 0 && gestor_maneja_ventanas(display(), std::chrono::seconds(30));
}

PantallaConGestor::~PantallaConGestor() {
  for (pid_t p : {openbox_, xvfb_}) {
    if (p <= 0) continue;
    kill(p, SIGTERM);
    if (!esperar(p, std::chrono::seconds(10))) kill(p, SIGKILL);
  }
}

}  // namespace kv::prueba
