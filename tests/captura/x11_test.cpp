// The X11 source on a private Xvfb with known content: exact pixels with and without
// MIT-SHM, the monitor list, the pointer, and a whole capture cycle.
#include <gtest/gtest.h>

#include <functional>

#include "../apoyo/espera.h"
#include "apoyo.h"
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

// The source keeps the monitors it read; a monitor set or removed on the display is seen by the
// next cycles without the list being asked for again.
TEST(X11Monitores, UnCambioDeMonitoresSeVeSinPedirLaLista) {
  prueba::Xvfb xvfb(640, 200);
  ASSERT_TRUE(xvfb.listo());
  auto fuente = abrir_fuente_x11(xvfb.display());
  const auto ids = fuente->monitores();
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(fuente->hechos(ids[0]));
  const auto puesto = kv::prueba::poner_monitor(xvfb.display(), "DERECHA", 320, 320, 200);
  ASSERT_EQ(puesto.monitores, 2);
  const IdMonitor derecha = IdMonitor(puesto.id);
  EXPECT_TRUE(
      kv::prueba::esperar_que([&] { return fuente->hechos(derecha).has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(fuente->hechos(derecha), (HechosMonitor{320, 0, 320, 200, false}));
  EXPECT_EQ(fuente->monitores().size(), 2u);
  kv::prueba::poner_monitor(xvfb.display(), "DERECHA", 0, 0, 0);
  EXPECT_TRUE(kv::prueba::esperar_que([&] { return !fuente->hechos(derecha).has_value(); },
                                      std::chrono::seconds(10)));
  EXPECT_TRUE(fuente->hechos(ids[0]));
  EXPECT_EQ(fuente->monitores(), ids);
}

}  // namespace
}  // namespace kv::captura
