// Types characters that no key of the layout has, one message each at a technician's pace,
// through the real input thread on a private Xvfb, and prints how long after it was sent each
// one reached a client that reads keys as applications do (Xlib's copy of the keyboard map).
//
//   teclado_bench [--caracteres N] [--pausa MS | --texto] [--responde] [--ocupado] [--display :N]
//
// Every character needs a spare key bound to it: N of them (40 by default), MS apart (100 by
// default), or all in one text (a paste) with --texto. The client answers the window manager's
// ping with --responde, as most toolkits do (an xterm or a Java application does not): a spare
// is then bound again as soon as it has read the spare's last press. With --ocupado, busy loops
// (twice as many as the computer has cores) run while the characters are typed. Prints the
// median and the largest delay, and the delay of the last character.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/texto.h"
#include "control/control.h"
#include "proceso.h"

// Last: Xlib's macros clash with names in the headers above.
#include "sonda_x11.h"

namespace {

using Reloj = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Reloj::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int caracteres = 40, pausa = 100;
  bool un_texto = false, responde = false, ocupado = false;
  std::string pantalla;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--texto")) {
      un_texto = true;
      continue;
    }
    if (!std::strcmp(argv[i], "--responde")) {
      responde = true;
      continue;
    }
    if (!std::strcmp(argv[i], "--ocupado")) {
      ocupado = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (!std::strcmp(argv[i], "--caracteres"))
      caracteres = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--pausa"))
      pausa = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--display"))
      pantalla = argv[i + 1];
    ++i;
  }
  if (caracteres <= 0 || pausa < 0) {
    std::fprintf(stderr,
                 "uso: teclado_bench [--caracteres N] [--pausa MS | --texto] [--responde] [--ocupado] "
                 "[--display :N]\n");
    return 2;
  }
  std::optional<kv::prueba::PantallaConGestor> propia;
  if (pantalla.empty()) {
    propia.emplace(false);
    if (!propia->lista()) {
      std::fprintf(stderr, "Xvfb no arrancó\n");
      return 1;
    }
    pantalla = propia->display();
  }
  kv::prueba::OpcionesSonda opciones;
  opciones.como_aplicacion = true;
  opciones.responde_ping = responde;
  kv::prueba::SondaX11 lector(pantalla, opciones);
  if (!lector.lista()) {
    std::fprintf(stderr, "no se pudo abrir una ventana en %s\n", pantalla.c_str());
    return 1;
  }
  auto [tx, rx] = kv::cola<kv::Mensaje>();
  std::thread hilo(
      [rx = std::move(rx), pantalla]() mutable { kv::control::run_input_thread(std::move(rx), pantalla); });

  std::vector<std::jthread> bucles;
  if (ocupado) {
    for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i)
      bucles.emplace_back([](std::stop_token parar) {
        while (!parar.stop_requested()) {
        }
      });
  }

  // CJK ideographs: no layout has keys for them, so each one needs a spare of its own.
  std::vector<Reloj::time_point> enviados;
  std::string todo;
  for (int i = 0; i < caracteres; ++i) {
    std::string t;
    kv::anadir_utf8(t, U'\u4E00' + static_cast<char32_t>(i));
    enviados.push_back(Reloj::now());
    if (un_texto) {
      todo += t;
      continue;
    }
    tx.enviar(kv::proto::Texto{t});
    std::this_thread::sleep_for(std::chrono::milliseconds(pausa));
  }
  if (un_texto) tx.enviar(kv::proto::Texto{todo});
  const auto limite = Reloj::now() + 60s;
  while (lector.vistos(KeyPress).size() < enviados.size() && Reloj::now() < limite)
    std::this_thread::sleep_for(10ms);
  bucles.clear();
  tx = kv::Emisor<kv::Mensaje>();
  hilo.join();

  const auto vistas = lector.vistos(KeyPress);
  std::vector<double> retrasos;
  int errores = 0;
  for (std::size_t i = 0; i < vistas.size() && i < enviados.size(); ++i) {
    if (vistas[i].sym != KeySym(0x01000000 | (0x4E00 + i))) {
      ++errores;
      std::fprintf(stderr, "el %zu.º llegó como 0x%lx\n", i + 1, static_cast<unsigned long>(vistas[i].sym));
    }
    retrasos.push_back(ms(vistas[i].cuando - enviados[i]));
  }
  if (retrasos.empty()) {
    std::fprintf(stderr, "no llegó ningún carácter\n");
    return 1;
  }
  const double ultimo = retrasos.back();
  std::vector<double> orden = retrasos;
  std::sort(orden.begin(), orden.end());
  const std::string que_lector = std::string(responde ? " (el lector responde al ping)" : "") +
                                 (ocupado ? " (con el equipo ocupado)" : "");
  if (un_texto)
    std::printf("caracteres %d en un texto%s: llegaron %zu, %d distintos de lo enviado\n", caracteres,
                que_lector.c_str(), vistas.size(), errores);
  else
    std::printf("caracteres %d cada %d ms%s: llegaron %zu, %d distintos de lo enviado\n", caracteres, pausa,
                que_lector.c_str(), vistas.size(), errores);
  std::printf("retraso: mediana %.0f ms, máximo %.0f ms, el último %.0f ms\n", orden[orden.size() / 2],
              orden.back(), ultimo);
  return 0;
}
