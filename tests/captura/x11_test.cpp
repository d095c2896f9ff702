// The X11 source on a private Xvfb with known content: exact pixels with and without
// MIT-SHM, the monitor list, the pointer, and a whole capture cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "../apoyo/espera.h"
#include "apoyo.h"
#include "base/area_captura.h"
#include "captura/bucle.h"
#include "captura/fuente.h"
#include "captura/mosaicos.h"
#include "monitor_x11.h"
#include "xvfb.h"

namespace kv::captura {
namespace {

class X11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new prueba::Xvfb(320, 200); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(xvfb_->listo()) << "Xvfb no arrancó"; }
  static inline prueba::Xvfb* xvfb_ = nullptr;
};

TEST_F(X11, CapturaExactaConYSinMemoriaCompartida) {
  prueba::ClienteX x(xvfb_->display());
  ASSERT_TRUE(x.listo());
  const ImagenRgba conocida = prueba::pantalla_sintetica(320, 200, 11);
  x.pintar(conocida);
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm);
    auto fuente = abrir_fuente_x11(xvfb_->display(), shm);
    const auto ids = list_monitors(*fuente);
    ASSERT_EQ(ids.size(), 1u);
    const auto hechos = fuente->hechos(ids[0]);
    ASSERT_TRUE(hechos);
    EXPECT_EQ(*hechos, (HechosMonitor{0, 0, 320, 200, hechos->principal}));
    ImagenRgba captada;
    ASSERT_TRUE(fuente->capturar(*hechos, captada));
    EXPECT_EQ(captada.ancho, 320u);
    EXPECT_EQ(captada.alto, 200u);
    EXPECT_TRUE(captada.pixeles == conocida.pixeles) << "los píxeles capturados difieren";
    // A part of the screen, and again after a change (the shared segment is reused).
    x.rellenar(10, 20, 30, 40, 1, 2, 3);
    ImagenRgba parte;
    ASSERT_TRUE(fuente->capturar(HechosMonitor{5, 15, 50, 60, false}, parte));
    EXPECT_EQ(std::vector<std::uint8_t>(parte.pixeles.begin(), parte.pixeles.begin() + 4),
              (std::vector<std::uint8_t>{conocida.pixeles[(15 * 320 + 5) * 4],
                                         conocida.pixeles[(15 * 320 + 5) * 4 + 1],
                                         conocida.pixeles[(15 * 320 + 5) * 4 + 2], 255}));
    const std::size_t dentro = (std::size_t(10) * 50 + 10) * 4;  // (15, 25) on the screen
    EXPECT_EQ(std::vector<std::uint8_t>(parte.pixeles.begin() + dentro, parte.pixeles.begin() + dentro + 4),
              (std::vector<std::uint8_t>{1, 2, 3, 255}));
    x.pintar(conocida);
    // Beyond the screen: the server refuses, the capture says so.
    auto r = fuente->capturar(HechosMonitor{300, 0, 64, 64, false}, parte);
    EXPECT_FALSE(r);
  }
}

TEST_F(X11, PantallasYPuntero) {
  auto fuente = abrir_fuente_x11(xvfb_->display());
  const auto pantallas = list_screens(*fuente);
  ASSERT_EQ(pantallas.size(), 1u);
  EXPECT_FALSE(pantallas[0].nombre.empty());
  EXPECT_EQ(pantallas[0].ancho, 320u);
  EXPECT_EQ(pantallas[0].alto, 200u);
  prueba::ClienteX x(xvfb_->display());
  x.mover_puntero(100, 50);
  EXPECT_EQ(fuente->puntero(), (std::pair<std::int32_t, std::int32_t>{100, 50}));
}

TEST_F(X11, SinPantallaNoHayMonitores) {
  auto fuente = abrir_fuente_x11(":65000");
  EXPECT_TRUE(fuente->monitores().empty());
  EXPECT_TRUE(list_screens(*fuente).empty());
  ImagenRgba i;
  EXPECT_FALSE(fuente->capturar(HechosMonitor{0, 0, 10, 10, true}, i));
  EXPECT_FALSE(fuente->puntero());
}

TEST_F(X11, UnCicloCompletoSobreLaPantallaReal) {
  prueba::ClienteX x(xvfb_->display());
  const ImagenRgba conocida = prueba::pantalla_sintetica(320, 200, 12);
  x.pintar(conocida);
  x.mover_puntero(160, 50);
  auto fuente = abrir_fuente_x11(xvfb_->display());
  CeldasPantalla celdas;
  CicloCaptura ciclo(*fuente, celdas, OpcionesCaptura{8192, 2, nullptr}, Instante{});
  auto r = ciclo.ejecutar(Instante{});
  ASSERT_TRUE(r) << r.error().completo();
  ASSERT_TRUE(*r);
  const Cuadro& c = **r;
  EXPECT_EQ(c.ancho, 320u);
  EXPECT_EQ(c.alto, 200u);
  EXPECT_EQ(c.mosaicos.size(), 5u * 4u);
  ASSERT_TRUE(c.cursor);
  EXPECT_FLOAT_EQ(c.cursor->first, 0.5f);
  EXPECT_FLOAT_EQ(c.cursor->second, 0.25f);
  ImagenRemota remota;
  decode_frame_tiles(remota, c.ancho, c.alto, c.mosaicos);
  EXPECT_GT(prueba::psnr(conocida, *remota.imagen), 25.0);
  // Nothing moved: no frame until the refinement, which brings the picture close.
  auto r2 = ciclo.ejecutar(Instante{} + std::chrono::milliseconds(50));
  ASSERT_TRUE(r2);
  EXPECT_FALSE(*r2);
  auto r3 = ciclo.ejecutar(Instante{} + std::chrono::milliseconds(400));
  ASSERT_TRUE(r3 && *r3);
  EXPECT_EQ((*r3)->mosaicos.size(), 20u);
  decode_frame_tiles(remota, c.ancho, c.alto, (*r3)->mosaicos);
  EXPECT_GT(prueba::psnr(conocida, *remota.imagen), 38.0);
}

// A still screen costs no grab once the DAMAGE extension says nothing was drawn: the
// refinement still comes, from the kept picture; a drawing brings one grab and only its tile.
// Without damage tracking every cycle grabs.
TEST_F(X11, SinDanosNoHayCaptura) {
  prueba::ClienteX x(xvfb_->display());
  x.pintar(prueba::pantalla_sintetica(320, 200, 13));
  for (bool danos : {true, false}) {
    SCOPED_TRACE(danos);
    auto fuente = abrir_fuente_x11(xvfb_->display(), true, danos);
    CeldasPantalla celdas;
    auto est = std::make_shared<EstadisticasCaptura>();
    CicloCaptura ciclo(*fuente, celdas, OpcionesCaptura{8192, 2, est}, Instante{});
    auto en = [&](int ms) {
      auto r = ciclo.ejecutar(Instante{} + std::chrono::milliseconds(ms));
      EXPECT_TRUE(r) << r.error().completo();
      return r ? std::move(*r) : std::nullopt;
    };
    ASSERT_TRUE(en(0));
    EXPECT_FALSE(en(50));
    const auto refinado = en(400);
    ASSERT_TRUE(refinado);
    EXPECT_EQ(refinado->mosaicos.size(), 20u);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(en(450 + 50 * i));
    EXPECT_EQ(est->tomas.load(), danos ? 1u : 8u);
    x.rellenar(70, 130, 10, 5, 200, 10, 10);
    const auto c = en(800);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->mosaicos.size(), 1u);
    EXPECT_EQ(c->mosaicos[0].x, 64u);
    EXPECT_EQ(c->mosaicos[0].y, 128u);
    EXPECT_EQ(est->tomas.load(), danos ? 2u : 9u);
    x.pintar(prueba::pantalla_sintetica(320, 200, 13));
  }
}

// The frames of a source that narrows the comparison to what was drawn equal, tile for tile
// and byte for byte, those of a source that grabs and compares everything every cycle.
TEST_F(X11, LosDanosDanLosMismosCuadrosQueLaCapturaEntera) {
  prueba::ClienteX x(xvfb_->display());
  x.pintar(prueba::pantalla_sintetica(320, 200, 14));
  auto con = abrir_fuente_x11(xvfb_->display(), true, true);
  auto sin = abrir_fuente_x11(xvfb_->display(), true, false);
  CeldasPantalla celdas;
  CicloCaptura a(*con, celdas, OpcionesCaptura{8192, 2, nullptr}, Instante{});
  CicloCaptura b(*sin, celdas, OpcionesCaptura{8192, 2, nullptr}, Instante{});
  const std::vector<std::function<void()>> dibujos = {
      [] {},
      [&] { x.rellenar(0, 0, 1, 1, 1, 2, 3); },
      [&] { x.rellenar(63, 63, 2, 2, 250, 250, 0); },  // four tiles at their corners
      [&] { x.rellenar(319, 199, 1, 1, 0, 0, 0); },    // the last pixel
      [] {},
      [&] { x.rellenar(10, 10, 300, 20, 40, 80, 120); },
      [&] { x.pintar(prueba::pantalla_sintetica(320, 200, 15)); },
      [&] {
        x.rellenar(100, 100, 50, 50, 40, 80, 120);
        x.rellenar(100, 100, 50, 50, 40, 80, 121);
      },
      [] {},
  };
  int ms = 0;
  for (std::size_t i = 0; i < dibujos.size(); ++i, ms += 200) {
    SCOPED_TRACE(i);
    dibujos[i]();
    auto ra = a.ejecutar(Instante{} + std::chrono::milliseconds(ms));
    auto rb = b.ejecutar(Instante{} + std::chrono::milliseconds(ms));
    ASSERT_TRUE(ra && rb);
    ASSERT_EQ(ra->has_value(), rb->has_value());
    if (!*ra) continue;
    EXPECT_EQ(encode_frame(**ra), encode_frame(**rb));
  }
}

// After a second of still cycles the source stops asking the server for the damaged region and
// waits for its report: a drawing then still comes, whole and alone, in one grab, at most a
// cycle later than its report.
TEST_F(X11, TrasLaQuietudUnDibujoLlegaConSuAviso) {
  prueba::ClienteX x(xvfb_->display());
  x.pintar(prueba::pantalla_sintetica(320, 200, 16));
  auto fuente = abrir_fuente_x11(xvfb_->display(), true, true);
  CeldasPantalla celdas;
  auto est = std::make_shared<EstadisticasCaptura>();
  CicloCaptura ciclo(*fuente, celdas, OpcionesCaptura{8192, 2, est}, Instante{});
  int ms = 0;
  auto ciclo_siguiente = [&] {
    auto r = ciclo.ejecutar(Instante{} + std::chrono::milliseconds(ms += 50));
    EXPECT_TRUE(r) << r.error().completo();
    return r ? std::move(*r) : std::nullopt;
  };
  ASSERT_TRUE(ciclo_siguiente());
  for (int i = 0; i < 40; ++i) (void)ciclo_siguiente();  // the refinement comes and goes
  ASSERT_EQ(est->tomas.load(), 1u);
  for (std::int16_t paso = 0; paso < 3; ++paso) {
    SCOPED_TRACE(paso);
    x.rellenar(std::int16_t(200 + paso), 70, 4, 4, 10, 200, std::uint8_t(10 * paso));
    std::optional<Cuadro> c;
    ASSERT_TRUE(kv::prueba::esperar_que([&] { return (c = ciclo_siguiente()).has_value(); },
                                        std::chrono::seconds(10)));
    ASSERT_EQ(c->mosaicos.size(), 1u);
    EXPECT_EQ(c->mosaicos[0].x, 192u);
    EXPECT_EQ(c->mosaicos[0].y, 64u);
    EXPECT_EQ(est->tomas.load(), 2u + std::uint64_t(paso));
    for (int i = 0; i < 40; ++i) (void)ciclo_siguiente();
    EXPECT_EQ(est->tomas.load(), 2u + std::uint64_t(paso));
  }
}

// Monitor `h` grabbed by `fuente` holds the pixels of `pintura` there.
::testing::AssertionResult capta_lo_pintado(FuenteCaptura& fuente, const HechosMonitor& h,
                                            const ImagenRgba& pintura) {
  ImagenRgba captada;
  if (auto r = fuente.capturar(h, captada); !r) return ::testing::AssertionFailure() << r.error().completo();
  if (captada.pixeles !=
      prueba::recorte(pintura, std::uint32_t(h.x), std::uint32_t(h.y), h.ancho, h.alto).pixeles)
    return ::testing::AssertionFailure() << "los píxeles capturados difieren";
  return ::testing::AssertionSuccess();
}

// A private Xvfb of 640 × 200 for each test, whose monitors the test sets, and a client that
// paints it.
class X11Monitores : public ::testing::Test {
 protected:
  static constexpr std::uint32_t ANCHO = 640, ALTO = 200;
  void SetUp() override {
    ASSERT_TRUE(xvfb_.listo()) << "Xvfb no arrancó";
    ASSERT_TRUE(x_.listo());
  }
  prueba::Xvfb xvfb_{ANCHO, ALTO};
  prueba::ClienteX x_{xvfb_.display()};
};

// The source keeps the monitors it read; a monitor set or removed on the display is seen by the
// next cycles without the list being asked for again.
TEST_F(X11Monitores, UnCambioDeMonitoresSeVeSinPedirLaLista) {
  auto fuente = abrir_fuente_x11(xvfb_.display());
  const auto ids = fuente->monitores();
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(fuente->hechos(ids[0]));
  const auto puesto = kv::prueba::poner_monitor(xvfb_.display(), "DERECHA", 320, 320, 200);
  ASSERT_EQ(puesto.monitores, 2);
  const IdMonitor derecha = IdMonitor(puesto.id);
  EXPECT_TRUE(
      kv::prueba::esperar_que([&] { return fuente->hechos(derecha).has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(fuente->hechos(derecha), (HechosMonitor{320, 0, 320, 200, false}));
  EXPECT_EQ(fuente->monitores().size(), 2u);
  kv::prueba::poner_monitor(xvfb_.display(), "DERECHA", 0, 0, 0);
  EXPECT_TRUE(kv::prueba::esperar_que([&] { return !fuente->hechos(derecha).has_value(); },
                                      std::chrono::seconds(10)));
  EXPECT_TRUE(fuente->hechos(ids[0]));
  EXPECT_EQ(fuente->monitores(), ids);
}

// A RandR monitor that reaches past the screen's edge is listed, sized and grabbed as its part on
// the screen, with the display's pixels there; one wholly off the screen is left out, and when no
// monitor is left the whole screen stands for them.
TEST_F(X11Monitores, UnMonitorQueSaleDeLaPantallaEsSuParteEnElla) {
  const ImagenRgba pintura = prueba::pantalla_sintetica(ANCHO, ALTO, 17);
  x_.pintar(pintura);
  struct Caso {
    const char* nombre;
    int x, y;
    unsigned ancho, alto;
    bool en_la_salida;  // it holds the output: no automatic monitor of the whole screen beside it
    std::optional<HechosMonitor> parte;  // none: left out
  };
  const Caso casos[] = {
      {"dentro", 100, 50, 200, 100, false, HechosMonitor{100, 50, 200, 100, false}},
      {"pasa del borde derecho", 480, 0, 320, 200, false, HechosMonitor{480, 0, 160, 200, false}},
      {"pasa del borde de abajo", 100, 120, 200, 200, false, HechosMonitor{100, 120, 200, 80, false}},
      {"empieza a la izquierda de la pantalla", -100, 0, 300, 200, false,
       HechosMonitor{0, 0, 200, 200, false}},
      {"empieza por encima", 50, -50, 100, 100, false, HechosMonitor{50, 0, 100, 50, false}},
      {"sobresale por los cuatro lados", -10, -10, 700, 300, false, HechosMonitor{0, 0, 640, 200, false}},
      {"entero a la derecha", 640, 0, 100, 100, false, std::nullopt},
      {"entero arriba a la izquierda", -200, -150, 100, 100, false, std::nullopt},
      {"el único, pasa del borde", 320, 0, 640, 200, true, HechosMonitor{320, 0, 320, 200, true}},
      {"el único, entero debajo", 0, 200, 640, 200, true, std::nullopt},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    const auto puesto =
        kv::prueba::poner_monitor(xvfb_.display(), "M", c.x, c.y, c.ancho, c.alto, c.en_la_salida);
    ASSERT_NE(puesto.monitores, 0) << "el servidor no aceptó el monitor";
    // A new source reads the list as the server has it now.
    auto fuente = abrir_fuente_x11(xvfb_.display());
    const auto ids = list_monitors(*fuente);
    const auto pantallas = list_screens(*fuente);
    ASSERT_EQ(pantallas.size(), ids.size());
    const IdMonitor m = IdMonitor(puesto.id);
    EXPECT_EQ(fuente->hechos(m), c.parte);
    std::vector<HechosMonitor> esperados;
    if (!c.en_la_salida) esperados.push_back({0, 0, ANCHO, ALTO, false});  // the output's own
    if (c.parte) esperados.push_back(*c.parte);
    // With none left, the whole screen.
    if (esperados.empty()) esperados.push_back({0, 0, ANCHO, ALTO, true});
    ASSERT_EQ(ids.size(), esperados.size());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), m) != ids.end(), c.parte.has_value());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(i);
      const auto h = fuente->hechos(ids[i]);
      ASSERT_TRUE(h);
      const bool es_m = ids[i] == m;
      EXPECT_NE(std::find(esperados.begin(), esperados.end(), *h), esperados.end())
          << h->ancho << "×" << h->alto << " en " << h->x << "," << h->y
          << (h->principal ? ", principal" : "");
      EXPECT_EQ(pantallas[i].nombre == "M", es_m);
      EXPECT_EQ(pantallas[i].ancho, h->ancho);
      EXPECT_EQ(pantallas[i].alto, h->alto);
      EXPECT_TRUE(capta_lo_pintado(*fuente, *h, pintura));
    }
    // A whole cycle on the monitor: its frame is its part, and the input's area too.
    if (c.parte) {
      CeldasPantalla celdas;
      celdas.pantalla_elegida = std::size_t(std::find(ids.begin(), ids.end(), m) - ids.begin());
      CicloCaptura ciclo(*fuente, celdas, OpcionesCaptura{8192, 2, nullptr}, Instante{});
      auto r = ciclo.ejecutar(Instante{});
      ASSERT_TRUE(r) << r.error().completo();
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->ancho, c.parte->ancho);
      EXPECT_EQ((*r)->alto, c.parte->alto);
      EXPECT_EQ(area_capturada(), (AreaCaptura{c.parte->x, c.parte->y, c.parte->ancho, c.parte->alto}));
    }
    kv::prueba::poner_monitor(xvfb_.display(), "M", 0, 0, 0);
  }
}

// The screen changes size during the connection, as when the resolution goes down and back up:
// the source's monitors follow it, a monitor then past the edge is its part on the screen or,
// wholly off it, gone; a grab asked for with the facts from before the change is refused by the
// source itself, and the capture cycle goes on with the part on the screen.
TEST_F(X11Monitores, LaPantallaQueCambiaDeTamanoSeSigue) {
  const auto puesto = kv::prueba::poner_monitor(xvfb_.display(), "M", 320, 320, ALTO);
  ASSERT_EQ(puesto.monitores, 2);
  const IdMonitor m = IdMonitor(puesto.id);
  auto fuente = abrir_fuente_x11(xvfb_.display());
  ASSERT_EQ(fuente->hechos(m), (HechosMonitor{320, 0, 320, ALTO, false}));
  CeldasPantalla celdas;
  celdas.pantalla_elegida = 1;  // M, right of the output's monitor
  CicloCaptura ciclo(*fuente, celdas, OpcionesCaptura{8192, 2, nullptr}, Instante{});
  int ms = 0;
  auto ciclo_siguiente = [&] {
    auto r = ciclo.ejecutar(Instante{} + std::chrono::milliseconds(ms += 50));
    EXPECT_TRUE(r) << r.error().completo();
    return r ? std::move(*r) : std::nullopt;
  };
  auto c = ciclo_siguiente();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ancho, 320u);

  struct Paso {
    const char* nombre;
    std::uint32_t ancho_pantalla;
    std::optional<HechosMonitor> parte;  // of M; none: gone
  };
  const Paso pasos[] = {
      {"la pantalla baja a 480", 480, HechosMonitor{320, 0, 160, ALTO, false}},
      {"vuelve a 640", 640, HechosMonitor{320, 0, 320, ALTO, false}},
      {"baja a 300: M queda fuera", 300, std::nullopt},
  };
  std::uint32_t semilla = 30;
  HechosMonitor antes{320, 0, 320, ALTO, false};
  for (const Paso& p : pasos) {
    SCOPED_TRACE(p.nombre);
    ASSERT_TRUE(kv::prueba::poner_tamano_pantalla(xvfb_.display(), p.ancho_pantalla, ALTO));
    const ImagenRgba pintura = prueba::pantalla_sintetica(p.ancho_pantalla, ALTO, ++semilla);
    x_.pintar(pintura);
    // The cycle follows at once: the next frame is of the monitor now in the chosen place (the
    // output's, the whole screen, once M is gone).
    c = ciclo_siguiente();
    ASSERT_TRUE(c);
    const HechosMonitor elegido = p.parte ? *p.parte : HechosMonitor{0, 0, p.ancho_pantalla, ALTO, false};
    EXPECT_EQ(c->ancho, elegido.ancho);
    EXPECT_EQ(area_capturada(), (AreaCaptura{elegido.x, elegido.y, elegido.ancho, elegido.alto}));
    // A grab of the facts from before, where they leave the screen, is not asked of the server.
    if (antes.x + antes.ancho > p.ancho_pantalla) {
      ImagenRgba vieja;
      const auto r = fuente->capturar(antes, vieja);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().completo().find("sale de la pantalla X"), std::string::npos)
          << r.error().completo();
    }
    EXPECT_TRUE(
        kv::prueba::esperar_que([&] { return fuente->hechos(m) == p.parte; }, std::chrono::seconds(10)));
    const auto ids = list_monitors(*fuente);
    ASSERT_EQ(ids.size(), p.parte ? 2u : 1u);
    const auto todo = fuente->hechos(ids[0]);
    ASSERT_TRUE(todo);
    EXPECT_EQ(todo->ancho, p.ancho_pantalla);  // the output's monitor, the whole screen
    for (IdMonitor id : ids) {
      const auto h = fuente->hechos(id);
      ASSERT_TRUE(h);
      EXPECT_TRUE(capta_lo_pintado(*fuente, *h, pintura));
    }
    if (p.parte) antes = *p.parte;
  }
}

}  // namespace
}  // namespace kv::captura
