#include "control/acuses_x11.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <random>
#include <thread>
#include <utility>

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
// children (Qt 5: of the root window itself). Listened to only while an answer is awaited: the
// rest of the time those changes would pile up.
void Acuses::escuchar_raiz(bool si) {
  if (!c_ || si == escuchando_) return;
  escuchando_ = si;
  const std::uint32_t mascara =
      si ? XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY : XCB_EVENT_MASK_NO_EVENT;
  xcb_change_window_attributes(c_, raiz_, XCB_CW_EVENT_MASK, &mascara);
  xcb_flush(c_);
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
    // Every ping to that window sent before this one is answered too: answers come in turn.
    const Envio leido{p->ventana, p->enviado};
    dar_por_leido(leido);
    const auto ahora = Reloj::now();
    auto& respuestas = respuestas_[leido.ventana];
    respuestas.push_back({leido.cuando, ahora});
    if (respuestas.size() > MAX_RESPUESTAS) respuestas.pop_front();
    colgadas_.erase(leido.ventana);
    std::erase_if(pings_,
                  [&](const Ping& q) { return q.ventana == leido.ventana && q.enviado <= leido.cuando; });
  }
  const auto viejo = Reloj::now() - 2 * PLAZO_RESPUESTA;
  std::erase_if(pings_, [&](const Ping& p) { return p.enviado < viejo; });
}

// The ping sent about `e`, or after it, to the same window, not yet answered.
const Acuses::Ping* Acuses::ping_tras(const Envio& e) const {
  for (const Ping& p : pings_)
    if (p.ventana == e.ventana && p.enviado >= e.cuando) return &p;
  return nullptr;
}

// Reads answers until `pendiente` tells that nothing is left to wait for; meanwhile it gives the
// time by which it must be asked again.
void Acuses::esperar_mientras(const std::function<std::optional<Reloj::time_point>()>& pendiente) {
  for (;;) {
    if (c_) atender();
    const auto proximo = pendiente();
    if (!proximo) return;
    if (!c_ || xcb_connection_has_error(c_)) {
      std::this_thread::sleep_until(*proximo);
      continue;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*proximo - Reloj::now()).count();
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(ms, 0)));
  }
}

// When the first answer to a ping sent after `e` came; none when none is known (the keys were
// taken as read when the time allowed had passed).
std::optional<Reloj::time_point> Acuses::respuesta_tras(const Envio& e) const {
  const auto it = respuestas_.find(e.ventana);
  if (it == respuestas_.end()) return std::nullopt;
  for (const Respuesta& r : it->second)
    if (r.ping >= e.cuando) return r.llegada;
  return std::nullopt;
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
    Reloj::time_point limite;
  };
  std::vector<Espera> esperas;
  for (const auto& [ventana, cuando] : ultimos) {
    if (Reloj::now() >= cuando + PLAZO_RESPUESTA) continue;  // past any time allowed
    const std::uint32_t vigia = quien_responde(ventana);
    const Espera e{{ventana, cuando}, cuando + (vigia ? PLAZO_RESPUESTA : PLAZO_LECTURA)};
    // What the time allowed has passed for is taken as read, so that it is not asked about again.
    if (Reloj::now() >= e.limite) {
      dar_por_leido(e.envio);
      continue;
    }
    esperas.push_back(e);
    // A ping sent after those keys that came while nobody listened is asked again.
    if (vigia && (!escuchando_ || !ping_tras(e.envio))) {
      escuchar_raiz(true);
      enviar_ping(vigia, ventana);
    }
  }
  if (esperas.empty()) return false;
  if (c_) xcb_flush(c_);
  esperar_mientras([&]() -> std::optional<Reloj::time_point> {
    const auto ahora = Reloj::now();
    std::erase_if(esperas, [&](const Espera& e) {
      if (e.limite <= ahora) dar_por_leido(e.envio);
      return leido(e.envio);
    });
    if (esperas.empty()) return std::nullopt;
    return std::min_element(esperas.begin(), esperas.end(),
                            [](const Espera& a, const Espera& b) { return a.limite < b.limite; })
        ->limite;
  });
  return true;
}

// Pings the application of `ventana`, when it answers pings, and listens for the answer.
void Acuses::pingear(std::uint32_t ventana) {
  // Asked once per window as long as the keys go there: a press at a time must cost no round trip.
  if (vigia_.first != ventana) vigia_ = {ventana, quien_responde(ventana)};
  if (vigia_.second == 0) return;
  escuchar_raiz(true);
  enviar_ping(vigia_.second, ventana);
  xcb_flush(c_);
}

void Acuses::preguntar(const Envio& e) {
  if (c_ && e.ventana != 0) pingear(e.ventana);
}

std::optional<Reloj::time_point> Acuses::esperar_respuesta(const Envio& e,
                                                           std::optional<Reloj::time_point> hasta) {
  if (!c_) return std::nullopt;
  atender();
  if (leido(e)) return respuesta_tras(e);
  const Ping* p = ping_tras(e);
  if (!p || colgadas_.contains(e.ventana)) return std::nullopt;
  const auto plazo = p->enviado + PLAZO_RESPUESTA;
  const auto limite = hasta ? std::min(*hasta, plazo) : plazo;
  if (Reloj::now() < limite) {
    // An answer that came while nobody listened is lost: the application is asked again.
    if (!escuchando_) pingear(e.ventana);
    esperar_mientras([&]() -> std::optional<Reloj::time_point> {
      if (leido(e) || Reloj::now() >= limite) return std::nullopt;
      return limite;
    });
  }
  if (leido(e)) return respuesta_tras(e);
  if (Reloj::now() >= plazo) colgadas_.insert(e.ventana);
  return std::nullopt;
}

void Acuses::esperar_hasta(Reloj::time_point t) {
  esperar_mientras([&]() -> std::optional<Reloj::time_point> {
    if (Reloj::now() >= t) return std::nullopt;
    return t;
  });
}

void Acuses::reposo() {
  if (!c_) return;
  atender();
  escuchar_raiz(false);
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
