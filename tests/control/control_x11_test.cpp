// The thread "control" on a private Xvfb display, watched by a probe client: a full-screen
// window that records every key and button event the way an application would read it.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "base/area_captura.h"
#include "base/texto.h"
#include "control/control.h"
#include "proceso.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include "sonda_x11.h"

namespace kv::control {
namespace {

using namespace std::chrono_literals;
using proto::Boton;
using proto::Tecla;

using prueba::Visto;
using Sonda = prueba::SondaX11;
char32_t caracter(KeySym s) { return prueba::caracter_de(s); }

class ControlX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pantalla_.lista()) << "Xvfb no arrancó";
    sonda_ = std::make_unique<Sonda>(pantalla_.display(), opciones_sonda_);
    ASSERT_TRUE(sonda_->lista()) << "la ventana de la sonda no apareció";
    publicar_area_capturada(AreaCaptura{});
    auto [tx, rx] = cola<Mensaje>();
    tx_ = std::move(tx);
    hilo_ = std::thread(
        [rx = std::move(rx), d = pantalla_.display()]() mutable { run_input_thread(std::move(rx), d); });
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
  prueba::OpcionesSonda opciones_sonda_;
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

// The display's repeat settings: the core ones (global and per key) and the keyboard
// extension's (on or off, delay and interval).
struct Repeticion {
  int global = -1;
  std::array<char, 32> por_tecla{};
  bool activa = false;
  unsigned retardo = 0, intervalo = 0;
  friend bool operator==(const Repeticion&, const Repeticion&) = default;

  static Repeticion de(Display* d) {
    Repeticion r;
    XKeyboardState k{};
    XGetKeyboardControl(d, &k);
    r.global = k.global_auto_repeat;
    std::copy(std::begin(k.auto_repeats), std::end(k.auto_repeats), r.por_tecla.begin());
    XkbDescPtr x = XkbGetKeyboard(d, XkbControlsMask, XkbUseCoreKbd);
    if (x && XkbGetControls(d, XkbAllControlsMask, x) == Success) {
      r.activa = x->ctrls->enabled_ctrls & XkbRepeatKeysMask;
      r.retardo = x->ctrls->repeat_delay;
      r.intervalo = x->ctrls->repeat_interval;
    }
    if (x) XkbFreeKeyboard(x, 0, True);
    return r;
  }
  bool repite(KeyCode k) const { return por_tecla[k / 8] & (1 << (k % 8)); }
};

// A key held through the thread longer than the display's repeat delay arrives once, however
// long the technician holds it; the technician's own repeats arrive one press each. The display
// keeps repeating the person's keys meanwhile, and its settings are as they were at the end.
TEST_F(ControlX11, UnaTeclaSostenidaSoloSeRepiteConLaDelTecnico) {
  Display* d = XOpenDisplay(pantalla_.display().c_str());
  ASSERT_NE(d, nullptr);
  // A quick repeat, so that holding a key for a moment would repeat it many times.
  ASSERT_TRUE(XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 150, 20));
  XSync(d, False);
  const Repeticion antes = Repeticion::de(d);
  ASSERT_TRUE(antes.activa && antes.global == 1);
  const KeyCode izquierda = XKeysymToKeycode(d, XK_Left), a = XKeysymToKeycode(d, XK_a);
  ASSERT_TRUE(antes.repite(izquierda) && antes.repite(a));
  auto pulsadas = [&] {
    const auto t = sonda_->teclas();
    return std::count(t.begin(), t.end(), KeySym(XK_Left));
  };
  const Tecla flecha{Tecla::Tipo::Izquierda};

  enviar(proto::EventoTecla{flecha, true});
  ASSERT_TRUE(prueba::esperar_que([&] { return pulsadas() == 1; }, 20s));
  std::this_thread::sleep_for(std::chrono::milliseconds(antes.retardo + 25 * antes.intervalo));
  // Only the held key stops repeating, and only while it is held.
  const Repeticion sostenida = Repeticion::de(d);
  EXPECT_EQ(sostenida.global, 1);
  EXPECT_TRUE(sostenida.activa);
  EXPECT_TRUE(sostenida.repite(a));
  enviar(proto::EventoTecla{flecha, false});
  ASSERT_TRUE(sonda_->esperar(KeyRelease, 1));
  EXPECT_EQ(pulsadas(), 1);

  // The technician's key repeats: ten presses more, one every 40 ms, then the release.
  enviar(proto::EventoTecla{flecha, true});
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(40ms);
    enviar(proto::EventoTecla{flecha, true});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(antes.retardo + 10 * antes.intervalo));
  enviar(proto::EventoTecla{flecha, false});
  tecla(Tecla::de_caracter(U'a'));  // the end mark: all before it has been read once it is
  ASSERT_TRUE(prueba::esperar_que(
      [&] {
        const auto t = sonda_->teclas(KeyRelease);
        return !t.empty() && t.back() == XK_a;
      },
      20s));
  EXPECT_EQ(pulsadas(), 1 + 11);
  cerrar();
  EXPECT_TRUE(sonda_->ninguna_pulsada());
  EXPECT_TRUE(Repeticion::de(d) == antes) << "la repetición del teclado quedó cambiada";
  XCloseDisplay(d);
}

// The probe reads keys as applications do, from Xlib's copy of the keyboard map.
class ControlX11ComoAplicacion : public ControlX11 {
 protected:
  ControlX11ComoAplicacion() { opciones_sonda_.como_aplicacion = true; }
  // What was typed, from the `desde`-th key press on.
  std::u32string escrito(std::size_t desde = 0) {
    std::u32string r;
    const auto teclas = sonda_->teclas();
    for (std::size_t i = desde; i < teclas.size(); ++i) r += caracter(teclas[i]);
    return r;
  }
};

std::string utf8(std::u32string_view t) {
  std::string r;
  for (char32_t c : t) anadir_utf8(r, c);
  return r;
}

// Characters no key of the display produces, more of them than there are spare keys to bind
// them to: typed one message each (as keys are typed, at any pace) and then as one burst, every
// one arrives, in order, and the keyboard is left with nothing held.
TEST_F(ControlX11ComoAplicacion, CaracteresFueraDelTecladoSeguidosLleganTodosEnOrden) {
  std::u32string tecleado = U"ñáéíóú€¿¡ßøåçü";
  for (char32_t c = U'\u4E00'; c < U'\u4E00' + 40; ++c) tecleado += c;
  for (char32_t c : tecleado) enviar(proto::Texto{utf8(std::u32string(1, c))});
  enviar(proto::Texto{utf8(tecleado)});
  enviar(proto::Texto{"z"});  // a key of the map closes the run: once it is read, all is
  ASSERT_TRUE(prueba::esperar_que(
      [&] {
        const auto sueltas = sonda_->teclas(KeyRelease);
        return !sueltas.empty() && sueltas.back() == XK_z;
      },
      60s))
      << utf8(escrito());
  EXPECT_EQ(utf8(escrito()), utf8(tecleado + tecleado + U"z"));
  cerrar();
  EXPECT_TRUE(sonda_->ninguna_pulsada());
}

// Loads the keyboard layout named by `argumentos` (setxkbmap's) on display `d`.
bool distribucion(const std::string& d, std::vector<std::string> argumentos) {
  argumentos.insert(argumentos.begin(), {"setxkbmap", "-display", d});
  const pid_t p = prueba::lanzar(argumentos);
  return p > 0 && prueba::esperar(p, std::chrono::seconds(20)) == std::optional<int>(0);
}

// Watches a display's locks: which modifiers are locked now, and every change of the locked
// modifiers or of the indicators (the lock lights) since the last look.
class VigiaBloqueo {
 public:
  explicit VigiaBloqueo(const std::string& pantalla) : d_(XOpenDisplay(pantalla.c_str())) {
    int opcode = 0, error = 0, mayor = XkbMajorVersion, menor = XkbMinorVersion;
    if (!d_ || !XkbQueryExtension(d_, &opcode, &evento_, &error, &mayor, &menor)) return;
    XkbSelectEventDetails(d_, XkbUseCoreKbd, XkbStateNotify, XkbModifierLockMask, XkbModifierLockMask);
    XkbSelectEvents(d_, XkbUseCoreKbd, XkbIndicatorStateNotifyMask, XkbIndicatorStateNotifyMask);
    XSync(d_, False);
  }
  ~VigiaBloqueo() {
    if (d_) XCloseDisplay(d_);
  }
  // Locks exactly the modifiers of `mascara` (Caps Lock is Lock, Num Lock Mod2, the AltGr level's
  // lock Mod5).
  bool bloquear(unsigned mascara) {
    if (!d_ || !XkbLockModifiers(d_, XkbUseCoreKbd, 0xFF, mascara)) return false;
    XSync(d_, False);
    return bloqueados() == mascara;
  }
  unsigned bloqueados() {
    XkbStateRec st{};
    return d_ && XkbGetState(d_, XkbUseCoreKbd, &st) == Success ? st.locked_mods : ~0u;
  }
  // Changes of the locked modifiers or of the lights seen since the last call.
  int cambios() {
    if (!d_) return -1;
    XSync(d_, False);
    int n = 0;
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == evento_) ++n;
    }
    return n;
  }

 private:
  Display* d_;
  int evento_ = -1;
};

// The person's Caps Lock is on (or another lock): every character of a text arrives as the
// technician wrote it, letters of several scripts, accents and AltGr signs alike, read as an
// application reads keys; the locks stay as they were and their lights never change. With no
// lock, each layout gives the text too.
TEST_F(ControlX11ComoAplicacion, ElBloqueoDeMayusculasNoCambiaElTexto) {
  const std::u32string texto = U"Hola línea qué ¡sí! @#{}|~ ÁÉ ñ ü ç ß € Ω ж 中 fin";
  struct Caso {
    const char* distribucion;
    unsigned bloqueo;
    const char* que;
  };
  const Caso casos[] = {
      {"es", LockMask, "mayúsculas"},
      {"us", LockMask, "mayúsculas"},
      {"es", 0, ""},
      {"us", 0, ""},
      {"de", 0, ""},
      {"fr", 0, ""},
      {"ru", 0, ""},
      {"ru", LockMask, "mayúsculas"},
      {"fr", LockMask | Mod2Mask, "mayúsculas y teclado numérico"},
      {"de", Mod5Mask, "tercer nivel"},
  };
  VigiaBloqueo vigia(pantalla_.display());
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.distribucion) + " " + c.que);
    ASSERT_TRUE(distribucion(pantalla_.display(), {c.distribucion}));
    ASSERT_TRUE(vigia.bloquear(c.bloqueo));
    vigia.cambios();
    const std::size_t desde = sonda_->teclas().size();
    enviar(proto::Texto{utf8(texto)});
    // The key of a character that no key of these layouts has is typed as that character too.
    tecla(Tecla::de_caracter(U'ŵ'));
    // Each character is one press and one release.
    ASSERT_TRUE(prueba::esperar_que(
        [&] { return sonda_->teclas(KeyRelease).size() >= desde + texto.size() + 1; }, 30s))
        << utf8(escrito(desde));
    EXPECT_EQ(utf8(escrito(desde)), utf8(texto + U"ŵ"));
    EXPECT_EQ(vigia.bloqueados(), c.bloqueo);
    EXPECT_EQ(vigia.cambios(), 0) << "el bloqueo o su luz cambiaron mientras se escribía";
  }
  vigia.bloquear(0);
  cerrar();
  EXPECT_TRUE(sonda_->ninguna_pulsada());
}

// The person changes the keyboard layout during the session: a new layout, the same one
// reloaded, and a switch between the two layouts of one keymap. The text typed before and after
// each change arrives whole, read by an application under the map of the moment, and a key held
// across a change is released where it went down.
TEST_F(ControlX11ComoAplicacion, TextoEnteroTrasCadaCambioDeDistribucion) {
  const std::string d = pantalla_.display();
  // Locks group `g` (0 the first layout) of the display's keymap, as a desktop's switcher does.
  auto grupo = [&](unsigned g) {
    Display* x = XOpenDisplay(d.c_str());
    if (!x) return false;
    const bool ok = XkbLockGroup(x, XkbUseCoreKbd, g);
    XSync(x, False);
    XCloseDisplay(x);
    return ok;
  };
  const std::u32string texto = U"línea qué ¡sí! @#{}|~ ÁÉ ñ";
  // The characters read; keys that type none (Home, below) are left out.
  auto leido = [&] {
    std::u32string r;
    for (KeySym s : sonda_->teclas())
      if (const char32_t c = caracter(s)) r += c;
    return r;
  };
  std::u32string esperado;
  std::size_t vistas = 0;  // releases of the end mark seen so far
  auto escribir = [&](const char* cuando) {
    SCOPED_TRACE(cuando);
    enviar(proto::Texto{utf8(texto) + "z"});
    esperado += texto + U"z";
    ++vistas;
    // The end mark's release: all before it has been read.
    ASSERT_TRUE(prueba::esperar_que(
        [&] {
          const auto s = sonda_->teclas(KeyRelease);
          return std::count(s.begin(), s.end(), KeySym(XK_z)) >= std::ptrdiff_t(vistas);
        },
        30s))
        << utf8(leido());
    EXPECT_EQ(utf8(leido()), utf8(esperado));
  };
  ASSERT_TRUE(distribucion(d, {"es"}));
  escribir("español");
  ASSERT_TRUE(distribucion(d, {"us"}));
  escribir("inglés");
  // A key held while the layout changes goes up where it went down.
  enviar(proto::EventoTecla{Tecla{Tecla::Tipo::Inicio}, true});
  ASSERT_TRUE(prueba::esperar_que([&] { return !sonda_->ninguna_pulsada(); }, 20s));
  ASSERT_TRUE(distribucion(d, {"es"}));
  enviar(proto::EventoTecla{Tecla{Tecla::Tipo::Inicio}, false});
  escribir("español otra vez");
  EXPECT_TRUE(sonda_->ninguna_pulsada());
  ASSERT_TRUE(distribucion(d, {"es"}));  // the same layout loaded again
  escribir("español recargado");
  ASSERT_TRUE(distribucion(d, {"-layout", "es,us"}));
  escribir("primera de dos");
  ASSERT_TRUE(grupo(1));
  escribir("segunda de dos");
  ASSERT_TRUE(grupo(0));
  escribir("primera otra vez");
  cerrar();
  EXPECT_TRUE(sonda_->ninguna_pulsada());
}

}  // namespace
}  // namespace kv::control
