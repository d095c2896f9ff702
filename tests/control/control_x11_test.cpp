// The thread "control" on a private Xvfb display, watched by a probe client: a full-screen
// window that records every key and button event the way an application would read it.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "captura/area.h"
#include "control/control.h"
#include "proceso.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace kv::control {
namespace {

using namespace std::chrono_literals;
using proto::Boton;
using proto::Tecla;

const bool hilos_x = XInitThreads() != 0;

struct Visto {
  int tipo;  // KeyPress, KeyRelease, ButtonPress, ButtonRelease
  KeySym sym = NoSymbol;
  unsigned boton = 0;
  int x = 0, y = 0;
};

// The character a keysym stands for: Latin-1 keysyms are their code points, Unicode keysyms
// carry theirs.
char32_t caracter(KeySym s) {
  if ((s & 0xFF000000) == 0x01000000) return static_cast<char32_t>(s & 0x00FFFFFF);
  if (s < 0x100) return static_cast<char32_t>(s);
  return 0;
}

class Sonda {
 public:
  explicit Sonda(const std::string& pantalla) {
    d_ = XOpenDisplay(pantalla.c_str());
    if (!d_) return;
    const int s = DefaultScreen(d_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    w_ = XCreateWindow(d_, RootWindow(d_, s), 0, 0, DisplayWidth(d_, s), DisplayHeight(d_, s), 0, CopyFromParent,
                       InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d_, w_);
    XEvent ev;
    for (int i = 0; i < 200; ++i) {  // up to 10 s for the window to show
      if (XCheckTypedWindowEvent(d_, w_, MapNotify, &ev)) {
        lista_ = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
    hilo_ = std::thread([this] { bucle(); });
  }
  ~Sonda() {
    parar_ = true;
    if (hilo_.joinable()) hilo_.join();
    if (d_) XCloseDisplay(d_);
  }
  bool lista() const { return lista_; }

  std::vector<Visto> vistos(int tipo) {
    std::lock_guard l(m_);
    std::vector<Visto> r;
    for (const auto& v : vistos_)
      if (v.tipo == tipo) r.push_back(v);
    return r;
  }
  std::vector<KeySym> teclas(int tipo = KeyPress) {
    std::vector<KeySym> r;
    for (const auto& v : vistos(tipo)) r.push_back(v.sym);
    return r;
  }
  std::vector<unsigned> botones() {
    std::vector<unsigned> r;
    for (const auto& v : vistos(ButtonPress)) r.push_back(v.boton);
    return r;
  }
  // Waits until `n` events of `tipo` were seen; 20 s at most.
  bool esperar(int tipo, std::size_t n) {
    return prueba::esperar_que([&] { return vistos(tipo).size() >= n; }, 20s);
  }
  // True when the server reports no key held down.
  bool ninguna_pulsada() {
    Display* d = XOpenDisplay(DisplayString(d_));
    char mapa[32];
    XQueryKeymap(d, mapa);
    XCloseDisplay(d);
    return std::all_of(std::begin(mapa), std::end(mapa), [](char c) { return c == 0; });
  }

 private:
  void bucle() {
    while (!parar_) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        Visto v{ev.type};
        if (ev.type == MappingNotify) {
          XRefreshKeyboardMapping(&ev.xmapping);
          continue;
        }
        if (ev.type == KeyPress || ev.type == KeyRelease) {
          v.sym = simbolo(ev.xkey);
        } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
          v.boton = ev.xbutton.button;
          v.x = ev.xbutton.x_root;
          v.y = ev.xbutton.y_root;
        } else {
          continue;
        }
        std::lock_guard l(m_);
        vistos_.push_back(v);
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }

  // The key's symbol in the server's current map at the event's shift level. Asked of the
  // server each time: Xlib's cached copy can miss a change when several arrive in a burst.
  KeySym simbolo(const XKeyEvent& e) {
    int por = 0;
    KeySym* fila = XGetKeyboardMapping(d_, static_cast<KeyCode>(e.keycode), 1, &por);
    if (!fila) return NoSymbol;
    KeySym s = fila[0];
    if ((e.state & ShiftMask) && por > 1 && fila[1] != NoSymbol) s = fila[1];
    XFree(fila);
    return s;
  }

  Display* d_ = nullptr;
  Window w_ = 0;
  bool lista_ = false;
  std::atomic<bool> parar_{false};
  std::mutex m_;
  std::vector<Visto> vistos_;
  std::thread hilo_;
};

class ControlX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hilos_x);
    ASSERT_TRUE(pantalla_.lista()) << "Xvfb no arrancó";
    sonda_ = std::make_unique<Sonda>(pantalla_.display());
    ASSERT_TRUE(sonda_->lista()) << "la ventana de la sonda no apareció";
    publicar_area_capturada(AreaCaptura{});
    auto [tx, rx] = cola<Mensaje>();
    tx_ = std::move(tx);
    hilo_ = std::thread([rx = std::move(rx), d = pantalla_.display()]() mutable { run_input_thread(std::move(rx), d); });
  }
  void TearDown() override {
    cerrar();
    sonda_.reset();
    publicar_area_capturada(AreaCaptura{});
  }
  void enviar(Mensaje m) { ASSERT_TRUE(tx_.enviar(std::move(m))); }
  // The session's end: the queue closes and the thread releases what it holds.
  void cerrar() {
    tx_ = Emisor<Mensaje>();
    if (hilo_.joinable()) hilo_.join();
  }
  void tecla(Tecla t) {
    enviar(proto::EventoTecla{t, true});
    enviar(proto::EventoTecla{t, false});
  }

  prueba::PantallaConGestor pantalla_{false};
  std::unique_ptr<Sonda> sonda_;
  Emisor<Mensaje> tx_;
  std::thread hilo_;
};

TEST_F(ControlX11, TextoConTabuladorYSaltoDeLinea) {
  enviar(proto::Texto{"a\tb\n"});
  ASSERT_TRUE(sonda_->esperar(KeyRelease, 4));
  EXPECT_EQ(sonda_->teclas(), (std::vector<KeySym>{XK_a, XK_Tab, XK_b, XK_Return}));
}

TEST_F(ControlX11, CaracteresFueraDelTecladoYTextoConNul) {
  enviar(proto::Texto{"ñ€中😀"});
  enviar(proto::Texto{std::string("x\0y", 3)});  // nothing at all
  enviar(proto::Texto{"z"});
  tecla(Tecla::de_caracter(U'ö'));
  ASSERT_TRUE(sonda_->esperar(KeyRelease, 6));
  std::u32string escrito;
  for (KeySym s : sonda_->teclas()) escrito += caracter(s);
  EXPECT_EQ(escrito, U"ñ€中😀zö");
  cerrar();
  EXPECT_TRUE(sonda_->ninguna_pulsada());
}

TEST_F(ControlX11, RuedaComoBotones) {
  enviar(proto::Rueda{0, 2});
  enviar(proto::Rueda{-1, 0});
  enviar(proto::Rueda{1, -1});
  enviar(proto::Rueda{0, 0});
  ASSERT_TRUE(sonda_->esperar(ButtonRelease, 5));
  EXPECT_EQ(sonda_->botones(), (std::vector<unsigned>{5, 5, 6, 4, 7}));
}

TEST_F(ControlX11, TeclasDeFuncionYNombradas) {
  tecla(Tecla::de_funcion(0));
  tecla(Tecla::de_funcion(12));
  tecla(Tecla::de_funcion(1));
  tecla(Tecla{Tecla::Tipo::Inicio});
  tecla(Tecla{Tecla::Tipo::Retroceso});
  tecla(Tecla::de_caracter(U'\n'));
  ASSERT_TRUE(sonda_->esperar(KeyRelease, 6));
  EXPECT_EQ(sonda_->teclas(), (std::vector<KeySym>{XK_F12, XK_F12, XK_F1, XK_Home, XK_BackSpace, XK_Return}));
}

TEST_F(ControlX11, ClicsEnElPixelDelMonitorCapturado) {
  publicar_area_capturada(AreaCaptura{100, 50, 800, 600});
  enviar(proto::Clic{Boton::Izquierdo, true, 0.5f, 0.5f});
  enviar(proto::Clic{Boton::Izquierdo, false, 0.5f, 0.5f});
  enviar(proto::Clic{Boton::Derecho, true, 1, 1});
  enviar(proto::Clic{Boton::Derecho, false, 1.5f, 2});
  enviar(proto::Clic{Boton::Medio, true, 0, 0});
  enviar(proto::Clic{Boton::Medio, false, 0, 0});
  ASSERT_TRUE(sonda_->esperar(ButtonRelease, 3));
  auto p = sonda_->vistos(ButtonPress);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ((std::tuple{p[0].boton, p[0].x, p[0].y}), (std::tuple{1u, 500, 350}));
  EXPECT_EQ((std::tuple{p[1].boton, p[1].x, p[1].y}), (std::tuple{3u, 899, 649}));
  EXPECT_EQ((std::tuple{p[2].boton, p[2].x, p[2].y}), (std::tuple{2u, 100, 50}));
}

TEST_F(ControlX11, AlCerrarseSueltaModificadoresYTeclas) {
  enviar(proto::Modificadores{true, true, false, false});
  enviar(proto::EventoTecla{Tecla::de_caracter(U'a'), true});
  enviar(proto::Clic{Boton::Izquierdo, true, 0, 0});
  ASSERT_TRUE(sonda_->esperar(ButtonPress, 1));
  EXPECT_EQ(sonda_->teclas(), (std::vector<KeySym>{XK_Control_L, XK_Shift_L, XK_A}));
  EXPECT_FALSE(sonda_->ninguna_pulsada());
  cerrar();
  ASSERT_TRUE(sonda_->esperar(KeyRelease, 3));
  ASSERT_TRUE(sonda_->esperar(ButtonRelease, 1));
  EXPECT_EQ(sonda_->teclas(KeyRelease), (std::vector<KeySym>{XK_Control_L, XK_Shift_L, XK_a}));
  EXPECT_TRUE(sonda_->ninguna_pulsada());
}

}  // namespace
}  // namespace kv::control
