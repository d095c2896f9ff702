// Remote input on the assisted computer: the thread "control" turns the technician's input
// messages into injected pointer, button, wheel and key events.
//
// Stages: the session hands whole messages to the thread's queue; `Control` maps each one to
// Windows-shaped events (virtual keys, flags, wheel data) and hands them to an `Inyector`;
// the X11 injector turns those into XTest events. Tests drive `Control` with a fake injector
// and check the events exactly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/runtime.h"
#include "proto/mensaje.h"

namespace kv::control {

// ---- The event layer --------------------------------------------------------------------------

inline constexpr std::uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTDOWN = 0x0008;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTUP = 0x0010;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEUP = 0x0040;
inline constexpr std::uint32_t MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr std::uint32_t MOUSEEVENTF_HWHEEL = 0x1000;

inline constexpr std::uint32_t KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr std::uint32_t KEYEVENTF_KEYUP = 0x0002;
inline constexpr std::uint32_t KEYEVENTF_UNICODE = 0x0004;
inline constexpr std::uint32_t KEYEVENTF_SCANCODE = 0x0008;

// Virtual keys named by the key table and the modifiers.
inline constexpr std::uint16_t VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_SHIFT = 0x10,
                               VK_CONTROL = 0x11, VK_MENU = 0x12, VK_ESCAPE = 0x1B, VK_SPACE = 0x20,
                               VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24, VK_LEFT = 0x25,
                               VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_INSERT = 0x2D,
                               VK_DELETE = 0x2E, VK_LWIN = 0x5B, VK_F1 = 0x70, VK_F12 = 0x7B;

// Every injected event carries 0 as its time and this as its extra information.
inline constexpr std::uintptr_t EXTRA_INYECTADO = 100;

// One mouse event: no movement; `datos` is the wheel amount (120 per notch) or 0.
struct EventoRaton {
  std::uint32_t banderas = 0;
  std::int32_t datos = 0;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t tiempo = 0;
  std::uintptr_t extra = EXTRA_INYECTADO;
  friend bool operator==(const EventoRaton&, const EventoRaton&) = default;
};

// One keyboard event: a virtual key with its scan code, or (with KEYEVENTF_UNICODE) virtual
// key 0 and one UTF-16 code unit as the scan code.
struct EventoTeclado {
  std::uint16_t vk = 0;
  std::uint16_t escaneo = 0;
  std::uint32_t banderas = 0;
  std::uint32_t tiempo = 0;
  std::uintptr_t extra = EXTRA_INYECTADO;
  friend bool operator==(const EventoTeclado&, const EventoTeclado&) = default;
};

using EventoEntrada = std::variant<EventoRaton, EventoTeclado>;

// A character about to be typed as a Unicode stroke, and whether the technician will be holding
// Shift then.
struct Proximo {
  char32_t caracter = 0;
  bool shift = false;
  friend bool operator==(const Proximo&, const Proximo&) = default;
};

// Where the events go: the platform's input functions. All calls come from the thread
// "control", one at a time.
class Inyector {
 public:
  virtual ~Inyector() = default;
  // Places the pointer at desktop pixel (x, y). False when it could not.
  virtual bool colocar_cursor(std::int32_t x, std::int32_t y) = 0;
  // Injects `eventos` in order as one uninterrupted batch; returns how many were injected.
  virtual std::size_t enviar(std::span<const EventoEntrada> eventos) = 0;
  // The virtual key of the key that produces `c` on the current keyboard layout (at any shift
  // level), or none when no key does.
  virtual std::optional<std::uint16_t> tecla_de_caracter(char32_t c) = 0;
  // The scan code of virtual key `vk` on the current keyboard layout; 0 when it has none.
  virtual std::uint16_t codigo_escaneo(std::uint16_t vk) = 0;
  // The characters about to be typed as Unicode strokes, in order, the next one first; each call
  // replaces the last. An injector that must set keys up for characters sets them up for
  // several at once. Nothing by default.
  virtual void anunciar(std::span<const Proximo> proximos) { (void)proximos; }
  // No input is waiting: what the injector keeps up only while it types may go. Nothing by
  // default.
  virtual void reposo() {}
};

// ---- Mapping messages to events ---------------------------------------------------------------

// The virtual key of a named key or function key (`Caracter` has none): `Funcion` 1 … 11 are
// F1 … F11, any other number is F12.
std::optional<std::uint16_t> tecla_virtual(const proto::Tecla& t) noexcept;

// True for the virtual keys sent with KEYEVENTF_EXTENDEDKEY.
bool es_extendida(std::uint16_t vk) noexcept;

// Wheel notches from the peer are capped to this many per message and direction, so that a
// hostile amount can neither overflow the wheel data nor click for hours.
inline constexpr std::int64_t MAX_MUESCAS = 1000;

// The pointer position for fractions (x, y) of `area`: clamped to the monitor, NaN as 0,
// 0 → first pixel, 1 → last pixel, halves rounded away from zero.
struct Punto {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Punto&, const Punto&) = default;
};
Punto punto_en_area(std::int32_t x0, std::int32_t y0, std::uint32_t ancho, std::uint32_t alto, float x,
                    float y) noexcept;

// Shows the messages queued behind the one being applied to `ver`, oldest first, until it returns
// false (see `Receptor::mirar`).
using MirarCola = std::function<void(const std::function<bool(const Mensaje&)>& ver)>;

// At most this many characters are announced to the injector ahead of their strokes.
inline constexpr std::size_t MAX_PROXIMOS = 64;

// The state of the thread "control": the modifiers it holds for the technician and every key
// and mouse button pressed through it and not yet released. Injection failures are ignored.
class Control {
 public:
  // `detener` tells that nothing more may be typed (the session has ended, or the technician
  // has gone silent): a text being typed stops at the next character boundary. `siguientes`
  // shows what is queued behind the message being applied, so that the characters it will type
  // are announced with the message's own.
  explicit Control(Inyector& inyector, std::function<bool()> detener = {}, MirarCola siguientes = {})
      : in_(inyector), detener_(std::move(detener)), siguientes_(std::move(siguientes)) {}

  // Acts on one message of the input queue; kinds other than the six input kinds are ignored.
  // A `Texto` is typed one character per batch, so that the session's end or the technician's
  // silence stops it between two characters; a NUL anywhere refuses the whole text.
  void aplicar(const Mensaje& m);
  // Places the pointer on the captured monitor at fractions (x, y).
  void move_pointer(float x, float y);
  // Presses and releases modifiers (Control, Shift, Alt, Windows, in that order) until the
  // held set equals `deseado`; the held set takes `deseado` even when an injection failed.
  void sync_modifiers(const proto::Modificadores& deseado);
  // The queue closed, or the technician went silent: releases the modifiers, then every other
  // key and button still held. Injects nothing when nothing is held.
  void terminar();

  const proto::Modificadores& retenidos() const noexcept { return retenidos_; }
  // True while some key (modifiers included) or mouse button is held.
  bool sostiene() const noexcept { return !teclas_.empty() || botones_ != 0; }

 private:
  // With `y_suelta`, the press and its release go in one batch.
  void tecla(std::uint16_t vk, bool pulsada, std::uint32_t banderas_extra, bool y_suelta = false);
  // Whether the message queued right behind the one being applied releases `t`.
  bool suelta_detras(const proto::Tecla& t) const;
  void boton(proto::Boton b, bool pulsado);
  void rueda(std::uint32_t bandera, std::int32_t muescas, std::int32_t signo);
  void evento_tecla(const proto::EventoTecla& e);
  void texto(const std::string& t);
  EventoTeclado evento_de_tecla(std::uint16_t vk, bool pulsada, std::uint32_t banderas_extra);
  void enviar_uno(const EventoEntrada& e);
  void anunciar(std::string_view resto, char32_t caracter = 0);

  Inyector& in_;
  std::function<bool()> detener_;
  MirarCola siguientes_;
  proto::Modificadores retenidos_;
  std::map<std::uint16_t, std::uint32_t> teclas_;  // held virtual key → the flags it was pressed with
  std::uint8_t botones_ = 0;                       // held mouse buttons, bit per `Boton`
  std::optional<proto::Tecla> suelta_hecha_;       // a tap's key, whose release went with its press
};

// Appends the press and release of each UTF-16 unit of `c` (a Unicode stroke) to `eventos`.
void trazo_unicode(char32_t c, std::vector<EventoEntrada>& eventos);

// ---- The thread ------------------------------------------------------------------------------

// Tells whether the technician has gone silent (nothing heard from it for a while).
using Callado = std::function<bool()>;

// While something is held, the thread looks at `callado` this often even when no input comes.
inline constexpr auto PAUSA_CALLADO = std::chrono::milliseconds(250);

// The body of the thread "control" with a given injector: applies every message of the queue
// in order and, once the queue is closed (the session has ended), drops what is still queued,
// stops a text being typed and releases what it still holds. While `callado` says so, it does
// the same without ending: a technician gone without a word types nothing more, and holds no
// key down, whatever it left queued; once heard again, what comes next is applied.
void run_input_thread(Receptor<Mensaje> cola, Inyector& inyector, Callado callado = {});
// The same on the X11 injector of the display named by $DISPLAY (or `pantalla`). Without a
// display the messages are drained and dropped; the reason goes to standard error once.
void run_input_thread(Receptor<Mensaje> cola, const std::string& pantalla = {}, Callado callado = {});

// Starts the thread "control" running `run_input_thread`; it ends on its own when the queue
// closes. If the thread cannot be created this panics with "hilo de control".
void iniciar_hilo_control(Receptor<Mensaje> cola, std::string pantalla = {}, Callado callado = {});

// The XTest injector on its own connection to `pantalla` ($DISPLAY when empty).
Resultado<std::unique_ptr<Inyector>> crear_inyector_x11(const std::string& pantalla = {});

// Puts back on `pantalla` ($DISPLAY when empty) what injectors of runs that ended without their
// clean-up (a killed program) left changed there: keys and buttons go up, keys get their repeat
// back, spare keycodes their emptiness. Meant for the program's start, before any session.
// Blocking (a few round trips, none when nothing was left).
void restore_input_left_behind(const std::string& pantalla = {});

}  // namespace kv::control
