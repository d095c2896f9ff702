// Runs the real kivotel-servidor on loopback with ephemeral ports for the duration of a test.
// Every wait is bounded: a server that does not print its addresses fails the test at once,
// and one that does not end on SIGTERM is killed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#ifndef KIVOTEL_SERVIDOR_BIN
#define KIVOTEL_SERVIDOR_BIN KIVOTEL_SERVIDOR
#endif
#include "../servidor/proceso.h"

namespace kv::prueba {

class Servidor {
 public:
  explicit Servidor(const std::filesystem::path& datos) : p_(datos) {
    if (!p_.listo()) {
      std::fprintf(stderr, "kivotel-servidor no dio sus direcciones\n");
      std::abort();
    }
  }
  ~Servidor() {
    if (p_.parar(SIGTERM) != 0) std::fprintf(stderr, "kivotel-servidor no terminó bien tras SIGTERM\n");
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(p_.http()); }
  std::string relevo() const { return "kivotel://127.0.0.1:" + std::to_string(p_.relevo()); }
  std::uint16_t descubrimiento() const { return p_.descubrimiento(); }

 private:
  servidor::prueba::Proceso p_;
};

}  // namespace kv::prueba
