// When the applications that key events went to have read them.
//
// Applications look a key up in the keyboard map in force when they get to its event, not in
// the one of the moment it was pressed; on a busy computer, or while a browser loads a page,
// that can be a second or more later. So a key's binding may change only once the application
// has read the key's events. Toolkits answer the window manager's ping (_NET_WM_PING) when they
// get to it among their events, after those queued before it: an answer to a ping sent after
// the keys says they were read. An application that takes no part in pings, or none that could
// be asked, is given a fixed time instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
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

 private:
  struct Ping {
    std::uint32_t id;
    std::uint32_t ventana;
    Reloj::time_point enviado;
  };

  std::uint32_t quien_responde(std::uint32_t ventana);
  void escuchar_raiz(bool si);
  void enviar_ping(std::uint32_t vigia, std::uint32_t ventana);
  void atender();
  bool leido(const Envio& e) const;
  void dar_por_leido(const Envio& e);

  xcb_connection_t* c_ = nullptr;
  std::uint32_t raiz_ = 0;
  std::uint32_t mascara_ids_ = 0;  // the bits of a window's number that its client chooses
  std::uint32_t wm_protocols_ = 0, ping_ = 0;
  std::uint32_t serie_ = 0;
  std::vector<Ping> pings_;  // sent and not yet answered
  // Per window, up to when its application is known to have read its keys.
  std::map<std::uint32_t, Reloj::time_point> leido_hasta_;
};

}  // namespace kv::control
