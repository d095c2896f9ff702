// Through XCB, which keeps no process-wide state: Xlib's extensions share lists between the
// connections of a process, and changing them while another thread uses Xlib (the input
// thread of a session under test) can corrupt them.
#include "monitor_x11.h"

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kv::prueba {

namespace {

struct Liberar {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Respuesta = std::unique_ptr<T, Liberar>;

// Whether the server carried out a checked request.
bool hecho(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  Respuesta<xcb_generic_error_t> e(xcb_request_check(c, cookie));
  return !e;
}

// Sets the monitor `m` (its outputs right after it). libxcb-randr 1.15's own
// `xcb_randr_set_monitor` leaves one of the four parts it declares unset, and libxcb then stops
// on its length: the request goes here as its two parts.
bool fijar_monitor(xcb_connection_t* c, xcb_window_t raiz, xcb_randr_monitor_info_t* m) {
  static const xcb_protocol_request_t peticion{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  xcb_randr_set_monitor_request_t cabeza{};
  cabeza.window = raiz;
  iovec partes[4];  // the first two are libxcb's
  partes[2] = {&cabeza, sizeof cabeza};
  partes[3] = {m, std::size_t(xcb_randr_monitor_info_sizeof(m))};
  return hecho(c, {xcb_send_request(c, XCB_REQUEST_CHECKED, partes + 2, &peticion)});
}

}  // namespace

MonitorPuesto poner_monitor(const std::string& pantalla, const char* nombre, int x, unsigned ancho,
                            unsigned alto, bool en_la_salida) {
  return poner_monitor(pantalla, nombre, x, 0, ancho, alto, en_la_salida);
}

MonitorPuesto poner_monitor(const std::string& pantalla, const char* nombre, int x, int y, unsigned ancho,
                            unsigned alto, bool en_la_salida) {
  MonitorPuesto p;
  int numero = 0;
  xcb_connection_t* c = xcb_connect(pantalla.c_str(), &numero);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return p;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < numero && it.rem; ++i) xcb_screen_next(&it);
  Respuesta<xcb_randr_query_version_reply_t> v(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  Respuesta<xcb_intern_atom_reply_t> a(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(nombre)), nombre), nullptr));
  if (!it.rem || !v || !(v->major_version > 1 || v->minor_version >= 5) || !a) {
    xcb_disconnect(c);
    return p;
  }
  const xcb_window_t raiz = it.data->root;
  const xcb_atom_t atomo = a->atom;
  auto existe = [&] {
    Respuesta<xcb_randr_get_monitors_reply_t> l(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, raiz, 0), nullptr));
    if (!l) return false;
    for (auto m = xcb_randr_get_monitors_monitors_iterator(l.get()); m.rem; xcb_randr_monitor_info_next(&m))
      if (m.data->name == atomo) return true;
    return false;
  };
  bool bien = true;
  if (ancho == 0) {
    bien = hecho(c, xcb_randr_delete_monitor_checked(c, raiz, atomo));
  } else {
    xcb_randr_output_t salida = XCB_NONE;
    if (en_la_salida) {
      Respuesta<xcb_randr_get_screen_resources_current_reply_t> r(
          xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, raiz),
                                                       nullptr));
      if (r && xcb_randr_get_screen_resources_current_outputs_length(r.get()) > 0)
        salida = xcb_randr_get_screen_resources_current_outputs(r.get())[0];
      // An output belongs to one monitor at a time, which the server checks before it replaces
      // a monitor of the same name: the old one goes first.
      if (existe()) bien = hecho(c, xcb_randr_delete_monitor_checked(c, raiz, atomo));
    }
    // The monitor's record with its outputs right after it, as the request carries them.
    const std::size_t salidas = salida != XCB_NONE ? 1 : 0;
    std::vector<std::uint32_t> bufer((sizeof(xcb_randr_monitor_info_t) + 4 * salidas + 3) / 4);
    auto* m = reinterpret_cast<xcb_randr_monitor_info_t*>(bufer.data());
    m->name = atomo;
    m->primary = salidas != 0;
    m->nOutput = std::uint16_t(salidas);
    m->x = std::int16_t(x);
    m->y = std::int16_t(y);
    m->width = std::uint16_t(ancho);
    m->height = std::uint16_t(alto);
    m->width_in_millimeters = 254;
    m->height_in_millimeters = 286;
    if (salidas) xcb_randr_monitor_info_outputs(m)[0] = salida;
    bien = bien && fijar_monitor(c, raiz, m);
  }
  Respuesta<xcb_randr_get_monitors_reply_t> l(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, raiz, 1), nullptr));
  if (bien && l) p = {atomo, int(xcb_randr_get_monitors_monitors_length(l.get()))};
  xcb_disconnect(c);
  return p;
}

bool poner_tamano_pantalla(const std::string& pantalla, unsigned ancho, unsigned alto) {
  int numero = 0;
  xcb_connection_t* c = xcb_connect(pantalla.c_str(), &numero);
  const bool bien = [&] {
    if (xcb_connection_has_error(c)) return false;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < numero && it.rem; ++i) xcb_screen_next(&it);
    Respuesta<xcb_randr_query_version_reply_t> v(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    if (!it.rem || !v || !(v->major_version > 1 || v->minor_version >= 2)) return false;
    const xcb_window_t raiz = it.data->root;
    Respuesta<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, raiz), nullptr));
    Respuesta<xcb_randr_get_screen_resources_current_reply_t> r(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, raiz), nullptr));
    if (!g || !r || xcb_randr_get_screen_resources_current_outputs_length(r.get()) < 1 ||
        xcb_randr_get_screen_resources_current_crtcs_length(r.get()) < 1)
      return false;
    xcb_randr_output_t salida = xcb_randr_get_screen_resources_current_outputs(r.get())[0];
    Respuesta<xcb_randr_get_output_info_reply_t> o(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, salida, r->config_timestamp), nullptr));
    if (!o) return false;
    const xcb_randr_crtc_t crtc =
        o->crtc != XCB_NONE ? o->crtc : xcb_randr_get_screen_resources_current_crtcs(r.get())[0];
    // A mode of that size, made when the server has none.
    xcb_randr_mode_t modo = XCB_NONE;
    const xcb_randr_mode_info_t* modos = xcb_randr_get_screen_resources_current_modes(r.get());
    for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(r.get()); ++i)
      if (modos[i].width == ancho && modos[i].height == alto) modo = modos[i].id;
    if (modo == XCB_NONE) {
      const std::string nombre = std::to_string(ancho) + "x" + std::to_string(alto);
      xcb_randr_mode_info_t info{};
      info.width = std::uint16_t(ancho);
      info.height = std::uint16_t(alto);
      info.dot_clock = 60u * ancho * alto;
      info.htotal = std::uint16_t(ancho);
      info.vtotal = std::uint16_t(alto);
      info.name_len = std::uint16_t(nombre.size());
      Respuesta<xcb_randr_create_mode_reply_t> m(xcb_randr_create_mode_reply(
          c, xcb_randr_create_mode(c, raiz, info, std::uint32_t(nombre.size()), nombre.c_str()), nullptr));
      if (!m) return false;
      modo = m->mode;
    }
    if (!hecho(c, xcb_randr_add_output_mode_checked(c, salida, modo))) return false;
    // A CRTC must fit the screen at every step: the screen first takes both sizes, then the CRTC
    // its mode, then the screen its own size.
    auto tamano = [&](unsigned w, unsigned h) {
      // Millimetres for 96 dots an inch.
      return hecho(
          c, xcb_randr_set_screen_size_checked(c, raiz, std::uint16_t(w), std::uint16_t(h),
                                               std::uint32_t(w * 254 / 960), std::uint32_t(h * 254 / 960)));
    };
    if (!tamano(std::max<unsigned>(ancho, g->width), std::max<unsigned>(alto, g->height))) return false;
    Respuesta<xcb_randr_set_crtc_config_reply_t> cc(xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, r->config_timestamp, 0, 0, modo,
                                  XCB_RANDR_ROTATION_ROTATE_0, 1, &salida),
        nullptr));
    if (!cc || cc->status != XCB_RANDR_SET_CONFIG_SUCCESS) return false;
    return tamano(ancho, alto);
  }();
  xcb_disconnect(c);
  return bien;
}

}  // namespace kv::prueba
