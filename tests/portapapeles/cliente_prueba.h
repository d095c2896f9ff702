// What the clipboard tests' own X clients (odd owners, a clipboard manager) have in common.
#pragma once

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

namespace kv::prueba {

// The SelectionNotify that answers `p`: a refusal until its `property` is set to the property
// that the owner filled.
inline xcb_selection_notify_event_t respuesta_a(const xcb_selection_request_event_t& p) {
  xcb_selection_notify_event_t r{};
  r.response_type = XCB_SELECTION_NOTIFY;
  r.time = p.time;
  r.requestor = p.requestor;
  r.selection = p.selection;
  r.target = p.target;
  r.property = XCB_NONE;
  return r;
}

// A connection to the display `pantalla` and the root window of its screen; the connection has
// an error when the display cannot be opened.
inline xcb_window_t conectar(const char* pantalla, xcb_connection_t*& c) {
  int n = 0;
  c = xcb_connect(pantalla, &n);
  if (xcb_connection_has_error(c)) return XCB_NONE;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < n && it.rem > 0; ++i) xcb_screen_next(&it);
  return it.rem > 0 ? it.data->root : xcb_window_t{XCB_NONE};
}

// Takes `seleccion` for the window `w`; true when the server made it the owner.
inline bool tomar(xcb_connection_t* c, xcb_window_t w, xcb_atom_t seleccion) {
  xcb_set_selection_owner(c, w, seleccion, XCB_CURRENT_TIME);
  auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, seleccion), nullptr);
  const bool propio = r && r->owner == w;
  std::free(r);
  return propio;
}

// Writes the line "`que` `n`" to standard output at once.
inline void anunciar(const char* que, std::size_t n) {
  std::printf("%s %zu\n", que, n);
  std::fflush(stdout);
}

}  // namespace kv::prueba
