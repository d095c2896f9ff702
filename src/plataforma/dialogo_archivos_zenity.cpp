/*
 * Shows a multiple-selection file dialog by running zenity as a child process without a shell, and
 * turns its standard output into paths. `elegir` resolves the program, builds its arguments and
 * adjusted environment, then forks with standard output on a pipe. It reads at most 16 MiB of
 * answer, reaps the child, and parses the answer only on exit status 0. `hijo_` and `cerrado_` are
 * shared under `m_` with `cerrar`, which may run on another thread to end the child with SIGTERM.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/programas.h"
#include "plataforma/dialogo_archivos.h"

extern char** environ;

namespace kv {

namespace {

// Beyond this the answer is not a list of chosen files.
constexpr std::size_t kLimiteSalida = std::size_t(16) << 20;

// A name with a slash is a path of its own; a bare name is looked up in PATH.
std::optional<std::string> buscar_programa(const std::string& nombre) {
  // A name with a slash must itself be executable; PATH is not searched for it.
  if (nombre.find('/') != std::string::npos)
    return es_ejecutable(nombre) ? std::optional(nombre) : std::nullopt;
  return buscar_en_path(nombre);
}

std::string_view valor_de(const std::vector<std::string>& entorno, std::string_view nombre) {
  // The name must be followed directly by '=', so "LANGUAGE=…" is not taken for "LANG". The first
  // match wins, and a missing name gives an empty view.
  for (const auto& e : entorno)
    if (e.size() > nombre.size() && e.compare(0, nombre.size(), nombre) == 0 && e[nombre.size()] == '=')
      return std::string_view(e).substr(nombre.size() + 1);
  return {};
}

bool es_utf8_locale(std::string_view l) {
  std::string m(l);
  // ASCII lowercasing lets "en_US.UTF-8" and "en_US.utf8" both match. An empty locale counts as
  // not UTF-8.
  for (char& c : m) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return m.find("utf-8") != std::string::npos || m.find("utf8") != std::string::npos;
}

class Zenity final : public DialogoArchivos {
 public:
  explicit Zenity(std::string programa) : programa_(std::move(programa)) {}

  std::vector<std::filesystem::path> elegir() override {
    const auto ruta = buscar_programa(programa_);
    if (!ruta) return {};
    std::vector<std::string> args{*ruta};
    for (auto& a : argumentos_zenity()) args.push_back(std::move(a));
    std::vector<std::string> actual;
    // Everything execve needs is built before fork, so the child allocates nothing. These strings
    // live until `elegir` returns.
    for (char** e = environ; e && *e; ++e) actual.emplace_back(*e);
    const std::vector<std::string> entorno = entorno_zenity(actual);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : entorno) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int tubo[2];
    // O_CLOEXEC keeps both pipe ends out of any program exec'd meanwhile. In the child, dup2 gives
    // fd 1 a copy without that flag.
    if (::pipe2(tubo, O_CLOEXEC) != 0) return {};
    const int nulo = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nulo < 0) {
      ::close(tubo[0]);
      ::close(tubo[1]);
      return {};
    }
    // The pid is taken before fork so the child can tell that the parent died before prctl took
    // effect: getppid then differs and the child exits with 127.
    const pid_t padre = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls until exec: other threads may hold any lock.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != padre) ::_exit(127);
      ::dup2(nulo, 0);
      ::dup2(tubo[1], 1);
      ::dup2(nulo, 2);  // GTK's warnings are no answer
      ::close_range(3, ~0U, 0);
      ::signal(SIGPIPE, SIG_DFL);
      sigset_t vacia;
      sigemptyset(&vacia);
      ::sigprocmask(SIG_SETMASK, &vacia, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(tubo[1]);
    ::close(nulo);
    if (pid < 0) {
      ::close(tubo[0]);
      return {};
    }
    {
      std::lock_guard l(m_);
      hijo_ = pid;
      // `cerrar` may have run before `hijo_` was set; checking `cerrado_` under the same lock
      // still ends this child.
      if (cerrado_) ::kill(pid, SIGTERM);
    }
    std::string salida;
    bool demasiado = false;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(tubo[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // n == 0 is end of file; other read errors also stop reading.
      if (n <= 0) break;
      // Past the limit the child is ended and the answer discarded, because `demasiado` forces an
      // empty result.
      if (salida.size() + std::size_t(n) > kLimiteSalida) {
        demasiado = true;
        ::kill(pid, SIGTERM);
        break;
      }
      salida.append(buf, std::size_t(n));
    }
    ::close(tubo[0]);
    {
      // Before the wait reaps it: `cerrar` signals only a child that is still ours.
      std::lock_guard l(m_);
      // Cleared before waitpid so `cerrar` never signals a pid that has been reaped and may be
      // reused.
      hijo_ = 0;
    }
    int estado = 0;
    while (::waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
    }
    // zenity ends with 0 when the user confirmed, 1 when cancelled.
    if (demasiado || !WIFEXITED(estado) || WEXITSTATUS(estado) != 0) return {};
    return leer_rutas_zenity(salida);
  }

  void cerrar() override {
    std::lock_guard l(m_);
    cerrado_ = true;
    // Signals only a child that is running now. Later `elegir` calls see `cerrado_` and end their
    // child at once.
    if (hijo_ > 0) ::kill(hijo_, SIGTERM);
  }

 private:
  std::string programa_;
  std::mutex m_;
  pid_t hijo_ = 0;
  bool cerrado_ = false;
};

}  // namespace

std::shared_ptr<DialogoArchivos> dialogo_archivos_zenity(std::string programa) {
  return std::make_shared<Zenity>(std::move(programa));
}

// The "/" separator is what `leer_rutas_zenity` splits on.
std::vector<std::string> argumentos_zenity() { return {"--file-selection", "--multiple", "--separator=/"}; }

std::vector<std::string> entorno_zenity(const std::vector<std::string>& entorno) {
  // The locale that sets the character type is looked up in the order LC_ALL, LC_CTYPE, LANG,
  // taking the first one set and non-empty.
  std::string_view ctype = valor_de(entorno, "LC_ALL");
  if (ctype.empty()) ctype = valor_de(entorno, "LC_CTYPE");
  if (ctype.empty()) ctype = valor_de(entorno, "LANG");
  const bool utf8 = es_utf8_locale(ctype);
  std::vector<std::string> r;
  for (const auto& e : entorno) {
    const std::string_view nombre = std::string_view(e).substr(0, e.find('='));
    if (nombre == "G_FILENAME_ENCODING" || nombre == "G_BROKEN_FILENAMES") continue;
    // LC_ALL is dropped only when it is replaced just below.
    if (!utf8 && nombre == "LC_ALL") continue;
    r.push_back(e);
  }
  if (!utf8) r.emplace_back("LC_ALL=C.UTF-8");
  return r;
}

std::vector<std::filesystem::path> leer_rutas_zenity(std::string_view s) {
  // For example, "/a//b///c\n" loses its line feed and yields "/a", "/b" and "//c": the first
  // slash of each run separates, and the rest start the next path.
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  std::vector<std::filesystem::path> r;
  auto agregar = [&](std::string_view p) {
    // Lone "/" and relative pieces such as "(null)" are left out.
    if (p.size() > 1 && p.front() == '/') r.emplace_back(std::string(p));
  };
  const std::size_t n = s.size();
  std::size_t inicio = 0, k = 0;
  while (k < n && s[k] == '/') ++k;  // the first path's leading slashes
  while (k < n) {
    if (s[k] == '/' && k + 1 < n && s[k + 1] == '/') {
      agregar(s.substr(inicio, k - inicio));
      inicio = ++k;
      while (k < n && s[k] == '/') ++k;
      continue;
    }
    ++k;
  }
  agregar(s.substr(inicio));
  return r;
}

}  // namespace kv
