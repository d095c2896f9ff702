/*
 * A probe client built on its own Xlib connection. The constructor creates a full-screen
 * override-redirect window, maps it, gives it the focus, paints it and only then starts a thread
 * running `bucle`. From then on that thread alone reads the connection's events: it records key
 * and button events into `vistos_` under `m_`, repaints on Expose, and holds or answers pings.
 * Readers such as `vistos`, `teclas`, `botones` and `esperar` copy that list under the same mutex
 * from any thread. The destructor stops and joins the thread before closing the display.
 */
#include "sonda_x11.h"

#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

#include "proceso.h"

namespace kv::prueba {

using namespace std::chrono_literals;

namespace {
// Set up at static initialisation, before any display opens here, because the connection is used
// from two threads; when it fails, the constructor opens nothing and `lista()` stays false.
const bool hilos_x = XInitThreads() != 0;
}

// Traced: 0x010020AC has high byte 0x01, so it gives 0x20AC; 0xE9 is below 0x100, so it gives
// itself; any other keysym gives 0.
char32_t caracter_de(KeySym s) {
  if ((s & 0xFF000000) == 0x01000000) return static_cast<char32_t>(s & 0x00FFFFFF);
  if (s < 0x100) return static_cast<char32_t>(s);
  return 0;
}

SondaX11::SondaX11(const std::string& pantalla, OpcionesSonda op) : op_(std::move(op)) {
  if (!hilos_x) return;
  d_ = XOpenDisplay(pantalla.c_str());
  if (!d_) return;
  const int s = DefaultScreen(d_);
  ancho_ = DisplayWidth(d_, s);
  alto_ = DisplayHeight(d_, s);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = BlackPixel(d_, s);
  a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask |
                 ExposureMask;
  w_ = XCreateWindow(d_, RootWindow(d_, s), 0, 0, unsigned(ancho_), unsigned(alto_), 0, CopyFromParent,
                     InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask | CWBackPixel, &a);
  gc_ = XCreateGC(d_, w_, 0, nullptr);
  if (op_.responde_ping) {
    wm_protocols_ = XInternAtom(d_, "WM_PROTOCOLS", False);
    ping_ = XInternAtom(d_, "_NET_WM_PING", False);
    XSetWMProtocols(d_, w_, &ping_, 1);
  }
  if (op_.al_fondo) {
    XMapWindow(d_, w_);
    XLowerWindow(d_, w_);
  } else {
    XMapRaised(d_, w_);
  }
  XEvent ev;
  // Without a MapNotify in 200 tries of 50 ms, `lista_` stays false, but construction goes on and
  // the thread still starts.
  for (int i = 0; i < 200; ++i) {  // up to 10 s for the window to show
    if (XCheckTypedWindowEvent(d_, w_, MapNotify, &ev)) {
      lista_ = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
  if (op_.pintor) op_.pintor(d_, w_, gc_, ancho_, alto_);
  XSync(d_, False);
  // Started last, so the constructor's own Xlib calls and first painting are done before `bucle`
  // reads the connection.
  hilo_ = std::thread([this] { bucle(); });
}

SondaX11::~SondaX11() {
  // The loop sees this within its 50 ms poll; joining first keeps `d_` unused by the thread when
  // it is closed.
  parar_ = true;
  if (hilo_.joinable()) hilo_.join();
  if (d_) {
    if (gc_) XFreeGC(d_, gc_);
    XCloseDisplay(d_);
  }
}

// Copied under the mutex because `bucle` appends concurrently.
std::vector<Visto> SondaX11::vistos(int tipo) {
  std::lock_guard l(m_);
  std::vector<Visto> r;
  for (const auto& v : vistos_)
    if (v.tipo == tipo) r.push_back(v);
  return r;
}

std::vector<Visto> SondaX11::vistos() {
  std::lock_guard l(m_);
  return vistos_;
}

std::vector<KeySym> SondaX11::teclas(int tipo) {
  std::vector<KeySym> r;
  for (const auto& v : vistos(tipo)) r.push_back(v.sym);
  return r;
}

std::vector<unsigned> SondaX11::botones() {
  std::vector<unsigned> r;
  for (const auto& v : vistos(ButtonPress)) r.push_back(v.boton);
  return r;
}

bool SondaX11::esperar(int tipo, std::size_t n) {
  // Each check copies the list, every 100 ms, through the polling helper from proceso.h.
  return esperar_que([&] { return vistos(tipo).size() >= n; }, 20s);
}

bool SondaX11::ninguna_pulsada() {
  // A separate connection, closed right after, so the query does not go through `d_`, which the
  // probe's thread reads.
  Display* d = XOpenDisplay(DisplayString(d_));
  if (!d) return false;
  char mapa[32];
  XQueryKeymap(d, mapa);
  XCloseDisplay(d);
  // The 32 bytes hold one bit per keycode from 0 to 255; any set bit means a key is down.
  return std::all_of(std::begin(mapa), std::end(mapa), [](char c) { return c == 0; });
}

void SondaX11::bucle() {
  while (!parar_) {
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      Visto v{ev.type};
      v.cuando = std::chrono::steady_clock::now();
      // Keeps Xlib's copy of the map current for `XLookupString`; the notification itself is not
      // recorded.
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        continue;
      }
      // Kept instead of answered at once, so `retener_respuestas` can delay the reply.
      if (ev.type == ClientMessage && ping_ != None && ev.xclient.message_type == wm_protocols_ &&
          Atom(ev.xclient.data.l[0]) == ping_ && ev.xclient.window == w_) {
        retenidas_.push_back(ev);
        continue;
      }
      if (ev.type == Expose) {
        if (op_.pintor && ev.xexpose.count == 0) op_.pintor(d_, w_, gc_, ancho_, alto_);
        continue;
      }
      if (ev.type == KeyPress || ev.type == KeyRelease) {
        v.sym = simbolo(ev.xkey);
        v.tiempo = ev.xkey.time;
      } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        v.boton = ev.xbutton.button;
        v.x = ev.xbutton.x_root;
        v.y = ev.xbutton.y_root;
        // Click to focus, as an application would.
        if (op_.foco_al_clic && ev.type == ButtonPress) XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
      } else {
        continue;
      }
      std::lock_guard l(m_);
      vistos_.push_back(v);
    }
    // The reply goes back addressed to the root window with both substructure masks, as the
    // _NET_WM_PING convention has clients answer.
    if (!retener_) {
      for (XEvent& respuesta : retenidas_) {
        respuesta.xclient.window = DefaultRootWindow(d_);
        XSendEvent(d_, respuesta.xclient.window, False, SubstructureNotifyMask | SubstructureRedirectMask,
                   &respuesta);
      }
      retenidas_.clear();
    }
    // The flush sends replies and focus changes; the poll caps each pass at 50 ms, so `parar_` and
    // `retener_` are rechecked at least that often.
    XFlush(d_);
    pollfd p{ConnectionNumber(d_), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
}

// The key's symbol in the server's current map at the event's shift level, asked of the server
// each time; or, as an application, what Xlib's copy of the map translates it to.
KeySym SondaX11::simbolo(const XKeyEvent& e) {
  if (op_.como_aplicacion) {
    XKeyEvent copia = e;
    copia.type = KeyPress;  // a release is translated like its press
    char texto[16];
    KeySym s = NoSymbol;
    XLookupString(&copia, texto, sizeof texto, &s, nullptr);
    return s;
  }
  // Only Shift is consulted: with Shift held and a row of two or more symbols, index 1 is used
  // unless it is NoSymbol; otherwise index 0.
  int por = 0;
  KeySym* fila = XGetKeyboardMapping(d_, static_cast<KeyCode>(e.keycode), 1, &por);
  if (!fila) return NoSymbol;
  KeySym s = fila[0];
  if ((e.state & ShiftMask) && por > 1 && fila[1] != NoSymbol) s = fila[1];
  XFree(fila);
  return s;
}

}  // namespace kv::prueba
