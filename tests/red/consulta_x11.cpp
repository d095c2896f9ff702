#include "consulta_x11.h"

#include <X11/Xlib.h>

#include <algorithm>

namespace kv::prueba {

std::pair<int, int> puntero_x(const std::string& pantalla) {
  Display* d = XOpenDisplay(pantalla.c_str());
  if (!d) return {-1, -1};
  Window raiz, hijo;
  int x = -1, y = -1, wx, wy;
  unsigned mascara;
  if (!XQueryPointer(d, DefaultRootWindow(d), &raiz, &hijo, &x, &y, &wx, &wy, &mascara)) x = y = -1;
  XCloseDisplay(d);
  return {x, y};
}

bool alguna_tecla_pulsada_x(const std::string& pantalla) {
  Display* d = XOpenDisplay(pantalla.c_str());
  if (!d) return false;
  char mapa[32];
  XQueryKeymap(d, mapa);
  XCloseDisplay(d);
  return std::any_of(std::begin(mapa), std::end(mapa), [](char c) { return c != 0; });
}

}  // namespace kv::prueba
