#include "ui/entrada_sdl.h"

#include <SDL2/SDL_syswm.h>

#include <algorithm>

namespace kv::ui {

RegistroEntrada::RegistroEntrada(std::function<std::string()> portapapeles)
    : portapapeles_(std::move(portapapeles)) {}

Llave RegistroEntrada::llave(SDL_Keycode k) {
  if (k >= SDLK_a && k <= SDLK_z) return Llave(int(Llave::A) + (k - SDLK_a));
  if (k >= SDLK_0 && k <= SDLK_9) return Llave(int(Llave::N0) + (k - SDLK_0));
  if (k >= SDLK_KP_1 && k <= SDLK_KP_9) return Llave(int(Llave::N1) + (k - SDLK_KP_1));
  if (k >= SDLK_F1 && k <= SDLK_F12) return Llave(int(Llave::F1) + (k - SDLK_F1));
  if (k >= SDLK_F13 && k <= SDLK_F24) return Llave::F13;
  switch (k) {
    case SDLK_KP_0:
      return Llave::N0;
    case SDLK_RETURN:
    case SDLK_RETURN2:
    case SDLK_KP_ENTER:
      return Llave::Intro;
    case SDLK_TAB:
      return Llave::Tabulador;
    case SDLK_BACKSPACE:
      return Llave::Retroceso;
    case SDLK_ESCAPE:
      return Llave::Escape;
    case SDLK_SPACE:
      return Llave::Espacio;
    case SDLK_DELETE:
      return Llave::Suprimir;
    case SDLK_INSERT:
      return Llave::Insertar;
    case SDLK_HOME:
      return Llave::Inicio;
    case SDLK_END:
      return Llave::Final;
    case SDLK_PAGEUP:
      return Llave::RePag;
    case SDLK_PAGEDOWN:
      return Llave::AvPag;
    case SDLK_LEFT:
      return Llave::Izquierda;
    case SDLK_RIGHT:
      return Llave::Derecha;
    case SDLK_UP:
      return Llave::Arriba;
    case SDLK_DOWN:
      return Llave::Abajo;
    default:
      return Llave::Otra;
  }
}

Mods RegistroEntrada::mods(std::uint16_t m) {
  // The command key of this platform is Ctrl; the Windows (Super) key is not a modifier here.
  // The right Alt is AltGr, a shift to the keys' third level: what it types arrives as text,
  // and the other side must not see an Alt held under it.
  const bool ctrl = (m & KMOD_CTRL) != 0;
  return Mods{ctrl, (m & KMOD_SHIFT) != 0, (m & KMOD_LALT) != 0, ctrl};
}

void RegistroEntrada::vaciar() {
  actual_.eventos.clear();
  actual_.soltados.clear();
  actual_.mods_al_empezar = mods_;
}

void RegistroEntrada::tecla(const SDL_KeyboardEvent& k) {
  const bool pulsada = k.state == SDL_PRESSED;
  sdl_mods_ = k.keysym.mod;
  const Mods m = mods(k.keysym.mod);
  if (m != mods_) {
    mods_ = m;
    actual_.eventos.push_back(EvModificadores{m});
  }
  const SDL_Keycode sym = k.keysym.sym;
  const Llave l = llave(sym);
  auto comando = std::find(en_comando_.begin(), en_comando_.end(), sym);
  if (!pulsada && comando != en_comando_.end()) {
    // The release of a copy, cut or paste key: the command stood for its press.
    en_comando_.erase(comando);
    return;
  }
  if (pulsada && m.comando && (l == Llave::C || l == Llave::X || l == Llave::V)) {
    bool hecho = true;
    if (l == Llave::C) {
      actual_.eventos.push_back(EvCopiar{});
    } else if (l == Llave::X) {
      actual_.eventos.push_back(EvCortar{});
    } else {
      std::string texto = portapapeles_ ? portapapeles_() : std::string();
      // Text as the toolkit pastes it: line ends as LF.
      for (std::size_t i = texto.find("\r\n"); i != std::string::npos; i = texto.find("\r\n", i))
        texto.erase(i, 1);
      if (texto.empty()) {
        hecho = false;  // nothing to paste here: the plain key lets the other side paste its own
      } else {
        actual_.eventos.push_back(EvPegar{std::move(texto)});
      }
    }
    if (hecho) {
      if (comando == en_comando_.end()) en_comando_.push_back(sym);
      return;
    }
  }
  actual_.eventos.push_back(EvTecla{l, pulsada, m, pulsada && k.repeat != 0});
}

void RegistroEntrada::atender(const SDL_Event& e) {
  switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      tecla(e.key);
      break;
    case SDL_TEXTINPUT:
      // With Ctrl or the left Alt held the key is a shortcut, already logged as a key; the
      // right Alt (AltGr) types characters.
      if ((sdl_mods_ & (KMOD_CTRL | KMOD_LALT)) == 0 && e.text.text[0] != '\0')
        actual_.eventos.push_back(EvTexto{e.text.text});
      break;
    case SDL_MOUSEMOTION:
      if (e.motion.which != SDL_TOUCH_MOUSEID)
        actual_.eventos.push_back(EvPuntero{float(e.motion.x), float(e.motion.y)});
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      if (e.button.which == SDL_TOUCH_MOUSEID) break;
      BotonRaton b = BotonRaton::Otro;
      if (e.button.button == SDL_BUTTON_LEFT)
        b = BotonRaton::Primario;
      else if (e.button.button == SDL_BUTTON_RIGHT)
        b = BotonRaton::Secundario;
      else if (e.button.button == SDL_BUTTON_MIDDLE)
        b = BotonRaton::Medio;
      actual_.eventos.push_back(
          EvBoton{b, e.button.state == SDL_PRESSED, float(e.button.x), float(e.button.y)});
      break;
    }
    case SDL_MOUSEWHEEL: {
      if (e.wheel.which == SDL_TOUCH_MOUSEID) break;
      const float signo = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      // SDL counts right as positive; the log counts a turn to the left (content moving right).
      actual_.eventos.push_back(EvRueda{UnidadRueda::Lineas, -signo * e.wheel.preciseX,
                                        signo * e.wheel.preciseY, float(e.wheel.mouseX),
                                        float(e.wheel.mouseY)});
      break;
    }
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
        actual_.eventos.push_back(EvFoco{false});
        // Whatever is held now is released for the other side; the next key shows the rest.
        mods_ = Mods{};
        sdl_mods_ = 0;
        en_comando_.clear();
      } else if (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) {
        actual_.eventos.push_back(EvFoco{true});
      }
      break;
    case SDL_DROPFILE:
      if (e.drop.file) {
        actual_.soltados.emplace_back(e.drop.file);
        SDL_free(e.drop.file);
      }
      break;
    case SDL_DROPCOMPLETE:
      actual_.arrastrando = false;
      break;
    case SDL_SYSWMEVENT: {
      const SDL_SysWMmsg* m = e.syswm.msg;
      if (!m || m->subsystem != SDL_SYSWM_X11 || m->msg.x11.event.type != ClientMessage) break;
      const unsigned long tipo = m->msg.x11.event.xclient.message_type;
      if (tipo == 0) break;
      if (tipo == atomos_.entrar)
        actual_.arrastrando = true;
      else if (tipo == atomos_.salir || tipo == atomos_.soltar)
        actual_.arrastrando = false;
      break;
    }
    default:
      break;
  }
}

}  // namespace kv::ui
