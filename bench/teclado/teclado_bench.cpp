// Types through the real input thread on a private Xvfb, as a technician's window sends keys, and
// prints how long after it was sent each key reached the reader.
//
//   teclado_bench [--modo reservas|sostenida|caracter|rafaga] [--caracteres N] [--pausa MS]
//                 [--segundos S] [--texto] [--responde] [--ocupado] [--aplicacion gtk3|gtk4]
//                 [--display :N]
//
// Modes:
// - reservas (the default): N characters (40) that no layout has keys for, MS apart (100), or all
//   in one text (a paste) with --texto: each needs a spare key bound to it.
// - sostenida: BackSpace held for S seconds (3), the technician's repeats every MS (30) as press
//   messages, then the release: how many presses arrive after the release and how long after.
// - caracter: a character key held for S seconds: one message with "-" every MS (30); how long the
//   characters go on after the last one was sent.
// - rafaga: N letters (60) MS apart (50), as a fast typist's burst, each another letter than the
//   one before: each one's delay.
//
// The reader is a client that reads keys as applications do (Xlib's copy of the keyboard map),
// answering the window manager's ping with --responde, as most toolkits do; or, with --aplicacion,
// a real GTK 3 or GTK 4 entry on a display with a window manager, whose text changes are timed
// (its X server's and its own CPU time while typing are printed too). With --ocupado, busy loops
// (twice as many as the computer has cores) run while typing.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/texto.h"
#include "control/control.h"
#include "proceso.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/keysym.h>

#include "sonda_x11.h"

namespace {

using Reloj = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Reloj::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A GTK entry in a process of its own (entrada.py), whose text changes are read from its file.
class Aplicacion {
 public:
  Aplicacion(const std::string& pantalla, const std::string& version, std::size_t inicial)
      : inicial_(inicial), archivo_((carpeta_.ruta() / "cambios").string()) {
    kv::prueba::Entorno entorno = {{"DISPLAY", pantalla},           {"GDK_BACKEND", "x11"},
                                   {"NO_AT_BRIDGE", "1"},           {"GTK_A11Y", "none"},
                                   {"GTK_IM_MODULE", std::nullopt}, {"XMODIFIERS", std::nullopt}};
    pid_ = kv::prueba::lanzar(
        {"/usr/bin/python3", KV_ENTRADA_BENCH, version, archivo_, std::string(inicial, 'x')}, entorno,
        "/dev/null");
    lista_ = pid_ > 0 && kv::prueba::esperar_que(
                             [&] { return kv::prueba::leer_archivo(archivo_).starts_with("listo"); }, 60s);
  }
  ~Aplicacion() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      kv::prueba::esperar(pid_, 10s);
    }
  }
  bool lista() const { return lista_; }
  pid_t pid() const { return pid_; }
  // When the text reached each length, counted from the initial one: `borrados` counts characters
  // deleted, otherwise added. The k-th entry is when the k-th one arrived.
  std::vector<Reloj::time_point> llegadas(bool borrados) const {
    std::istringstream f(kv::prueba::leer_archivo(archivo_));
    std::vector<Reloj::time_point> r;
    std::string linea;
    while (std::getline(f, linea)) {
      long long ns = 0;
      long largo = 0;
      if (std::sscanf(linea.c_str(), "%lld %ld", &ns, &largo) != 2) continue;
      const long cuenta = borrados ? long(inicial_) - largo : largo - long(inicial_);
      const Reloj::time_point t{std::chrono::nanoseconds(ns)};
      while (long(r.size()) < cuenta) r.push_back(t);
    }
    return r;
  }

 private:
  kv::prueba::CarpetaTemporal carpeta_;
  std::size_t inicial_;
  std::string archivo_;
  pid_t pid_ = -1;
  bool lista_ = false;
};

struct Estadistica {
  double mediana = 0, p90 = 0, maximo = 0;
};

Estadistica estadistica(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  std::string modo = "reservas", aplicacion, pantalla;
  int caracteres = -1, pausa = -1, segundos = 3;
  bool un_texto = false, responde = false, ocupado = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--texto") {
      un_texto = true;
    } else if (a == "--responde") {
      responde = true;
    } else if (a == "--ocupado") {
      ocupado = true;
    } else if (i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--modo")
        modo = v;
      else if (a == "--caracteres")
        caracteres = std::atoi(v.c_str());
      else if (a == "--pausa")
        pausa = std::atoi(v.c_str());
      else if (a == "--segundos")
        segundos = std::atoi(v.c_str());
      else if (a == "--aplicacion")
        aplicacion = v;
      else if (a == "--display")
        pantalla = v;
      else
        caracteres = 0;
    } else {
      caracteres = 0;
    }
  }
  const bool reservas = modo == "reservas", sostenida = modo == "sostenida", caracter = modo == "caracter",
             rafaga = modo == "rafaga";
  if (caracteres < 0) caracteres = rafaga ? 60 : 40;
  if (pausa < 0) pausa = reservas ? 100 : rafaga ? 50 : 30;
  if (caracteres <= 0 || pausa < 0 || segundos <= 0 || !(reservas || sostenida || caracter || rafaga) ||
      !(aplicacion.empty() || aplicacion == "gtk3" || aplicacion == "gtk4") ||
      (reservas && !aplicacion.empty())) {
    std::fprintf(
        stderr,
        "uso: teclado_bench [--modo reservas|sostenida|caracter|rafaga] [--caracteres N] [--pausa MS] "
        "[--segundos S] [--texto] [--responde] [--ocupado] [--aplicacion gtk3|gtk4] [--display :N]\n");
    return 2;
  }
  std::optional<kv::prueba::PantallaConGestor> propia;
  pid_t servidor = -1;
  if (pantalla.empty()) {
    propia.emplace(!aplicacion.empty());
    if (!propia->lista()) {
      std::fprintf(stderr, "Xvfb no arrancó\n");
      return 1;
    }
    pantalla = propia->display();
    servidor = propia->xvfb();
  }
  // The keys sent: BackSpace presses, or characters typed.
  const int enviadas = sostenida || caracter ? segundos * 1000 / std::max(pausa, 1) : caracteres;
  std::optional<Aplicacion> app;
  std::optional<kv::prueba::SondaX11> sonda;
  if (!aplicacion.empty()) {
    app.emplace(pantalla, aplicacion == "gtk3" ? "3" : "4", sostenida ? std::size_t(enviadas) + 100 : 0);
    if (!app->lista()) {
      std::fprintf(stderr, "la entrada de %s no tomó el foco\n", aplicacion.c_str());
      return 1;
    }
  } else {
    kv::prueba::OpcionesSonda opciones;
    opciones.como_aplicacion = true;
    opciones.responde_ping = responde;
    sonda.emplace(pantalla, opciones);
    if (!sonda->lista()) {
      std::fprintf(stderr, "no se pudo abrir una ventana en %s\n", pantalla.c_str());
      return 1;
    }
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

  // What arrived: the reader's presses of the keysyms sent, or the entry's text changes.
  auto es_enviada = [&](KeySym s) {
    if (sostenida) return s == XK_BackSpace;
    if (caracter) return s == XK_minus;
    if (rafaga) return s >= XK_a && s <= XK_z;
    return s >= 0x01004E00 && s < 0x01004E00 + KeySym(caracteres);
  };
  auto llegadas = [&] {
    if (app) return app->llegadas(sostenida);
    std::vector<Reloj::time_point> r;
    for (const auto& v : sonda->vistos(KeyPress))
      if (es_enviada(v.sym)) r.push_back(v.cuando);
    return r;
  };

  const double cpu_antes =
      kv::prueba::cpu_de_proceso(servidor) + (app ? kv::prueba::cpu_de_proceso(app->pid()) : 0);
  const auto inicio = Reloj::now();
  std::vector<Reloj::time_point> enviados;
  auto al_compas = [&](int i) {
    std::this_thread::sleep_until(inicio + i * std::chrono::milliseconds(pausa));
  };
  Reloj::time_point suelta{};
  if (sostenida) {
    const kv::proto::Tecla retroceso{kv::proto::Tecla::Tipo::Retroceso};
    for (int i = 0; i < enviadas; ++i) {
      al_compas(i);
      enviados.push_back(Reloj::now());
      tx.enviar(kv::proto::EventoTecla{retroceso, true});
    }
    al_compas(enviadas);
    suelta = Reloj::now();
    tx.enviar(kv::proto::EventoTecla{retroceso, false});
  } else {
    std::string todo;
    for (int i = 0; i < enviadas; ++i) {
      std::string t;
      if (caracter)
        t = "-";
      else if (rafaga)
        t = std::string(1, char('a' + (i * 7) % 26));  // never the letter before
      else
        kv::anadir_utf8(t, U'\u4E00' + static_cast<char32_t>(i));
      if (un_texto) {
        enviados.push_back(Reloj::now());
        todo += t;
        continue;
      }
      al_compas(i);
      enviados.push_back(Reloj::now());
      tx.enviar(kv::proto::Texto{t});
    }
    if (un_texto) tx.enviar(kv::proto::Texto{todo});
    suelta = caracter ? enviados.back() + std::chrono::milliseconds(pausa) : Reloj::now();
  }
  const auto limite = Reloj::now() + 60s;
  while (llegadas().size() < enviados.size() && Reloj::now() < limite) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);  // anything more that was going to arrive
  const double cpu_gastada =
      kv::prueba::cpu_de_proceso(servidor) + (app ? kv::prueba::cpu_de_proceso(app->pid()) : 0) - cpu_antes;
  bucles.clear();
  tx = kv::Emisor<kv::Mensaje>();
  hilo.join();

  const auto vistas = llegadas();
  // Letters and spare characters arrive in the order sent, each as itself.
  int errores = 0;
  if (sonda && (rafaga || reservas)) {
    std::size_t i = 0;
    for (const auto& v : sonda->vistos(KeyPress)) {
      if (!es_enviada(v.sym)) continue;
      const KeySym esperado = rafaga ? KeySym(XK_a + (i * 7) % 26) : KeySym(0x01004E00 + i);
      if (v.sym != esperado) ++errores;
      ++i;
    }
  }
  std::vector<double> retrasos;
  for (std::size_t i = 0; i < vistas.size() && i < enviados.size(); ++i)
    retrasos.push_back(ms(vistas[i] - enviados[i]));
  if (retrasos.empty()) {
    std::fprintf(stderr, "no llegó ninguna tecla\n");
    return 1;
  }
  const std::string lector =
      (app ? " en " + aplicacion : std::string(responde ? " (el lector responde al ping)" : "")) +
      (ocupado ? " (con el equipo ocupado)" : "");
  const Estadistica e = estadistica(retrasos);
  if (sostenida || caracter) {
    const auto tras = std::count_if(vistas.begin(), vistas.end(), [&](auto t) { return t > suelta; });
    std::printf("%s sostenido %d s, cada %d ms%s: enviadas %d, llegaron %zu\n",
                sostenida ? "retroceso" : "carácter", segundos, pausa, lector.c_str(), enviadas,
                vistas.size());
    std::printf("tras soltarlo: %td, la última %.0f ms después; retraso: mediana %.0f ms, p90 %.0f ms\n",
                tras, std::max(0.0, ms(vistas.back() - suelta)), e.mediana, e.p90);
  } else {
    std::printf("%s %d %s%s: llegaron %zu, %d distintos de lo enviado\n", rafaga ? "letras" : "caracteres",
                caracteres, un_texto ? "en un texto" : ("cada " + std::to_string(pausa) + " ms").c_str(),
                lector.c_str(), vistas.size(), errores);
    std::printf("retraso: mediana %.0f ms, p90 %.0f ms, máximo %.0f ms, el último %.0f ms\n", e.mediana,
                e.p90, e.maximo, retrasos.back());
  }
  if (app) std::printf("CPU del servidor X y de la aplicación mientras tanto: %.2f s\n", cpu_gastada);
  return 0;
}
