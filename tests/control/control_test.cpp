// The input mapping against a fake injector: every message kind gives exactly the expected
// Windows-shaped events, in order, one batch per message.
#include "control/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "base/area_captura.h"

namespace kv::control {
namespace {

using proto::Boton;
using proto::Tecla;
using Lote = std::vector<EventoEntrada>;

// Records what the thread asks of the platform. Scan codes are the virtual key plus 0x100,
// so each event shows that it was looked up.
struct InyectorFalso final : Inyector {
  std::vector<Punto> cursor;
  std::vector<Lote> lotes;
  std::map<char32_t, std::uint16_t> teclado{{U'a', 0x41}, {U'A', 0x0141}, {U'1', 0x31}, {U'ñ', 0xC0}};
  int consultas_escaneo = 0;
  std::vector<std::vector<Proximo>> anuncios;

  bool colocar_cursor(std::int32_t x, std::int32_t y) override {
    cursor.push_back({x, y});
    return true;
  }
  std::size_t enviar(std::span<const EventoEntrada> e) override {
    lotes.emplace_back(e.begin(), e.end());
    return e.size();
  }
  std::optional<std::uint16_t> tecla_de_caracter(char32_t c) override {
    auto it = teclado.find(c);
    if (it == teclado.end()) return std::nullopt;
    return it->second;
  }
  std::uint16_t codigo_escaneo(std::uint16_t vk) override {
    ++consultas_escaneo;
    return static_cast<std::uint16_t>(vk + 0x100);
  }
  void anunciar(std::span<const Proximo> p) override { anuncios.emplace_back(p.begin(), p.end()); }
};

EventoTeclado tecla(std::uint16_t vk, std::uint32_t banderas) {
  return EventoTeclado{vk, static_cast<std::uint16_t>(vk + 0x100), banderas};
}
EventoTeclado unidad(std::uint16_t u, bool arriba) {
  return EventoTeclado{0, u, KEYEVENTF_UNICODE | (arriba ? KEYEVENTF_KEYUP : 0u)};
}
Lote solo(EventoEntrada e) { return Lote{e}; }

class Entrada : public ::testing::Test {
 protected:
  void SetUp() override { publicar_area_capturada(AreaCaptura{}); }
  void TearDown() override { publicar_area_capturada(AreaCaptura{}); }
  void aplicar(Mensaje m) { control.aplicar(m); }

  InyectorFalso in;
  Control control{in};
};

TEST(Puntero, FraccionesAPixeles) {
  struct Caso {
    float x, y;
    Punto esperado;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A monitor left of the primary one, 1920 × 1080 at (−1920, 0).
  const Caso casos[] = {
      {0, 0, {-1920, 0}},   {1, 1, {-1, 1079}},           {0.5f, 0.5f, {-960, 540}},
      {1.7f, -3, {-1, 0}},  {nan, nan, {-1920, 0}},       {nan, 1, {-1920, 1079}},
      {inf, -inf, {-1, 0}}, {0.25f, 0.75f, {-1440, 809}},
  };
  for (const auto& c : casos)
    EXPECT_EQ(punto_en_area(-1920, 0, 1920, 1080, c.x, c.y), c.esperado) << c.x << ", " << c.y;
  // Degenerate and huge monitors stay on their first pixel or saturate.
  EXPECT_EQ(punto_en_area(5, 7, 0, 1, 1, 1), (Punto{5, 7}));
  EXPECT_EQ(punto_en_area(5, 7, 1, 0, 1, 1), (Punto{5, 7}));
  constexpr auto MAX = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(punto_en_area(100, -100, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 1), (Punto{MAX, MAX - 100}));
  EXPECT_EQ(punto_en_area(-100, 0, 0xFFFFFFFFu, 3, 1, 1), (Punto{MAX - 100, 2}));
}

TEST_F(Entrada, PunteroYClicUsanElAreaCapturada) {
  aplicar(proto::Puntero{0.5f, 0.5f});  // before the first capture: the desktop's (0, 0)
  publicar_area_capturada(AreaCaptura{-1920, 0, 1920, 1080});
  aplicar(proto::Puntero{1, 1});
  aplicar(proto::Clic{Boton::Derecho, true, 0.5f, 0.5f});
  EXPECT_EQ(in.cursor, (std::vector<Punto>{{0, 0}, {-1, 1079}, {-960, 540}}));
  EXPECT_EQ(in.lotes, (std::vector<Lote>{solo(EventoRaton{MOUSEEVENTF_RIGHTDOWN})}));
}

TEST_F(Entrada, BotonesDeRaton) {
  const std::tuple<Boton, bool, std::uint32_t> casos[] = {
      {Boton::Izquierdo, true, MOUSEEVENTF_LEFTDOWN}, {Boton::Izquierdo, false, MOUSEEVENTF_LEFTUP},
      {Boton::Derecho, true, MOUSEEVENTF_RIGHTDOWN},  {Boton::Derecho, false, MOUSEEVENTF_RIGHTUP},
      {Boton::Medio, true, MOUSEEVENTF_MIDDLEDOWN},   {Boton::Medio, false, MOUSEEVENTF_MIDDLEUP},
  };
  for (const auto& [b, pulsado, bandera] : casos) {
    in.lotes.clear();
    aplicar(proto::Clic{b, pulsado, 0, 0});
    ASSERT_EQ(in.lotes.size(), 1u);
    EXPECT_EQ(in.lotes[0], solo(EventoRaton{bandera, 0, 0, 0, 0, 100}));
  }
}

TEST_F(Entrada, Rueda) {
  constexpr auto MAX = std::numeric_limits<std::int32_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int32_t>::min();
  struct Caso {
    proto::Rueda r;
    std::vector<Lote> esperado;
  };
  const Caso casos[] = {
      {{0, 2}, {solo(EventoRaton{MOUSEEVENTF_WHEEL, -240})}},
      {{3, 0}, {solo(EventoRaton{MOUSEEVENTF_HWHEEL, 360})}},
      {{0, 0}, {}},
      {{-1, -1}, {solo(EventoRaton{MOUSEEVENTF_WHEEL, 120}), solo(EventoRaton{MOUSEEVENTF_HWHEEL, -120})}},
      // Hostile amounts are capped at 1000 notches.
      {{0, MAX}, {solo(EventoRaton{MOUSEEVENTF_WHEEL, -120000})}},
      {{MIN, MIN},
       {solo(EventoRaton{MOUSEEVENTF_WHEEL, 120000}), solo(EventoRaton{MOUSEEVENTF_HWHEEL, -120000})}},
      {{1000, -1001},
       {solo(EventoRaton{MOUSEEVENTF_WHEEL, 120000}), solo(EventoRaton{MOUSEEVENTF_HWHEEL, 120000})}},
  };
  for (const auto& c : casos) {
    in.lotes.clear();
    aplicar(c.r);
    EXPECT_EQ(in.lotes, c.esperado) << c.r.horizontal << ", " << c.r.vertical;
  }
}

TEST_F(Entrada, ModificadoresEnOrdenYSinRepetir) {
  aplicar(proto::Modificadores{true, true, true, true});
  EXPECT_EQ(in.lotes, (std::vector<Lote>{solo(tecla(0x11, 0)), solo(tecla(0x10, 0)), solo(tecla(0x12, 0)),
                                         solo(tecla(0x5B, 0))}));
  in.lotes.clear();
  aplicar(proto::Modificadores{true, true, true, true});
  EXPECT_TRUE(in.lotes.empty());
  aplicar(proto::Modificadores{false, true, false, false});
  EXPECT_EQ(in.lotes,
            (std::vector<Lote>{solo(tecla(0x11, KEYEVENTF_KEYUP)), solo(tecla(0x12, KEYEVENTF_KEYUP)),
                               solo(tecla(0x5B, KEYEVENTF_KEYUP))}));
  EXPECT_EQ(control.retenidos(), (proto::Modificadores{false, true, false, false}));
}

TEST_F(Entrada, TablaDeTeclas) {
  using T = Tecla::Tipo;
  const std::pair<Tecla, std::uint16_t> casos[] = {
      {{T::Intro}, 0x0D},
      {{T::Tabulador}, 0x09},
      {{T::Retroceso}, 0x08},
      {{T::Escape}, 0x1B},
      {{T::Espacio}, 0x20},
      {{T::Suprimir}, 0x2E},
      {{T::Insertar}, 0x2D},
      {{T::Inicio}, 0x24},
      {{T::Final}, 0x23},
      {{T::RePag}, 0x21},
      {{T::AvPag}, 0x22},
      {{T::Izquierda}, 0x25},
      {{T::Derecha}, 0x27},
      {{T::Arriba}, 0x26},
      {{T::Abajo}, 0x28},
      {Tecla::de_funcion(1), 0x70},
      {Tecla::de_funcion(11), 0x7A},
      {Tecla::de_funcion(12), 0x7B},
      {Tecla::de_funcion(0), 0x7B},
      {Tecla::de_funcion(255), 0x7B},
  };
  for (const auto& [t, vk] : casos) {
    in.lotes.clear();
    const std::uint32_t ext =
        (vk >= 0x21 && vk <= 0x28) || vk == 0x2D || vk == 0x2E ? KEYEVENTF_EXTENDEDKEY : 0;
    aplicar(proto::EventoTecla{t, true});
    aplicar(proto::EventoTecla{t, false});
    EXPECT_EQ(in.lotes, (std::vector<Lote>{solo(tecla(vk, ext)), solo(tecla(vk, ext | KEYEVENTF_KEYUP))}))
        << static_cast<int>(t.tipo) << " " << int(t.funcion);
  }
  for (std::uint16_t vk : {0x2C, 0x6F, 0x90, 0xA3, 0xA5}) EXPECT_TRUE(es_extendida(vk)) << vk;
  for (std::uint16_t vk : {0x0D, 0x10, 0x11, 0x12, 0x29, 0x5B, 0x7B}) EXPECT_FALSE(es_extendida(vk)) << vk;
  EXPECT_EQ(in.consultas_escaneo, 2 * static_cast<int>(std::size(casos)));
}

// A tap, the release queued right behind the press, goes as one batch: the press, then the
// release, which is not sent again when its message comes. A press with anything else behind it
// stays held until its own release.
TEST(Toques, VanEnUnLote) {
  InyectorFalso in;
  std::vector<Mensaje> detras;
  Control c(in, {}, [&](const std::function<bool(const Mensaje&)>& ver) {
    for (const Mensaje& m : detras)
      if (!ver(m)) return;
  });
  auto aplicar = [&](Mensaje m, std::vector<Mensaje> cola) {
    detras = std::move(cola);
    c.aplicar(m);
  };
  const Tecla intro{Tecla::Tipo::Intro}, a = Tecla::de_caracter(U'a');
  const proto::EventoTecla baja{intro, true}, sube{intro, false};

  aplicar(baja, {sube, baja});
  aplicar(sube, {baja});
  EXPECT_EQ(in.lotes, (std::vector<Lote>{{tecla(0x0D, 0), tecla(0x0D, KEYEVENTF_KEYUP)}}));
  EXPECT_FALSE(c.sostiene());

  // Held: something else behind it, the release of another key, or nothing.
  in.lotes.clear();
  aplicar(baja, {proto::Puntero{0, 0}, sube});
  aplicar(proto::Puntero{0, 0}, {sube});
  aplicar(proto::EventoTecla{a, true}, {proto::EventoTecla{intro, false}});
  EXPECT_TRUE(c.sostiene());
  aplicar(sube, {});
  aplicar(proto::EventoTecla{a, false}, {});
  EXPECT_EQ(in.lotes, (std::vector<Lote>{solo(tecla(0x0D, 0)), solo(tecla(0x41, KEYEVENTF_SCANCODE)),
                                         solo(tecla(0x0D, KEYEVENTF_KEYUP)),
                                         solo(tecla(0x41, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP))}));
  EXPECT_FALSE(c.sostiene());

  // A tap's release that never comes (the technician went silent) leaves the next one whole.
  in.lotes.clear();
  aplicar(baja, {sube});
  c.terminar();
  aplicar(baja, {});
  aplicar(sube, {});
  EXPECT_EQ(in.lotes, (std::vector<Lote>{{tecla(0x0D, 0), tecla(0x0D, KEYEVENTF_KEYUP)},
                                         solo(tecla(0x0D, 0)),
                                         solo(tecla(0x0D, KEYEVENTF_KEYUP))}));
}

TEST_F(Entrada, CaracteresPorTeclaOTrazoUnicode) {
  struct Caso {
    char32_t c;
    std::vector<Lote> esperado;  // press, then release
  };
  const Lote trazo_zhong{unidad(0x4E2D, false), unidad(0x4E2D, true)};
  const Lote trazo_cara{unidad(0xD83D, false), unidad(0xD83D, true), unidad(0xDE00, false),
                        unidad(0xDE00, true)};
  const Caso casos[] = {
      {U'a',
       {solo(tecla(0x41, KEYEVENTF_SCANCODE)), solo(tecla(0x41, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP))}},
      // The shift state the layout reports is not applied: only the key.
      {U'A',
       {solo(tecla(0x41, KEYEVENTF_SCANCODE)), solo(tecla(0x41, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP))}},
      {U'ñ',
       {solo(tecla(0xC0, KEYEVENTF_SCANCODE)), solo(tecla(0xC0, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP))}},
      {U'\t',
       {solo(tecla(0x09, KEYEVENTF_SCANCODE)), solo(tecla(0x09, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP))}},
      {U'\n',
       {solo(tecla(0x0D, KEYEVENTF_SCANCODE)), solo(tecla(0x0D, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP))}},
      // Not on the layout, above U+FFFF, or NUL: typed whole on the press; the release adds nothing.
      {U'中', {trazo_zhong}},
      {U'\U0001F600', {trazo_cara}},
      {U'\0', {Lote{unidad(0, false), unidad(0, true)}}},
  };
  for (const auto& c : casos) {
    in.lotes.clear();
    aplicar(proto::EventoTecla{Tecla::de_caracter(c.c), true});
    aplicar(proto::EventoTecla{Tecla::de_caracter(c.c), false});
    EXPECT_EQ(in.lotes, c.esperado) << static_cast<std::uint32_t>(c.c);
  }
}

// One batch per character: each character is typed whole, and the session's end can stop the
// text between two of them.
TEST_F(Entrada, TextoUnLotePorCaracter) {
  aplicar(proto::Texto{"a\tb\n"});
  EXPECT_EQ(in.lotes, (std::vector<Lote>{{unidad('a', false), unidad('a', true)},
                                         {tecla(0x09, 0), tecla(0x09, KEYEVENTF_KEYUP)},
                                         {unidad('b', false), unidad('b', true)},
                                         {tecla(0x0D, 0), tecla(0x0D, KEYEVENTF_KEYUP)}}));

  in.lotes.clear();
  aplicar(proto::Texto{std::string("x\0y", 3)});
  aplicar(proto::Texto{""});
  aplicar(proto::Texto{std::string("\0", 1)});
  EXPECT_TRUE(in.lotes.empty());

  aplicar(proto::Texto{"é😀"});
  EXPECT_EQ(in.lotes, (std::vector<Lote>{{unidad(0xE9, false), unidad(0xE9, true)},
                                         {unidad(0xD83D, false), unidad(0xD83D, true), unidad(0xDE00, false),
                                          unidad(0xDE00, true)}}));
}

// Before each character of a text, and before a character without a key of its own, the
// injector hears what is left to type as Unicode strokes, with the technician's Shift as it is:
// not what is typed as keys (tab, line end), nothing of a text refused for its NUL, at most
// MAX_PROXIMOS characters however long the text.
TEST_F(Entrada, AnunciaLosCaracteresQueVaATeclear) {
  aplicar(proto::Modificadores{false, true, false, false});
  aplicar(proto::Texto{"Añ\tb\n😀"});
  ASSERT_EQ(in.anuncios.size(), 6u);  // one before each character
  EXPECT_EQ(in.anuncios[0], (std::vector<Proximo>{{U'A', true}, {U'ñ', true}, {U'b', true}, {U'😀', true}}));
  EXPECT_EQ(in.anuncios[2], (std::vector<Proximo>{{U'b', true}, {U'😀', true}}));
  EXPECT_EQ(in.anuncios[5], (std::vector<Proximo>{{U'😀', true}}));

  in.anuncios.clear();
  aplicar(proto::Modificadores{});
  aplicar(proto::EventoTecla{Tecla::de_caracter(U'ñ'), true});  // a key of its own
  aplicar(proto::EventoTecla{Tecla::de_caracter(U'ŵ'), true});
  aplicar(proto::EventoTecla{Tecla::de_caracter(U'ŵ'), false});
  aplicar(proto::Texto{std::string("x\0y", 3)});
  EXPECT_EQ(in.anuncios, (std::vector<std::vector<Proximo>>{{{U'ŵ', false}}}));

  in.anuncios.clear();
  aplicar(proto::Texto{std::string(100, 'z')});
  ASSERT_EQ(in.anuncios.size(), 100u);
  EXPECT_EQ(in.anuncios[0], std::vector<Proximo>(MAX_PROXIMOS, Proximo{U'z', false}));
  EXPECT_EQ(in.anuncios[60], std::vector<Proximo>(40, Proximo{U'z', false}));
}

TEST_F(Entrada, OtrosMensajesNoHacenNada) {
  aplicar(proto::Chat{"hola"});
  aplicar(proto::Fin{});
  aplicar(proto::Portapapeles{"x"});
  EXPECT_TRUE(in.lotes.empty());
  EXPECT_TRUE(in.cursor.empty());
}

TEST_F(Entrada, AlTerminarSeSueltaTodo) {
  aplicar(proto::Modificadores{false, true, false, false});
  aplicar(proto::EventoTecla{Tecla::de_caracter(U'a'), true});
  aplicar(proto::EventoTecla{Tecla{Tecla::Tipo::Abajo}, true});
  aplicar(proto::EventoTecla{Tecla::de_funcion(5), true});
  aplicar(proto::EventoTecla{Tecla::de_funcion(5), false});
  aplicar(proto::Clic{Boton::Izquierdo, true, 0, 0});
  in.lotes.clear();
  control.terminar();
  EXPECT_EQ(in.lotes, (std::vector<Lote>{
                          solo(tecla(0x10, KEYEVENTF_KEYUP)),
                          solo(tecla(0x28, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP)),
                          solo(tecla(0x41, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP)),
                          solo(EventoRaton{MOUSEEVENTF_LEFTUP}),
                      }));
  EXPECT_EQ(control.retenidos(), proto::Modificadores{});
  in.lotes.clear();
  control.terminar();
  EXPECT_TRUE(in.lotes.empty());
}

// The fake injector for the thread: it lets the test wait for batches, and runs `al_lote` (on
// the thread "control") after each one, as the session's end would come while it types.
struct InyectorDeHilo final : Inyector {
  InyectorFalso falso;
  std::mutex m;
  std::condition_variable cv;
  std::function<void(std::size_t lotes)> al_lote;

  bool colocar_cursor(std::int32_t x, std::int32_t y) override {
    std::lock_guard l(m);
    return falso.colocar_cursor(x, y);
  }
  std::size_t enviar(std::span<const EventoEntrada> e) override {
    std::size_t n = 0;
    {
      std::lock_guard l(m);
      n = falso.enviar(e);
    }
    cv.notify_all();
    if (al_lote) al_lote(lotes().size());
    return n;
  }
  std::optional<std::uint16_t> tecla_de_caracter(char32_t c) override {
    std::lock_guard l(m);
    return falso.tecla_de_caracter(c);
  }
  std::uint16_t codigo_escaneo(std::uint16_t vk) override {
    std::lock_guard l(m);
    return falso.codigo_escaneo(vk);
  }
  void anunciar(std::span<const Proximo> p) override {
    std::lock_guard l(m);
    falso.anunciar(p);
  }
  std::vector<std::vector<Proximo>> anuncios() {
    std::lock_guard l(m);
    return falso.anuncios;
  }
  std::vector<Lote> lotes() {
    std::lock_guard l(m);
    return falso.lotes;
  }
  bool esperar_lotes(std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return falso.lotes.size() >= n; });
  }
};

TEST(HiloDeControl, AplicaEnOrdenYSueltaAlCerrarse) {
  InyectorDeHilo in;
  auto [tx, rx] = cola<Mensaje>();
  tx.enviar(proto::Modificadores{true, false, false, false});
  tx.enviar(proto::Texto{"z"});
  std::thread hilo([&, rx = std::move(rx)]() mutable { run_input_thread(std::move(rx), in); });
  ASSERT_TRUE(in.esperar_lotes(2));
  tx = Emisor<Mensaje>();  // the session's end: the only sender is dropped
  hilo.join();
  EXPECT_EQ(in.lotes(), (std::vector<Lote>{solo(tecla(0x11, 0)), Lote{unidad('z', false), unidad('z', true)},
                                           solo(tecla(0x11, KEYEVENTF_KEYUP))}));
}

// The session ends while the third character of a text is typed, whether its end discards the
// queue or just drops the sender: the text stops after that character, the input queued
// behind it is never applied, and the held Shift is released.
TEST(HiloDeControl, ElFinDeLaSesionCortaElTextoYDejaLoEncolado) {
  for (bool descartar : {true, false}) {
    SCOPED_TRACE(descartar);
    InyectorDeHilo in;
    auto [tx, rx] = cola<Mensaje>();
    tx.enviar(proto::Modificadores{false, true, false, false});
    tx.enviar(proto::Texto{"abcdef"});
    tx.enviar(proto::Puntero{0.5f, 0.5f});
    tx.enviar(proto::Texto{"zz"});
    in.al_lote = [&](std::size_t lotes) {
      if (lotes != 4) return;  // Shift, then a, b, c
      if (descartar)
        tx.descartar();
      else
        tx = Emisor<Mensaje>();
    };
    std::thread hilo([&, rx = std::move(rx)]() mutable { run_input_thread(std::move(rx), in); });
    hilo.join();
    EXPECT_EQ(in.lotes(), (std::vector<Lote>{solo(tecla(0x10, 0)),
                                             {unidad('a', false), unidad('a', true)},
                                             {unidad('b', false), unidad('b', true)},
                                             {unidad('c', false), unidad('c', true)},
                                             solo(tecla(0x10, KEYEVENTF_KEYUP))}));
    EXPECT_TRUE(in.falso.cursor.empty());
  }
}

// The technician goes silent while the third character of a text is typed, holding Shift and
// a key: the text stops after that character, the text queued behind it is dropped, and Shift
// and the key go up. Once the technician is heard again, what comes next is applied.
TEST(HiloDeControl, ElSilencioDelTecnicoCortaElTextoYSuelta) {
  InyectorDeHilo in;
  std::atomic<bool> callado{false};
  auto [tx, rx] = cola<Mensaje>();
  tx.enviar(proto::Modificadores{false, true, false, false});
  tx.enviar(proto::EventoTecla{Tecla::de_caracter(U'a'), true});
  tx.enviar(proto::Texto{"abcdef"});
  tx.enviar(proto::Texto{"xyz"});
  in.al_lote = [&](std::size_t lotes) {
    if (lotes == 5) callado = true;  // Shift, the key, then a, b, c
  };
  std::thread hilo([&, rx = std::move(rx)]() mutable {
    run_input_thread(std::move(rx), in, [&] { return callado.load(); });
  });
  ASSERT_TRUE(in.esperar_lotes(7));
  callado = false;
  tx.enviar(proto::Texto{"z"});
  ASSERT_TRUE(in.esperar_lotes(8));
  tx = Emisor<Mensaje>();
  hilo.join();
  EXPECT_EQ(in.lotes(), (std::vector<Lote>{solo(tecla(0x10, 0)),
                                           solo(tecla(0x41, KEYEVENTF_SCANCODE)),
                                           {unidad('a', false), unidad('a', true)},
                                           {unidad('b', false), unidad('b', true)},
                                           {unidad('c', false), unidad('c', true)},
                                           solo(tecla(0x10, KEYEVENTF_KEYUP)),
                                           solo(tecla(0x41, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP)),
                                           {unidad('z', false), unidad('z', true)}}));
}

// A text is announced with the characters that the input queued behind it will type, so that
// the injector can set up keys for all of them at once: each text and character key in order,
// with the Shift that the modifiers queued between them will hold.
TEST(HiloDeControl, AnunciaTambienLoQueEsperaEnLaCola) {
  InyectorDeHilo in;
  auto [tx, rx] = cola<Mensaje>();
  tx.enviar(proto::Texto{"x"});
  tx.enviar(proto::Modificadores{false, true, false, false});
  tx.enviar(proto::Texto{"Y"});
  tx.enviar(proto::Puntero{0.5f, 0.5f});
  tx.enviar(proto::Modificadores{});
  tx.enviar(proto::EventoTecla{Tecla::de_caracter(U'ñ'), true});  // a key of its own
  tx.enviar(proto::EventoTecla{Tecla{Tecla::Tipo::Intro}, true});
  tx.enviar(proto::EventoTecla{Tecla::de_caracter(U'ŵ'), true});
  tx.enviar(proto::EventoTecla{Tecla::de_caracter(U'ŵ'), false});
  tx.enviar(proto::Texto{std::string("a\0b", 3)});
  tx.enviar(proto::Texto{"z"});
  std::thread hilo([&, rx = std::move(rx)]() mutable { run_input_thread(std::move(rx), in); });
  EXPECT_TRUE(in.esperar_lotes(6));  // x, Y, the key of ñ, Enter, ŵ, z
  tx = Emisor<Mensaje>();
  hilo.join();
  const auto anuncios = in.anuncios();
  ASSERT_FALSE(anuncios.empty());
  EXPECT_EQ(anuncios[0], (std::vector<Proximo>{{U'x', false}, {U'Y', true}, {U'ŵ', false}, {U'z', false}}));
}

// A key held when the technician goes silent goes up without any further input arriving.
TEST(HiloDeControl, UnaTeclaSostenidaSeSueltaEnSilencioSinMasEntrada) {
  InyectorDeHilo in;
  std::atomic<bool> callado{false};
  auto [tx, rx] = cola<Mensaje>();
  tx.enviar(proto::EventoTecla{Tecla{Tecla::Tipo::Intro}, true});
  std::thread hilo([&, rx = std::move(rx)]() mutable {
    run_input_thread(std::move(rx), in, [&] { return callado.load(); });
  });
  ASSERT_TRUE(in.esperar_lotes(1));
  callado = true;
  ASSERT_TRUE(in.esperar_lotes(2));
  tx = Emisor<Mensaje>();
  hilo.join();
  EXPECT_EQ(in.lotes(), (std::vector<Lote>{solo(tecla(0x0D, 0)), solo(tecla(0x0D, KEYEVENTF_KEYUP))}));
}

}  // namespace
}  // namespace kv::control
