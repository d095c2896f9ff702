// The capture cycle and loop driven by a fake source and a fake clock: monitor order and
// choice, full frames on a new screen or size, the pointer, pacing, failures and the end.
#include "captura/bucle.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "apoyo.h"
#include "base/area_captura.h"
#include "captura/escala.h"
#include "fuente_falsa.h"

namespace kv::captura {
namespace {

using namespace std::chrono_literals;
using prueba::FuenteFalsa;

// A clock that moves only when told, or by the sleeps it is asked for.
class RelojFalso final : public RelojCaptura {
 public:
  Instante t{};
  std::vector<std::chrono::steady_clock::duration> pausas;
  std::function<void()> al_dormir;
  Instante ahora() override { return t; }
  void dormir(std::chrono::steady_clock::duration d) override {
    pausas.push_back(d);
    t += d;
    if (al_dormir) al_dormir();
  }
};

TEST(Monitores, OrdenPrincipalPrimeroLuegoPorBordeIzquierdo) {
  FuenteFalsa f;
  f.agregar(1, {1920, 0, 1920, 1080, true}, "DP-1");
  f.agregar(2, {0, 0, 1280, 1024, false}, "HDMI-1");
  f.agregar(3, {-1280, 0, 1280, 1024, false});
  f.agregar(4, {0, 1080, 800, 600, false});  // same left edge as 2: keeps the display's order
  EXPECT_EQ(list_monitors(f), (std::vector<IdMonitor>{1, 3, 2, 4}));
  const auto p = list_screens(f);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], (Pantalla{"DP-1", 1920, 1080, true}));
  EXPECT_EQ(p[1], (Pantalla{"Pantalla 2", 1280, 1024, false}));  // no readable name
  EXPECT_EQ(p[2].nombre, "HDMI-1");
  EXPECT_TRUE(monitor_order(std::nullopt, HechosMonitor{5, 0, 1, 1, false}));  // unreadable: left 0
  EXPECT_FALSE(monitor_order(std::nullopt, HechosMonitor{5, 0, 1, 1, true}));
  EXPECT_EQ(capture_error(Error("fallo de BitBlt")).completo(),
            "no se pudo capturar la pantalla: fallo de BitBlt");
}

struct Banco {
  FuenteFalsa fuente;
  CeldasPantalla celdas;
  std::shared_ptr<EstadisticasCaptura> est = std::make_shared<EstadisticasCaptura>();
  std::unique_ptr<CicloCaptura> ciclo;
  void iniciar(std::uint32_t textura_max = 8192) {
    ciclo = std::make_unique<CicloCaptura>(fuente, celdas, OpcionesCaptura{textura_max, 2, est}, Instante{});
  }
  std::optional<Cuadro> en(std::chrono::milliseconds t) {
    auto r = ciclo->ejecutar(Instante{} + t);
    EXPECT_TRUE(r) << r.error().completo();
    return r ? std::move(*r) : std::nullopt;
  }
};

TEST(Ciclo, PantallaElegidaNuevaYTamanoNuevoMandanTodo) {
  Banco b;
  b.fuente.agregar(7, {1920, 0, 200, 100, false});  // right, not primary
  b.fuente.agregar(8, {0, 0, 130, 70, true});       // primary
  b.iniciar();
  auto c = b.en(0ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(b.fuente.capturados.back(), 8u);  // index 0: the primary
  EXPECT_EQ(c->mosaicos.size(), 6u);
  EXPECT_EQ(area_capturada(), (AreaCaptura{0, 0, 130, 70}));
  EXPECT_FALSE(b.en(50ms));

  // Another screen: a full frame of its size, and its area published.
  b.celdas.pantalla_elegida = 1;
  c = b.en(100ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(b.fuente.capturados.back(), 7u);
  EXPECT_EQ(c->ancho, 200u);
  EXPECT_EQ(c->mosaicos.size(), 8u);
  EXPECT_EQ(area_capturada(), (AreaCaptura{1920, 0, 200, 100}));
  // An index beyond the list captures the last monitor; same monitor, nothing changed.
  b.celdas.pantalla_elegida = 9;
  c = b.en(150ms);
  ASSERT_TRUE(c);  // a new index always sends a full frame
  EXPECT_EQ(b.fuente.capturados.back(), 7u);
  EXPECT_EQ(c->mosaicos.size(), 8u);
  EXPECT_FALSE(b.en(200ms));

  // The same index on a monitor whose mode changed: full frame of the new size.
  auto* m = b.fuente.buscar(7);
  m->hechos.ancho = 64;
  m->hechos.alto = 64;
  m->imagen = prueba::pantalla_sintetica(64, 64, 3);
  // The list is still the one read at the start: refreshed only after more than 5 s.
  c = b.en(250ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ancho, 64u);
  EXPECT_EQ(c->mosaicos.size(), 1u);
  EXPECT_EQ(b.fuente.enumeraciones, 1);
  EXPECT_TRUE(b.en(600ms));  // the refinement
  EXPECT_FALSE(b.en(5000ms));
  EXPECT_EQ(b.fuente.enumeraciones, 1);
  EXPECT_FALSE(b.en(5001ms));
  EXPECT_EQ(b.fuente.enumeraciones, 2);
}

// The monitor set changes between two refreshes of the list: once the chosen monitor is gone
// the list is read again at once, and the picture goes on, whole, with the monitor now in its
// place, whose area the input then uses.
TEST(Ciclo, MonitorQueSeVaDejaSuSitioSinEsperarAlRefresco) {
  Banco b;
  b.fuente.agregar(1, {0, 0, 1920, 1080, true});
  b.iniciar();
  auto c = b.en(0ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ancho, 1920u);
  // One monitor now spans the whole desktop, under another id.
  b.fuente.monitores_.clear();
  b.fuente.agregar(2, {0, 0, 3200, 1080, false});
  c = b.en(100ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(b.fuente.capturados.back(), 2u);
  EXPECT_EQ(c->ancho, 3200u);
  EXPECT_EQ(c->mosaicos.size(), 50u * 17u);
  EXPECT_EQ(area_capturada(), (AreaCaptura{0, 0, 3200, 1080}));
  EXPECT_EQ(b.fuente.enumeraciones, 2);
  EXPECT_TRUE(b.en(500ms));  // the refinement
  EXPECT_FALSE(b.en(550ms));
  EXPECT_EQ(b.fuente.enumeraciones, 2);
  // Gone with none in its place: the cycle fails after one more reading of the list.
  b.fuente.monitores_.clear();
  auto r = b.ciclo->ejecutar(Instante{} + 600ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().completo(), "no hay pantalla que capturar");
  EXPECT_EQ(b.fuente.enumeraciones, 3);
}

// The monitor changes while it is grabbed (the screen shrank under it, say) and the grab is
// refused: the list is read again at once and the same cycle sends the monitor now in the chosen
// place, whole, with its area for the input. A refused grab of a monitor that did not change is
// the cycle's error, without a new list.
TEST(Ciclo, CapturaRechazadaPorqueElMonitorCambioSigueAlMonitorNuevo) {
  struct Caso {
    const char* nombre;
    std::function<void(FuenteFalsa&)> cambio;  // made during the first grab after the start
    std::optional<HechosMonitor> despues;      // the monitor captured then; none: the cycle fails
    const char* error;                         // then
    int enumeraciones;                         // readings of the list by the end of the cycle
  };
  const Caso casos[] = {
      {"se encoge", [](FuenteFalsa& f) { f.monitores_[0].hechos.ancho = 1280; },
       HechosMonitor{0, 0, 1280, 1080, true}, "", 2},
      {"se va y otro toma su sitio",
       [](FuenteFalsa& f) {
         f.monitores_.clear();
         f.agregar(2, {0, 0, 640, 480, true});
       },
       HechosMonitor{0, 0, 640, 480, true}, "", 2},
      {"se va sin otro en su sitio", [](FuenteFalsa& f) { f.monitores_.clear(); }, std::nullopt,
       "no hay pantalla que capturar", 2},
      {"no cambia", [](FuenteFalsa& f) { f.fallar = true; }, std::nullopt,
       "no se pudo capturar la pantalla: el dispositivo no responde", 1},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    Banco b;
    b.fuente.agregar(1, {0, 0, 1920, 1080, true});
    b.iniciar();
    ASSERT_TRUE(b.en(0ms));
    b.fuente.buscar(1)->imagen.pixeles[0] ^= 1;  // something to grab
    bool cambiado = false;
    b.fuente.al_capturar = [&] {
      if (!std::exchange(cambiado, true)) {
        c.cambio(b.fuente);
        // Its picture is of its new size.
        for (auto& m : b.fuente.monitores_)
          m.imagen = prueba::pantalla_sintetica(m.hechos.ancho, m.hechos.alto, std::uint32_t(m.id) + 10);
      }
    };
    auto r = b.ciclo->ejecutar(Instante{} + 100ms);
    if (!c.despues) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().completo(), c.error);
      EXPECT_EQ(b.fuente.enumeraciones, c.enumeraciones);
      continue;
    }
    ASSERT_TRUE(r) << r.error().completo();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->ancho, c.despues->ancho);
    EXPECT_EQ((*r)->alto, c.despues->alto);
    const std::size_t mosaicos = ((c.despues->ancho + 63) / 64) * ((c.despues->alto + 63) / 64);
    EXPECT_EQ((*r)->mosaicos.size(), mosaicos);
    EXPECT_EQ(area_capturada(), (AreaCaptura{c.despues->x, c.despues->y, c.despues->ancho, c.despues->alto}));
    EXPECT_EQ(b.fuente.enumeraciones, c.enumeraciones);
    EXPECT_TRUE(b.en(500ms));  // the refinement, of the new picture
    EXPECT_FALSE(b.en(550ms));
    EXPECT_EQ(b.fuente.enumeraciones, c.enumeraciones);
  }
}

TEST(Ciclo, ResolucionYPunteroEnFracciones) {
  Banco b;
  b.fuente.agregar(1, {100, 50, 1920, 1080, true});
  b.fuente.agregar(2, {2020, 50, 640, 480, false});
  b.fuente.puntero_ = std::pair{100 + 960, 50 + 540};
  b.celdas.resolucion_elegida = 1280;
  b.iniciar();
  auto c = b.en(0ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ancho, 1280u);
  EXPECT_EQ(c->alto, 720u);
  EXPECT_EQ(c->mosaicos.size(), 20u * 12u);
  EXPECT_EQ(c->cursor, (std::pair{0.5f, 0.5f}));
  // The pointer on the other monitor: the frame carries none. The corner is inside.
  b.celdas.resolucion_elegida = 0;
  b.fuente.puntero_ = std::pair{2100, 60};
  c = b.en(50ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ancho, 1920u);  // another size: a full frame
  EXPECT_FALSE(c->cursor);
  b.fuente.buscar(1)->imagen.pixeles[0] ^= 1;
  b.fuente.puntero_ = std::pair{100 + 1920, 50 + 1080};
  c = b.en(100ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mosaicos.size(), 1u);
  EXPECT_EQ(c->cursor, (std::pair{1.0f, 1.0f}));
  // The texture limit: a 3840 × 2160 monitor for a 2048 limit becomes 1920 × 1080.
  Banco g;
  g.fuente.agregar(1, {0, 0, 3840, 2160, true});
  g.iniciar(2048);
  c = g.en(0ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ancho, 1920u);
  EXPECT_EQ(c->alto, 1080u);
  EXPECT_EQ(area_capturada(), (AreaCaptura{0, 0, 3840, 2160}));  // real pixels for the input
}

TEST(Ciclo, ImagenEscaladaQuietaNoSeVuelveAEscalar) {
  // A 2048 × 1024 monitor for a 1024 limit: every picture is a 2 × 2 box mean.
  Banco b;
  b.fuente.agregar(1, {0, 0, 2048, 1024, true});
  b.iniciar(1024);
  auto c = b.en(0ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ancho, 1024u);
  EXPECT_FALSE(b.en(50ms));
  const auto reducciones = b.est->ns_reduccion.load();
  EXPECT_FALSE(b.en(100ms));
  EXPECT_EQ(b.est->ns_reduccion.load(), reducciones);  // the same grab: not scaled again
  auto r = b.en(400ms);  // the refinement still comes, from the reference picture
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mosaicos.size(), 16u * 8u);
  // Two pixels changed inside one 2 × 2 block, their sum kept: another grab, the same scaled
  // picture.
  auto& px = b.fuente.buscar(1)->imagen.pixeles;
  ++px[0];
  --px[4];
  EXPECT_FALSE(b.en(450ms));
  EXPECT_GT(b.est->ns_reduccion.load(), reducciones);
  // A real change shows in one tile.
  px[(std::size_t(600) * 2048 + 1500) * 4 + 1] ^= 0xFF;
  px[(std::size_t(601) * 2048 + 1501) * 4 + 1] ^= 0xFF;
  c = b.en(500ms);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->mosaicos.size(), 1u);
  EXPECT_EQ(c->mosaicos[0].x, 704u);
  EXPECT_EQ(c->mosaicos[0].y, 256u);
}

TEST(Ciclo, FallosNoCambianNada) {
  Banco b;
  b.iniciar();
  auto r = b.ciclo->ejecutar(Instante{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().completo(), "no hay pantalla que capturar");
  b.fuente.agregar(1, {0, 0, 100, 100, true});
  auto c = b.en(10ms);  // the empty list is read again at once
  ASSERT_TRUE(c);
  b.fuente.fallar = true;
  r = b.ciclo->ejecutar(Instante{} + 400ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().completo(), "no se pudo capturar la pantalla: el dispositivo no responde");
  b.fuente.fallar = false;
  c = b.en(450ms);  // the refinement set survived the failure
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mosaicos.size(), 4u);
  EXPECT_FALSE(b.en(900ms));
}

TEST(Ritmo, PausaDelResto) {
  EXPECT_EQ(pausa_de_ritmo(20ms), 30ms);
  EXPECT_EQ(pausa_de_ritmo(50ms), 0ms);
  EXPECT_EQ(pausa_de_ritmo(80ms), 0ms);
  EXPECT_EQ(pausa_de_ritmo(0ms), 50ms);
}

TEST(Bucle, RitmoFallosYFinConRelojFalso) {
  // No monitor at first (a failure: 500 ms and no pacing), then cycles that take 20 ms (the
  // rest of 50 ms is slept), 80 ms (the next starts at once) and nothing.
  auto celdas = std::make_shared<CeldasPantalla>();
  auto [tx, rx] = cola_cuadros();
  RelojFalso reloj;
  FuenteFalsa* fuente = nullptr;
  int pausa = 0, captura = 0;
  reloj.al_dormir = [&] {
    if (++pausa == 1) fuente->agregar(1, {0, 0, 64, 64, true});
    if (pausa == 3) celdas->detener = true;
  };
  auto abrir = [&]() -> std::unique_ptr<FuenteCaptura> {
    auto f = std::make_unique<FuenteFalsa>();
    f->al_capturar = [&] { reloj.t += ++captura == 1 ? 20ms : captura == 2 ? 80ms : 0ms; };
    fuente = f.get();
    return f;
  };
  std::thread hilo(
      [&, tx = std::move(tx)]() mutable { capture_loop(celdas, std::move(tx), abrir, {}, reloj); });
  auto c = rx.tomar_bloqueando(30s);
  // The stream keeps asking, so that the loop goes on grabbing.
  std::thread pide([rx = std::move(rx)]() mutable {
    while (rx.tomar_bloqueando(30s)) {
    }
  });
  hilo.join();
  pide.join();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mosaicos.size(), 1u);
  EXPECT_EQ(reloj.pausas, (std::vector<std::chrono::steady_clock::duration>{500ms, 30ms, 50ms}));
  EXPECT_EQ(captura, 3);
}

// A failure that stays is said once however many cycles it lasts; another failure is said when
// it comes, and the same one again once a cycle has worked in between. Every failed cycle still
// pauses 500 ms.
TEST(Bucle, UnFalloQueSeRepiteSeDiceUnaVez) {
  auto celdas = std::make_shared<CeldasPantalla>();
  auto [tx, rx] = cola_cuadros();
  RelojFalso reloj;
  FuenteFalsa* fuente = nullptr;
  std::vector<std::string> dichos;
  // What the source does from each pause on (a failed cycle pauses once, a working one once for
  // its pacing).
  int pausa = 0;
  reloj.al_dormir = [&] {
    switch (++pausa) {
      case 6:  // the monitor goes: another failure
        fuente->monitores_.clear();
        break;
      case 9:  // back, still failing
        fuente->agregar(1, {0, 0, 64, 64, true});
        break;
      case 12:  // one cycle works
        fuente->fallar = false;
        break;
      case 13:
        fuente->fallar = true;
        break;
      case 20:
        celdas->detener = true;
        break;
    }
  };
  auto abrir = [&]() -> std::unique_ptr<FuenteCaptura> {
    auto f = std::make_unique<FuenteFalsa>();
    f->agregar(1, {0, 0, 64, 64, true});
    f->fallar = true;
    fuente = f.get();
    return f;
  };
  std::thread hilo([&, tx = std::move(tx)]() mutable {
    capture_loop(celdas, std::move(tx), abrir, {}, reloj, [&](const std::string& t) { dichos.push_back(t); });
  });
  std::thread pide([rx = std::move(rx)]() mutable {
    while (rx.tomar_bloqueando(30s)) {
    }
  });
  hilo.join();
  pide.join();
  const std::string no_responde = "no se pudo capturar la pantalla: el dispositivo no responde";
  EXPECT_EQ(dichos, (std::vector<std::string>{no_responde, "no hay pantalla que capturar", no_responde,
                                              no_responde}));
  std::vector<std::chrono::steady_clock::duration> pausas(20, 500ms);
  pausas[12] = 50ms;  // the working cycle's pacing
  EXPECT_EQ(reloj.pausas, pausas);
}

TEST(Bucle, TerminaCuandoLaColaSeCierra) {
  auto celdas = std::make_shared<CeldasPantalla>();
  auto [tx, rx] = cola_cuadros();
  std::atomic<bool> fin{false};
  FuenteFalsa* fuente = nullptr;
  auto abrir = [&]() -> std::unique_ptr<FuenteCaptura> {
    auto f = std::make_unique<FuenteFalsa>();
    f->agregar(1, {0, 0, 64, 64, true});
    fuente = f.get();
    return f;
  };
  std::thread hilo([&, tx = std::move(tx)]() mutable {
    capture_loop(celdas, std::move(tx), abrir, {});
    fin = true;
  });
  ASSERT_TRUE(rx.tomar_bloqueando(30s));
  { auto cerrada = std::move(rx); }  // the screen stream has ended
  hilo.join();                       // the next put fails (or the boundary sees it)
  EXPECT_TRUE(fin);
  (void)fuente;
}

// Whichever end goes last frees the queue's state, after releasing its lock.
TEST(Bucle, ElUltimoExtremoDeLaColaLaLibera) {
  for (const bool emisor_primero : {true, false}) {
    SCOPED_TRACE(emisor_primero);
    auto [tx, rx] = cola_cuadros();
    if (emisor_primero) {
      { auto e = std::move(tx); }
      EXPECT_FALSE(rx.tomar_bloqueando(0s));
      { auto r = std::move(rx); }
    } else {
      { auto r = std::move(rx); }
      EXPECT_FALSE(tx.abierta());
      { auto e = std::move(tx); }
    }
  }
}

}  // namespace
}  // namespace kv::captura
