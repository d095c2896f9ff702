// When the applications that key events went to have read them.
//
// Applications look a key up in the keyboard map in force when they get to its event, not in
// the one of the moment it was pressed; on a busy computer, or while a browser loads a page,
// that can be a second or more later. So a key's binding may change only once the application
// has read the key's events. Toolkits answer the window manager's ping (_NET_WM_PING) when they
// get to it among their events, after those queued before it: an answer to a ping sent after
// the keys says they were read. An application that takes no part in pings, or none that could
// be asked, is given a fixed time instead.
//
// The same answers set the pace of the keys: an input method may handle a key while the
// application goes on reading its events (ibus in GTK 4 does so in a nested main loop, and hands
// back the keys read meanwhile first), so the next key goes out only once the application has
// read the last one and has had time to hand it through.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/runtime.h"

struct xcb_connection_t;

namespace kv::control {

// How long after its keys were sent an application that cannot be asked is taken to have read
// them: well past the delays that busy computers were seen to have.
inline constexpr auto PLAZO_LECTURA = std::chrono::milliseconds(1500);
// How long an application that takes part in pings is waited for before it is taken as hung.
inline constexpr auto PLAZO_RESPUESTA = std::chrono::milliseconds(5000);

// Key events sent to a window: the last of them sent at `cuando`.
struct Envio {
  std::uint32_t ventana = 0;  // the window that had the keyboard then; 0: unknown
  Reloj::time_point cuando{};
};

// Asks applications on an X display, on a connection of its own, whether they have read their
// key events. Every request is checked there: a window gone meanwhile is no X error for anyone.
class Acuses {
 public:
  explicit Acuses(const std::string& pantalla);
  ~Acuses();
  Acuses(const Acuses&) = delete;
  Acuses& operator=(const Acuses&) = delete;

  // The window that key events go to now: the focus window or, while the focus follows the
  // pointer, the innermost window under it. 0 when none or unknown.
  std::uint32_t destino();

  // Returns once every application of `envios` has read the key events sent to its window until
  // the envio's time: it answered a ping sent after them, or the time allowed has passed
  // (`PLAZO_LECTURA` after the keys, or `PLAZO_RESPUESTA` when it was asked and did not answer).
  // Whether it had to wait.
  bool esperar(std::span<const Envio> envios);

  // After a key press sent to `e.ventana` until `e.cuando`: asks its application, when it answers
  // pings, to say when it has read it. No wait.
  void preguntar(const Envio& e);
  // Returns once the application asked about `e` (`preguntar`) has read it, with the moment its
  // answer came. None, at once, when it was not asked (it takes no part in pings) or has left a
  // ping unanswered for `PLAZO_RESPUESTA`: it is then taken as hung, and not waited for, until it
  // answers again. None too when it does not answer within that time, or by `hasta`.
  std::optional<Reloj::time_point> esperar_respuesta(const Envio& e,
                                                     std::optional<Reloj::time_point> hasta = std::nullopt);
  // Returns at `t`, reading the answers that come meanwhile as they come.
  void esperar_hasta(Reloj::time_point t);
  // Nothing to type for now: stops listening for answers (asked again when they are needed).
  void reposo();

 private:
  struct Ping {
    std::uint32_t id;
    std::uint32_t ventana;
    Reloj::time_point enviado;
  };

  std::uint32_t quien_responde(std::uint32_t ventana);
  void escuchar_raiz(bool si);
  void enviar_ping(std::uint32_t vigia, std::uint32_t ventana);
  void pingear(std::uint32_t ventana);
  const Ping* ping_tras(const Envio& e) const;
  void atender();
  void esperar_mientras(const std::function<std::optional<Reloj::time_point>()>& pendiente);
  bool leido(const Envio& e) const;
  std::optional<Reloj::time_point> respuesta_tras(const Envio& e) const;
  void dar_por_leido(const Envio& e);

  xcb_connection_t* c_ = nullptr;
  std::uint32_t raiz_ = 0;
  std::uint32_t mascara_ids_ = 0;  // the bits of a window's number that its client chooses
  std::uint32_t wm_protocols_ = 0, ping_ = 0;
  std::uint32_t serie_ = 0;
  bool escuchando_ = false;  // the root window's changes, where answers come
  std::vector<Ping> pings_;  // sent and not yet answered
  // Per window, up to when its application is known to have read its keys.
  std::map<std::uint32_t, Reloj::time_point> leido_hasta_;
  // Per window, its latest answers: when the ping was sent, and when the answer came.
  struct Respuesta {
    Reloj::time_point ping, llegada;
  };
  static constexpr std::size_t MAX_RESPUESTAS = 16;
  std::map<std::uint32_t, std::deque<Respuesta>> respuestas_;
  std::set<std::uint32_t> colgadas_;                 // windows whose application left a ping unanswered
  std::pair<std::uint32_t, std::uint32_t> vigia_{};  // the last window asked about, and who answers for it
};

}  // namespace kv::control
