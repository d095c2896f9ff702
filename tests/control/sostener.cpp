// Holds keys and a button on an X display through the real input thread, as a technician's
// session does, then waits to be killed:
//   kv_sostener DISPLAY [izquierda] [shift] [a] [clic] [texto]
// izquierda: the Left key held; shift: Shift held; a: the key of "a" held; clic: the left
// button held; texto: "ŵ" typed, which no key of a common layout has (a spare keycode is bound).
// Prints "enviado" once every message is queued; the test watches the display for the rest.
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <thread>

#include "control/control.h"

int main(int argc, char** argv) {
  using namespace kv;
  using proto::Tecla;
  if (argc < 2) return 2;
  auto [tx, rx] = cola<Mensaje>();
  std::thread hilo([rx = std::move(rx), d = std::string(argv[1])]() mutable {
    control::run_input_thread(std::move(rx), d);
  });
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "izquierda")
      tx.enviar(proto::EventoTecla{Tecla{Tecla::Tipo::Izquierda}, true});
    else if (a == "shift")
      tx.enviar(proto::Modificadores{false, true, false, false});
    else if (a == "a")
      tx.enviar(proto::EventoTecla{Tecla::de_caracter(U'a'), true});
    else if (a == "clic")
      tx.enviar(proto::Clic{proto::Boton::Izquierdo, true, 0.5f, 0.5f});
    else if (a == "texto")
      tx.enviar(proto::Texto{"\u0175"});
    else
      return 2;
  }
  std::puts("enviado");
  std::fflush(stdout);
  for (;;) ::pause();
}
