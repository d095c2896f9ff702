// Two threads panic before the first frame. Started with "--opengl" (the relaunch), it only
// records that it ran, in $HOME/hijos.txt.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <thread>

#include "base/panico.h"
#include "main/arranque.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--opengl") == 0) {
      std::ofstream(std::string(std::getenv("HOME")) + "/hijos.txt", std::ios::app) << "hijo\n";
      return 0;
    }
  }
  kv::arranque::guardar_argumentos(argc, argv);
  kv::arranque::instalar_panic_hook([] { return false; });
  std::latch juntos(2);
  auto cuerpo = [&juntos](const char* nombre) {
    kv::con_captura(nombre, [&juntos] {
      juntos.arrive_and_wait();
      kv::panic("dos a la vez");
    });
  };
  std::thread a(cuerpo, "a"), b(cuerpo, "b");
  a.join();
  b.join();
  return 3;  // not reached: the hook ends the process
}
