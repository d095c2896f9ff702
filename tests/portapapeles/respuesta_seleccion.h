// The answer of a clipboard owner of the tests to a request for its selection.
#pragma once

#include <xcb/xcb.h>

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

}  // namespace kv::prueba
