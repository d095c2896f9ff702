#include "consola/proceso.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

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

// Reads the pipe to its end, up to the limit; gives up when the pipe stays silent past
// `plazo` (set once the process has ended).
std::string leer_tubo(int fd, const std::atomic<Reloj::rep>& plazo) {
  std::string datos;
  char buf[8192];
  while (datos.size() < LIMITE_LECTURA_SALIDA) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 50);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      if (Reloj::now().time_since_epoch().count() >= plazo.load()) break;
      continue;
    }
    const std::size_t quiero = std::min(sizeof buf, LIMITE_LECTURA_SALIDA - datos.size());
    const ssize_t n = ::read(fd, buf, quiero);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    datos.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return datos;
}

std::int32_t codigo_de(int estado) {
  if (WIFEXITED(estado)) return WEXITSTATUS(estado);
  if (WIFSIGNALED(estado)) return 128 + WTERMSIG(estado);
  return 1;
}

}  // namespace

std::vector<std::string> console_argv(std::string_view comando) {
  return {"/bin/sh", "-c", std::string(comando)};
}

SalidaComando run_powershell(std::string_view comando) {
  auto s = run_process(console_argv(comando));
  return SalidaComando{std::move(s.salida), s.codigo};
}

std::string truncate_output(std::string_view texto) {
  const std::string_view t = recortar_final(texto);
  if (t.size() <= LIMITE_TEXTO_SALIDA) return std::string(t);
  return fmt::format("{}\n[… salida recortada: {} bytes en total]", cortar_bytes(t, LIMITE_TEXTO_SALIDA),
                     t.size());
}

SalidaProceso run_process(const std::vector<std::string>& argv, Reloj::duration limite) {
  int tubo[2];
  if (::pipe2(tubo, O_CLOEXEC) != 0) return {"No se pudo ejecutar: " + error_sistema(errno), std::nullopt};

  posix_spawn_file_actions_t acciones;
  posix_spawnattr_t atributos;
  posix_spawn_file_actions_init(&acciones);
  posix_spawnattr_init(&atributos);
  posix_spawn_file_actions_addopen(&acciones, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&acciones, tubo[1], 1);
  posix_spawn_file_actions_adddup2(&acciones, tubo[1], 2);
  // Its own process group, so the limit can stop every child too; default signal handling.
  posix_spawnattr_setpgroup(&atributos, 0);
  sigset_t defecto;
  sigemptyset(&defecto);
  sigaddset(&defecto, SIGPIPE);
  sigaddset(&defecto, SIGINT);
  sigaddset(&defecto, SIGTERM);
  posix_spawnattr_setsigdefault(&atributos, &defecto);
  sigset_t vacia;
  sigemptyset(&vacia);
  posix_spawnattr_setsigmask(&atributos, &vacia);
  posix_spawnattr_setflags(&atributos,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int e = ::posix_spawnp(&pid, args[0], &acciones, &atributos, args.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  posix_spawnattr_destroy(&atributos);
  ::close(tubo[1]);
  if (e != 0) {
    ::close(tubo[0]);
    return {"No se pudo ejecutar: " + error_sistema(e), std::nullopt};
  }

  std::atomic<Reloj::rep> plazo{std::numeric_limits<Reloj::rep>::max()};
  std::string leido;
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
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      codigo = codigo_de(st);
      break;
    }
    if ((r < 0 && errno != EINTR) || Reloj::now() - inicio >= limite) {
      cortado = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }

  if (cortado) {
    ::kill(-pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // The reader ends at the pipe's end; a child outside the group that kept the pipe open
  // only delays it by the grace period.
  plazo.store((Reloj::now() + GRACIA_LECTOR).time_since_epoch().count());
  lector.join();

  std::string texto = truncate_output(utf8_con_reemplazo(leido));
  if (cortado) {
    texto += NOTA_CORTADO;
    return {std::move(texto), std::nullopt};
  }
  return {std::move(texto), codigo};
}

}  // namespace kv
