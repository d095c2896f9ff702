// Test support: an X display's keyboard settings and what its keyboard and pointer hold right
// now, read over Xlib. Include it after other headers: Xlib's macros clash with names in them.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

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

// What is down: keys, and the pointer's buttons 1 to 5.
struct Teclado {
  std::array<char, 32> abajo{};
  unsigned botones = 0;

  static Teclado de(Display* d) {
    Teclado t;
    XQueryKeymap(d, t.abajo.data());
    Window r = 0, h = 0;
    int x = 0, y = 0, rx = 0, ry = 0;
    XQueryPointer(d, DefaultRootWindow(d), &r, &h, &rx, &ry, &x, &y, &t.botones);
    t.botones &= Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;
    return t;
  }
  bool pulsada(KeyCode k) const { return abajo[k / 8] & (1 << (k % 8)); }
  bool nada() const {
    return botones == 0 && std::all_of(abajo.begin(), abajo.end(), [](char c) { return c == 0; });
  }
};

// The keycodes whose symbols include `s`.
inline std::vector<KeyCode> con_simbolo(Display* d, KeySym s) {
  std::vector<KeyCode> v;
  int min = 0, max = 0, por = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* t = XGetKeyboardMapping(d, KeyCode(min), max - min + 1, &por);
  for (int k = min; t && k <= max; ++k)
    for (int i = 0; i < por; ++i)
      if (t[(k - min) * por + i] == s) v.push_back(KeyCode(k));
  if (t) XFree(t);
  return v;
}

}  // namespace kv::prueba
