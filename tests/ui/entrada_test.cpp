// SDL events as the frame's input log.
#include <gtest/gtest.h>

#include <cstring>

#include "ui/entrada_sdl.h"

// Last: Xlib's macros clash with names in the headers above.
#include <SDL2/SDL_syswm.h>

namespace kv::ui {
namespace {

// Builds a bare key event. repite sets SDL's auto-repeat flag, which the log keeps as a marked
// press.
SDL_Event tecla(SDL_Keycode k, bool pulsada, std::uint16_t mod, bool repite = false) {
  SDL_Event e{};
  e.type = pulsada ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.state = pulsada ? SDL_PRESSED : SDL_RELEASED;
  e.key.repeat = repite;
  e.key.keysym.sym = k;
  e.key.keysym.mod = mod;
  return e;
}

SDL_Event texto(const char* t) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  // The event is zeroed first and at most size − 1 bytes are copied, so the text stays
  // NUL-terminated even when t is too long.
  std::strncpy(e.text.text, t, sizeof e.text.text - 1);
  return e;
}

SDL_Event ventana(SDL_WindowEventID id) {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = id;
  return e;
}

const Mods kCtrl{true, false, false, true};

class Registro : public ::testing::Test {
 protected:
  std::string portapapeles = "del técnico";
  // The clipboard reader reads portapapeles through this at each paste, so when a test changes it
  // before sending its events, the new text is used.
  RegistroEntrada r{[this] { return portapapeles; }};
  const std::vector<EventoEntrada>& ev() const { return r.actual().eventos; }
};

TEST_F(Registro, CtrlAConSusModificadoresYCambios) {
  r.atender(tecla(SDLK_LCTRL, true, KMOD_LCTRL));
  r.atender(tecla(SDLK_a, true, KMOD_LCTRL));
  r.atender(tecla(SDLK_a, true, KMOD_LCTRL, true));  // auto-repeat: another press
  r.atender(tecla(SDLK_a, false, KMOD_LCTRL));
  r.atender(tecla(SDLK_LCTRL, false, KMOD_NONE));
  // A change of held modifiers is logged before the key that brings it. Ctrl itself is
  // Llave::Otra, an auto-repeat is a press marked as such, and releasing Ctrl logs an empty set
  // before its own release.
  EXPECT_EQ(ev(), (std::vector<EventoEntrada>{
                      EvModificadores{kCtrl}, EvTecla{Llave::Otra, true, kCtrl},
                      EvTecla{Llave::A, true, kCtrl}, EvTecla{Llave::A, true, kCtrl, true},
                      EvTecla{Llave::A, false, kCtrl}, EvModificadores{}, EvTecla{Llave::Otra, false, {}}}));
  r.vaciar();
  EXPECT_TRUE(ev().empty());
  // After vaciar, the next frame starts with nothing held, since Ctrl was released above.
  EXPECT_EQ(r.actual().mods_al_empezar, Mods{});
  // The next frame's log starts from what is held when this one is handed over.
  r.atender(tecla(SDLK_LCTRL, true, KMOD_LCTRL));
  r.vaciar();
  EXPECT_EQ(r.actual().mods_al_empezar, kCtrl);
  // Losing focus drops everything held, so the following frame starts with no modifiers even
  // though no key-up arrived.
  r.atender(ventana(SDL_WINDOWEVENT_FOCUS_LOST));
  r.vaciar();
  EXPECT_EQ(r.actual().mods_al_empezar, Mods{});
}

TEST_F(Registro, CopiarCortarYPegarEnLugarDeSusTeclas) {
  portapapeles = "uno\r\ndos";
  r.atender(tecla(SDLK_c, true, KMOD_RCTRL));
  r.atender(tecla(SDLK_c, false, KMOD_RCTRL));
  r.atender(tecla(SDLK_x, true, KMOD_LCTRL | KMOD_LSHIFT));
  r.atender(tecla(SDLK_x, false, KMOD_LCTRL | KMOD_LSHIFT));
  r.atender(tecla(SDLK_v, true, KMOD_LCTRL));
  r.atender(tecla(SDLK_v, false, KMOD_LCTRL));
  const Mods ctrl_shift{true, true, false, true};
  // With text on the clipboard, Ctrl+C, Ctrl+X and Ctrl+V become copy, cut and paste events, and
  // their key presses and releases are not logged. Either Ctrl counts the same, and the pasted
  // CRLF becomes a single LF.
  EXPECT_EQ(ev(), (std::vector<EventoEntrada>{EvModificadores{kCtrl}, EvCopiar{}, EvModificadores{ctrl_shift},
                                              EvCortar{}, EvModificadores{kCtrl}, EvPegar{"uno\ndos"}}));
}

TEST_F(Registro, PegarSinTextoEsLaTeclaSola) {
  portapapeles.clear();
  r.atender(tecla(SDLK_v, true, KMOD_LCTRL));
  r.atender(tecla(SDLK_v, false, KMOD_LCTRL));
  // With an empty clipboard there is nothing to paste, so Ctrl+V stays an ordinary key press and
  // release.
  EXPECT_EQ(ev(), (std::vector<EventoEntrada>{EvModificadores{kCtrl}, EvTecla{Llave::V, true, kCtrl},
                                              EvTecla{Llave::V, false, kCtrl}}));
}

TEST_F(Registro, TextoSalvoConAtajos) {
  r.atender(tecla(SDLK_a, true, KMOD_LSHIFT));
  r.atender(texto("A"));
  r.atender(tecla(SDLK_a, true, KMOD_LALT));
  r.atender(texto("a"));  // Alt+A is a shortcut: its key is enough
  r.atender(tecla(SDLK_RALT, true, KMOD_RALT));
  r.atender(tecla(SDLK_2, true, KMOD_RALT));
  r.atender(texto("@"));  // AltGr types, and is no Alt for the other side
  r.atender(tecla(SDLK_e, true, KMOD_RALT));
  r.atender(texto("\u20ac"));
  const Mods shift{false, true, false, false}, alt{false, false, true, false};
  // Shift+A keeps its text and Alt+A drops it. Right Alt is taken as AltGr: it clears the
  // modifiers, the keys held with it are logged bare, and their text, such as @ or €, is kept.
  EXPECT_EQ(ev(),
            (std::vector<EventoEntrada>{EvModificadores{shift}, EvTecla{Llave::A, true, shift}, EvTexto{"A"},
                                        EvModificadores{alt}, EvTecla{Llave::A, true, alt}, EvModificadores{},
                                        EvTecla{Llave::Otra, true, {}}, EvTecla{Llave::N2, true, {}},
                                        EvTexto{"@"}, EvTecla{Llave::E, true, {}}, EvTexto{"\u20ac"}}));
}

TEST_F(Registro, RatonRuedaYFoco) {
  SDL_Event m{};
  m.type = SDL_MOUSEMOTION;
  m.motion.x = 10;
  m.motion.y = 20;
  r.atender(m);
  SDL_Event b{};
  b.type = SDL_MOUSEBUTTONDOWN;
  b.button.button = SDL_BUTTON_RIGHT;
  b.button.state = SDL_PRESSED;
  b.button.x = 11;
  b.button.y = 21;
  r.atender(b);
  b.type = SDL_MOUSEBUTTONUP;
  b.button.state = SDL_RELEASED;
  b.button.button = SDL_BUTTON_X1;
  r.atender(b);
  SDL_Event w{};
  w.type = SDL_MOUSEWHEEL;
  w.wheel.preciseX = 1;  // SDL: to the right
  w.wheel.preciseY = 2;  // away from the user
  w.wheel.mouseX = 5;
  w.wheel.mouseY = 6;
  r.atender(w);
  w.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
  r.atender(w);
  SDL_Event toque = m;
  toque.motion.which = SDL_TOUCH_MOUSEID;
  r.atender(toque);
  r.atender(tecla(SDLK_LSHIFT, true, KMOD_LSHIFT));
  r.atender(ventana(SDL_WINDOWEVENT_FOCUS_LOST));
  r.atender(ventana(SDL_WINDOWEVENT_FOCUS_GAINED));
  r.atender(tecla(SDLK_b, true, KMOD_LSHIFT));  // still held: the change shows again
  const Mods shift{false, true, false, false};
  // The wheel's horizontal sign is inverted while the vertical keeps SDL's, so 1, 2 becomes −1, 2,
  // and a flipped wheel negates both, giving 1, −2. Motion that comes from touch is dropped, and
  // the X1 button maps to Otro.
  EXPECT_EQ(ev(), (std::vector<EventoEntrada>{
                      EvPuntero{10, 20}, EvBoton{BotonRaton::Secundario, true, 11, 21},
                      EvBoton{BotonRaton::Otro, false, 11, 21}, EvRueda{UnidadRueda::Lineas, -1, 2, 5, 6},
                      EvRueda{UnidadRueda::Lineas, 1, -2, 5, 6}, EvModificadores{shift},
                      EvTecla{Llave::Otra, true, shift}, EvFoco{false}, EvFoco{true}, EvModificadores{shift},
                      EvTecla{Llave::B, true, shift}}));
}

TEST_F(Registro, ArrastreYArchivosSoltados) {
  // The three atoms are matched for entering, leaving and dropping, in that order, as the message
  // types below use them.
  r.fijar_atomos({101, 102, 103});
  SDL_SysWMmsg msg{};
  msg.subsystem = SDL_SYSWM_X11;
  msg.msg.x11.event.type = ClientMessage;
  SDL_Event e{};
  e.type = SDL_SYSWMEVENT;
  e.syswm.msg = &msg;
  msg.msg.x11.event.xclient.message_type = 101;  // XdndEnter
  r.atender(e);
  EXPECT_TRUE(r.actual().arrastrando);
  msg.msg.x11.event.xclient.message_type = 999;  // another client message
  r.atender(e);
  EXPECT_TRUE(r.actual().arrastrando);
  msg.msg.x11.event.xclient.message_type = 102;  // XdndLeave
  r.atender(e);
  EXPECT_FALSE(r.actual().arrastrando);
  msg.msg.x11.event.xclient.message_type = 101;
  r.atender(e);
  msg.msg.x11.event.xclient.message_type = 103;  // XdndDrop
  // A drop ends the drag just as a leave does.
  r.atender(e);
  EXPECT_FALSE(r.actual().arrastrando);

  for (const char* ruta : {"/tmp/uno", "/tmp/dos"}) {
    SDL_Event d{};
    d.type = SDL_DROPFILE;
    d.drop.file = SDL_strdup(ruta);  // the log frees it
    r.atender(d);
  }
  // Dropped paths are kept in arrival order until vaciar hands the frame over.
  EXPECT_EQ(r.actual().soltados, (std::vector<std::string>{"/tmp/uno", "/tmp/dos"}));
  r.vaciar();
  EXPECT_TRUE(r.actual().soltados.empty());
}

TEST(Llaves, NombresDeSdl) {
  EXPECT_EQ(RegistroEntrada::llave(SDLK_z), Llave::Z);
  EXPECT_EQ(RegistroEntrada::llave(SDLK_7), Llave::N7);
  // Keypad digits map to the same names as the row digits, and keypad Enter maps to Intro.
  EXPECT_EQ(RegistroEntrada::llave(SDLK_KP_0), Llave::N0);
  EXPECT_EQ(RegistroEntrada::llave(SDLK_KP_ENTER), Llave::Intro);
  EXPECT_EQ(RegistroEntrada::llave(SDLK_F11), Llave::F11);
  // F20 is reported as F13, and punctuation or keys with no name of their own as Otra.
  EXPECT_EQ(RegistroEntrada::llave(SDLK_F20), Llave::F13);
  EXPECT_EQ(RegistroEntrada::llave(SDLK_COMMA), Llave::Otra);
  EXPECT_EQ(RegistroEntrada::llave(SDLK_PASTE), Llave::Otra);
  // A GUI key alone sets no modifier.
  EXPECT_EQ(RegistroEntrada::mods(KMOD_LGUI), Mods{});
}

}  // namespace
}  // namespace kv::ui
