#include "control/control.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "base/area_captura.h"
#include "base/texto.h"

namespace kv::control {

using proto::Boton;
using proto::Tecla;

std::optional<std::uint16_t> tecla_virtual(const Tecla& t) noexcept {
  switch (t.tipo) {
    case Tecla::Tipo::Caracter:
      return std::nullopt;
    case Tecla::Tipo::Intro:
      return VK_RETURN;
    case Tecla::Tipo::Tabulador:
      return VK_TAB;
    case Tecla::Tipo::Retroceso:
      return VK_BACK;
    case Tecla::Tipo::Escape:
      return VK_ESCAPE;
    case Tecla::Tipo::Espacio:
      return VK_SPACE;
    case Tecla::Tipo::Suprimir:
      return VK_DELETE;
    case Tecla::Tipo::Insertar:
      return VK_INSERT;
    case Tecla::Tipo::Inicio:
      return VK_HOME;
    case Tecla::Tipo::Final:
      return VK_END;
    case Tecla::Tipo::RePag:
      return VK_PRIOR;
    case Tecla::Tipo::AvPag:
      return VK_NEXT;
    case Tecla::Tipo::Izquierda:
      return VK_LEFT;
    case Tecla::Tipo::Derecha:
      return VK_RIGHT;
    case Tecla::Tipo::Arriba:
      return VK_UP;
    case Tecla::Tipo::Abajo:
      return VK_DOWN;
    case Tecla::Tipo::Funcion:
      if (t.funcion >= 1 && t.funcion <= 11) return static_cast<std::uint16_t>(VK_F1 + t.funcion - 1);
      return VK_F12;
  }
  return std::nullopt;
}

bool es_extendida(std::uint16_t vk) noexcept {
  return (vk >= 0x21 && vk <= 0x28) || vk == 0x2C || vk == 0x2D || vk == 0x2E || vk == 0x6F || vk == 0x90 ||
         vk == 0xA3 || vk == 0xA5;
}

namespace {

// f × max(n − 1, 0) in single precision, rounded half away from zero, saturated to 32 bits.
std::int64_t desplazamiento(std::uint32_t n, float f) noexcept {
  if (std::isnan(f)) return 0;
  f = std::clamp(f, 0.0f, 1.0f);
  const float lado = static_cast<float>(std::max<std::int64_t>(static_cast<std::int64_t>(n) - 1, 0));
  const float v = std::round(lado * f);
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int64_t>(v);
}

std::int32_t saturar(std::int64_t v) noexcept {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

constexpr std::uint32_t bandera_boton(Boton b, bool pulsado) noexcept {
  switch (b) {
    case Boton::Izquierdo:
      return pulsado ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
    case Boton::Derecho:
      return pulsado ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
    case Boton::Medio:
      return pulsado ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
  }
  return 0;
}

// The characters about to be typed as Unicode strokes, gathered for an announcement, with the
// technician's Shift as the modifiers gathered so far leave it.
struct Recogida {
  bool shift;
  std::vector<Proximo> proximos;
  std::vector<std::size_t> de_tecla;  // those of key events, which the layout may have a key for

  bool llena() const { return proximos.size() >= MAX_PROXIMOS; }
  void poner(char32_t c, bool tecla) {
    if (c == U'\t' || c == U'\n') return;  // typed as their keys
    if (tecla) de_tecla.push_back(proximos.size());
    proximos.push_back({c, shift});
  }
  // The characters of text `t` while there is room; none of a text with a NUL, refused whole.
  void texto(std::string_view t) {
    const std::size_t antes = proximos.size();
    for (std::size_t i = 0; i < t.size() && !llena();) {
      const char32_t c = siguiente_escalar(t, i);
      if (c == 0) {
        proximos.resize(antes);
        return;
      }
      poner(c, false);
    }
  }
  // What message `m` types, or how it changes Shift. False once full.
  bool mensaje(const Mensaje& m) {
    if (const auto* mo = std::get_if<proto::Modificadores>(&m)) {
      shift = mo->shift;
    } else if (const auto* t = std::get_if<proto::Texto>(&m)) {
      texto(t->texto);
    } else if (const auto* e = std::get_if<proto::EventoTecla>(&m)) {
      if (e->pulsado && !tecla_virtual(e->tecla) && e->tecla.caracter != 0)
        poner(e->tecla.caracter, e->tecla.caracter <= 0xFFFF);
    }
    return !llena();
  }
};

}  // namespace

Punto punto_en_area(std::int32_t x0, std::int32_t y0, std::uint32_t ancho, std::uint32_t alto, float x,
                    float y) noexcept {
  return {saturar(x0 + desplazamiento(ancho, x)), saturar(y0 + desplazamiento(alto, y))};
}

void trazo_unicode(char32_t c, std::vector<EventoEntrada>& eventos) {
  std::uint16_t unidades[2];
  int n = 1;
  if (c > 0xFFFF) {
    const char32_t v = c - 0x10000;
    unidades[0] = static_cast<std::uint16_t>(0xD800 + (v >> 10));
    unidades[1] = static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF));
    n = 2;
  } else {
    unidades[0] = static_cast<std::uint16_t>(c);
  }
  for (int i = 0; i < n; ++i) {
    eventos.push_back(EventoTeclado{0, unidades[i], KEYEVENTF_UNICODE});
    eventos.push_back(EventoTeclado{0, unidades[i], KEYEVENTF_UNICODE | KEYEVENTF_KEYUP});
  }
}

void Control::enviar_uno(const EventoEntrada& e) { in_.enviar(std::span(&e, 1)); }

void Control::anunciar(std::string_view resto, char32_t caracter) {
  Recogida r{retenidos_.shift, {}, {}};
  if (caracter != 0) r.poner(caracter, false);
  r.texto(resto);
  if (!r.llena() && siguientes_) siguientes_([&](const Mensaje& m) { return r.mensaje(m); });
  // A character with a key of its own is pressed as that key (asked outside the queue's lock).
  auto& p = r.proximos;
  for (auto i = r.de_tecla.rbegin(); i != r.de_tecla.rend(); ++i)
    if (in_.tecla_de_caracter(p[*i].caracter)) p.erase(p.begin() + static_cast<std::ptrdiff_t>(*i));
  in_.anunciar(p);
}

EventoTeclado Control::evento_de_tecla(std::uint16_t vk, bool pulsada, std::uint32_t banderas_extra) {
  std::uint32_t banderas = banderas_extra;
  if (es_extendida(vk)) banderas |= KEYEVENTF_EXTENDEDKEY;
  if (!pulsada) banderas |= KEYEVENTF_KEYUP;
  // The layout may change while the session runs: the scan code is looked up every time.
  return EventoTeclado{vk, in_.codigo_escaneo(vk), banderas};
}

void Control::tecla(std::uint16_t vk, bool pulsada, std::uint32_t banderas_extra, bool y_suelta) {
  if (pulsada && y_suelta) {
    const EventoEntrada trazo[] = {evento_de_tecla(vk, true, banderas_extra),
                                   evento_de_tecla(vk, false, banderas_extra)};
    in_.enviar(trazo);
    teclas_.erase(vk);
    return;
  }
  enviar_uno(evento_de_tecla(vk, pulsada, banderas_extra));
  if (pulsada)
    teclas_[vk] = banderas_extra;
  else
    teclas_.erase(vk);
}

bool Control::suelta_detras(const proto::Tecla& t) const {
  bool detras = false;
  if (siguientes_) {
    siguientes_([&](const Mensaje& m) {
      const auto* e = std::get_if<proto::EventoTecla>(&m);
      detras = e && !e->pulsado && e->tecla == t;
      return false;
    });
  }
  return detras;
}

void Control::move_pointer(float x, float y) {
  const AreaCaptura a = area_capturada();
  const Punto p = punto_en_area(a.x, a.y, a.ancho, a.alto, x, y);
  in_.colocar_cursor(p.x, p.y);
}

void Control::boton(Boton b, bool pulsado) {
  enviar_uno(EventoRaton{bandera_boton(b, pulsado)});
  const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(b));
  botones_ = pulsado ? (botones_ | bit) : (botones_ & ~bit);
}

void Control::rueda(std::uint32_t bandera, std::int32_t muescas, std::int32_t signo) {
  if (muescas == 0) return;
  const std::int64_t n = std::clamp<std::int64_t>(muescas, -MAX_MUESCAS, MAX_MUESCAS);
  enviar_uno(EventoRaton{bandera, static_cast<std::int32_t>(signo * 120 * n)});
}

void Control::sync_modifiers(const proto::Modificadores& deseado) {
  const std::pair<bool proto::Modificadores::*, std::uint16_t> orden[] = {
      {&proto::Modificadores::control, VK_CONTROL},
      {&proto::Modificadores::shift, VK_SHIFT},
      {&proto::Modificadores::alt, VK_MENU},
      {&proto::Modificadores::meta, VK_LWIN},
  };
  for (const auto& [campo, vk] : orden) {
    if (retenidos_.*campo != deseado.*campo) tecla(vk, deseado.*campo, 0);
  }
  retenidos_ = deseado;
}

void Control::evento_tecla(const proto::EventoTecla& e) {
  // A tap (the release already queued right behind the press) is typed as one stroke, the
  // release with it: the injector then needs to keep nothing down.
  const bool trazo = e.pulsado && suelta_detras(e.tecla);
  if (trazo) suelta_hecha_ = e.tecla;
  if (auto vk = tecla_virtual(e.tecla)) {
    tecla(*vk, e.pulsado, 0, trazo);
    return;
  }
  const char32_t c = e.tecla.caracter;
  std::optional<std::uint16_t> vk;
  if (c == U'\t')
    vk = VK_TAB;
  else if (c == U'\n')
    vk = VK_RETURN;
  else if (c != 0 && c <= 0xFFFF) {
    // Only the key: the shift state it would need comes from `Modificadores`.
    if (auto v = in_.tecla_de_caracter(c)) vk = static_cast<std::uint16_t>(*v & 0xFF);
  }
  if (vk) {
    tecla(*vk, e.pulsado, KEYEVENTF_SCANCODE, trazo);
    return;
  }
  // A character no key produces is typed whole when its key goes down; typing it again on the
  // release would turn every tap into two characters.
  if (!e.pulsado) return;
  anunciar({}, c);
  std::vector<EventoEntrada> ev;
  trazo_unicode(c, ev);
  in_.enviar(ev);
}

void Control::texto(const std::string& t) {
  for (std::size_t i = 0; i < t.size();) {
    if (siguiente_escalar(t, i) == 0) return;  // a NUL anywhere refuses the whole text
  }
  std::vector<EventoEntrada> ev;
  for (std::size_t i = 0; i < t.size();) {
    if (detener_ && detener_()) return;
    // What the text types from here on, however long it is, and the input behind it.
    anunciar(std::string_view(t).substr(i));
    const char32_t c = siguiente_escalar(t, i);
    ev.clear();
    if (c == U'\t' || c == U'\n') {
      const std::uint16_t vk = c == U'\t' ? VK_TAB : VK_RETURN;
      ev.push_back(evento_de_tecla(vk, true, 0));
      ev.push_back(evento_de_tecla(vk, false, 0));
    } else {
      trazo_unicode(c, ev);
    }
    // Each character whole in one batch, so nothing is typed inside it.
    in_.enviar(ev);
  }
}

void Control::aplicar(const Mensaje& m) {
  // Only the message right behind a tap's press can be its release, which went with it.
  const auto hecha = std::exchange(suelta_hecha_, std::nullopt);
  if (auto* p = std::get_if<proto::Puntero>(&m)) {
    move_pointer(p->x, p->y);
  } else if (auto* c = std::get_if<proto::Clic>(&m)) {
    move_pointer(c->x, c->y);
    boton(c->boton, c->pulsado);
  } else if (auto* r = std::get_if<proto::Rueda>(&m)) {
    // A positive `vertical` turns the wheel towards the user: negative wheel data.
    rueda(MOUSEEVENTF_WHEEL, r->vertical, -1);
    rueda(MOUSEEVENTF_HWHEEL, r->horizontal, 1);
  } else if (auto* mo = std::get_if<proto::Modificadores>(&m)) {
    sync_modifiers(*mo);
  } else if (auto* e = std::get_if<proto::EventoTecla>(&m)) {
    if (!e->pulsado && hecha == e->tecla) return;
    evento_tecla(*e);
  } else if (auto* t = std::get_if<proto::Texto>(&m)) {
    texto(t->texto);
  }
}

void Control::terminar() {
  suelta_hecha_.reset();
  sync_modifiers(proto::Modificadores{});
  while (!teclas_.empty()) {
    const auto [vk, banderas] = *teclas_.begin();
    tecla(vk, false, banderas);
  }
  // A drag cut short by a lost connection must not leave a button down either.
  for (Boton b : {Boton::Izquierdo, Boton::Derecho, Boton::Medio}) {
    if (botones_ & (1u << static_cast<unsigned>(b))) boton(b, false);
  }
}

// ---- The thread ------------------------------------------------------------------------------

void run_input_thread(Receptor<Mensaje> cola, Inyector& inyector, Callado callado) {
  auto mudo = [&callado] { return callado && callado(); };
  Control c(
      inyector, [&] { return !cola.abierta() || mudo(); },
      [&](const std::function<bool(const Mensaje&)>& ver) { cola.mirar(ver); });
  for (;;) {
    // A key held by a technician who then went silent would repeat on its own: while anything
    // is held, the silence is looked at even when no input comes.
    auto m = cola.intentar_recibir();
    if (!m) {
      inyector.reposo();
      m = cola.recibir_bloqueando(c.sostiene() && callado ? std::optional<Reloj::duration>(PAUSA_CALLADO)
                                                          : std::nullopt);
    }
    if (!m && cola.cerrada()) break;
    if (!cola.abierta()) break;  // the session has ended: what is still queued is dropped
    if (mudo()) {
      c.terminar();  // what arrives meanwhile is dropped: it would be typed late, if at all
      continue;
    }
    if (m) c.aplicar(*m);
  }
  c.terminar();
}

}  // namespace kv::control
