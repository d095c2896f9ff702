// Replies to XCB requests, owned: XCB hands each reply (and error) over to be freed with free().
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace kv {

struct LiberarXcb {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using RespuestaXcb = std::unique_ptr<T, LiberarXcb>;

// The reply to a request, or none when it failed; the error is dropped here, not queued among
// the events.
template <class R, class Cookie, class Leer>
RespuestaXcb<R> pedir_xcb(xcb_connection_t* c, Cookie cookie, Leer leer) {
  xcb_generic_error_t* e = nullptr;
  RespuestaXcb<R> r(leer(c, cookie, &e));
  std::free(e);
  return r;
}

// The atom named `nombre`, created when missing; XCB_ATOM_NONE when the server refused.
inline xcb_atom_t atomo_xcb(xcb_connection_t* c, const char* nombre) {
  const auto r = pedir_xcb<xcb_intern_atom_reply_t>(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(nombre)), nombre),
      xcb_intern_atom_reply);
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace kv
