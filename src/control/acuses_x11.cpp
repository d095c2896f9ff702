#include "control/acuses_x11.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <random>
#include <thread>

#include "plataforma/respuesta_xcb.h"

namespace kv::control {

Acuses::Acuses(const std::string& pantalla) {
  int pref = 0;
  c_ = xcb_connect(pantalla.empty() ? nullptr : pantalla.c_str(), &pref);
  if (xcb_connection_has_error(c_)) {
    xcb_disconnect(c_);
    c_ = nullptr;
    return;
  }
  const xcb_setup_t* s = xcb_get_setup(c_);
  mascara_ids_ = s->resource_id_mask;
  auto pantallas = xcb_setup_roots_iterator(s);
  for (int i = 0; i < pref && pantallas.rem > 1; ++i) xcb_screen_next(&pantallas);
  raiz_ = pantallas.data->root;
  wm_protocols_ = atomo_xcb(c_, "WM_PROTOCOLS");
  ping_ = atomo_xcb(c_, "_NET_WM_PING");
  // Answers carry the ping's number back; a window manager that sees them too matches them
  // against numbers of its own, which these had better not take.
  serie_ = std::random_device{}();
}

Acuses::~Acuses() {
  if (c_) xcb_disconnect(c_);
}

std::uint32_t Acuses::destino() {
  if (!c_) return 0;
  const auto f =
      pedir_xcb<xcb_get_input_focus_reply_t>(c_, xcb_get_input_focus(c_), xcb_get_input_focus_reply);
  if (!f || f->focus == XCB_NONE) return 0;
  if (f->focus != XCB_INPUT_FOCUS_POINTER_ROOT && f->focus != raiz_) return f->focus;
  // The keys go where the pointer is: to the innermost window under it.
  std::uint32_t w = raiz_;
  for (int i = 0; i < 32; ++i) {
    const auto p =
        pedir_xcb<xcb_query_pointer_reply_t>(c_, xcb_query_pointer(c_, w), xcb_query_pointer_reply);
    if (!p || !p->same_screen || p->child == XCB_NONE) break;
    w = p->child;
  }
  return w == raiz_ ? 0 : w;
}

// The window of `ventana`'s own application that answers pings: `ventana` or its nearest
// ancestor that says so in its WM_PROTOCOLS. 0 when none (or the window is gone). A window of
// another application on the way (one that embeds it) would answer for itself, not for the keys.
std::uint32_t Acuses::quien_responde(std::uint32_t ventana) {
  if (!c_ || ventana == 0 || wm_protocols_ == XCB_ATOM_NONE || ping_ == XCB_ATOM_NONE) return 0;
  const std::uint32_t aplicacion = ventana & ~mascara_ids_;
  for (std::uint32_t w = ventana; w != 0 && w != raiz_ && (w & ~mascara_ids_) == aplicacion;) {
    const auto p = pedir_xcb<xcb_get_property_reply_t>(
        c_, xcb_get_property(c_, 0, w, wm_protocols_, XCB_ATOM_ATOM, 0, 64), xcb_get_property_reply);
    if (!p) return 0;
    if (p->format == 32) {
      const auto* a = static_cast<const std::uint32_t*>(xcb_get_property_value(p.get()));
      const auto n = static_cast<std::size_t>(xcb_get_property_value_length(p.get())) / 4;
      if (std::find(a, a + n, ping_) != a + n) return w;
    }
    const auto t = pedir_xcb<xcb_query_tree_reply_t>(c_, xcb_query_tree(c_, w), xcb_query_tree_reply);
    if (!t) return 0;
    w = t->parent;
  }
  return 0;
}

// Answers to pings are sent to the root window, to those who listen there for changes of its
// children (Qt 5: of the root window itself). Listened to only while waiting: the rest of the time
// those changes would pile up.
void Acuses::escuchar_raiz(bool si) {
  const std::uint32_t mascara =
      si ? XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY : XCB_EVENT_MASK_NO_EVENT;
  xcb_change_window_attributes(c_, raiz_, XCB_CW_EVENT_MASK, &mascara);
}

// Reads what the server sent: answers to pings, and whatever else came meanwhile (dropped).
void Acuses::atender() {
  while (RespuestaXcb<xcb_generic_event_t> ev{xcb_poll_for_event(c_)}) {
    if ((ev->response_type & 0x7F) != XCB_CLIENT_MESSAGE) continue;
    const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(ev.get());
    if (m->type != wm_protocols_ || m->format != 32 || m->data.data32[0] != ping_) continue;
    const auto p =
        std::find_if(pings_.begin(), pings_.end(), [&](const Ping& p) { return p.id == m->data.data32[1]; });
    if (p == pings_.end()) continue;
    dar_por_leido({p->ventana, p->enviado});
    pings_.erase(p);
  }
  const auto viejo = Reloj::now() - 2 * PLAZO_RESPUESTA;
  std::erase_if(pings_, [&](const Ping& p) { return p.enviado < viejo; });
}

bool Acuses::leido(const Envio& e) const {
  const auto it = leido_hasta_.find(e.ventana);
  return it != leido_hasta_.end() && it->second >= e.cuando;
}

void Acuses::dar_por_leido(const Envio& e) {
  auto& hasta = leido_hasta_[e.ventana];
  hasta = std::max(hasta, e.cuando);
}

bool Acuses::esperar(std::span<const Envio> envios) {
  if (c_) atender();
  // One wait per window, for the last of its keys not yet known to be read.
  std::map<std::uint32_t, Reloj::time_point> ultimos;
  for (const Envio& e : envios) {
    if (leido(e)) continue;
    auto& cuando = ultimos[e.ventana];
    cuando = std::max(cuando, e.cuando);
  }
  struct Espera {
    Envio envio;
    std::uint32_t vigia;  // the window asked; 0: none could be
    Reloj::time_point limite;
  };
  std::vector<Espera> esperas;
  for (const auto& [ventana, cuando] : ultimos) {
    if (Reloj::now() >= cuando + PLAZO_RESPUESTA) continue;  // past any time allowed
    const std::uint32_t vigia = quien_responde(ventana);
    const Espera e{{ventana, cuando}, vigia, cuando + (vigia ? PLAZO_RESPUESTA : PLAZO_LECTURA)};
    // What the time allowed has passed for is taken as read, so that it is not asked about again.
    if (Reloj::now() >= e.limite)
      dar_por_leido(e.envio);
    else
      esperas.push_back(e);
  }
  if (esperas.empty()) return false;
  const bool preguntar = std::any_of(esperas.begin(), esperas.end(), [](const Espera& e) { return e.vigia; });
  if (preguntar) {
    escuchar_raiz(true);
    for (const Espera& e : esperas)
      if (e.vigia) enviar_ping(e.vigia, e.envio.ventana);
    xcb_flush(c_);
  }
  for (;;) {
    if (c_) atender();
    const auto ahora = Reloj::now();
    std::erase_if(esperas, [&](const Espera& e) {
      if (e.limite <= ahora) dar_por_leido(e.envio);
      return leido(e.envio);
    });
    if (esperas.empty()) break;
    const auto proximo =
        std::min_element(esperas.begin(), esperas.end(), [](const Espera& a, const Espera& b) {
          return a.limite < b.limite;
        })->limite;
    if (!c_ || xcb_connection_has_error(c_)) {
      std::this_thread::sleep_until(proximo);
      continue;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(proximo - ahora).count();
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(ms));
  }
  if (preguntar) {
    escuchar_raiz(false);
    xcb_flush(c_);
  }
  return true;
}

// Pings `vigia`, the window of the application that got the keys sent to `ventana`.
void Acuses::enviar_ping(std::uint32_t vigia, std::uint32_t ventana) {
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = vigia;
  m.type = wm_protocols_;
  m.data.data32[0] = ping_;
  m.data.data32[1] = ++serie_;
  m.data.data32[2] = vigia;
  xcb_send_event(c_, 0, vigia, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
  pings_.push_back({serie_, ventana, Reloj::now()});
}

}  // namespace kv::control
