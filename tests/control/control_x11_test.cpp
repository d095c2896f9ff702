// The thread "control" on a private Xvfb display, watched by a probe client: a full-screen
// window that records every key and button event the way an application would read it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>
#include <thread>

#include "base/area_captura.h"
#include "base/texto.h"
#include "control/acuses_x11.h"
#include "control/control.h"
#include "control/rastro.h"
#include "entorno_prueba.h"
#include "proceso.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "sonda_x11.h"
#include "teclado_x11.h"

namespace kv::control {
namespace {

using namespace std::chrono_literals;
using proto::Boton;
using proto::Tecla;

using prueba::con_simbolo;
using prueba::Repeticion;
using prueba::Teclado;
using prueba::Visto;
using Sonda = prueba::SondaX11;
char32_t caracter(KeySym s) { return prueba::caracter_de(s); }

// Raises the priority of the calling thread while it lives, and so of every thread and process it
// starts meanwhile: what a test starts then (a display, its window manager, the applications and
// their input method, the input thread, the test's own busy loops) shares the computer as the
// test arranged it, whatever else runs there at the usual priority. Nothing changes without the
// right to raise it.
class PrioridadAlta {
 public:
  explicit PrioridadAlta(bool si) {
    errno = 0;
    const int antes = getpriority(PRIO_PROCESS, 0);
    if (si && errno == 0 && setpriority(PRIO_PROCESS, 0, -10) == 0) antes_ = antes;
  }
  ~PrioridadAlta() {
    if (antes_) setpriority(PRIO_PROCESS, 0, *antes_);
  }

 private:
  std::optional<int> antes_;
};

// The thread "control" on a private Xvfb display, fed as a session feeds it; with a window manager
// (`gestor`), and, with `prioridad`, everything at a raised priority (`PrioridadAlta`).
class HiloControlX11 : public ::testing::Test {
 protected:
  explicit HiloControlX11(bool gestor = false, bool prioridad = false)
      : prioridad_(prioridad), pantalla_(gestor) {}
  void SetUp() override {
    ASSERT_TRUE(pantalla_.lista()) << "Xvfb no arrancó";
    publicar_area_capturada(AreaCaptura{});
    auto [tx, rx] = cola<Mensaje>();
    tx_ = std::move(tx);
    hilo_ = std::thread(
        [rx = std::move(rx), d = pantalla_.display()]() mutable { run_input_thread(std::move(rx), d); });
  }
  void TearDown() override {
    cerrar();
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

  PrioridadAlta prioridad_;
  prueba::PantallaConGestor pantalla_;
  Emisor<Mensaje> tx_;
  std::thread hilo_;
};

// With a probe client that records the keys and buttons.
class ControlX11 : public HiloControlX11 {
 protected:
  void SetUp() override {
    HiloControlX11::SetUp();
    if (HasFatalFailure()) return;
    sonda_ = std::make_unique<Sonda>(pantalla_.display(), opciones_sonda_);
    ASSERT_TRUE(sonda_->lista()) << "la ventana de la sonda no apareció";
  }
  void TearDown() override {
    HiloControlX11::TearDown();
    sonda_.reset();
  }

  prueba::OpcionesSonda opciones_sonda_;
  std::unique_ptr<Sonda> sonda_;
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

// A probe that answers the window manager's ping, as toolkits do: keys wait for its answers.
class ControlX11ConRespuestas : public ControlX11 {
 protected:
  ControlX11ConRespuestas() { opciones_sonda_.responde_ping = true; }
  std::size_t cuantas(KeySym s, int tipo = KeyPress) {
    const auto t = sonda_->teclas(tipo);
    return std::size_t(std::count(t.begin(), t.end(), s));
  }
};

// The technician holds a key: its repeats, and a character typed over and over, wait until the
// application has read the press before and has been seen running after it (bench/teclado shows
// that they keep up with the technician's, without the pace of different keys). The release
// follows the last repeat whatever the application is doing, and another key still waits until
// it has read the last one. Every press has a millisecond of the server's time of its own.
TEST_F(ControlX11ConRespuestas, LasRepeticionesNoLlevanElCompas) {
  const Tecla retroceso{Tecla::Tipo::Retroceso};
  enviar(proto::EventoTecla{retroceso, true});
  ASSERT_TRUE(prueba::esperar_que([&] { return cuantas(XK_BackSpace) == 1; }, 20s));
  for (int i = 0; i < 10; ++i) enviar(proto::EventoTecla{retroceso, true});
  ASSERT_TRUE(prueba::esperar_que([&] { return cuantas(XK_BackSpace) == 11; }, 20s)) << cuantas(XK_BackSpace);

  // Busy elsewhere from now on: it reads keys but answers nothing.
  sonda_->retener_respuestas(true);
  enviar(proto::EventoTecla{retroceso, false});
  ASSERT_TRUE(prueba::esperar_que([&] { return cuantas(XK_BackSpace, KeyRelease) == 11; }, 20s))
      << cuantas(XK_BackSpace, KeyRelease) << " sueltas";
  // Another key goes only once the application has said that it read the last BackSpace.
  enviar(proto::Texto{"x"});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cuantas(XK_x), 0u) << "otra tecla no esperó a que la aplicación leyera la anterior";
  sonda_->retener_respuestas(false);
  ASSERT_TRUE(prueba::esperar_que([&] { return cuantas(XK_x) == 1; }, 20s));

  // A character typed over and over, as a held letter key types it: one message each.
  enviar(proto::Texto{"-"});
  ASSERT_TRUE(prueba::esperar_que([&] { return cuantas(XK_minus) == 1; }, 20s));
  for (int i = 0; i < 9; ++i) enviar(proto::Texto{"-"});
  ASSERT_TRUE(prueba::esperar_que([&] { return cuantas(XK_minus, KeyRelease) == 10; }, 20s))
      << cuantas(XK_minus) << " guiones";

  Time previa = 0;
  for (const Visto& v : sonda_->vistos(KeyPress)) {
    EXPECT_GT(v.tiempo, previa) << "dos pulsaciones en el mismo milisegundo";
    previa = v.tiempo;
  }
  cerrar();
  EXPECT_TRUE(sonda_->ninguna_pulsada());
}

// On a busy computer a character's release can reach the display later than its repeat delay,
// which would type it again. With a delay shorter than any release can follow its press, each
// character of a text (on its own key or on a spare) still arrives once, and the display's repeat
// settings are as they were.
TEST_F(ControlX11, UnTextoNoSeRepiteAunqueSusTeclasSubanTarde) {
  Display* d = XOpenDisplay(pantalla_.display().c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 1, 20));
  XSync(d, False);
  const Repeticion antes = Repeticion::de(d);
  ASSERT_TRUE(antes.activa && antes.retardo == 1);
  enviar(proto::Texto{"hola ñ€ ab"});
  tecla(Tecla::de_caracter(U'z'));  // the end mark
  ASSERT_TRUE(prueba::esperar_que(
      [&] {
        const auto t = sonda_->teclas(KeyRelease);
        return !t.empty() && t.back() == XK_z;
      },
      20s));
  const KeySym euro = 0x1000000 | U'€';
  EXPECT_EQ(sonda_->teclas(), (std::vector<KeySym>{XK_h, XK_o, XK_l, XK_a, XK_space, XK_ntilde, euro,
                                                   XK_space, XK_a, XK_b, XK_z}));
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

// Keys go out at a person's pace, however fast they come, so that an input method can follow
// them: a text in one message, characters that need spare keys and capitals with Shift, all sent
// at once. Every key press comes at least 30 ms after the one before, in a millisecond of the
// server's time later than any key event before it.
TEST_F(ControlX11ComoAplicacion, LasTeclasVanAlPasoDeUnaPersona) {
  const std::u32string texto = U"Hola ñandú 中文";
  enviar(proto::Texto{utf8(texto)});
  for (char32_t c : std::u32string_view(U"Año €")) {
    const bool capital = c == U'A';
    if (capital) enviar(proto::Modificadores{false, true, false, false});
    tecla(Tecla::de_caracter(c));
    if (capital) enviar(proto::Modificadores{});
  }
  // The characters and the Shift.
  ASSERT_TRUE(
      prueba::esperar_que([&] { return sonda_->teclas(KeyRelease).size() >= texto.size() + 6; }, 30s));
  std::u32string leido;
  for (KeySym s : sonda_->teclas())
    if (const char32_t c = caracter(s)) leido += c;
  EXPECT_EQ(utf8(leido), utf8(texto + U"Año €"));
  const std::vector<prueba::Visto> teclas = sonda_->vistos(KeyPress);
  for (std::size_t i = 1; i < teclas.size(); ++i)
    EXPECT_GE(teclas[i].tiempo - teclas[i - 1].tiempo, 30u) << "pulsaciones " << i << " y " << i + 1;
  // A character's release may share its press's millisecond: they go together.
  Time antes = 0;
  bool primera = true;
  for (const Visto& v : sonda_->vistos()) {
    if (v.tipo == KeyPress) {
      if (!primera) {
        EXPECT_GT(v.tiempo, antes) << "una pulsación en el milisegundo del evento anterior";
      }
      primera = false;
    }
    antes = v.tiempo;
  }
}

// Loads the keyboard layout named by `argumentos` (setxkbmap's) on display `d`.
bool distribucion(const std::string& d, std::vector<std::string> argumentos) {
  argumentos.insert(argumentos.begin(), {"setxkbmap", "-display", d});
  const pid_t p = prueba::lanzar(argumentos);
  return p > 0 && prueba::esperar(p, std::chrono::seconds(20)) == std::optional<int>(0);
}

// Watches a display's locks: which modifiers are locked now, and what changed since the last
// look: the indicators (the lock lights) and the locked modifiers that keys carry. A modifier
// that no key carries and no light shows means nothing to the person (the injector locks and
// unlocks one to hand its clients the whole keyboard state again).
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
    bloqueo_visto_ = mascara;
    return bloqueados() == mascara;
  }
  unsigned bloqueados() {
    XkbStateRec st{};
    return d_ && XkbGetState(d_, XkbUseCoreKbd, &st) == Success ? st.locked_mods : ~0u;
  }
  // Changes of the lights, and of the locks on modifiers that keys carry, seen since the last
  // call.
  int cambios() {
    if (!d_) return -1;
    XSync(d_, False);
    unsigned llevados = ShiftMask | LockMask | ControlMask;
    if (XModifierKeymap* mm = XGetModifierMapping(d_)) {
      for (int i = 0; i < 8 * mm->max_keypermod; ++i)
        if (mm->modifiermap[i] != 0) llevados |= 1u << (i / mm->max_keypermod);
      XFreeModifiermap(mm);
    }
    int n = 0;
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type != evento_) continue;
      const auto& x = reinterpret_cast<const XkbEvent&>(ev);
      if (x.any.xkb_type != XkbStateNotify) {
        ++n;
      } else if ((x.state.locked_mods & llevados) != (bloqueo_visto_ & llevados)) {
        ++n;
        bloqueo_visto_ = x.state.locked_mods;
      }
    }
    return n;
  }

 private:
  Display* d_;
  int evento_ = -1;
  unsigned bloqueo_visto_ = 0;
};

// Layouts and locks of the person's keyboard, and a text that the technician types under each:
// letters of several scripts, accents, AltGr signs and the signs a shell or a password quotes.
struct CasoBloqueo {
  const char* distribucion;
  unsigned bloqueo;  // the modifiers locked: Caps Lock is Lock, Num Lock Mod2, the AltGr level's lock Mod5
  const char* que;
};
constexpr CasoBloqueo CASOS_BLOQUEO[] = {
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
constexpr std::u32string_view TEXTO_BLOQUEO = U"Hola línea qué ¡sí! @#{}|~ ÁÉ ñ ü ç ß € Ω ж 中 <>'\" fin";
// The key of a character that no key of these layouts has.
constexpr char32_t CARACTER_SIN_TECLA = U'ŵ';

// The person's Caps Lock is on (or another lock): every character of a text arrives as the
// technician wrote it, read as an application reads keys; the locks stay as they were and their
// lights never change. With no lock, each layout gives the text too.
TEST_F(ControlX11ComoAplicacion, ElBloqueoDeMayusculasNoCambiaElTexto) {
  const std::u32string texto(TEXTO_BLOQUEO);
  VigiaBloqueo vigia(pantalla_.display());
  for (const auto& c : CASOS_BLOQUEO) {
    SCOPED_TRACE(std::string(c.distribucion) + " " + c.que);
    ASSERT_TRUE(distribucion(pantalla_.display(), {c.distribucion}));
    ASSERT_TRUE(vigia.bloquear(c.bloqueo));
    vigia.cambios();
    const std::size_t desde = sonda_->teclas().size();
    enviar(proto::Texto{utf8(texto)});
    tecla(Tecla::de_caracter(CARACTER_SIN_TECLA));
    // Each character is one press and one release.
    ASSERT_TRUE(prueba::esperar_que(
        [&] { return sonda_->teclas(KeyRelease).size() >= desde + texto.size() + 1; }, 30s))
        << utf8(escrito(desde));
    EXPECT_EQ(utf8(escrito(desde)), utf8(texto + CARACTER_SIN_TECLA));
    EXPECT_EQ(vigia.bloqueados(), c.bloqueo);
    EXPECT_EQ(vigia.cambios(), 0) << "el bloqueo o su luz cambiaron mientras se escribía";
  }
  vigia.bloquear(0);
  cerrar();
  EXPECT_TRUE(sonda_->ninguna_pulsada());
}

// Real applications on a display with a window manager, one for each way of reading keys: a GTK
// entry (zenity), which applies Caps Lock by rules of its own; an xterm, which reads them through
// Xlib; xkbcommon's own key viewer; a Qt 5 line edit, which builds its keyboard state anew with
// each new keyboard map; a text field of a Chromium page, which reads a new map on a connection
// of its own, some time after the change; a text field of a Firefox page and a Java Swing
// field, which look a key up in the map in force when they get to it, however late that is; a
// GTK 4 entry; and kitty, which takes a key with nothing at its first level for no key at all.
enum class Programa { Gtk, Xterm, Xkbcommon, Qt5, Chromium, Firefox, Java, Gtk4, Kitty };

constexpr const char* NOMBRES_PROGRAMA[] = {"Gtk",     "Xterm", "Xkbcommon", "Qt5",  "Chromium",
                                            "Firefox", "Java",  "Gtk4",      "Kitty"};
const char* nombre_programa(Programa p) { return NOMBRES_PROGRAMA[static_cast<int>(p)]; }

void PrintTo(Programa p, std::ostream* os) { *os << nombre_programa(p); }

class EnAplicaciones : public HiloControlX11 {
 protected:
  explicit EnAplicaciones(bool prioridad = false) : HiloControlX11(true, prioridad) {}

  // The windows that the window manager manages (none but the one typed into, here).
  static std::set<std::string> ventanas(const prueba::Entorno& entorno) {
    const std::string t = prueba::leer_salida({"xprop", "-root", "_NET_CLIENT_LIST"}, entorno);
    std::set<std::string> v;
    for (auto i = t.find("0x"); i != std::string::npos; i = t.find("0x", i + 2))
      v.insert(std::to_string(std::stoul(t.substr(i), nullptr, 16)));
    return v;
  }

  // The focused window's number and its title.
  static std::pair<std::string, std::string> foco(const prueba::Entorno& entorno) {
    std::string f = prueba::leer_salida({"xdotool", "getwindowfocus"}, entorno);
    f = f.substr(0, f.find('\n'));
    std::string titulo = prueba::leer_salida({"xdotool", "getwindowfocus", "getwindowname"}, entorno);
    if (!titulo.empty() && titulo.back() == '\n') titulo.pop_back();
    return {f, titulo};
  }

  // What xkbcommon's viewer printed: the text of each key press, in order.
  static std::string texto_visto(const std::string& salida) {
    std::string r;
    constexpr std::string_view inicio = "unicode [ ", fin = " ] layout [";
    for (std::size_t i = salida.find(inicio); i != std::string::npos; i = salida.find(inicio, i)) {
      i += inicio.size();
      const auto f = salida.find(fin, i);
      if (f == std::string::npos) break;
      r += salida.substr(i, f - i);
    }
    return r;
  }

  // Opens a new window of `programa`, lets `teclear` type into it once it has the keyboard focus,
  // presses Enter through the thread (and Escape, which ends xkbcommon's viewer; unless `intro`
  // is false: `teclear` does) and returns what the window read before the Enter; none when no
  // window of it took the focus or it gave nothing back.
  std::optional<std::string> escribir_en(Programa programa, const std::function<void()>& teclear,
                                         bool intro = true) {
    const auto salida = carpeta_.ruta() / ("salida-" + std::to_string(++veces_));
    auto entorno = carpeta_.entorno();
    entorno["DISPLAY"] = pantalla_.display();
    entorno["LC_ALL"] = "C.UTF-8";
    entorno["GDK_BACKEND"] = "x11";
    entorno["QT_QPA_PLATFORM"] = "xcb";
    entorno["NO_AT_BRIDGE"] = "1";
    for (const auto& [nombre, valor] : entorno_extra_) entorno[nombre] = valor;
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> a_salida = salida;
    switch (programa) {
      case Programa::Gtk:  // what the entry held is its only output
        argv = {"/bin/sh", "-c", "exec zenity \"$@\" 2>/dev/null", "sh", "--entry", "--text", "Escriba"};
        break;
      case Programa::Xterm:
        argv = {"xterm",        "-e", "/bin/sh", "-c", "IFS= read -r l && printf '%s\\n' \"$l\" > \"$0\"",
                salida.string()};
        a_salida = "/dev/null";
        break;
      case Programa::Xkbcommon:  // ends with Escape
        argv = {"xkbcli", "interactive-x11"};
        break;
      case Programa::Qt5:  // Debian's own Python, which has PyQt5
        argv = {"/usr/bin/python3", KV_ENTRADA_QT5, salida.string()};
        a_salida = "/dev/null";
        break;
      case Programa::Chromium:  // in a session of its own, so that all its processes end together
        argv = {"setsid",
                "chromium",
                "--no-sandbox",
                "--user-data-dir=" + (carpeta_.ruta() / ("perfil-" + std::to_string(veces_))).string(),
                "--no-first-run",
                "--no-default-browser-check",
                "--disable-background-networking",
                "--disable-component-update",
                "--disable-sync",
                "--disable-gpu",
                "--password-store=basic",
                "--ozone-platform=x11",
                std::string("--app=file://") + KV_ENTRADA_HTML};
        a_salida = "/dev/null";
        break;
      case Programa::Firefox: {  // a new profile each time
        const auto perfil = carpeta_.ruta() / ("perfil-" + std::to_string(veces_));
        std::filesystem::create_directories(perfil);
        std::filesystem::copy_file(KV_PERFIL_FIREFOX, perfil / "user.js");
        argv = {"setsid",
                "firefox-esr",
                "--no-remote",
                "--new-instance",
                "--profile",
                perfil.string(),
                std::string("file://") + KV_ENTRADA_HTML};
        a_salida = "/dev/null";
        break;
      }
      case Programa::Java:  // run from its source
        argv = {"java", KV_ENTRADA_JAVA, salida.string()};
        a_salida = "/dev/null";
        break;
      case Programa::Gtk4:  // Debian's own Python, which has GTK 4's bindings
        argv = {"/usr/bin/python3", KV_ENTRADA_GTK4};
        a_salida = "/dev/null";
        break;
      case Programa::Kitty:
        argv = {"kitty",
                "--config",
                "NONE",
                "-o",
                "linux_display_server=x11",
                "/bin/sh",
                "-c",
                "IFS= read -r l && printf '%s\\n' \"$l\" > \"$0\"",
                salida.string()};
        a_salida = "/dev/null";
        break;
    }
    // The browsers run in sessions of their own: a signal to the group reaches all their processes.
    const bool pagina = programa == Programa::Chromium || programa == Programa::Firefox;
    // These say in their title when they are ready and what their field held at the Enter.
    const bool titulada = pagina || programa == Programa::Gtk4;
    // The window of the one before is gone: the new one may get its very number.
    if (!prueba::esperar_que([&] { return ventanas(entorno).empty(); }, 30s)) {
      ADD_FAILURE() << "quedan ventanas del programa anterior";
      return std::nullopt;
    }
    const pid_t pid = prueba::lanzar(argv, entorno, a_salida);
    if (pid <= 0) return std::nullopt;
    programa_ = pagina ? -pid : pid;
    auto terminar = [&] {
      kill(programa_, SIGTERM);
      prueba::esperar(pid, 30s);
      programa_ = 0;
    };
    // Typed once its window has the keyboard focus. The GTK 4 entry and the page are ready once a
    // first character has gone through their input method, which holds back only so many keys of
    // a window that it is still getting to know.
    auto titulo_es = [&](std::string_view t) {
      const auto [f, titulo] = foco(entorno);
      return ventanas(entorno).contains(f) && titulo_de_pagina(titulo) == t;
    };
    bool enfocada = false;
    if (titulada) {
      // A key typed the moment a window takes the focus can be lost on the way, before the
      // program could get to it (an input method still connecting): a space goes first, again
      // while none has arrived. One that arrives late leaves a space before the text.
      enfocada = prueba::esperar_que([&] { return titulo_es("espera"); }, 60s);
      for (int i = 0; enfocada && i < 10; ++i) {
        enviar(proto::Texto{" "});
        if (prueba::esperar_que([&] { return titulo_es("listo"); }, 5s)) break;
      }
      enfocada = enfocada && titulo_es("listo");
    } else {
      enfocada = prueba::esperar_que(
          [&] {
            const auto [f, titulo] = foco(entorno);
            return ventanas(entorno).contains(f);
          },
          60s);
    }
    if (!enfocada) {
      ADD_FAILURE() << nombre_programa(programa) << " no tomó el foco; ventana con el foco: «"
                    << foco(entorno).second << "»";
      terminar();
      return std::nullopt;
    }
    teclear();
    if (intro) terminar_linea(programa);
    if (titulada) {
      // The page shows what its field held, at the Enter, in its title.
      std::string titulo;
      prueba::esperar_que(
          [&] {
            titulo = titulo_de_pagina(foco(entorno).second);
            return titulo.starts_with("FIN:");
          },
          30s);
      if (!titulo.starts_with("FIN:")) ADD_FAILURE() << "tras el Intro, el título es «" << titulo << "»";
      terminar();
      if (!titulo.starts_with("FIN:")) return std::nullopt;
      titulo.erase(0, titulo.find_first_not_of(' ', 4));
      return titulo;
    }
    const bool acabado = prueba::esperar(pid, 30s) == std::optional<int>(0);
    programa_ = 0;
    if (!acabado) {
      ADD_FAILURE() << nombre_programa(programa) << " no acabó bien tras el Intro";
      return std::nullopt;
    }
    std::string leido = prueba::leer_archivo(salida);
    if (programa == Programa::Xkbcommon) leido = texto_visto(leido);
    const auto intro_leido = leido.find_last_of(programa == Programa::Xkbcommon ? '\r' : '\n');
    return intro_leido == std::string::npos ? leido : leido.substr(0, intro_leido);
  }

  // Enter through the thread, and the Escape that ends xkbcommon's viewer.
  void terminar_linea(Programa programa) {
    tecla(Tecla{Tecla::Tipo::Intro});
    if (programa == Programa::Xkbcommon) tecla(Tecla{Tecla::Tipo::Escape});
  }

  // Moves the pointer through the thread to fractions (x, y) of the screen of `d` and waits until
  // it is there: all that was queued before it has been typed then.
  bool llevar_puntero(Display* d, float x, float y) {
    const auto w = std::uint32_t(DisplayWidth(d, DefaultScreen(d))),
               h = std::uint32_t(DisplayHeight(d, DefaultScreen(d)));
    publicar_area_capturada(AreaCaptura{0, 0, w, h});
    enviar(proto::Puntero{x, y});
    const Punto destino = punto_en_area(0, 0, w, h, x, y);
    return prueba::esperar_que(
        [&] {
          Window r = 0, hijo = 0;
          int vx = 0, vy = 0, rx = 0, ry = 0;
          unsigned m = 0;
          XQueryPointer(d, DefaultRootWindow(d), &r, &hijo, &rx, &ry, &vx, &vy, &m);
          return Punto{rx, ry} == destino;
        },
        20s);
  }

  // A page's title, without the name that the browser adds to its window's.
  static std::string titulo_de_pagina(std::string titulo) {
    constexpr std::string_view firefox = " — Mozilla Firefox";
    if (titulo.ends_with(firefox)) titulo.resize(titulo.size() - firefox.size());
    return titulo;
  }

  // Stops the program being typed into now and lets it go on `tiempo` later, as a computer busy
  // elsewhere (or a browser loading a page) does: it gets to the keys sent meanwhile that late.
  // The thread returned lets it go on (join it to wait for that).
  std::jthread parar_programa(std::chrono::milliseconds tiempo) {
    if (programa_ == 0 || kill(programa_, SIGSTOP) != 0) {
      ADD_FAILURE() << "no se pudo parar el programa";
      return std::jthread([] {});
    }
    return std::jthread([pid = programa_, tiempo] {
      std::this_thread::sleep_for(tiempo);
      kill(pid, SIGCONT);
    });
  }

  // The first Qt 5 application on a new display starts without the keyboard's locks, whatever
  // types into it (the person's own keys too), and learns them at the next change of the
  // keyboard's state: one is opened and closed before those that the tests look at.
  void preparar(Programa programa) {
    if (programa == Programa::Qt5) escribir_en(programa, [] {});
  }

  // Types `texto` and then the key of `caracter`.
  std::optional<std::string> escribir_en(Programa programa, const std::string& texto, char32_t caracter) {
    return escribir_en(programa, [&] {
      enviar(proto::Texto{texto});
      tecla(Tecla::de_caracter(caracter));
    });
  }

  prueba::CarpetaTemporal carpeta_;
  prueba::Entorno entorno_extra_;  // for the programs opened: an input method's, say
  int veces_ = 0;
  pid_t programa_ = 0;  // the program typed into now (its process group: -number), for `kill`
};

// The text that people write, to be typed as they type it: one character a message, `pausa`
// apart, capitals with Shift held.
void al_paso(const std::function<void(Mensaje)>& enviar, std::u32string_view texto,
             std::chrono::milliseconds pausa) {
  for (char32_t ch : texto) {
    const KeySym s = ch < 0x100 ? KeySym(ch) : KeySym(0x01000000 | ch);
    KeySym minuscula = NoSymbol, mayuscula = NoSymbol;
    XConvertCase(s, &minuscula, &mayuscula);
    const bool capital = minuscula != mayuscula && s == mayuscula;
    if (capital) enviar(proto::Modificadores{false, true, false, false});
    enviar(proto::Texto{utf8(std::u32string(1, ch))});
    if (capital) enviar(proto::Modificadores{});
    std::this_thread::sleep_for(pausa);
  }
}

class ControlX11EnAplicaciones : public EnAplicaciones, public ::testing::WithParamInterface<Programa> {};

// The same layouts and locks as above, read by each kind of application: the text arrives exactly.
// One test per case: each opens the application anew.
class ControlX11EnAplicacionesConBloqueo
    : public EnAplicaciones,
      public ::testing::WithParamInterface<std::tuple<Programa, std::size_t>> {};

TEST_P(ControlX11EnAplicacionesConBloqueo, ElBloqueoDeMayusculasNoCambiaElTexto) {
  const auto [programa, i] = GetParam();
  const CasoBloqueo& c = CASOS_BLOQUEO[i];
  const std::u32string texto(TEXTO_BLOQUEO);
  VigiaBloqueo vigia(pantalla_.display());
  preparar(programa);
  ASSERT_TRUE(distribucion(pantalla_.display(), {c.distribucion}));
  ASSERT_TRUE(vigia.bloquear(c.bloqueo));
  vigia.cambios();
  EXPECT_EQ(escribir_en(programa, utf8(texto), CARACTER_SIN_TECLA), utf8(texto + CARACTER_SIN_TECLA));
  EXPECT_EQ(vigia.bloqueados(), c.bloqueo);
  EXPECT_EQ(vigia.cambios(), 0) << "el bloqueo o su luz cambiaron mientras se escribía";
  vigia.bloquear(0);
}

// The technician types as people type: one character a message, some tens of milliseconds
// apart, capitals with Shift held. Each application reads the text exactly, run after run, on a
// layout that lacks most of it, with the person's Caps Lock on and off; on ru even the Latin
// capitals go through spare keys, at the level that the technician's Shift picks.
TEST_P(ControlX11EnAplicaciones, AlPasoDelTecnicoLlegaCadaCaracter) {
  struct Caso {
    const char* distribucion;
    unsigned bloqueo;
    std::chrono::milliseconds pausa;
  };
  constexpr Caso casos[] = {{"es", LockMask, 40ms}, {"us", 0, 120ms}, {"ru", 0, 80ms}};
  // Chromium failed now and then: it is asked more times.
  const int vueltas = GetParam() == Programa::Chromium ? 3 : 1;
  const std::u32string texto(TEXTO_BLOQUEO);
  VigiaBloqueo vigia(pantalla_.display());
  preparar(GetParam());
  for (int v = 0; v < vueltas; ++v) {
    for (const auto& c : casos) {
      ASSERT_TRUE(distribucion(pantalla_.display(), {c.distribucion}));
      ASSERT_TRUE(vigia.bloquear(c.bloqueo));
      SCOPED_TRACE(std::string(c.distribucion) + " vuelta " + std::to_string(v + 1));
      const auto leido =
          escribir_en(GetParam(), [&] { al_paso([&](Mensaje m) { enviar(std::move(m)); }, texto, c.pausa); });
      EXPECT_EQ(leido, utf8(texto));
    }
  }
  vigia.bloquear(0);
}

// Letters that the us layout lacks, more of them than it leaves spare keys (19).
constexpr std::string_view CIRILICO = "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдеёжзийклмнопрстуфхцчшщъыьэюя";

// A text that needs more spare keys than there are: they are bound again and again along it.
// Each application reads every character as it was sent, also when it gets to the keys late:
// stopped for 0.8 s right after the text is sent, as a browser loading a page or a busy computer
// is.
TEST_P(ControlX11EnAplicaciones, UnTextoLargoLlegaEnteroAunqueElProgramaLoLeaTarde) {
  const std::string texto(CIRILICO);
  ASSERT_TRUE(distribucion(pantalla_.display(), {"us"}));
  preparar(GetParam());
  for (const bool tarde : {true, false}) {
    SCOPED_TRACE(tarde ? "leído tarde" : "leído al momento");
    const auto leido = escribir_en(GetParam(), [&] {
      enviar(proto::Texto{texto});
      if (tarde) parar_programa(800ms).join();
    });
    EXPECT_EQ(leido, texto);
  }
}

// The session ends as soon as a text has been typed, while the application, stopped since the
// text was sent, has read none of it: the spare keys are emptied only once it has, and it reads
// every character.
TEST_P(ControlX11EnAplicaciones, AlAcabarLaSesionLaAplicacionLeeLoQueFaltaba) {
  const std::string texto(CIRILICO.substr(0, CIRILICO.find("Й")));  // spares enough for all
  ASSERT_TRUE(distribucion(pantalla_.display(), {"us"}));
  Display* d = XOpenDisplay(pantalla_.display().c_str());
  ASSERT_NE(d, nullptr);
  preparar(GetParam());
  const auto leido = escribir_en(
      GetParam(),
      [&] {
        enviar(proto::Texto{texto});
        terminar_linea(GetParam());
        const auto seguir = parar_programa(800ms);
        ASSERT_TRUE(llevar_puntero(d, 0.9f, 0.9f));
        cerrar();
      },
      false);
  EXPECT_EQ(leido, texto);
  XCloseDisplay(d);
}

INSTANTIATE_TEST_SUITE_P(Programas, ControlX11EnAplicaciones,
                         ::testing::Values(Programa::Gtk, Programa::Xterm, Programa::Xkbcommon, Programa::Qt5,
                                           Programa::Chromium, Programa::Firefox, Programa::Java),
                         [](const auto& i) { return std::string(nombre_programa(i.param)); });
INSTANTIATE_TEST_SUITE_P(
    Programas, ControlX11EnAplicacionesConBloqueo,
    ::testing::Combine(::testing::Values(Programa::Gtk, Programa::Xterm, Programa::Xkbcommon, Programa::Qt5,
                                         Programa::Chromium, Programa::Firefox, Programa::Java),
                       ::testing::Range<std::size_t>(0, std::size(CASOS_BLOQUEO))),
    [](const auto& i) {
      const std::size_t caso = std::get<1>(i.param);
      return std::string(nombre_programa(std::get<0>(i.param))) + "_" + std::to_string(caso) + "_" +
             CASOS_BLOQUEO[caso].distribucion;
    });

// An application that answers the window manager's ping is waited for until it answers, longer
// than one that does not: Firefox, stopped right after the text is sent for longer than the time
// given to those, reads the text whole.
TEST_F(EnAplicaciones, FirefoxParadoMasQueElPlazoFijoLeeElTextoEntero) {
  constexpr auto parada = PLAZO_LECTURA + 1500ms;
  static_assert(parada + 1s < PLAZO_RESPUESTA);
  const std::string texto(CIRILICO);
  ASSERT_TRUE(distribucion(pantalla_.display(), {"us"}));
  const auto leido = escribir_en(Programa::Firefox, [&] {
    enviar(proto::Texto{texto});
    parar_programa(std::chrono::duration_cast<std::chrono::milliseconds>(parada)).join();
  });
  EXPECT_EQ(leido, texto);
}

// Presses and releases the person's own key `sym` on display `d`, not through the thread.
void tecla_de_la_persona(Display* d, KeySym sym) {
  const KeyCode k = XKeysymToKeycode(d, sym);
  XTestFakeKeyEvent(d, k, True, CurrentTime);
  XTestFakeKeyEvent(d, k, False, CurrentTime);
  XSync(d, False);
}

// Qt 5 applications on the es layout with the person's Caps Lock on, and a connection of the
// person's own to the display.
class EnQt5ConBloqueo : public EnAplicaciones {
 protected:
  void SetUp() override {
    EnAplicaciones::SetUp();
    if (HasFatalFailure()) return;
    d_ = XOpenDisplay(pantalla_.display().c_str());
    ASSERT_NE(d_, nullptr);
    ASSERT_TRUE(distribucion(pantalla_.display(), {"es"}));
    vigia_.emplace(pantalla_.display());
    ASSERT_TRUE(vigia_->bloquear(LockMask));
    preparar(Programa::Qt5);
  }
  void TearDown() override {
    if (vigia_) vigia_->bloquear(0);
    if (d_) XCloseDisplay(d_);
    EnAplicaciones::TearDown();
  }

  Display* d_ = nullptr;
  std::optional<VigiaBloqueo> vigia_;
};

// The person's Caps Lock is on. The technician types a character that the layout lacks, which
// changes the keyboard map, and later ends the session, which changes it back: each time the
// person's own "a" key still types "A" in a Qt 5 application.
TEST_F(EnQt5ConBloqueo, LaTeclaDeLaPersonaSigueSuBloqueo) {
  Display* d = d_;
  const auto leido = escribir_en(
      Programa::Qt5,
      [&] {
        enviar(proto::Texto{utf8(std::u32string(1, CARACTER_SIN_TECLA))});
        ASSERT_TRUE(llevar_puntero(d, 0.25f, 0.25f));
        tecla_de_la_persona(d, XK_a);
        cerrar();  // the session ends: the spare is emptied
        tecla_de_la_persona(d, XK_a);
        tecla_de_la_persona(d, XK_Return);
      },
      false);
  EXPECT_EQ(leido, utf8(std::u32string(1, CARACTER_SIN_TECLA)) + "AA");
}

// The program typed into busy elsewhere while this lives, as on a loaded computer: stopped again
// and again for a while, it reads its keys late and in bursts, at every step of their way (before
// its input method has a key, while it waits for the answer, while the answer waits for it). The
// input method keeps its own pace: one that shares the computer's cores with busy loops instead
// hands back out of order keys that a person types 120 ms apart, which no sender can help, and
// how late it gets depends on the computer more than on the test.
class Entrecortado {
 public:
  explicit Entrecortado(pid_t programa)
      : hilo_([programa](std::stop_token parar) {
          // Lengths that fall on every step, an input method's answer (a few ms) too.
          constexpr std::chrono::milliseconds paradas[] = {60ms, 15ms, 150ms, 35ms, 90ms, 5ms};
          constexpr std::chrono::milliseconds marchas[] = {50ms, 80ms, 60ms, 100ms};
          for (std::size_t i = 0; !parar.stop_requested(); ++i) {
            kill(programa, SIGSTOP);
            std::this_thread::sleep_for(paradas[i % std::size(paradas)]);
            kill(programa, SIGCONT);
            std::this_thread::sleep_for(marchas[i % std::size(marchas)]);
          }
        }) {}

 private:
  std::jthread hilo_;
};

// An input method as desktops start one: ibus with its XIM server, typing with the xkb engine of
// the layout, on a session bus of its own (which starts no services). The programs opened
// meanwhile use it, through their toolkit's module or XIM.
class Ibus {
 public:
  Ibus(const std::string& pantalla, const std::filesystem::path& carpeta, prueba::Entorno entorno) {
    entorno["DISPLAY"] = pantalla;
    entorno["NO_AT_BRIDGE"] = "1";
    const auto socket = carpeta / "bus";
    entorno["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + socket.string();
    entorno_ = entorno;
    const auto config = carpeta / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << socket.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow own=\"*\"/>"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "</policy></busconfig>\n";
    bus_ =
        prueba::lanzar({"dbus-daemon", "--nofork", "--config-file=" + config.string()}, entorno, "/dev/null");
    if (bus_ <= 0 || !prueba::esperar_que([&] { return std::filesystem::exists(socket); }, 30s)) return;
    // In a session of its own: a signal to the group reaches the programs it starts.
    ibus_ = prueba::lanzar({"setsid", "ibus-daemon", "--xim", "--replace"}, entorno, carpeta / "ibus.txt");
    listo_ = ibus_ > 0 && prueba::esperar_que([&] { return motor("us"); }, 60s);
  }
  ~Ibus() {
    if (ibus_ > 0) {
      kill(-ibus_, SIGTERM);
      prueba::esperar(ibus_, 30s);
    }
    if (bus_ > 0) {
      kill(bus_, SIGTERM);
      prueba::esperar(bus_, 30s);
    }
  }
  bool listo() const { return listo_; }
  // What the programs need to use it.
  prueba::Entorno entorno_de_programas() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", *entorno_.at("DBUS_SESSION_BUS_ADDRESS")},
            {"XMODIFIERS", "@im=ibus"},
            {"GTK_IM_MODULE", "ibus"},
            {"QT_IM_MODULE", "ibus"},
            {"GTK_A11Y", "none"}};
  }
  // Types with the xkb engine of `distribucion` (one of the layouts of the tests).
  bool motor(const std::string& distribucion) {
    const std::map<std::string, std::string> idiomas = {{"us", "eng"}, {"es", "spa"}, {"ru", "rus"}};
    const auto it = idiomas.find(distribucion);
    return it != idiomas.end() && ibus({"engine", "xkb:" + distribucion + "::" + it->second});
  }

 private:
  bool ibus(std::vector<std::string> argumentos) {
    argumentos.insert(argumentos.begin(), "ibus");
    const pid_t p = prueba::lanzar(argumentos, entorno_, "/dev/null");
    return p > 0 && prueba::esperar(p, 30s) == std::optional<int>(0);
  }

  prueba::Entorno entorno_;
  pid_t bus_ = -1, ibus_ = -1;
  bool listo_ = false;
};

// Programs typed into through ibus, as desktops run it, busy elsewhere while they are typed into
// (`Entrecortado`). Everything runs at a raised priority: what the applications and their input
// method read, and when, is decided by the test, whatever else the computer is doing.
class ConIbus : public EnAplicaciones, public ::testing::WithParamInterface<Programa> {
 protected:
  ConIbus() : EnAplicaciones(true) {}
  void SetUp() override {
    EnAplicaciones::SetUp();
    if (HasFatalFailure()) return;
    ibus_.emplace(pantalla_.display(), carpeta_.ruta(), carpeta_.entorno());
    ASSERT_TRUE(ibus_->listo()) << "ibus no arrancó";
    entorno_extra_ = ibus_->entorno_de_programas();
    d_ = XOpenDisplay(pantalla_.display().c_str());
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    EnAplicaciones::TearDown();
    if (d_) XCloseDisplay(d_);
    ibus_.reset();
  }
  // The person's layout and locks, and ibus's engine for that layout.
  void teclado(const char* d, unsigned bloqueo) {
    ASSERT_TRUE(distribucion(pantalla_.display(), {d}));
    ASSERT_TRUE(ibus_->motor(d));
    ASSERT_TRUE(vigia_.bloquear(bloqueo));
  }

  std::optional<Ibus> ibus_;
  VigiaBloqueo vigia_{pantalla_.display()};
  Display* d_ = nullptr;
};

// ibus hands a key to its daemon and, in GTK 4, reads the next one while it waits for the answer,
// typing that one first; Firefox with it drops a press that carries the same time and key as one
// it still holds. Every character arrives, in order, whether the technician types one at a time
// or sends the text in one message, while the program is busy elsewhere now and then, and when it
// is stopped for long right after the text.
TEST_P(ConIbus, CadaCaracterLlegaEnOrden) {
  const std::u32string texto(TEXTO_BLOQUEO);
  struct Caso {
    const char* que;
    const char* distribucion;
    unsigned bloqueo;
    std::chrono::milliseconds pausa;   // 0: the text in one message
    std::chrono::milliseconds parada;  // how long the program is stopped right after the text is sent
  };
  constexpr Caso casos[] = {
      {"al paso", "us", 0, 120ms, 0ms},
      {"en un mensaje, con el bloqueo", "es", LockMask, 0ms, 0ms},
      {"capitales con Shift", "ru", 0, 80ms, 0ms},
      {"con el programa ocupado tras el texto", "es", LockMask, 0ms, 500ms},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.distribucion) + ", " + c.que);
    teclado(c.distribucion, c.bloqueo);
    const auto leido = escribir_en(GetParam(), [&] {
      std::optional<Entrecortado> ocupado(std::in_place, programa_);
      if (c.pausa > 0ms)
        al_paso([&](Mensaje m) { enviar(std::move(m)); }, texto, c.pausa);
      else
        enviar(proto::Texto{utf8(texto)});
      if (c.parada > 0ms) {
        ocupado.reset();
        parar_programa(c.parada).join();
      }
      // Busy until all has been typed.
      ASSERT_TRUE(llevar_puntero(d_, 0.9f, 0.9f));
    });
    EXPECT_EQ(leido, utf8(texto));
  }
  vigia_.bloquear(0);
}

// A held key through the input method, as the technician's window sends it: a letter's repeats,
// one message each, BackSpace's repeats as further presses (all at once, as they queue up behind
// a key that waits for the application), and a letter again and again in one message. Every one
// arrives, and the keys around them in order, while the program is busy elsewhere now and then:
// Firefox with ibus loses one of two identical presses that come too close.
TEST_P(ConIbus, LasRepeticionesLleganEnteras) {
  teclado("us", 0);
  const auto leido = escribir_en(GetParam(), [&] {
    Entrecortado ocupado(programa_);
    const auto sostener = [&](const Mensaje& m, int veces) {
      for (int i = 0; i < veces; ++i) {
        enviar(m);
        std::this_thread::sleep_for(30ms);
      }
    };
    enviar(proto::Texto{"x"});
    sostener(proto::Texto{"a"}, 20);
    const Tecla retroceso{Tecla::Tipo::Retroceso};
    for (int i = 0; i < 5; ++i) enviar(proto::EventoTecla{retroceso, true});
    enviar(proto::EventoTecla{retroceso, false});
    enviar(proto::Texto{"b" + std::string(10, 'l') + "y"});
    ASSERT_TRUE(llevar_puntero(d_, 0.9f, 0.9f));
  });
  EXPECT_EQ(leido, "x" + std::string(15, 'a') + "b" + std::string(10, 'l') + "y");
}

INSTANTIATE_TEST_SUITE_P(Programas, ConIbus, ::testing::Values(Programa::Gtk4, Programa::Firefox),
                         [](const auto& i) { return std::string(nombre_programa(i.param)); });

// kitty takes a key that has nothing at its first level for no key at all, and a spare key holds
// its character at the level that the person's Caps Lock, or the technician's Shift, picks. What
// is typed on spares arrives there as elsewhere, and the person's own key after it still follows
// the lock. Like the input method's tests, it runs at a raised priority: what kitty reads is
// decided by this test alone, whatever else the computer is doing.
class EnKitty : public EnAplicaciones {
 protected:
  EnKitty() : EnAplicaciones(true) {}
};

TEST_F(EnKitty, ConBloqueoOShift) {
  Display* d = XOpenDisplay(pantalla_.display().c_str());
  ASSERT_NE(d, nullptr);
  VigiaBloqueo vigia(pantalla_.display());
  const std::u32string texto(TEXTO_BLOQUEO);

  ASSERT_TRUE(distribucion(pantalla_.display(), {"us"}));
  ASSERT_TRUE(vigia.bloquear(LockMask));
  EXPECT_EQ(escribir_en(Programa::Kitty,
                        [&] {
                          enviar(proto::Texto{"ñ"});
                          ASSERT_TRUE(llevar_puntero(d, 0.9f, 0.9f));
                          tecla_de_la_persona(d, XK_a);
                          tecla_de_la_persona(d, XK_a);
                        }),
            "ñAA");

  ASSERT_TRUE(distribucion(pantalla_.display(), {"es"}));
  EXPECT_EQ(escribir_en(Programa::Kitty, [&] { enviar(proto::Texto{utf8(texto)}); }), utf8(texto));

  ASSERT_TRUE(vigia.bloquear(0));
  ASSERT_TRUE(distribucion(pantalla_.display(), {"ru"}));
  EXPECT_EQ(
      escribir_en(Programa::Kitty, [&] { al_paso([&](Mensaje m) { enviar(std::move(m)); }, texto, 80ms); }),
      utf8(texto));
  XCloseDisplay(d);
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

// A program in a session is killed after binding a spare key (for "ŵ"), with the person's Caps
// Lock on. Its next start on the display empties the spare: the person's own "a" key still types
// "A" in a Qt 5 application.
TEST_F(EnQt5ConBloqueo, TrasUnaEjecucionMatadaLaTeclaDeLaPersonaSigueSuBloqueo) {
  prueba::EntornoPrueba aislado;  // the records of the killed run, and nobody else's
  Display* d = d_;
  const KeySym w_circunfleja = 0x1000000 | CARACTER_SIN_TECLA;
  const auto leido = escribir_en(
      Programa::Qt5,
      [&] {
        const pid_t programa = prueba::lanzar({KV_SOSTENER, pantalla_.display(), "texto"}, {}, "/dev/null");
        ASSERT_GT(programa, 0);
        const bool enlazada =
            prueba::esperar_que([&] { return !con_simbolo(d, w_circunfleja).empty(); }, 30s);
        kill(programa, SIGKILL);
        prueba::esperar(programa, 30s);
        ASSERT_TRUE(enlazada) << "el programa no llegó a enlazar la tecla de reserva";
        restore_input_left_behind(pantalla_.display());
        EXPECT_TRUE(con_simbolo(d, w_circunfleja).empty());
        tecla_de_la_persona(d, XK_a);
        tecla_de_la_persona(d, XK_Return);
      },
      false);
  // Killed before or after its character reached the field: what the person typed is the point.
  const std::string w = utf8(std::u32string(1, CARACTER_SIN_TECLA));
  EXPECT_TRUE(leido == "A" || leido == w + "A") << leido.value_or("(nada)");
}

// The program is killed while the technician holds keys and a button: the display keeps them
// held, without their repeat, until the program starts again there. Its start puts back what
// the killed run changed: nothing is down, the repeat settings are as the person had them (a key
// whose repeat the person had turned off stays so) and the spare keycode is empty again.
TEST(ControlX11Matado, ElArranqueDevuelveLoQueDejoUnaEjecucionMatada) {
  prueba::EntornoPrueba entorno;
  prueba::PantallaConGestor pantalla(false);
  ASSERT_TRUE(pantalla.lista()) << "Xvfb no arrancó";
  Display* d = XOpenDisplay(pantalla.display().c_str());
  ASSERT_NE(d, nullptr);
  const KeyCode izquierda = XKeysymToKeycode(d, XK_Left), a = XKeysymToKeycode(d, XK_a);
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  // The person has turned off the repeat of "a".
  XKeyboardControl kc{};
  kc.key = a;
  kc.auto_repeat_mode = AutoRepeatModeOff;
  XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &kc);
  XSync(d, False);
  const Repeticion antes = Repeticion::de(d);
  ASSERT_TRUE(antes.repite(izquierda) && !antes.repite(a));
  ASSERT_TRUE(Teclado::de(d).nada());
  ASSERT_TRUE(con_simbolo(d, 0x1000175).empty());

  const pid_t programa = prueba::lanzar(
      {KV_SOSTENER, pantalla.display(), "izquierda", "shift", "a", "clic", "texto"}, {}, "/dev/null");
  ASSERT_GT(programa, 0);
  const bool sostenido = prueba::esperar_que(
      [&] {
        const Teclado t = Teclado::de(d);
        return t.pulsada(izquierda) && t.pulsada(shift) && t.pulsada(a) && t.botones == Button1Mask &&
               !Repeticion::de(d).repite(izquierda) && !con_simbolo(d, 0x1000175).empty();
      },
      30s);
  kill(programa, SIGKILL);
  ASSERT_TRUE(prueba::esperar(programa, 30s));
  ASSERT_TRUE(sostenido) << "el programa no llegó a sostener las teclas";
  // What the killed run left stays so.
  XSync(d, False);
  EXPECT_TRUE(Teclado::de(d).pulsada(izquierda));
  EXPECT_FALSE(Repeticion::de(d).repite(izquierda));

  restore_input_left_behind(pantalla.display());
  EXPECT_TRUE(Teclado::de(d).nada());
  EXPECT_TRUE(Repeticion::de(d) == antes) << "la repetición del teclado quedó cambiada";
  EXPECT_TRUE(con_simbolo(d, 0x1000175).empty());
  EXPECT_TRUE(std::filesystem::is_empty(carpeta_rastros()));
  XCloseDisplay(d);
}

}  // namespace
}  // namespace kv::control
