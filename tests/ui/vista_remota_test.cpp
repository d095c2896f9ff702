// The remote-screen view's pure parts: where the picture goes, and how the frame's input
// becomes session messages.
#include "ui/vista_remota.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>

#include "proceso.h"

namespace kv::ui {
namespace {

using proto::Boton;
using proto::Tecla;
using T = proto::Tecla::Tipo;

// Each case is worked through by hand. Case one: the area is 1000 × 500, and the scale is min(1000
// / 2000, 500 / 500) = 0.5, so the picture becomes 1000 × 250 and sits (500 − 250) / 2 = 125 below
// the area's top. Case two: the scale is min(1000 / 500, 500 / 1000) = 0.5, giving 250 × 500,
// which starts (1000 − 250) / 2 = 375 from the left. Case three: both ratios are 2.
TEST(Geometria, AjustarVentanaCentraYEscala) {
  // The numbers show that a Rect is written as left, top, right, bottom, not as origin and size.
  struct Caso {
    Rect area;
    float w, h;
    Rect imagen;
    float escala;
  };
  const Caso casos[] = {
      // Wider in proportion than the area: fills the width, centred vertically; scale W / w.
      {{0, 44, 1000, 544}, 2000, 500, {0, 44 + 125, 1000, 44 + 375}, 0.5f},
      // Taller: fills the height, centred horizontally.
      {{0, 0, 1000, 500}, 500, 1000, {375, 0, 625, 500}, 0.5f},
      // Smaller than the area: scaled up.
      {{10, 10, 410, 310}, 200, 150, {10, 10, 410, 310}, 2.0f},
  };
  for (const auto& c : casos) {
    const Colocacion r = fit_to_window(c.area, c.w, c.h);
    EXPECT_EQ(r.imagen, c.imagen) << c.w << "x" << c.h;
    // Floats are compared loosely because the scale comes from a division.
    EXPECT_FLOAT_EQ(r.escala, c.escala);
  }
  // An area with no height and a picture with none: H / h is not a number, W / w counts.
  EXPECT_FLOAT_EQ(fit_to_window({0, 0, 100, 0}, 50, 0).escala, 2.0f);
}

// A zoom mode returns its own factor whatever the sizes are. Fitting to width gives 1.0 here, not
// 1014 / 1000.
TEST(Geometria, ModosQueDesplazan) {
  EXPECT_FLOAT_EQ(scrolling_scale(ModoVista{ModoVista::AjustarAncho}, 1014, 1000),
                  1.0f);  // 14 points left over
  EXPECT_FLOAT_EQ(scrolling_scale(ModoVista::zoom(1.25f), 1014, 1000), 1.25f);
  // The content is at least the available space; the picture sits in its centre.
  const Contenido c = scroll_content(10, 20, 800, 600, 1000, 400);
  EXPECT_EQ(c.ancho, 1000);
  EXPECT_EQ(c.alto, 600);
  EXPECT_EQ(c.imagen, (Rect{110, 20, 910, 620}));
  // recortado is the overlap of the two rects, so the part of y above 0 and the part of x beyond
  // 10 are dropped.
  EXPECT_EQ((Rect{0, 0, 10, 10}.recortado(Rect{5, -5, 20, 8})), (Rect{5, 0, 10, 8}));
}

// ---- Input mapping -------------------------------------------------------------------------

struct Estado {
  // The wheel's unsent fraction of a notch, x then y, carried from one frame to the next.
  std::array<float, 2> resto{0, 0};
  // The last pointer position sent, as fractions of the picture; a move to the same spot is not
  // sent again.
  std::optional<std::pair<float, float>> ultimo;
  // Which buttons had their press sent, so that only those get a release.
  std::array<bool, 3> botones{};
  // Keys whose press went to the other side, with the Tecla sent, so that the release matches it
  // even if the modifiers changed.
  std::map<Llave, Tecla> teclas;
  // The modifiers the other side last heard about.
  proto::Modificadores enviados;
  // map_input gets a view onto these members, so whatever it changes is still here at the next
  // call; the tests read e.ultimo and e.resto afterwards.
  EstadoEntradaRemota ref() { return {resto, ultimo, botones, teclas, enviados}; }
};

// The picture is 400 × 300 points at (100, 50).
MarcoEntrada marco() {
  MarcoEntrada m;
  // Both rects are the same, so nothing is scrolled.
  m.imagen = m.visible = Rect{100, 50, 500, 350};
  // teclado and libre keep their defaults, which the tests below treat as letting keys and clicks
  // through.
  m.control = true;
  m.portapapeles = true;
  return m;
}

Mensaje tecla(Tecla t, bool p) { return Mensaje(proto::EventoTecla{t, p}); }
Mensaje car(char32_t c, bool p) { return tecla(Tecla::de_caracter(c), p); }
// The fourth protocol flag is always false here.
Mensaje mods(bool c, bool s, bool a) { return Mensaje(proto::Modificadores{c, s, a, false}); }

// The fourth flag is set for Ctrl but not for Shift.
const Mods kCtrl{true, false, false, true};
const Mods kShift{false, true, false, false};

using Eventos = std::vector<EventoEntrada>;
using Mensajes = std::vector<Mensaje>;

TEST(Entrada, PunteroEnFraccionesSinRepetirNiSalirDeLaImagen) {
  Estado e;
  // (200, 200) gives ((200 − 100) / 400, (200 − 50) / 300) = (0.25, 0.5). The repeat is dropped.
  // (600, 200) lies outside and sends nothing. (500, 350) is the corner, which counts as inside,
  // giving (1, 1).
  const Mensajes r = map_input(Eventos{EvPuntero{200, 200}, EvPuntero{200, 200}, EvPuntero{600, 200},
                                       EvPuntero{500, 350}, EvPuntero{200, 200}},
                               marco(), e.ref());
  EXPECT_EQ(r, (Mensajes{Mensaje(proto::Puntero{0.25f, 0.5f}), Mensaje(proto::Puntero{1.0f, 1.0f}),
                         Mensaje(proto::Puntero{0.25f, 0.5f})}));
  // Back to the last position sent: nothing.
  EXPECT_TRUE(map_input(Eventos{EvPuntero{600, 10}, EvPuntero{200, 200}}, marco(), e.ref()).empty());
  // The state keeps the last point sent, not the last point seen.
  EXPECT_EQ(e.ultimo, (std::pair{0.25f, 0.5f}));
}

TEST(Entrada, DesplazadoLaFraccionEsDeTodaLaImagen) {
  // Fitted to width and scrolled down: the picture starts 200 points above the view.
  MarcoEntrada m = marco();
  // The picture is 800 high and starts at −200, so y = 0 gives (0 + 200) / 800 = 0.25, and x gives
  // 200 / 400 = 0.5.
  m.imagen = Rect{0, -200, 400, 600};
  m.visible = Rect{0, 0, 400, 300};
  Estado e;
  EXPECT_EQ(map_input(Eventos{EvPuntero{200, 0}}, m, e.ref()),
            (Mensajes{Mensaje(proto::Puntero{0.5f, 0.25f})}));
}

TEST(Entrada, SoloSeSueltaLoQueSePulsoEnLaImagen) {
  struct Caso {
    const char* nombre;
    Eventos ev;
    bool libre;
    Mensajes esperado;
  };
  // A release outside the picture is clamped to its edge: (900, −40) becomes (1, 0). A release
  // whose press was never sent is dropped. libre false stops clicks entirely. Only three buttons
  // map.
  const Caso casos[] = {
      {"clic en la imagen",
       {EvBoton{BotonRaton::Primario, true, 200, 200}, EvBoton{BotonRaton::Primario, false, 200, 200}},
       true,
       {Mensaje(proto::Clic{Boton::Izquierdo, true, 0.25f, 0.5f}),
        Mensaje(proto::Clic{Boton::Izquierdo, false, 0.25f, 0.5f})}},
      {"arrastre que sale: suelta en el borde",
       {EvBoton{BotonRaton::Secundario, true, 200, 200}, EvBoton{BotonRaton::Secundario, false, 900, -40}},
       true,
       {Mensaje(proto::Clic{Boton::Derecho, true, 0.25f, 0.5f}),
        Mensaje(proto::Clic{Boton::Derecho, false, 1.0f, 0.0f})}},
      {"pulsado fuera, suelto dentro: nada",
       {EvBoton{BotonRaton::Primario, true, 20, 20}, EvBoton{BotonRaton::Primario, false, 200, 200}},
       true,
       {}},
      {"sobre un menú abierto: nada",
       {EvBoton{BotonRaton::Medio, true, 200, 200}, EvBoton{BotonRaton::Medio, false, 200, 200}},
       false,
       {}},
      {"botón medio en el borde",
       {EvBoton{BotonRaton::Medio, true, 500, 350}},
       true,
       {Mensaje(proto::Clic{Boton::Medio, true, 1.0f, 1.0f})}},
      {"botones extra: nada",
       {EvBoton{BotonRaton::Otro, true, 200, 200}, EvBoton{BotonRaton::Otro, false, 200, 200}},
       true,
       {}},
  };
  for (const auto& c : casos) {
    Estado e;
    MarcoEntrada m = marco();
    // libre false stands for a menu or popup over the picture.
    m.libre = c.libre;
    EXPECT_EQ(map_input(c.ev, m, e.ref()), c.esperado) << c.nombre;
  }
  // A press sent in one frame is released in a later one, even with the keyboard elsewhere.
  Estado e;
  map_input(Eventos{EvBoton{BotonRaton::Primario, true, 200, 200}}, marco(), e.ref());
  MarcoEntrada m = marco();
  m.teclado = false;
  m.libre = false;
  // The release still goes because the press is recorded. (0, 0) is left of and above the picture,
  // so it clamps to (0, 0).
  EXPECT_EQ(map_input(Eventos{EvBoton{BotonRaton::Primario, false, 0, 0}}, m, e.ref()),
            (Mensajes{Mensaje(proto::Clic{Boton::Izquierdo, false, 0.0f, 0.0f})}));
  // The first release cleared the record, so a second one finds nothing to release.
  EXPECT_TRUE(map_input(Eventos{EvBoton{BotonRaton::Primario, false, 0, 0}}, m, e.ref()).empty());
}

TEST(Entrada, RuedaEnMuescasConSuSigno) {
  Estado e;
  auto rueda = [&](UnidadRueda u, float dx, float dy, float x = 200) {
    // x = 20 puts the wheel left of the picture.
    return map_input(Eventos{EvRueda{u, dx, dy, x, 200}}, marco(), e.ref());
  };
  // 30 points away from the user: 0.6 notch kept; 20 more send one notch.
  EXPECT_TRUE(rueda(UnidadRueda::Puntos, 0, 30).empty());
  // 30 points is 0.6 of a notch, so a notch is 50 points.
  EXPECT_FLOAT_EQ(e.resto[1], 0.6f);
  // 0.6 + 20 / 50 = 1.0 notch. A positive y (away from the user) is sent as −1.
  EXPECT_EQ(rueda(UnidadRueda::Puntos, 0, 20), (Mensajes{Mensaje(proto::Rueda{0, -1})}));
  // Only near zero, since float sums such as 0.6 + 0.4 need not land exactly on 1.
  EXPECT_LT(std::abs(e.resto[1]), 1e-5f);
  // Reset so the line cases start with no remainder.
  e.resto = {0, 0};
  EXPECT_EQ(rueda(UnidadRueda::Lineas, 0, 1), (Mensajes{Mensaje(proto::Rueda{0, -1})}));  // away
  EXPECT_EQ(rueda(UnidadRueda::Lineas, 0, -1), (Mensajes{Mensaje(proto::Rueda{0, 1})}));  // toward
  EXPECT_EQ(rueda(UnidadRueda::Lineas, 1, 0),
            (Mensajes{Mensaje(proto::Rueda{-1, 0})}));  // a turn to the left
  // One page counts as three notches.
  EXPECT_EQ(rueda(UnidadRueda::Paginas, 0, 1), (Mensajes{Mensaje(proto::Rueda{0, -3})}));
  // Outside the picture nothing moves, not even the remainder.
  EXPECT_TRUE(rueda(UnidadRueda::Lineas, 0, 5, 20).empty());
  // The remainder is untouched by events outside the picture.
  EXPECT_EQ(e.resto, (std::array<float, 2>{0, 0}));
  // Huge turns saturate.
  EXPECT_EQ(rueda(UnidadRueda::Lineas, 0, 1e12f),
            (Mensajes{Mensaje(proto::Rueda{0, std::numeric_limits<std::int32_t>::min()})}));
}

TEST(Entrada, TeclasCopiarPegarYTexto) {
  struct Caso {
    const char* nombre;
    Eventos ev;
    Mensajes esperado;
  };
  const Tecla a = Tecla::de_caracter(U'a');
  // Modifiers travel as their own message, only from EvModificadores. A plain or shifted letter
  // goes as text, not as a key. Ctrl with a digit sends the digit. Copy and cut become c and x
  // presses, and a paste becomes clipboard contents then v. Losing focus clears the modifiers over
  // there.
  const Caso casos[] = {
      {"Ctrl+A",
       {EvModificadores{kCtrl}, EvTecla{Llave::A, true, kCtrl}, EvTecla{Llave::A, false, kCtrl},
        EvModificadores{}},
       {mods(true, false, false), tecla(a, true), tecla(a, false), mods(false, false, false)}},
      {"Shift+A llega como texto",
       {EvModificadores{kShift}, EvTecla{Llave::A, true, kShift}, EvTexto{"A"},
        EvTecla{Llave::A, false, kShift}},
       {mods(false, true, false), Mensaje(proto::Texto{"A"})}},
      {"Ctrl+Shift+1", {EvTecla{Llave::N1, true, Mods{true, true, false, true}}}, {car(U'1', true)}},
      {"Alt+F4",
       {EvTecla{Llave::F4, true, Mods{false, false, true, false}}},
       {tecla(Tecla::de_funcion(4), true)}},
      {"Ctrl+coma: nada", {EvTecla{Llave::Otra, true, kCtrl}}, {}},
      {"espacio como texto",
       {EvTecla{Llave::Espacio, true, {}}, EvTexto{" "}, EvTecla{Llave::Espacio, false, {}}},
       {Mensaje(proto::Texto{" "})}},
      {"Ctrl+Espacio", {EvTecla{Llave::Espacio, true, kCtrl}}, {tecla(Tecla{T::Espacio, 0, 0}, true)}},
      {"Intro y repetición",
       {EvTecla{Llave::Intro, true, {}}, EvTecla{Llave::Intro, true, {}}},
       {tecla(Tecla{T::Intro, 0, 0}, true), tecla(Tecla{T::Intro, 0, 0}, true)}},
      {"F13 y letra sola: nada", {EvTecla{Llave::F13, true, {}}, EvTecla{Llave::Q, true, {}}}, {}},
      {"Ctrl soltado antes que la A",
       {EvModificadores{kCtrl}, EvTecla{Llave::A, true, kCtrl}, EvModificadores{},
        EvTecla{Llave::A, false, {}}},
       {mods(true, false, false), tecla(a, true), mods(false, false, false), tecla(a, false)}},
      {"se suelta sin haberse pulsado: nada", {EvTecla{Llave::Escape, false, {}}}, {}},
      {"copiar y cortar",
       {EvCopiar{}, EvCortar{}},
       {car(U'c', true), car(U'c', false), car(U'x', true), car(U'x', false)}},
      {"pegar",
       {EvPegar{"hola\nmundo"}},
       {Mensaje(proto::Portapapeles{"hola\nmundo"}), car(U'v', true), car(U'v', false)}},
      {"foco perdido",
       {EvModificadores{kCtrl}, EvFoco{false}, EvFoco{true}},
       {mods(true, false, false), mods(false, false, false)}},
  };
  for (const auto& c : casos) {
    Estado e;
    // Each case uses a fresh state, so nothing pressed in one case leaks into the next.
    EXPECT_EQ(map_input(c.ev, marco(), e.ref()), c.esperado) << c.nombre;
  }
}

TEST(Entrada, ConElTecladoEnUnCampoSoloRatonYModificadores) {
  Estado e;
  MarcoEntrada m = marco();
  m.teclado = false;
  // With the keyboard in a field, the modifiers, the pointer, the click and the wheel still go.
  // The key, the text, the copy and the paste stay here.
  const Eventos ev{EvModificadores{kCtrl},
                   EvTecla{Llave::A, true, kCtrl},
                   EvTexto{"x"},
                   EvCopiar{},
                   EvPegar{"t"},
                   EvPuntero{200, 200},
                   EvBoton{BotonRaton::Primario, true, 200, 200},
                   EvRueda{UnidadRueda::Lineas, 0, 1, 200, 200}};
  EXPECT_EQ(
      map_input(ev, m, e.ref()),
      (Mensajes{mods(true, false, false), Mensaje(proto::Puntero{0.25f, 0.5f}),
                Mensaje(proto::Clic{Boton::Izquierdo, true, 0.25f, 0.5f}), Mensaje(proto::Rueda{0, -1})}));
}

// The gate closes (a menu opens) and opens again: a key that went down over there comes up over
// there; one pressed while the keys were held here never reaches the other side, nor its release.
TEST(Entrada, TeclasAlCerrarseYAbrirseElTeclado) {
  Estado e;
  MarcoEntrada abierto = marco(), cerrado = marco();
  cerrado.teclado = false;
  const Tecla intro{T::Intro, 0, 0}, escape{T::Escape, 0, 0};
  // The press goes over while the keyboard is open, so Intro is recorded.
  EXPECT_EQ(map_input(Eventos{EvTecla{Llave::Intro, true, {}}}, abierto, e.ref()),
            (Mensajes{tecla(intro, true)}));
  // With the keyboard closed, new presses and text stay here. Intro's release still goes because
  // its press did.
  EXPECT_EQ(map_input(Eventos{EvTecla{Llave::Escape, true, {}}, EvTecla{Llave::A, true, kCtrl}, EvTexto{"a"},
                              EvTecla{Llave::Intro, false, {}}},
                      cerrado, e.ref()),
            (Mensajes{tecla(intro, false)}));
  // Reopened, the releases of keys pressed while closed are dropped, since their presses never
  // went.
  EXPECT_TRUE(
      map_input(Eventos{EvTecla{Llave::Escape, false, {}}, EvTecla{Llave::A, false, kCtrl}}, abierto, e.ref())
          .empty());
  // Nothing is left recorded as held.
  EXPECT_TRUE(e.teclas.empty());
  // Escape held on after it closed the menu: its repeats stay here too; Intro's go over.
  EXPECT_EQ(map_input(Eventos{EvTecla{Llave::Escape, true, {}}}, cerrado, e.ref()), Mensajes{});
  // The fourth field marks a repeat. Escape's repeat and release stay here because its press did.
  // Intro's press and repeat go as two presses.
  EXPECT_EQ(map_input(Eventos{EvTecla{Llave::Escape, true, {}, true}, EvTecla{Llave::Intro, true, {}},
                              EvTecla{Llave::Intro, true, {}, true}, EvTecla{Llave::Escape, false, {}},
                              EvTecla{Llave::Intro, false, {}}},
                      abierto, e.ref()),
            (Mensajes{tecla(intro, true), tecla(intro, true), tecla(intro, false)}));
  // A fresh Escape pressed while open goes over as usual.
  EXPECT_EQ(map_input(Eventos{EvTecla{Llave::Escape, true, {}}, EvTecla{Llave::Escape, false, {}}}, abierto,
                      e.ref()),
            (Mensajes{tecla(escape, true), tecla(escape, false)}));
}

// While a menu holds the keys not even a modifier goes down over there, but one let go comes
// up; once the menu closes, the other side learns what is held here.
TEST(Entrada, ModificadoresConUnMenuAbierto) {
  Estado e;
  MarcoEntrada abierto = marco(), menu = marco();
  menu.teclado = false;
  menu.local = true;
  const Mods ctrl_shift{true, true, false, true};
  // The keyboard is open, so Ctrl is sent.
  EXPECT_EQ(map_input(Eventos{EvModificadores{kCtrl}}, abierto, e.ref()),
            (Mensajes{mods(true, false, false)}));
  // Under a local menu no modifier goes down. Ctrl coming up in the second event is sent as
  // all-off. The later presses of Ctrl and Shift stay here.
  EXPECT_EQ(map_input(Eventos{EvModificadores{ctrl_shift}, EvModificadores{kShift},
                              EvModificadores{ctrl_shift}, EvModificadores{kCtrl}},
                      menu, e.ref()),
            (Mensajes{mods(false, false, false)}));
  // A frame with no events changes nothing.
  EXPECT_TRUE(map_input(Eventos{}, menu, e.ref()).empty());
  // Ctrl held again when the menu closes: said once, before the frame's own events.
  abierto.mods_al_empezar = kCtrl;
  // mods_al_empezar tells map_input what is held as the frame starts. It differs from what was
  // sent, so it goes before the text.
  EXPECT_EQ(map_input(Eventos{EvTexto{"q"}}, abierto, e.ref()),
            (Mensajes{mods(true, false, false), Mensaje(proto::Texto{"q"})}));
  // Now that it has been sent, the same starting modifiers are not repeated.
  EXPECT_TRUE(map_input(Eventos{}, abierto, e.ref()).empty());
  // A text field holds the keys, not the modifiers.
  MarcoEntrada campo = marco();
  campo.teclado = false;
  campo.mods_al_empezar = kCtrl;
  // local is false here, so a field that holds the keys still lets modifier changes through.
  EXPECT_EQ(map_input(Eventos{EvModificadores{ctrl_shift}}, campo, e.ref()),
            (Mensajes{mods(true, true, false)}));
}

TEST(Entrada, SinControl) {
  const Eventos ev{EvModificadores{kCtrl},
                   EvPegar{"del técnico"},
                   EvTexto{"x"},
                   EvPuntero{200, 200},
                   EvBoton{BotonRaton::Primario, true, 200, 200},
                   EvCopiar{}};
  Estado e;
  MarcoEntrada m = marco();
  m.control = false;
  m.teclado = false;  // a paste in the chat still reaches the other clipboard
  // Without control only the paste's clipboard contents go, and only because portapapeles allows
  // it. The copy, pointer, click and text are dropped.
  EXPECT_EQ(map_input(ev, m, e.ref()), (Mensajes{Mensaje(proto::Portapapeles{"del técnico"})}));
  m.portapapeles = false;
  EXPECT_TRUE(map_input(ev, m, e.ref()).empty());
  // The pointer was never sent, so no last position is recorded.
  EXPECT_FALSE(e.ultimo);
}

TEST(Entrada, ReglasDeTeclas) {
  const Mods nada{}, ctrl = kCtrl, alt{false, false, true, false}, shift = kShift;
  struct Caso {
    Llave l;
    Mods m;
    std::optional<Tecla> t;
  };
  // Navigation and editing keys map whatever the modifiers. A shifted space, a shifted letter or a
  // bare digit gives no key, since those arrive as text. Alt or Ctrl turns a letter or digit into
  // its lowercase character. Llave::Otra never maps.
  const Caso casos[] = {
      {Llave::Tabulador, nada, Tecla{T::Tabulador, 0, 0}},
      {Llave::Retroceso, nada, Tecla{T::Retroceso, 0, 0}},
      {Llave::Escape, nada, Tecla{T::Escape, 0, 0}},
      {Llave::Suprimir, nada, Tecla{T::Suprimir, 0, 0}},
      {Llave::Insertar, nada, Tecla{T::Insertar, 0, 0}},
      {Llave::Inicio, nada, Tecla{T::Inicio, 0, 0}},
      {Llave::Final, nada, Tecla{T::Final, 0, 0}},
      {Llave::RePag, nada, Tecla{T::RePag, 0, 0}},
      {Llave::AvPag, nada, Tecla{T::AvPag, 0, 0}},
      {Llave::Izquierda, nada, Tecla{T::Izquierda, 0, 0}},
      {Llave::Derecha, nada, Tecla{T::Derecha, 0, 0}},
      {Llave::Arriba, nada, Tecla{T::Arriba, 0, 0}},
      {Llave::Abajo, nada, Tecla{T::Abajo, 0, 0}},
      {Llave::F1, nada, Tecla::de_funcion(1)},
      {Llave::F12, shift, Tecla::de_funcion(12)},
      {Llave::Espacio, shift, std::nullopt},
      {Llave::Espacio, alt, Tecla{T::Espacio, 0, 0}},
      {Llave::Z, alt, Tecla::de_caracter(U'z')},
      {Llave::Z, shift, std::nullopt},
      {Llave::N0, ctrl, Tecla::de_caracter(U'0')},
      {Llave::N9, nada, std::nullopt},
      {Llave::Otra, ctrl, std::nullopt},
  };
  // The Llave is printed as a number, since it is an enum.
  for (const auto& c : casos) EXPECT_EQ(key_for(c.l, c.m), c.t) << int(c.l);
}

TEST(Soltar, SoloArchivosNormalesEnSuOrden) {
  prueba::CarpetaTemporal dir;
  const auto d = dir.ruta();
  std::ofstream(d / "b.txt") << "b";
  std::ofstream(d / "a.txt") << "a";
  std::filesystem::create_directory(d / "carpeta");
  std::filesystem::create_symlink(d / "a.txt", d / "enlace");
  std::filesystem::create_symlink(d / "no-existe", d / "roto");
  // The list mixes a directory, a broken link, a missing path and a link to a regular file among
  // two regular files.
  const std::vector<std::string> soltados{(d / "carpeta").string(), (d / "b.txt").string(),
                                          (d / "roto").string(),    (d / "falta").string(),
                                          (d / "enlace").string(),  (d / "a.txt").string()};
  // Only regular files stay, in the order dropped. The link is followed to test its target, but
  // its own path is what is kept.
  EXPECT_EQ(dropped_files_to_send(soltados),
            (std::vector<std::filesystem::path>{d / "b.txt", d / "enlace", d / "a.txt"}));
}

}  // namespace
}  // namespace kv::ui
