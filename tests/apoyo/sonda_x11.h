// A probe client on an X display: a full-screen window that records every key and button
// event the way an application would read them, optionally painting a known picture, lying
// under the other windows and taking the keyboard focus when clicked. Include it last: Xlib's macros clash
// with others.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::prueba {

struct Visto {
  int tipo;  // KeyPress, KeyRelease, ButtonPress, ButtonRelease
  KeySym sym = NoSymbol;
  unsigned boton = 0;
  int x = 0, y = 0;                              // root coordinates of a button event
  Time tiempo = 0;                               // the server's time of a key event, in ms
  std::chrono::steady_clock::time_point cuando;  // when the probe read it
};

// Paints the probe's window (w × h) with `gc`; called on every expose, on the probe's thread.
using PintorSonda = std::function<void(Display*, Window, GC, int w, int h)>;

struct OpcionesSonda {
  PintorSonda pintor;         // none: the window stays black
  bool foco_al_clic = false;  // a click gives it the keyboard focus, as an application's would
  bool al_fondo = false;      // below every other window (the desktop of a display with programs)
  // Reads each key as most applications do: the character from Xlib's own copy of the map,
  // kept up to date from the map notifications (instead of asking the server at each event).
  bool como_aplicacion = false;
  // Answers the window manager's ping (_NET_WM_PING) in turn with its other events, as most
  // toolkits do.
  bool responde_ping = false;
};

class SondaX11 {
 public:
  explicit SondaX11(const std::string& pantalla, OpcionesSonda op = {});
  ~SondaX11();
  SondaX11(const SondaX11&) = delete;
  SondaX11& operator=(const SondaX11&) = delete;

  // The window is mapped.
  bool lista() const { return lista_; }
  std::vector<Visto> vistos(int tipo);
  // Every key and button event, in the order read.
  std::vector<Visto> vistos();
  std::vector<KeySym> teclas(int tipo = KeyPress);
  std::vector<unsigned> botones();
  // Waits until `n` events of `tipo` were seen; 20 s at most.
  bool esperar(int tipo, std::size_t n);
  // True when the server reports no key held down.
  bool ninguna_pulsada();
  // With `responde_ping`: while `si`, pings are read but not answered, as by an application busy
  // elsewhere; once it is false again, those kept are answered.
  void retener_respuestas(bool si) { retener_ = si; }

 private:
  void bucle();
  KeySym simbolo(const XKeyEvent& e);

  Display* d_ = nullptr;
  Window w_ = 0;
  Atom wm_protocols_ = None, ping_ = None;
  GC gc_ = nullptr;
  int ancho_ = 0, alto_ = 0;
  OpcionesSonda op_;
  bool lista_ = false;
  std::atomic<bool> parar_{false};
  std::atomic<bool> retener_{false};
  std::vector<XEvent> retenidas_;  // pings kept unanswered (the probe's thread only)
  std::mutex m_;
  std::vector<Visto> vistos_;
  std::thread hilo_;
};

// The character a keysym stands for: Latin-1 keysyms are their code points, Unicode keysyms
// carry theirs; 0 for the rest.
char32_t caracter_de(KeySym s);

}  // namespace kv::prueba
