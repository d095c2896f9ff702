// The thread "control" on a private Xvfb display, watched by a probe client: a full-screen
// window that records every key and button event the way an application would read it.
#include <gtest/gtest.h>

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

// The probe reads keys as applications do, from Xlib's copy of the keyboard map.
class ControlX11ComoAplicacion : public ControlX11 {
 protected:
  ControlX11ComoAplicacion() { opciones_sonda_.como_aplicacion = true; }
  std::u32string escrito() {
    std::u32string r;
    for (KeySym s : sonda_->teclas()) r += caracter(s);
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

// The person changes the keyboard layout during the session: a new layout, the same one
// reloaded, and a switch between the two layouts of one keymap. The text typed before and after
// each change arrives whole, read by an application under the map of the moment, and a key held
// across a change is released where it went down.
TEST_F(ControlX11ComoAplicacion, TextoEnteroTrasCadaCambioDeDistribucion) {
  const std::string d = pantalla_.display();
  auto distribucion = [&](std::vector<std::string> argumentos) {
    argumentos.insert(argumentos.begin(), {"setxkbmap", "-display", d});
    const pid_t p = prueba::lanzar(argumentos);
    return p > 0 && prueba::esperar(p, 20s) == std::optional<int>(0);
  };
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
  ASSERT_TRUE(distribucion({"es"}));
  escribir("español");
  ASSERT_TRUE(distribucion({"us"}));
  escribir("inglés");
  // A key held while the layout changes goes up where it went down.
  enviar(proto::EventoTecla{Tecla{Tecla::Tipo::Inicio}, true});
  ASSERT_TRUE(prueba::esperar_que([&] { return !sonda_->ninguna_pulsada(); }, 20s));
  ASSERT_TRUE(distribucion({"es"}));
  enviar(proto::EventoTecla{Tecla{Tecla::Tipo::Inicio}, false});
  escribir("español otra vez");
  EXPECT_TRUE(sonda_->ninguna_pulsada());
  ASSERT_TRUE(distribucion({"es"}));  // the same layout loaded again
  escribir("español recargado");
  ASSERT_TRUE(distribucion({"-layout", "es,us"}));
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
