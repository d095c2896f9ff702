// Test support: an X display's keyboard settings, read over Xlib. Include it after other
// headers: Xlib's macros clash with names in them.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <iterator>

namespace kv::prueba {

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

}  // namespace kv::prueba
