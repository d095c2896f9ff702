#include "monitor_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace kv::prueba {

MonitorPuesto poner_monitor(const std::string& pantalla, const char* nombre, int x, unsigned ancho,
                            unsigned alto) {
  MonitorPuesto p;
  Display* d = XOpenDisplay(pantalla.c_str());
  if (!d) return p;
  int mayor = 0, menor = 0;
  if (XRRQueryVersion(d, &mayor, &menor) && (mayor > 1 || menor >= 5)) {
    const Atom atomo = XInternAtom(d, nombre, False);
    if (ancho == 0) {
      XRRDeleteMonitor(d, DefaultRootWindow(d), atomo);
    } else {
      XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
      m->name = atomo;
      m->x = x;
      m->width = int(ancho);
      m->height = int(alto);
      m->mwidth = 254;
      m->mheight = 286;
      XRRSetMonitor(d, DefaultRootWindow(d), m);
      XRRFreeMonitors(m);
    }
    int n = 0;
    XRRMonitorInfo* l = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
    XRRFreeMonitors(l);
    p = {atomo, n};
  }
  XCloseDisplay(d);
  return p;
}

}  // namespace kv::prueba
