// Runs the real kivotel-servidor on loopback with ephemeral ports for the duration of a test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kv::prueba {

class Servidor {
 public:
  explicit Servidor(const std::filesystem::path& datos) {
    int tubo[2];
    if (::pipe2(tubo, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, tubo[1], 1);
    const std::string d = datos.string();
    std::vector<std::string> args{KIVOTEL_SERVIDOR, "--http", "127.0.0.1:0", "--relay-udp", "127.0.0.1:0",
                                  "--discovery-udp", "127.0.0.1:0", "--datos", d};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &a, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&a);
    ::close(tubo[1]);
    salida_ = tubo[0];
    // Its three address lines, within a limit: a server that hangs before printing them fails
    // the test here instead of hanging it.
    std::string texto;
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::count(texto.begin(), texto.end(), '\n') < 3 && std::chrono::steady_clock::now() < fin) {
      pollfd p{salida_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      const auto n = ::read(salida_, buf, sizeof buf);
      if (n <= 0) break;
      texto.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream in(texto);
    std::string nombre, direccion;
    while (in >> nombre >> direccion) direcciones_[nombre] = direccion;
    if (direcciones_.size() < 3) {
      std::fprintf(stderr, "kivotel-servidor no dio sus direcciones en 20 s\n");
      std::abort();
    }
  }
  ~Servidor() {
    // SIGTERM, then SIGKILL if it has not ended within 10 s: never an unbounded wait.
    ::kill(pid_, SIGTERM);
    bool terminado = false;
    for (int i = 0; i < 200 && !terminado; ++i) {
      int st = 0;
      terminado = ::waitpid(pid_, &st, WNOHANG) == pid_;
      if (!terminado) ::usleep(50'000);
    }
    if (!terminado) {
      std::fprintf(stderr, "kivotel-servidor no terminó en 10 s tras SIGTERM\n");
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(salida_);
  }
  std::string base() { return "http://" + direcciones_["http"]; }
  std::string relevo() { return "kivotel://" + direcciones_["relevo"]; }
  std::uint16_t descubrimiento() {
    const auto& d = direcciones_["descubrimiento"];
    return static_cast<std::uint16_t>(std::stoi(d.substr(d.rfind(':') + 1)));
  }

 private:
  pid_t pid_ = 0;
  int salida_ = -1;
  std::map<std::string, std::string> direcciones_;
};

}  // namespace kv::prueba
