// The injector on X11: XTest on the thread's own display connection.
//
// Virtual keys map to keysyms and then to the keycodes of the current keyboard map. A character
// that no key produces in the current state (layout group, shift level, locks) is typed by
// binding a spare keycode (one without symbols) to its keysym for a while; the spares are used
// least recently used first. A binding stays until its spare is needed for another character, so
// repeated characters cost no map change. The person's Caps Lock must change none of these
// characters, and the lock itself is never touched: applications upper-case what a key types
// unless its key type uses Lock to pick the level, and GTK counts Lock as used only when that
// level types something else than the first. So a spare has a key type that consumes Lock, and
// its symbol only on the level that the keyboard's state picks. The others have none, but for
// the first, which then holds VoidSymbol, a symbol that types nothing: some (kitty) take a key
// with nothing at its first level for no key at all.
//
// Applications catch up with a change of the map at their own pace. Chromium reads the new map
// on a connection of its own, some tens of milliseconds late, and reads a key pressed meanwhile
// by the old one; Xlib sets up its copy of the map on a client's first key, missing a change made
// meanwhile. So a spare is pressed only `ASENTAR` after its binding (after the application read
// the binding, when it says so: one busy then gets to the new map late), and the map changes only
// `ASENTAR` after the last key event. And nearly every toolkit looks a key up in the map in force
// when it gets to the key's event, which on a busy computer can be a second or more after it was
// sent: a spare that was pressed is bound again, or emptied, only once the application that got
// it has read it (acuses_x11.h). To keep pace with the technician all the same, the characters
// announced ahead (`anunciar`) that will need spares are bound with the one typed now, in one
// change, and the waits are paid once for all of them. And since Qt 5 starts its keyboard state
// anew with every new map, forgetting the person's locks and any modifier held, every change of
// the map is followed by a change of the keyboard state that nobody can notice
// (`repetir_estado`), which hands every client the whole state again.
//
// The person may change the layout at any moment (another layout, the same one reloaded, a
// keymap edited). Before each key the map is checked against the one this injector knows, with
// its own bindings in it; when someone else changed it, what was learnt of the old map (the
// spares, their bindings, the keys found for characters) is forgotten and found again.
//
// What the injector changes and puts back at its end (keys and buttons held, keys without their
// repeat, spare bindings) is written down before each change (see rastro.h), so that the next
// start of the program mends what a killed run left.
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
#include <deque>
#include <map>
#include <span>
#include <system_error>
#include <thread>

#include "base/hilos.h"
#include "base/panico.h"
#include "control/acuses_x11.h"
#include "control/control.h"
#include "control/rastro.h"

namespace kv::control {
namespace {

using namespace std::chrono_literals;

// How long the display's clients get to catch up with a change of the keyboard map before the
// changed keys are pressed, and with a key event before the map changes again.
constexpr auto ASENTAR = 150ms;
// Different keys go out no faster than people type them, however fast they come: input methods
// follow a person's pace, not a program's. ibus in GTK 4 hands a key to its daemon and reads the
// next one while it waits for the answer, and then types the later key first; Firefox with ibus
// takes a press with the same time and keycode as one it still holds for a copy of it, and drops
// it. So a key other than the last one pressed goes down `COMPAS` after the last press and after
// its application read it (when it says so, acuses_x11.h), longer on a busy computer; and every
// press gets a millisecond of its own, after the last key event's.
constexpr auto COMPAS = 30ms;
constexpr auto SEPARACION = 2ms;
// The same key again needs no order kept, only to be handed through: it goes `REPETICION` after
// the application read the last press (when it says so), which keeps up with a desktop's fastest
// repeat (every 25 ms).
constexpr auto REPETICION = 5ms;
// Either goes only `ENTREGA` after the application was seen running after that wait. An
// application stopped (on a busy computer) right after it read a key gets its input method's
// answer only once it runs again, and Firefox with ibus loses one of two identical presses when
// the second comes while its input method still has the first.
constexpr auto ENTREGA = 10ms;
// An answer later than this tells of a busy application (its waiting is waited for anyway), not of
// a busy computer: it counts as this much.
constexpr auto DEMORA_MAXIMA = 50ms;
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

// The keyboard map as the core protocol gives it: keycodes `min` … `max`, `por` keysyms each.
struct MapaTeclado {
  int min = 0, max = 0, por = 0;
  std::vector<KeySym> simbolos;

  static MapaTeclado leer(Display* d) {
    MapaTeclado m;
    XDisplayKeycodes(d, &m.min, &m.max);
    KeySym* t = XGetKeyboardMapping(d, static_cast<KeyCode>(m.min), m.max - m.min + 1, &m.por);
    if (!t) return MapaTeclado{};
    m.simbolos.assign(t, t + static_cast<std::ptrdiff_t>(m.max - m.min + 1) * m.por);
    XFree(t);
    return m;
  }
  std::span<const KeySym> fila(KeyCode k) const {
    if (k < min || k > max || por <= 0) return {};
    return std::span(simbolos).subspan(static_cast<std::size_t>(k - min) * por,
                                       static_cast<std::size_t>(por));
  }
  // Takes the server's row of `k` (read with the same width).
  void poner_fila(KeyCode k, std::span<const KeySym> f) {
    if (k < min || k > max || f.size() != static_cast<std::size_t>(por)) return;
    std::copy(f.begin(), f.end(), simbolos.begin() + static_cast<std::ptrdiff_t>(k - min) * por);
  }
  bool vacia(KeyCode k) const {
    const auto f = fila(k);
    return std::all_of(f.begin(), f.end(), [](KeySym s) { return s == NoSymbol; });
  }
  bool operator==(const MapaTeclado&) const = default;
};

// Two rows with the same symbols (maps of different widths pad them with NoSymbol).
bool misma_fila(std::span<const KeySym> a, std::span<const KeySym> b) {
  auto sin_relleno = [](std::span<const KeySym> f) {
    while (!f.empty() && f.back() == NoSymbol) f = f.first(f.size() - 1);
    return f;
  };
  a = sin_relleno(a);
  b = sin_relleno(b);
  return !a.empty() && std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The first key type of `xkb` under which Lock picks a level instead of changing the symbol's
// case: Lock among its modifiers and kept by none of its levels. In every common keymap that is
// the canonical ALPHABETIC type (the two canonical types before it never hold Lock); -1 when the
// keymap has none.
int tipo_que_consume_bloqueo(const XkbDescRec* xkb) {
  if (!xkb || !xkb->map) return -1;
  for (int i = 0; i < xkb->map->num_types; ++i) {
    const XkbKeyTypeRec& t = xkb->map->types[i];
    const bool guarda = t.preserve && std::any_of(t.preserve, t.preserve + t.map_count,
                                                  [](const XkbModsRec& p) { return p.mask & LockMask; });
    if ((t.mods.mask & LockMask) && !guarda) return i;
  }
  return -1;
}

// Turns the display's own repeat of key `k` on or off. The keyboard extension counts a key's
// repeat in its description of the keyboard and announces its change as a change of the map:
// `repetir_estado` after it (Qt 5).
void poner_repeticion(Display* d, KeyCode k, bool activa) {
  XKeyboardControl c{};
  c.key = k;
  c.auto_repeat_mode = activa ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &c);
}

// Gives keycode `k` no symbols, as a spare has before it is bound.
void vaciar(Display* d, KeyCode k) {
  KeySym vacio[2] = {NoSymbol, NoSymbol};
  XChangeKeyboardMapping(d, k, 2, vacio, 1);
}

void esperar_hasta(Reloj::time_point t) {
  if (const auto ahora = Reloj::now(); t > ahora) std::this_thread::sleep_for(t - ahora);
}

// A real modifier (Mod1 … Mod5) that no key carries, no key type reads and no indicator shows;
// 0 when every one is taken.
unsigned modificador_libre(Display* d) {
  unsigned usados = ShiftMask | LockMask | ControlMask;
  if (XModifierKeymap* mm = XGetModifierMapping(d)) {
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < mm->max_keypermod; ++j)
        if (mm->modifiermap[i * mm->max_keypermod + j] != 0) usados |= 1u << i;
    XFreeModifiermap(mm);
  } else {
    return 0;
  }
  XkbDescPtr x = XkbGetMap(d, XkbKeyTypesMask, XkbUseCoreKbd);
  if (!x) return 0;
  for (int i = 0; x->map && i < x->map->num_types; ++i) usados |= x->map->types[i].mods.mask;
  const bool luces = XkbGetIndicatorMap(d, XkbAllIndicatorsMask, x) == Success && x->indicators;
  if (luces) {
    for (const XkbIndicatorMapRec& m : x->indicators->maps)
      if (m.which_mods != 0) usados |= m.mods.mask | m.mods.real_mods;
  }
  XkbFreeKeyboard(x, 0, True);
  if (!luces) return 0;
  for (unsigned b = Mod1Mask; b <= Mod5Mask; b <<= 1)
    if (!(usados & b)) return b;
  return 0;
}

// Hands every client of the keyboard extension the whole keyboard state again, after a change of
// the map. Some (Qt 5) build their state anew with each new map and start it from no modifier at
// all, forgetting the person's Caps Lock and any Shift held until the state changes again. A
// modifier that changes nothing for anyone is locked and unlocked at once: one change of state
// that each hears in full, after the new map. Without such a modifier (`libre`, as
// `modificador_libre` finds it), nothing is done.
void repetir_estado(Display* d, unsigned libre) {
  XkbStateRec st{};
  if (libre == 0 || XkbGetState(d, XkbUseCoreKbd, &st) != Success) return;
  const unsigned antes = st.locked_mods & libre;
  XkbLockModifiers(d, XkbUseCoreKbd, libre, antes ^ libre);
  XkbLockModifiers(d, XkbUseCoreKbd, libre, antes);
}

class InyectorX11 final : public Inyector {
 public:
  explicit InyectorX11(Display* d) : d_(d), acuses_(DisplayString(d)) {
    cambios_.pantalla = nombre_pantalla(DisplayString(d_));
    // A new keymap is announced to a client of the keyboard extension only when it asks.
    int opcode = 0, error = 0, mayor = XkbMajorVersion, menor = XkbMinorVersion;
    if (XkbQueryExtension(d_, &opcode, &evento_xkb_, &error, &mayor, &menor)) {
      constexpr unsigned avisos = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
      XkbSelectEvents(d_, XkbUseCoreKbd, avisos, avisos);
      // Not for a key's repeat, which the extension counts among its explicit components, and
      // which this injector changes at every key.
      XkbSelectEventDetails(d_, XkbUseCoreKbd, XkbMapNotify, XkbAllMapComponentsMask,
                            XkbAllMapComponentsMask & ~XkbExplicitComponentsMask);
    } else {
      evento_xkb_ = -1;
    }
    rehacer(MapaTeclado::leer(d_));
  }

  ~InyectorX11() override {
    // Whatever is still down goes up, with its repeat back, and the borrowed keycodes get their
    // emptiness back.
    for (KeyCode k : cambios_.pulsadas) XTestFakeKeyEvent(d_, k, False, CurrentTime);
    for (KeyCode k : cambios_.sin_repeticion) poner_repeticion(d_, k, true);
    if (!cambios_.sin_repeticion.empty()) repetir_estado(d_, libre());
    for (unsigned b : cambios_.botones) XTestFakeButtonEvent(d_, b, False, CurrentTime);
    cambios_.pulsadas.clear();
    cambios_.sin_repeticion.clear();
    cambios_.botones.clear();
    XSync(d_, False);
    // Not before the applications have read what the spares typed; and only the bindings still
    // there then: a layout loaded since has made those keycodes its own.
    std::vector<Reserva*> todas;
    for (auto& r : reservas_) todas.push_back(&r);
    esperar_para_cambiar(todas);
    ponerse_al_dia();
    bool vaciadas = false;
    for (auto& r : reservas_) {
      if (r.sym == NoSymbol) continue;
      if (!vaciadas) esperar_para_cambiar({});
      vaciar(d_, r.k);
      cambios_.enlaces.erase(r.k);
      vaciadas = true;
    }
    if (vaciadas) repetir_estado(d_, libre());
    XSync(d_, False);
    anotar(false);
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    XCloseDisplay(d_);
  }

  bool colocar_cursor(std::int32_t x, std::int32_t y) override {
    atender();
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XFlush(d_);
    return true;
  }

  std::size_t enviar(std::span<const EventoEntrada> eventos) override {
    ponerse_al_dia();
    std::size_t n = 0;
    for (std::size_t i = 0; i < eventos.size(); ++i) {
      const auto* t = std::get_if<EventoTeclado>(&eventos[i]);
      // A press with its release right behind it is typed as one stroke.
      const auto* luego = i + 1 < eventos.size() ? std::get_if<EventoTeclado>(&eventos[i + 1]) : nullptr;
      if (t && luego && es_trazo(*t, *luego)) {
        if (trazo(*t)) n += 2;
        ++i;
        continue;
      }
      const bool ok = t ? teclado(*t) : raton(std::get<EventoRaton>(eventos[i]));
      if (ok) ++n;
    }
    // The server has the whole batch before the next message is looked at; only then does the
    // record forget what the batch put back.
    XSync(d_, False);
    anotar(false);
    return n;
  }

  std::optional<std::uint16_t> tecla_de_caracter(char32_t c) override {
    ponerse_al_dia();
    const KeySym s = simbolo_de_caracter(c);
    if (s == NoSymbol) return std::nullopt;
    const KeyCode k = keycode_de_simbolo(s);
    if (k == 0) return std::nullopt;
    return vk_de_keycode(k);
  }

  std::uint16_t codigo_escaneo(std::uint16_t vk) override {
    ponerse_al_dia();
    const KeyCode k = keycode_de_vk(vk);
    return k >= 8 ? static_cast<std::uint16_t>(k - 8) : 0;
  }

  void anunciar(std::span<const Proximo> proximos) override {
    proximos_.assign(proximos.begin(), proximos.end());
  }

  // The answer about the last press is waited for while the next press could not go out anyway:
  // read as it comes, it tells when the application read the key.
  void reposo() override {
    acuses_.esperar_respuesta(ultima_pulsacion_, ultima_pulsacion_.cuando + COMPAS + 2 * demora_);
    acuses_.reposo();
  }

 private:
  struct Reserva {
    KeyCode k;
    KeySym sym = NoSymbol;
    Reloj::time_point uso{};     // its last press or release
    int nivel = 0;               // the level that holds `sym`
    Reloj::time_point enlace{};  // when the server had its binding
    std::uint32_t destino = 0;   // the window that its last press went to
  };
  // A symbol on a level of the spares' key type.
  struct Enlace {
    KeySym sym;
    int nivel;
    bool operator==(const Enlace&) const = default;
  };

  // Reads what the server sent. A map notification only marks the map for checking: it also
  // comes for this injector's own bindings, which need no relearning.
  void atender() {
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.xmapping.request != MappingPointer) mapa_cambiado_ = true;
      } else if (ev.type == evento_xkb_) {
        mapa_cambiado_ = true;  // a new keymap, or a change to this one
      }
      if (mapa_cambiado_) libre_.reset();
    }
  }

  // Before a key: what the server has said is read. Each batch ends with a round trip, and the
  // server announces a new map to every client before it answers the program that made it, so
  // a change finished before this key is among what is read. A map that is no longer the one
  // this injector left is someone else's: what was learnt of the old one goes.
  void ponerse_al_dia() {
    atender();
    if (!mapa_cambiado_) return;
    mapa_cambiado_ = false;
    MapaTeclado actual = MapaTeclado::leer(d_);
    if (actual == mapa_) return;
    rehacer(std::move(actual));
    // Applications are refetching the new map now: a binding made at once could be lost there.
    ultimo_cambio_ = Reloj::now();
  }

  // Takes `actual` as the map. A binding of this injector that is still there stays one; every
  // other keycode without symbols is a spare; the keys learnt for characters are forgotten.
  void rehacer(MapaTeclado actual) {
    std::vector<Reserva> antes = std::move(reservas_);
    reservas_.clear();
    auto anterior = [&](KeyCode k) -> const Reserva* {
      for (const auto& r : antes)
        if (r.k == k) return &r;
      return nullptr;
    };
    for (int k = actual.max; k >= actual.min && reservas_.size() < MAX_RESERVAS; --k) {
      const auto kc = static_cast<KeyCode>(k);
      const Reserva* r = anterior(kc);
      if (r && r->sym != NoSymbol && misma_fila(mapa_.fila(kc), actual.fila(kc)))
        reservas_.push_back(*r);  // still bound by us
      else if (actual.vacia(kc))
        reservas_.push_back(Reserva{kc, NoSymbol, r ? r->uso : Reloj::time_point{}});
    }
    mapa_ = std::move(actual);
    tecla_previa_ = 0;  // a key may type something else now
    std::erase_if(cambios_.enlaces, [&](const auto& e) {
      return std::none_of(reservas_.begin(), reservas_.end(),
                          [&](const Reserva& r) { return r.k == e.first && r.sym != NoSymbol; });
    });
    keycode_por_vk_.clear();
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    xkb_ = XkbGetMap(d_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    tipo_reserva_ = tipo_que_consume_bloqueo(xkb_);
  }

  // The modifier that `repetir_estado` locks and unlocks, found once per map: it is used at every
  // key whose repeat changes.
  unsigned libre() {
    if (!libre_) libre_ = modificador_libre(d_);
    return *libre_;
  }

  bool es_reserva(KeyCode k) const {
    return std::any_of(reservas_.begin(), reservas_.end(), [k](const Reserva& r) { return r.k == k; });
  }

  // Waits until the map may change the spares of `rs`: once the applications have read what
  // these typed since their binding, and `ASENTAR` after the last change and after the last key
  // event. An application reads a key by the map of the moment it gets to it; clients catch up
  // with a change one at a time, and one that sets up its copy of the map on its first key (Xlib)
  // misses a change made meanwhile. Whether it had to wait: the person may have changed the
  // layout or the locks meanwhile.
  bool esperar_para_cambiar(std::span<Reserva* const> rs) {
    std::vector<Envio> envios;
    for (const Reserva* r : rs)
      if (r->sym != NoSymbol && r->uso >= r->enlace) envios.push_back({r->destino, r->uso});
    const bool leyendo = acuses_.esperar(envios);
    const auto listo = std::max(ultimo_cambio_, ultima_tecla_) + ASENTAR;
    const bool asentando = listo > Reloj::now();
    esperar_hasta(listo);
    return leyendo || asentando;
  }

  // A key of the map (spares aside) with `s`, the one with it at the lowest level first; 0 when
  // none has it.
  KeyCode keycode_de_simbolo(KeySym s) const {
    if (s == NoSymbol) return 0;
    for (int nivel = 0; nivel < mapa_.por; ++nivel)
      for (int k = mapa_.min; k <= mapa_.max; ++k) {
        const auto kc = static_cast<KeyCode>(k);
        if (mapa_.fila(kc)[static_cast<std::size_t>(nivel)] == s && !es_reserva(kc)) return kc;
      }
    return 0;
  }

  std::uint16_t vk_de_keycode(KeyCode k) {
    const auto fila = mapa_.fila(k);
    std::optional<std::uint16_t> vk = fila.empty() ? std::nullopt : vk_de_simbolo(fila[0]);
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
    return keycode_de_simbolo(simbolo_de_vk(vk));
  }

  // A key of the map (spares aside) that types `s` in keyboard state `st`: its layout group and
  // every modifier in effect, latched and locked ones included. Under an active Lock only a
  // symbol that upper-casing leaves as it is counts: whether an application applies the lock
  // to a key depends on its library.
  KeyCode tecla_que_escribe(KeySym s, const XkbStateRec& st) const {
    if (!xkb_) return 0;
    if (st.mods & LockMask) {
      KeySym minuscula = NoSymbol, mayuscula = NoSymbol;
      XConvertCase(s, &minuscula, &mayuscula);
      if (mayuscula != s) return 0;
    }
    const unsigned estado = XkbBuildCoreState(st.mods, st.group);
    for (int k = mapa_.min; k <= mapa_.max; ++k) {
      const auto kc = static_cast<KeyCode>(k);
      if (es_reserva(kc)) continue;
      unsigned usados = 0;
      KeySym r = NoSymbol;
      if (XkbTranslateKeyCode(xkb_, kc, estado, &usados, &r) && r == s) return kc;
    }
    return 0;
  }

  // The level of the spares' key type that modifiers `mods` pick; 0 without such a type.
  int nivel_de_reserva(unsigned mods) const {
    if (tipo_reserva_ < 0 || !xkb_) return 0;
    const XkbKeyTypeRec& t = xkb_->map->types[tipo_reserva_];
    for (int i = 0; i < t.map_count; ++i)
      if (t.map[i].active && t.map[i].mods.mask == (mods & t.mods.mask)) return t.map[i].level;
    return 0;
  }

  Reserva* reserva_de(const Enlace& e) {
    for (auto& r : reservas_)
      if (r.sym == e.sym && r.nivel == e.nivel) return &r;
    return nullptr;
  }

  // The keycode that types `c` now: its own key when the keyboard's state gives it, otherwise
  // a spare bound to it on the level that state picks, once the clients have had time to read
  // the binding.
  KeyCode keycode_para(char32_t c) {
    const KeySym s = simbolo_de_caracter(c);
    if (s == NoSymbol) return 0;
    if (!proximos_.empty() && proximos_.front().caracter == c) proximos_.pop_front();
    for (;;) {
      XkbStateRec st{};
      if (XkbGetState(d_, XkbUseCoreKbd, &st) != Success) return 0;
      if (const KeyCode k = tecla_que_escribe(s, st)) return k;
      const Enlace e{s, nivel_de_reserva(st.mods)};
      Reserva* r = reserva_de(e);
      if (!r) {
        auto [libres, faltan] = elegir_reservas(e, st);
        if (libres.empty()) return 0;
        // After a wait, the map and the keyboard's state are looked at again.
        if (esperar_para_cambiar(libres)) {
          ponerse_al_dia();
          continue;
        }
        enlazar(libres, faltan);
        r = libres.front();
      }
      // Pressed `ASENTAR` after the application that gets it has read the new binding (when it
      // says so): one stopped meanwhile asks for the new map only once it goes on.
      const auto leida = acuses_.esperar_respuesta({acuses_.destino(), r->enlace});
      esperar_hasta(std::max(r->enlace, leida.value_or(r->enlace)) + ASENTAR);
      return r->k;
    }
  }

  // The spares to bind for `e` and, in the same change, for the announced characters that will
  // need one, in the keyboard state `st` with the technician's Shift as announced; as many as
  // the spares allow without taking one that a character among them will use. The first is the
  // spare of `e`; none when there is none.
  std::pair<std::vector<Reserva*>, std::vector<Enlace>> elegir_reservas(const Enlace& e,
                                                                        const XkbStateRec& st) {
    std::vector<Enlace> faltan{e};
    std::vector<KeyCode> guardadas;
    for (const Proximo& p : proximos_) {
      if (faltan.size() + guardadas.size() >= reservas_.size()) break;
      const KeySym s = simbolo_de_caracter(p.caracter);
      if (s == NoSymbol) continue;
      XkbStateRec pst = st;
      pst.mods = static_cast<unsigned char>((st.mods & ~ShiftMask) | (p.shift ? ShiftMask : 0));
      if (tecla_que_escribe(s, pst)) continue;
      const Enlace pe{s, nivel_de_reserva(pst.mods)};
      if (const Reserva* r = reserva_de(pe)) {
        if (std::find(guardadas.begin(), guardadas.end(), r->k) == guardadas.end()) guardadas.push_back(r->k);
      } else if (std::find(faltan.begin(), faltan.end(), pe) == faltan.end()) {
        faltan.push_back(pe);
      }
    }
    std::vector<Reserva*> libres;
    for (auto& r : reservas_)
      if (std::find(guardadas.begin(), guardadas.end(), r.k) == guardadas.end()) libres.push_back(&r);
    std::stable_sort(libres.begin(), libres.end(),
                     [](const Reserva* a, const Reserva* b) { return a->uso < b->uso; });
    libres.resize(std::min(libres.size(), faltan.size()));
    faltan.resize(libres.size());
    return {std::move(libres), std::move(faltan)};
  }

  // Binds each spare of `rs` to the symbol of `es` alone, in one change of the map: level `nivel`
  // of the Lock-consuming key type or, in a keymap without one, both shift levels of the core map.
  void enlazar(std::span<Reserva* const> rs, std::span<const Enlace> es) {
    for (std::size_t i = 0; i < rs.size(); ++i)
      cambios_.enlaces[rs[i]->k] = static_cast<std::uint32_t>(es[i].sym);
    anotar(true);
    const auto [menor, mayor] = std::minmax_element(
        rs.begin(), rs.end(), [](const Reserva* a, const Reserva* b) { return a->k < b->k; });
    const KeyCode primera = (*menor)->k, ultima = (*mayor)->k;
    bool hecho = tipo_reserva_ >= 0 && xkb_;
    for (std::size_t i = 0; hecho && i < rs.size(); ++i) {
      const KeyCode k = rs[i]->k;
      XkbMapChangesRec cambios{};
      int tipo[XkbNumKbdGroups] = {tipo_reserva_};
      hecho = XkbChangeTypesOfKey(xkb_, k, 1, XkbGroup1Mask, tipo, &cambios) == Success;
      if (!hecho) break;
      KeySym* fila = XkbKeySymsPtr(xkb_, k);
      std::fill_n(fila, XkbKeyGroupWidth(xkb_, k, 0), NoSymbol);
      fila[0] = XK_VoidSymbol;
      fila[es[i].nivel] = es[i].sym;
    }
    if (hecho) {
      XkbMapChangesRec cambios{};
      cambios.changed = XkbKeySymsMask;
      cambios.first_key_sym = primera;
      cambios.num_key_syms = static_cast<unsigned char>(ultima - primera + 1);
      hecho = XkbChangeMap(d_, xkb_, &cambios);
    }
    if (!hecho) {
      for (std::size_t i = 0; i < rs.size(); ++i) {
        KeySym par[2] = {es[i].sym, es[i].sym};
        XChangeKeyboardMapping(d_, rs[i]->k, 2, par, 1);
      }
    }
    repetir_estado(d_, libre());
    XSync(d_, False);
    const auto ahora = Reloj::now();
    ultimo_cambio_ = ahora;
    tecla_previa_ = 0;  // a spare bound again types another character
    acuses_.preguntar({acuses_.destino(), ahora});
    // The rows as the server now has them, read in one request, so that the check before the
    // next key knows them as ours.
    int por = 0;
    KeySym* filas = XGetKeyboardMapping(d_, primera, ultima - primera + 1, &por);
    for (std::size_t i = 0; i < rs.size(); ++i) {
      rs[i]->sym = es[i].sym;
      rs[i]->nivel = es[i].nivel;
      rs[i]->enlace = ahora;
      if (filas) {
        const KeySym* fila = filas + static_cast<std::ptrdiff_t>(rs[i]->k - primera) * por;
        mapa_.poner_fila(rs[i]->k, std::span(fila, static_cast<std::size_t>(por)));
      }
    }
    if (filas) XFree(filas);
  }

  // A spare's press is noted with the window it went to: that application must read it before
  // the spare changes.
  void marcar_uso(KeyCode k, bool pulsada) {
    for (auto& r : reservas_) {
      if (r.k != k) continue;
      r.uso = ultima_tecla_;
      if (pulsada) r.destino = ultima_pulsacion_.ventana;
    }
  }

  // Waits until key `k` may go down. Another key than the one pressed last goes at a person's
  // pace: `COMPAS` after its application read the last press (when it says so), longer while the
  // computer is busy. The same key again (a held key's repeats, a character typed over and over)
  // has nothing to put out of order, two identical presses swapped being the same two presses: it
  // goes `REPETICION` after the application read the last one, with no pace. Either only once the
  // application has been seen running after that time, and `ENTREGA` later.
  void esperar_turno(KeyCode k) {
    const bool otra = k != tecla_previa_;
    const auto leida = acuses_.esperar_respuesta(ultima_pulsacion_);
    acuses_.esperar_hasta(std::max(ultima_pulsacion_.cuando, leida.value_or(Reloj::time_point{})) +
                          (otra ? COMPAS + 2 * demora_ : REPETICION));
    if (leida) {
      // Asked again once its input method has had that time: an application that stopped
      // meanwhile (to draw, on a busy computer) gets to the answer only after that, and to the
      // next key after it. How long an application with nothing to do takes to answer tells how
      // busy the computer is; the term falls back by half at each quick answer.
      const Envio despues{ultima_pulsacion_.ventana, Reloj::now()};
      acuses_.preguntar(despues);
      if (const auto respuesta = acuses_.esperar_respuesta(despues)) {
        demora_ = std::min<Reloj::duration>(
            std::max<Reloj::duration>(*respuesta - despues.cuando, demora_ / 2), DEMORA_MAXIMA);
        acuses_.esperar_hasta(*respuesta + ENTREGA);
      }
    }
    acuses_.esperar_hasta(ultima_tecla_ + SEPARACION);
  }

  // After key `k` went down, the server having stamped it: the next key counts from here, and
  // its application is asked to say when it has read it.
  void tras_pulsar(KeyCode k) {
    ultima_tecla_ = Reloj::now();
    tecla_previa_ = k;
    ultima_pulsacion_ = {acuses_.destino(), ultima_tecla_};
    acuses_.preguntar(ultima_pulsacion_);
  }

  // Sends one key event of a key held between messages.
  void evento_x(KeyCode k, bool abajo) {
    if (abajo)
      esperar_turno(k);
    else
      acuses_.esperar_hasta(ultima_tecla_ + SEPARACION);
    XTestFakeKeyEvent(d_, k, abajo ? True : False, CurrentTime);
    XSync(d_, False);
    if (abajo)
      tras_pulsar(k);
    else
      ultima_tecla_ = Reloj::now();
  }

  // Presses `k` and releases it at once, both in one go to the server, which handles them one
  // right after the other: however late this thread runs, the release never reaches the server
  // after the display's repeat delay, so the key's repeat need not change (each change is a new
  // keyboard map for every application on the display).
  bool trazo_x(KeyCode k) {
    if (k == 0) return false;
    if (cambios_.pulsadas.contains(k)) tecla_x(k, false);
    esperar_turno(k);
    XTestFakeKeyEvent(d_, k, True, CurrentTime);
    XTestFakeKeyEvent(d_, k, False, CurrentTime);
    XSync(d_, False);
    tras_pulsar(k);
    marcar_uso(k, true);
    return true;
  }

  // Presses or releases `k`, a key held between messages. Each press reaches applications as
  // one press: the server drops a press of a key already down, so a repeat goes up and down
  // again; and no key down repeats by itself. A key held repeats only as often as the
  // technician's key does, and not at all once the technician's messages stop coming.
  bool tecla_x(KeyCode k, bool abajo) {
    if (k == 0) return false;
    if (abajo && !cambios_.pulsadas.insert(k).second) {
      evento_x(k, false);
    } else if (abajo) {
      // Written down before the key goes down and loses its repeat. The repeat setting is the
      // keyboard's, per key: the person's key of the same code repeats again once this one is up.
      const bool sin_repeticion = repite(k) && cambios_.sin_repeticion.insert(k).second;
      anotar(true);
      if (sin_repeticion) {
        poner_repeticion(d_, k, false);
        repetir_estado(d_, libre());
      }
    }
    evento_x(k, abajo);
    if (!abajo) {
      cambios_.pulsadas.erase(k);
      if (cambios_.sin_repeticion.erase(k)) {
        poner_repeticion(d_, k, true);
        repetir_estado(d_, libre());
      }
    }
    marcar_uso(k, abajo);
    return true;
  }

  // Whether the display repeats key `k` by itself.
  bool repite(KeyCode k) const {
    XKeyboardState estado{};
    XGetKeyboardControl(d_, &estado);
    return estado.auto_repeats[k / 8] & (1u << (k % 8));
  }

  bool boton_x(unsigned b, bool pulsado) {
    if (pulsado && cambios_.botones.insert(static_cast<std::uint8_t>(b)).second) anotar(true);
    XTestFakeButtonEvent(d_, b, pulsado ? True : False, CurrentTime);
    if (!pulsado) cambios_.botones.erase(static_cast<std::uint8_t>(b));
    return true;
  }

  // Writes the record: before a change (`antes`), what is changed now and what the record
  // already says, since what went back meanwhile may not have reached the server yet; after a
  // round trip, what is changed now.
  void anotar(bool antes) {
    if (cambios_.pantalla.empty()) return;
    Cambios c = cambios_;
    if (antes) {
      c.sin_repeticion.insert(anotados_.sin_repeticion.begin(), anotados_.sin_repeticion.end());
      c.pulsadas.insert(anotados_.pulsadas.begin(), anotados_.pulsadas.end());
      c.botones.insert(anotados_.botones.begin(), anotados_.botones.end());
      c.enlaces.insert(anotados_.enlaces.begin(), anotados_.enlaces.end());
    }
    if (c == anotados_) return;
    rastro_.guardar(c);
    anotados_ = std::move(c);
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

  // Whether `suelta` releases the key that `pulsa` presses.
  static bool es_trazo(const EventoTeclado& pulsa, const EventoTeclado& suelta) {
    return !(pulsa.banderas & KEYEVENTF_KEYUP) && (suelta.banderas & KEYEVENTF_KEYUP) &&
           pulsa.vk == suelta.vk && pulsa.escaneo == suelta.escaneo &&
           (pulsa.banderas & KEYEVENTF_UNICODE) == (suelta.banderas & KEYEVENTF_UNICODE);
  }

  // Types the key of `e` and releases it at once (`trazo_x`). A key the technician holds goes up
  // first; the first unit of a character beyond U+FFFF waits for the second.
  bool trazo(const EventoTeclado& e) {
    if (!(e.banderas & KEYEVENTF_UNICODE)) {
      if (const auto it = vk_pulsadas_.find(e.vk); it != vk_pulsadas_.end()) {
        tecla_x(it->second, false);
        vk_pulsadas_.erase(it);
      }
      return trazo_x(keycode_de_vk(e.vk));
    }
    const auto c = caracter_de_unidad(e.escaneo);
    if (!c) return true;
    return *c != 0 && trazo_x(keycode_para(*c));
  }

  // The character that the pressed UTF-16 unit `u` completes. None for the first unit of a pair,
  // kept until its second comes; 0 for a second unit without its first.
  std::optional<char32_t> caracter_de_unidad(std::uint16_t u) {
    if (u >= 0xD800 && u <= 0xDBFF) {
      alta_pendiente_ = u;
      return std::nullopt;
    }
    char32_t c = u;
    if (u >= 0xDC00 && u <= 0xDFFF)
      c = alta_pendiente_ == 0 ? 0 : 0x10000 + ((char32_t(alta_pendiente_) - 0xD800) << 10) + (u - 0xDC00);
    alta_pendiente_ = 0;
    return c;
  }

  bool teclado(const EventoTeclado& e) {
    const bool pulsada = !(e.banderas & KEYEVENTF_KEYUP);
    if (!(e.banderas & KEYEVENTF_UNICODE)) {
      // A key goes up where it went down, whatever the layout has become meanwhile; a repeat
      // presses the same key again.
      const auto it = vk_pulsadas_.find(e.vk);
      const KeyCode k = it != vk_pulsadas_.end() ? it->second : keycode_de_vk(e.vk);
      if (pulsada && k != 0)
        vk_pulsadas_[e.vk] = k;
      else if (!pulsada && it != vk_pulsadas_.end())
        vk_pulsadas_.erase(it);
      return tecla_x(k, pulsada);
    }
    const std::uint16_t u = e.escaneo;
    if (!pulsada) {
      if (u >= 0xD800 && u <= 0xDBFF) return true;  // the character is released with its low unit
      auto it = unicode_pulsadas_.find(u);
      if (it == unicode_pulsadas_.end()) return false;
      const KeyCode k = it->second;
      unicode_pulsadas_.erase(it);
      return tecla_x(k, false);
    }
    const auto c = caracter_de_unidad(u);
    if (!c) return true;
    const KeyCode k = *c != 0 ? keycode_para(*c) : 0;
    if (k == 0) return false;
    unicode_pulsadas_[u] = k;
    return tecla_x(k, true);
  }

  Display* d_;
  Acuses acuses_;
  MapaTeclado mapa_;               // the server's map as last seen, this injector's bindings in it
  XkbDescPtr xkb_ = nullptr;       // its key types and symbols: what a key types in a given state
  int tipo_reserva_ = -1;          // the key type the spares are bound with; -1: the core map's
  bool mapa_cambiado_ = false;     // a map notification came since the last check
  std::optional<unsigned> libre_;  // see `libre`
  int evento_xkb_ = -1;            // the keyboard extension's event code
  std::vector<Reserva> reservas_;
  std::map<std::uint16_t, KeyCode> keycode_por_vk_;  // virtual keys learnt from characters
  std::map<std::uint16_t, KeyCode> vk_pulsadas_;     // virtual keys down, and where they went down
  std::map<std::uint16_t, KeyCode> unicode_pulsadas_;
  // What is to be put back at the end: keys down, keys without their repeat, buttons held, spares
  // bound. Only what stays so beyond a batch is written down before it is done: a character's
  // stroke goes down and up in one.
  Cambios cambios_;
  Cambios anotados_;  // what the record says
  Rastro rastro_;
  std::uint16_t alta_pendiente_ = 0;
  Reloj::time_point ultimo_cambio_{};  // this injector's last change of the map, or the last seen
  Reloj::time_point ultima_tecla_{};   // the last key event sent, once the server had it
  Envio ultima_pulsacion_;             // the last key press, and the window it went to
  KeyCode tecla_previa_ = 0;           // the key of that press; 0 after a change of the map
  Reloj::duration demora_{};           // how busy the computer looks: see `esperar_turno`
  std::deque<Proximo> proximos_;       // the characters announced and not yet typed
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

void restore_input_left_behind(const std::string& pantalla) {
  Display* d = nullptr;
  bool abierta = false;
  reparar_rastros(carpeta_rastros(), nombre_pantalla(pantalla), [&](const Cambios& c) {
    if (!abierta) {
      abierta = true;
      d = XOpenDisplay(pantalla.empty() ? nullptr : pantalla.c_str());
    }
    int evento = 0, error = 0, mayor = 0, menor = 0;
    if (!d || !XTestQueryExtension(d, &evento, &error, &mayor, &menor)) return false;
    // Keys and buttons first, so that none starts repeating once its repeat is back. A release
    // through XTest lets go only of what XTest holds, never of the person's own keys.
    char abajo[32] = {};
    XQueryKeymap(d, abajo);
    auto soltar = [&](std::uint8_t k) {
      if (abajo[k / 8] & (1 << (k % 8))) XTestFakeKeyEvent(d, k, False, CurrentTime);
    };
    for (std::uint8_t k : c.pulsadas) soltar(k);
    for (const auto& [k, _] : c.enlaces)
      if (!c.pulsadas.contains(k)) soltar(k);
    Window raiz = 0, hijo = 0;
    int rx = 0, ry = 0, x = 0, y = 0;
    unsigned botones = 0;
    XQueryPointer(d, DefaultRootWindow(d), &raiz, &hijo, &rx, &ry, &x, &y, &botones);
    for (std::uint8_t b : c.botones)
      if (b >= 1 && b <= 5 && (botones & (Button1Mask << (b - 1))))
        XTestFakeButtonEvent(d, b, False, CurrentTime);
    for (std::uint8_t k : c.sin_repeticion) poner_repeticion(d, k, true);
    // A spare goes back to empty only while it holds the binding made: a layout loaded since has
    // made the keycode its own.
    bool mapa_cambiado = !c.sin_repeticion.empty();
    for (const auto& [k, s] : c.enlaces) {
      int por = 0;
      KeySym* f = XGetKeyboardMapping(d, k, 1, &por);
      if (!f) continue;
      const std::span<const KeySym> fila(f, static_cast<std::size_t>(por));
      const bool nuestra =
          std::all_of(fila.begin(), fila.end(),
                      [&](KeySym x) { return x == NoSymbol || x == XK_VoidSymbol || x == s; }) &&
          std::find(fila.begin(), fila.end(), KeySym(s)) != fila.end();
      XFree(f);
      if (nuestra) {
        vaciar(d, k);
        mapa_cambiado = true;
      }
    }
    if (mapa_cambiado) repetir_estado(d, modificador_libre(d));
    XSync(d, False);
    return true;
  });
  if (d) XCloseDisplay(d);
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
