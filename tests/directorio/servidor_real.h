// Runs the real kivotel-servidor on loopback with ephemeral ports for the duration of a test.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace kv::prueba {

class Servidor {
 public:
  explicit Servidor(const std::filesystem::path& datos) {
    int tubo[2];
    if (::pipe(tubo) != 0) std::abort();
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, tubo[1], 1);
    posix_spawn_file_actions_addclose(&a, tubo[0]);
    const std::string d = datos.string();
    std::vector<std::string> args{KIVOTEL_SERVIDOR, "--http", "127.0.0.1:0", "--relay-udp", "127.0.0.1:0",
                                  "--discovery-udp", "127.0.0.1:0", "--datos", d};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &a, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&a);
    ::close(tubo[1]);
    FILE* f = ::fdopen(tubo[0], "r");
    char linea[256];
    for (int i = 0; i < 3 && std::fgets(linea, sizeof linea, f); ++i) {
      std::string l(linea);
      while (!l.empty() && l.back() == '\n') l.pop_back();
      const auto esp = l.find(' ');
      direcciones_[l.substr(0, esp)] = l.substr(esp + 1);
    }
    salida_ = f;
  }
  ~Servidor() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    std::fclose(salida_);
  }
  std::string base() { return "http://" + direcciones_["http"]; }
  std::string relevo() { return "kivotel://" + direcciones_["relevo"]; }
  std::uint16_t descubrimiento() {
    const auto& d = direcciones_["descubrimiento"];
    return static_cast<std::uint16_t>(std::stoi(d.substr(d.rfind(':') + 1)));
  }

 private:
  pid_t pid_ = 0;
  FILE* salida_ = nullptr;
  std::map<std::string, std::string> direcciones_;
};

}  // namespace kv::prueba
