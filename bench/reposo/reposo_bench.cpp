// The program at rest, run by hand (never a test): starts the real program as it starts at
// login ("--al-iniciar", so minimised) with a private home and a local kivotel-servidor, lets
// it settle, then measures over a window:
//   cpu        CPU time of the program / wall time, in percent
//   despertares voluntary context switches per second, summed over all its threads
//   hilos      thread count (least and most seen, sampled every second)
//   residente  resident memory at the end, MB
//   xvfb       CPU of the X server over the same window, in percent (when it is found)
//   and the threads that spent the most CPU, by name
// plus the load average before and after, since the machine may be shared.
//
//   reposo_bench [--segundos 60] [--calentamiento 10] [--opengl] [--veces 1] [--programa RUTA]
//
// --programa measures another build of the program (for example a copy kept from before a change).
//
// Under the current DISPLAY when there is one (openbox is started on it when no window
// manager runs: minimising needs one); otherwise on a private Xvfb with openbox. Either way
// the window manager must first map a probe window, as in the tests.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/servidor/proceso.h"
#include "proceso.h"

namespace pk = kv::prueba;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;

namespace {

std::string leer(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The name and utime + stime (clock ticks) in a /proc stat file: of a process (all its
// threads, living and ended) or of one thread.
std::optional<std::pair<std::string, unsigned long long>> leer_stat(const fs::path& p) {
  const std::string s = leer(p);
  const auto abre = s.find('('), cierre = s.rfind(')');
  if (abre == std::string::npos || cierre == std::string::npos) return std::nullopt;
  std::istringstream in(s.substr(cierre + 2));
  std::string campo;
  unsigned long long total = 0;
  // Fields from the third on: utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && in >> campo; ++i)
    if (i == 14 || i == 15) total += std::stoull(campo);
  return std::pair{s.substr(abre + 1, cierre - abre - 1), total};
}

std::optional<unsigned long long> ticks(pid_t pid) {
  const auto r = leer_stat("/proc/" + std::to_string(pid) + "/stat");
  return r ? std::optional(r->second) : std::nullopt;
}

std::optional<long long> campo_status(const fs::path& status, const std::string& nombre) {
  std::istringstream in(leer(status));
  std::string linea;
  while (std::getline(in, linea)) {
    if (linea.rfind(nombre + ":", 0) == 0) return std::stoll(linea.substr(nombre.size() + 1));
  }
  return std::nullopt;
}

// CPU ticks per living thread, with its name.
std::map<long, std::pair<std::string, unsigned long long>> ticks_hilos(pid_t pid) {
  std::map<long, std::pair<std::string, unsigned long long>> r;
  const fs::path tareas = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(tareas, ec))
    if (auto h = leer_stat(t.path() / "stat")) r[std::stol(t.path().filename())] = *h;
  return r;
}

// Voluntary switches per living thread.
std::map<long, long long> voluntarios(pid_t pid) {
  std::map<long, long long> r;
  const fs::path tareas = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(tareas, ec)) {
    if (auto v = campo_status(t.path() / "status", "voluntary_ctxt_switches"))
      r[std::stol(t.path().filename())] = *v;
  }
  return r;
}

// The Xvfb serving `display` (":N"), found by its command line (one started with -displayfd
// names no display there).
pid_t servidor_x(const std::string& display) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string nombre = e.path().filename();
    if (nombre.empty() || !std::all_of(nombre.begin(), nombre.end(), ::isdigit)) continue;
    std::string cmd = leer(e.path() / "cmdline");
    std::vector<std::string> args;
    for (std::size_t i = 0, j; i < cmd.size(); i = j + 1) {
      j = cmd.find('\0', i);
      if (j == std::string::npos) j = cmd.size();
      args.push_back(cmd.substr(i, j - i));
    }
    if (args.empty() || fs::path(args[0]).filename() != "Xvfb") continue;
    if (std::find(args.begin(), args.end(), display) != args.end()) return pid_t(std::stol(nombre));
  }
  return -1;
}

std::string carga() {
  std::istringstream in(leer("/proc/loadavg"));
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Opciones {
  int segundos = 60;
  int calentamiento = 10;
  int veces = 1;
  bool opengl = false;
  std::string programa = KIVOTEL_BINARIO;
};

struct Cifras {
  double cpu = 0, xvfb = -1, despertares = 0, residente_mb = 0;
  long hilos_min = 0, hilos_max = 0;
  bool minimizada = false;
  std::string hilos_caros;  // the threads that spent the most, "name cpu%"
};

// One run on `display`, with `xvfb` the X server's pid (or -1).
std::optional<Cifras> medir(const Opciones& op, const std::string& display, pid_t xvfb) {
  pk::CarpetaTemporal datos;
  kv::servidor::prueba::Proceso servidor(datos.ruta() / "servidor");
  if (!servidor.listo()) {
    std::fprintf(stderr, "el servidor no arrancó\n");
    return std::nullopt;
  }
  pk::CarpetaTemporal home;
  pk::Entorno env = home.entorno();
  env["DISPLAY"] = display;
  env["KIVOTEL_DIRECTORIO"] = "http://127.0.0.1:" + std::to_string(servidor.http());
  env["KIVOTEL_RELEVO"] = "kivotel://127.0.0.1:" + std::to_string(servidor.relevo());
  std::vector<std::string> argv = {op.programa, "--al-iniciar"};
  if (op.opengl) argv.push_back("--opengl");
  const pid_t pid = pk::lanzar(argv, env, home.ruta() / "salida.txt");
  if (pid <= 0) return std::nullopt;
  struct Fin {
    pid_t pid;
    ~Fin() {
      ::kill(pid, SIGTERM);
      if (!pk::esperar(pid, 30s)) std::fprintf(stderr, "el programa no terminó a tiempo\n");
    }
  } fin{pid};

  std::this_thread::sleep_for(std::chrono::seconds(op.calentamiento));
  Cifras c;
  std::string ventana = pk::leer_salida({"xdotool", "search", "--pid", std::to_string(pid)}, env);
  if (auto n = ventana.find('\n'); n != std::string::npos) ventana.resize(n);
  if (!ventana.empty())
    c.minimizada =
        pk::leer_salida({"xprop", "-id", ventana, "WM_STATE"}, env).find("Iconic") != std::string::npos;

  const auto h0 = ticks_hilos(pid);
  const auto t0 = ticks(pid);
  const auto x0 = xvfb > 0 ? ticks(xvfb) : std::nullopt;
  const auto inicio = Reloj::now();
  auto previos = voluntarios(pid);
  long long suma = 0;
  c.hilos_min = c.hilos_max = long(previos.size());
  for (int s = 1; s <= op.segundos; ++s) {
    std::this_thread::sleep_until(inicio + std::chrono::seconds(s));
    const auto ahora = voluntarios(pid);
    if (ahora.empty()) {
      std::fprintf(stderr, "el programa terminó durante la medida:\n%s\n",
                   leer(home.ruta() / "salida.txt").c_str());
      return std::nullopt;
    }
    // A thread born inside the window counts from zero; one that ended loses its last second.
    for (const auto& [tid, v] : ahora) {
      const auto p = previos.find(tid);
      suma += v - (p == previos.end() ? 0 : p->second);
    }
    previos = ahora;
    c.hilos_min = std::min(c.hilos_min, long(ahora.size()));
    c.hilos_max = std::max(c.hilos_max, long(ahora.size()));
  }
  const double pared = std::chrono::duration<double>(Reloj::now() - inicio).count();
  const double tick = double(::sysconf(_SC_CLK_TCK));
  const auto t1 = ticks(pid);
  if (!t0 || !t1) return std::nullopt;
  c.cpu = 100.0 * double(*t1 - *t0) / tick / pared;
  if (x0) {
    if (const auto x1 = ticks(xvfb)) c.xvfb = 100.0 * double(*x1 - *x0) / tick / pared;
  }
  c.despertares = double(suma) / pared;
  std::vector<std::pair<double, std::string>> caros;
  for (const auto& [tid, h] : ticks_hilos(pid)) {
    const auto p = h0.find(tid);
    const double usado = double(h.second - (p == h0.end() ? 0 : p->second.second));
    if (usado > 0) caros.emplace_back(100.0 * usado / tick / pared, tid == pid ? "principal" : h.first);
  }
  std::sort(caros.rbegin(), caros.rend());
  for (std::size_t i = 0; i < caros.size() && i < 4; ++i) {
    char b[96];
    std::snprintf(b, sizeof b, "%s%s %.2f%%", i ? ", " : "", caros[i].second.c_str(), caros[i].first);
    c.hilos_caros += b;
  }
  c.residente_mb =
      double(campo_status("/proc/" + std::to_string(pid) + "/status", "VmRSS").value_or(0)) / 1024.0;
  return c;
}

// Stops the openbox this program started, if any.
void parar(pid_t openbox) {
  if (openbox <= 0) return;
  ::kill(openbox, SIGTERM);
  pk::esperar(openbox, 10s);
}

}  // namespace

int main(int argc, char** argv) {
  Opciones op;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto numero = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--segundos")
      op.segundos = std::max(1, numero());
    else if (a == "--calentamiento")
      op.calentamiento = std::max(0, numero());
    else if (a == "--veces")
      op.veces = std::max(1, numero());
    else if (a == "--opengl")
      op.opengl = true;
    else if (a == "--programa" && i + 1 < argc)
      op.programa = argv[++i];
    else {
      std::fprintf(stderr,
                   "uso: %s [--segundos N] [--calentamiento N] [--veces N] [--opengl] [--programa RUTA]\n",
                   argv[0]);
      return 2;
    }
  }

  std::unique_ptr<pk::PantallaConGestor> propia;
  pid_t openbox = -1;
  std::string display;
  pid_t xvfb = -1;
  if (const char* d = std::getenv("DISPLAY"); d && *d) {
    display = d;
    if (!pk::hay_gestor_de_ventanas(display)) {
      openbox = pk::lanzar_openbox(display, 30s);
      if (openbox <= 0) {
        std::fprintf(stderr, "openbox no arrancó en %s\n", display.c_str());
        return 1;
      }
    }
    if (!pk::gestor_maneja_ventanas(display, 30s)) {
      std::fprintf(stderr, "el gestor de ventanas de %s no muestra ventanas\n", display.c_str());
      parar(openbox);
      return 1;
    }
    xvfb = servidor_x(display);
  } else {
    propia = std::make_unique<pk::PantallaConGestor>();
    if (!propia->lista()) {
      std::fprintf(stderr, "no se pudo iniciar Xvfb con openbox\n");
      return 1;
    }
    display = propia->display();
    xvfb = propia->xvfb();
  }

  std::printf("renderer %s, %d s tras %d s de calentamiento, display %s\n", op.opengl ? "OpenGL" : "Vulkan",
              op.segundos, op.calentamiento, display.c_str());
  int fallos = 0;
  for (int v = 0; v < op.veces; ++v) {
    const std::string antes = carga();
    const auto c = medir(op, display, xvfb);
    if (!c) {
      ++fallos;
      continue;
    }
    std::printf(
        "cpu %.2f %%  despertares %.1f /s  hilos %ld-%ld  residente %.1f MB  xvfb %s  minimizada %s  "
        "carga %s -> %s\n",
        c->cpu, c->despertares, c->hilos_min, c->hilos_max, c->residente_mb,
        c->xvfb < 0 ? "?" : (std::to_string(c->xvfb).substr(0, 4) + " %").c_str(),
        c->minimizada ? "sí" : "no", antes.c_str(), carga().c_str());
    std::printf("  hilos que más gastan: %s\n", c->hilos_caros.empty() ? "ninguno" : c->hilos_caros.c_str());
    std::fflush(stdout);
  }
  parar(openbox);
  return fallos == 0 ? 0 : 1;
}
