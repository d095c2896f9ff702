// The injector on X11: XTest on the thread's own display connection.
//
// Virtual keys map to keysyms and then to the keycodes of the current keyboard map. A character
// that no key produces at the current shift level is typed by binding a spare keycode (one
// without symbols) to its keysym for a while; the spares are used in turn, and a spare is not
// rebound within 20 ms of its last use, because a client that has not yet read the previous
// key event would look it up in the new map and read the wrong symbol. A binding stays until its
// spare is needed for another character, so repeated characters cost no map change.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "base/hilos.h"
#include "base/panico.h"
#include "control/control.h"

namespace kv::control {
namespace {

using namespace std::chrono_literals;

constexpr auto ESPERA_REASIGNAR = 20ms;
constexpr std::size_t MAX_RESERVAS = 32;

struct Nombrada {
  std::uint16_t vk;
  KeySym sym;
};
// The keys the session names, the modifiers, and the US punctuation keys.
constexpr Nombrada NOMBRADAS[] = {
    {VK_BACK, XK_BackSpace},    {VK_TAB, XK_Tab},       {VK_RETURN, XK_Return}, {VK_SHIFT, XK_Shift_L},
    {VK_CONTROL, XK_Control_L}, {VK_MENU, XK_Alt_L},    {VK_ESCAPE, XK_Escape}, {VK_SPACE, XK_space},
    {VK_PRIOR, XK_Prior},       {VK_NEXT, XK_Next},     {VK_END, XK_End},       {VK_HOME, XK_Home},
    {VK_LEFT, XK_Left},         {VK_UP, XK_Up},         {VK_RIGHT, XK_Right},   {VK_DOWN, XK_Down},
    {VK_INSERT, XK_Insert},     {VK_DELETE, XK_Delete}, {VK_LWIN, XK_Super_L},  {0xBA, XK_semicolon},
    {0xBB, XK_equal},           {0xBC, XK_comma},       {0xBD, XK_minus},       {0xBE, XK_period},
    {0xBF, XK_slash},           {0xC0, XK_grave},       {0xDB, XK_bracketleft}, {0xDC, XK_backslash},
    {0xDD, XK_bracketright},    {0xDE, XK_apostrophe},  {0xE2, XK_less},
};
// Virtual keys handed out for keys of other layouts (the OEM-specific range).
constexpr std::uint16_t VK_LIBRES[] = {0x92, 0x93, 0x94, 0x95, 0x96, 0xE3, 0xE4, 0xE6, 0xE9, 0xEA, 0xEB,
                                       0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5};

KeySym simbolo_de_vk(std::uint16_t vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= VK_F1 && vk <= VK_F12) return XK_F1 + (vk - VK_F1);
  for (const auto& n : NOMBRADAS)
    if (n.vk == vk) return n.sym;
  return NoSymbol;
}

std::optional<std::uint16_t> vk_de_simbolo(KeySym s) {
  if (s >= XK_a && s <= XK_z) return static_cast<std::uint16_t>('A' + (s - XK_a));
  if (s >= XK_A && s <= XK_Z) return static_cast<std::uint16_t>(s);
  if (s >= XK_0 && s <= XK_9) return static_cast<std::uint16_t>(s);
  if (s >= XK_F1 && s <= XK_F12) return static_cast<std::uint16_t>(VK_F1 + (s - XK_F1));
  for (const auto& n : NOMBRADAS)
    if (n.sym == s) return n.vk;
  return std::nullopt;
}

// The keysym that types `c`: control characters that have a key of their own map to it.
KeySym simbolo_de_caracter(char32_t c) {
  switch (c) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0A:
    case 0x0D:
      return XK_Return;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x80 && c < 0xA0) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return NoSymbol;
  if (c < 0x100) return c;  // Latin-1 keysyms are the code points themselves
  return 0x01000000 | c;
}

class InyectorX11 final : public Inyector {
 public:
  explicit InyectorX11(Display* d) : d_(d) { buscar_reservas(); }

  ~InyectorX11() override {
    // Whatever is still down goes up, and the borrowed keycodes get their emptiness back.
    for (KeyCode k : pulsadas_) XTestFakeKeyEvent(d_, k, False, CurrentTime);
    for (unsigned b : botones_) XTestFakeButtonEvent(d_, b, False, CurrentTime);
    XSync(d_, False);
    for (auto& r : reservas_) {
      if (r.sym == NoSymbol) continue;
      esperar_reasignable(r);
      KeySym vacio[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d_, r.k, 2, vacio, 1);
    }
    XSync(d_, False);
    XCloseDisplay(d_);
  }

  bool colocar_cursor(std::int32_t x, std::int32_t y) override {
    atender();
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XFlush(d_);
    return true;
  }

  std::size_t enviar(std::span<const EventoEntrada> eventos) override {
    atender();
    std::size_t n = 0;
    for (const auto& e : eventos) {
      const bool ok = std::holds_alternative<EventoRaton>(e) ? raton(std::get<EventoRaton>(e))
                                                             : teclado(std::get<EventoTeclado>(e));
      if (ok) ++n;
    }
    // The server has the whole batch before the next message is looked at.
    XSync(d_, False);
    return n;
  }

  std::optional<std::uint16_t> tecla_de_caracter(char32_t c) override {
    atender();
    const KeySym s = simbolo_de_caracter(c);
    if (s == NoSymbol) return std::nullopt;
    const KeyCode k = XKeysymToKeycode(d_, s);
    if (k == 0 || es_reserva(k)) return std::nullopt;
    return vk_de_keycode(k);
  }

  std::uint16_t codigo_escaneo(std::uint16_t vk) override {
    atender();
    const KeyCode k = keycode_de_vk(vk);
    return k >= 8 ? static_cast<std::uint16_t>(k - 8) : 0;
  }

 private:
  struct Reserva {
    KeyCode k;
    KeySym sym = NoSymbol;
    Reloj::time_point uso{};
  };

  // Reads what the server sent: keyboard map changes refresh Xlib's copy.
  void atender() {
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    }
  }

  void buscar_reservas() {
    int min = 0, max = 0, por = 0;
    XDisplayKeycodes(d_, &min, &max);
    KeySym* mapa = XGetKeyboardMapping(d_, static_cast<KeyCode>(min), max - min + 1, &por);
    if (!mapa) return;
    for (int k = max; k >= min && reservas_.size() < MAX_RESERVAS; --k) {
      const KeySym* fila = mapa + static_cast<std::ptrdiff_t>(k - min) * por;
      if (std::all_of(fila, fila + por, [](KeySym s) { return s == NoSymbol; }))
        reservas_.push_back(Reserva{static_cast<KeyCode>(k)});
    }
    XFree(mapa);
  }

  bool es_reserva(KeyCode k) const {
    return std::any_of(reservas_.begin(), reservas_.end(), [k](const Reserva& r) { return r.k == k; });
  }

  void esperar_reasignable(const Reserva& r) {
    const auto listo = r.uso + ESPERA_REASIGNAR;
    const auto ahora = Reloj::now();
    if (listo > ahora) std::this_thread::sleep_for(listo - ahora);
  }

  std::uint16_t vk_de_keycode(KeyCode k) {
    const KeySym base = XkbKeycodeToKeysym(d_, k, 0, 0);
    std::optional<std::uint16_t> vk = vk_de_simbolo(base);
    if (!vk) {
      for (const auto& [v, kc] : keycode_por_vk_)
        if (kc == k && std::find(std::begin(VK_LIBRES), std::end(VK_LIBRES), v) != std::end(VK_LIBRES))
          vk = v;
    }
    if (!vk) {
      for (std::uint16_t v : VK_LIBRES)
        if (!keycode_por_vk_.contains(v)) {
          vk = v;
          break;
        }
    }
    if (!vk) return 0;
    keycode_por_vk_[*vk] = k;
    return *vk;
  }

  KeyCode keycode_de_vk(std::uint16_t vk) {
    if (auto it = keycode_por_vk_.find(vk); it != keycode_por_vk_.end()) return it->second;
    const KeySym s = simbolo_de_vk(vk);
    return s == NoSymbol ? 0 : XKeysymToKeycode(d_, s);
  }

  // The keycode that types `c` now: its own key when the current shift level gives it,
  // otherwise a spare bound to it.
  KeyCode keycode_para(char32_t c) {
    const KeySym s = simbolo_de_caracter(c);
    if (s == NoSymbol) return 0;
    const KeyCode k = XKeysymToKeycode(d_, s);
    if (k != 0 && !es_reserva(k)) {
      XkbStateRec st{};
      XkbGetState(d_, XkbUseCoreKbd, &st);
      const unsigned mods = st.mods & (ShiftMask | LockMask | Mod5Mask);
      if (mods == 0 && XkbKeycodeToKeysym(d_, k, 0, 0) == s) return k;
      if (mods == ShiftMask && XkbKeycodeToKeysym(d_, k, 0, 1) == s) return k;
    }
    for (auto& r : reservas_)
      if (r.sym == s) return r.k;
    if (reservas_.empty()) return 0;
    auto r = std::min_element(reservas_.begin(), reservas_.end(),
                              [](const Reserva& a, const Reserva& b) { return a.uso < b.uso; });
    esperar_reasignable(*r);
    // Xlib clients refetch their copy of the map on each change; changes that arrive while a
    // refetch is under way can be lost there, so changes are spaced out as well.
    const auto listo = ultimo_cambio_ + ESPERA_REASIGNAR;
    if (const auto ahora = Reloj::now(); listo > ahora) std::this_thread::sleep_for(listo - ahora);
    KeySym par[2] = {s, s};
    XChangeKeyboardMapping(d_, r->k, 2, par, 1);
    XSync(d_, False);
    ultimo_cambio_ = Reloj::now();
    r->sym = s;
    return r->k;
  }

  void marcar_uso(KeyCode k) {
    for (auto& r : reservas_)
      if (r.k == k) r.uso = Reloj::now();
  }

  bool tecla_x(KeyCode k, bool pulsada) {
    if (k == 0) return false;
    XTestFakeKeyEvent(d_, k, pulsada ? True : False, CurrentTime);
    if (pulsada)
      pulsadas_.insert(k);
    else
      pulsadas_.erase(k);
    marcar_uso(k);
    return true;
  }

  bool boton_x(unsigned b, bool pulsado) {
    XTestFakeButtonEvent(d_, b, pulsado ? True : False, CurrentTime);
    if (pulsado)
      botones_.insert(b);
    else
      botones_.erase(b);
    return true;
  }

  bool muescas(std::int64_t n, unsigned positivo, unsigned negativo) {
    const unsigned b = n > 0 ? positivo : negativo;
    for (std::int64_t i = 0; i < (n > 0 ? n : -n); ++i) {
      XTestFakeButtonEvent(d_, b, True, CurrentTime);
      XTestFakeButtonEvent(d_, b, False, CurrentTime);
    }
    return n != 0;
  }

  bool raton(const EventoRaton& e) {
    bool ok = false;
    const std::pair<std::uint32_t, std::pair<unsigned, bool>> botones[] = {
        {MOUSEEVENTF_LEFTDOWN, {1, true}},   {MOUSEEVENTF_LEFTUP, {1, false}},
        {MOUSEEVENTF_RIGHTDOWN, {3, true}},  {MOUSEEVENTF_RIGHTUP, {3, false}},
        {MOUSEEVENTF_MIDDLEDOWN, {2, true}}, {MOUSEEVENTF_MIDDLEUP, {2, false}},
    };
    for (const auto& [bandera, boton] : botones)
      if (e.banderas & bandera) ok = boton_x(boton.first, boton.second) || ok;
    // Wheel data counts 120 per notch; negative vertical data turns towards the user (button 5).
    if (e.banderas & MOUSEEVENTF_WHEEL) ok = muescas(-static_cast<std::int64_t>(e.datos) / 120, 5, 4) || ok;
    if (e.banderas & MOUSEEVENTF_HWHEEL) ok = muescas(static_cast<std::int64_t>(e.datos) / 120, 7, 6) || ok;
    return ok;
  }

  bool teclado(const EventoTeclado& e) {
    const bool pulsada = !(e.banderas & KEYEVENTF_KEYUP);
    if (!(e.banderas & KEYEVENTF_UNICODE)) return tecla_x(keycode_de_vk(e.vk), pulsada);
    const std::uint16_t u = e.escaneo;
    const bool alta = u >= 0xD800 && u <= 0xDBFF;
    const bool baja = u >= 0xDC00 && u <= 0xDFFF;
    if (!pulsada) {
      if (alta) return true;  // the character is released with its low unit
      auto it = unicode_pulsadas_.find(u);
      if (it == unicode_pulsadas_.end()) return false;
      const KeyCode k = it->second;
      unicode_pulsadas_.erase(it);
      return tecla_x(k, false);
    }
    if (alta) {
      alta_pendiente_ = u;
      return true;
    }
    char32_t c = u;
    if (baja) {
      if (alta_pendiente_ == 0) return false;
      c = 0x10000 + ((char32_t(alta_pendiente_) - 0xD800) << 10) + (u - 0xDC00);
    }
    alta_pendiente_ = 0;
    const KeyCode k = keycode_para(c);
    if (k == 0) return false;
    unicode_pulsadas_[u] = k;
    return tecla_x(k, true);
  }

  Display* d_;
  std::vector<Reserva> reservas_;
  std::map<std::uint16_t, KeyCode> keycode_por_vk_;  // virtual keys learnt from characters
  std::map<std::uint16_t, KeyCode> unicode_pulsadas_;
  std::set<KeyCode> pulsadas_;
  std::set<unsigned> botones_;
  std::uint16_t alta_pendiente_ = 0;
  Reloj::time_point ultimo_cambio_{};
};

}  // namespace

Resultado<std::unique_ptr<Inyector>> crear_inyector_x11(const std::string& pantalla) {
  Display* d = XOpenDisplay(pantalla.empty() ? nullptr : pantalla.c_str());
  if (!d) return fallo("no se pudo abrir la pantalla X");
  int evento = 0, error = 0, mayor = 0, menor = 0;
  if (!XTestQueryExtension(d, &evento, &error, &mayor, &menor)) {
    XCloseDisplay(d);
    return fallo("la pantalla X no tiene la extensión XTEST");
  }
  return std::unique_ptr<Inyector>(std::make_unique<InyectorX11>(d));
}

// ---- The thread on the X11 injector ---------------------------------------------------------

namespace {

// Stands in when no display can be opened: every injection fails.
class InyectorNulo final : public Inyector {
 public:
  bool colocar_cursor(std::int32_t, std::int32_t) override { return false; }
  std::size_t enviar(std::span<const EventoEntrada>) override { return 0; }
  std::optional<std::uint16_t> tecla_de_caracter(char32_t) override { return std::nullopt; }
  std::uint16_t codigo_escaneo(std::uint16_t) override { return 0; }
};

}  // namespace

void run_input_thread(Receptor<Mensaje> cola, const std::string& pantalla, Callado callado) {
  auto in = crear_inyector_x11(pantalla);
  if (!in) {
    std::fprintf(stderr, "control: %s\n", in.error().completo().c_str());
    InyectorNulo nulo;
    run_input_thread(std::move(cola), nulo, std::move(callado));
    return;
  }
  run_input_thread(std::move(cola), **in, std::move(callado));
}

void iniciar_hilo_control(Receptor<Mensaje> cola, std::string pantalla, Callado callado) {
  // Ends when the session drops its sender (at the latest when the runtime stops at exit).
  if (!iniciar_hilo("control", [cola = std::move(cola), pantalla = std::move(pantalla),
                                callado = std::move(callado)](std::stop_token) mutable {
        run_input_thread(std::move(cola), pantalla, std::move(callado));
      }))
    panic("hilo de control");
}

}  // namespace kv::control
