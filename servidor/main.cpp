// kivotel-servidor: the directory HTTP API and the relay with address discovery.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/panico.h"
#include "servidor/servidor.h"

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by sigwait below; block them before any thread starts so
  // that every thread inherits the mask.
  sigset_t senales;
  sigemptyset(&senales);
  sigaddset(&senales, SIGINT);
  sigaddset(&senales, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &senales, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // Each client of the directory and of the relay over TCP is a socket: take the descriptors
  // the system allows.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  // A thread that dies of a programming error would leave a server that only seems to run:
  // end the whole process instead, so that its supervisor sees it and can start it again.
  kv::instalar_gancho_panico([](std::string_view lugar, std::string_view mensaje) {
    std::fprintf(stderr, "kivotel-servidor: panic en %.*s: %.*s\n", int(lugar.size()), lugar.data(),
                 int(mensaje.size()), mensaje.data());
    std::fflush(stderr);
    std::_Exit(70);
  });
  kv::instalar_terminate();

  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto leido = kv::servidor::leer_argumentos(args);
  if (!leido) {
    std::fprintf(stderr, "kivotel-servidor: %s\n%s", leido.error().completo().c_str(), kv::servidor::AYUDA);
    return 2;
  }
  if (std::holds_alternative<kv::servidor::PedirAyuda>(*leido)) {
    std::fputs(kv::servidor::AYUDA, stdout);
    return 0;
  }
  auto servidor = kv::servidor::Servidor::iniciar(std::get<kv::servidor::Configuracion>(std::move(*leido)));
  if (!servidor) {
    std::fprintf(stderr, "kivotel-servidor: %s\n", servidor.error().completo().c_str());
    return 1;
  }
  std::fputs((*servidor)->direcciones().c_str(), stdout);
  std::fflush(stdout);

  int senal = 0;
  sigwait(&senales, &senal);
  (*servidor)->detener();
  return 0;
}
