// The picture between two program cores: the assisted one captures a private Xvfb display
// with the real X11 source and sends it over a real session (loopback QUIC through a real
// kivotel-servidor); the technician's picture follows the display's changes.
#include <gtest/gtest.h>

#include <mutex>
#include <span>

#include "../captura/apoyo.h"
#include "../captura/xvfb.h"
#include "../directorio/servidor_real.h"
#include "base/area_captura.h"
#include "base/hilos.h"
#include "control/control.h"
#include "entorno_prueba.h"
#include "monitor_x11.h"
#include "nucleo.h"
#include "red/flujos.h"
#include "red/pantalla.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// The technician's picture, measured against what the display shows, frame by frame.
struct Medidor {
  std::mutex m;
  std::shared_ptr<ImagenRemota> imagen;
  std::optional<ImagenRgba> referencia;
  std::vector<double> psnr;  // one per frame applied since the reference was set
  std::size_t cuadros = 0;

  // The technician's picture, once the session has made it; frames may be coming already.
  void poner_imagen(std::shared_ptr<ImagenRemota> i) {
    std::lock_guard l(m);
    imagen = std::move(i);
  }
  void poner_referencia(ImagenRgba r) {
    std::lock_guard l(m);
    referencia = std::move(r);
    psnr.clear();
  }
  void cuadro() {
    std::lock_guard l(m);
    ++cuadros;
    if (!referencia || !imagen) return;
    std::lock_guard li(imagen->m);
    if (imagen->imagen && imagen->imagen->ancho == referencia->ancho &&
        imagen->imagen->alto == referencia->alto)
      psnr.push_back(captura::prueba::psnr(*referencia, *imagen->imagen));
  }
  std::vector<double> medidas() {
    std::lock_guard l(m);
    return psnr;
  }
  // The last frame applied is the reference, as a refined picture is (PSNR above 38).
  bool parecida() {
    std::lock_guard l(m);
    return !psnr.empty() && psnr.back() > 38;
  }
};

// The assisted side's services: the real X11 capture of `display`.
std::shared_ptr<ServiciosRed> servicios_asistido(const std::string& display) {
  auto s = std::make_shared<ServiciosRed>();
  usar_pantalla_x11(*s, display);
  s->aceptar_flujos = accept_file_streams;
  return s;
}

// The technician's services: textures up to 4096 pixels a side, every frame applied told to
// `medidor`.
std::shared_ptr<ServiciosRed> servicios_tecnico(std::shared_ptr<Medidor> medidor) {
  auto s = std::make_shared<ServiciosRed>();
  s->aceptar_flujos = accept_file_streams;
  s->textura_max = [] { return 4096u; };
  s->cuadro_aplicado_for_testing = [medidor](const CuadroAplicado&) { medidor->cuadro(); };
  return s;
}

TEST(PantallaEnSesion, ElTecnicoVeLaPantallaDelEquipo) {
  prueba::EntornoPrueba entorno;
  ASSERT_EQ(sodium_init() < 0, false);
  captura::prueba::Xvfb xvfb(1280, 800);
  ASSERT_TRUE(xvfb.listo()) << "Xvfb no arrancó";
  captura::prueba::ClienteX x(xvfb.display());
  ASSERT_TRUE(x.listo());
  const ImagenRgba primera = captura::prueba::pantalla_sintetica(1280, 800, 21);
  x.pintar(primera);

  prueba::Servidor servidor(entorno.raiz() / "servidor");
  Runtime rt(4, 8);

  auto asistido_srv = servicios_asistido(xvfb.display());
  auto medidor = std::make_shared<Medidor>();
  auto tecnico_srv = servicios_tecnico(medidor);

  prueba::Nucleo asistido(rt, servidor.base(), servidor.relevo(), servidor.descubrimiento(), asistido_srv);
  prueba::Nucleo tecnico(rt, servidor.base(), servidor.relevo(), servidor.descubrimiento(), tecnico_srv);
  ASSERT_TRUE(prueba::esperar_que([&] { return asistido.en_linea() && tecnico.en_linea(); }, 30s));
  asistido.recordar(tecnico);
  medidor->poner_referencia(primera);
  auto intento = tecnico.conectar(asistido);
  ASSERT_TRUE(prueba::esperar_que([&] { return tecnico.en_sesion(); }, 30s)) << "no hubo sesión";
  tecnico.con_estado([&](Estado& e) {
    ASSERT_EQ(e.remoto.pantallas.size(), 1u);
    EXPECT_EQ(e.remoto.pantallas[0].ancho, 1280u);
    EXPECT_EQ(e.remoto.pantallas[0].alto, 800u);
    medidor->poner_imagen(e.remoto.imagen);
  });

  // The first picture: quality 70, then the refinement after 350 ms of stillness.
  ASSERT_TRUE(prueba::esperar_que([&] { return medidor->parecida(); }, 30s))
      << "la imagen del técnico no se parece a la pantalla";
  auto v = medidor->medidas();
  EXPECT_GT(v.front(), 30.0) << "cuadro de calidad 70";

  // A change on the assisted display reaches the technician the same way.
  const ImagenRgba segunda = captura::prueba::pantalla_sintetica(1280, 800, 22);
  medidor->poner_referencia(segunda);
  x.pintar(segunda);
  ASSERT_TRUE(prueba::esperar_que([&] { return medidor->parecida(); }, 30s)) << "el cambio no llegó";
  v = medidor->medidas();
  EXPECT_GT(v.front(), 30.0);

  // Another resolution chosen by the technician: every tile again, at 640 wide.
  tecnico.con_estado([](Estado& e) { e.sesion_saliente->salida.enviar(Mensaje(proto::Resolucion{640})); });
  ASSERT_TRUE(prueba::esperar_que(
      [&] {
        return tecnico.con_estado([](Estado& e) { return e.remoto.ancho == 640 && e.remoto.alto == 400; });
      },
      30s));

  // The technician leaves: the assisted side's capture thread ends with the session.
  tecnico.con_estado([](Estado& e) { e.sesion_saliente->salida.enviar(Mensaje(proto::Fin{})); });
  EXPECT_TRUE(prueba::esperar_que([&] { return !asistido.en_sesion(); }, 30s));
  EXPECT_TRUE(prueba::esperar_que([] { return hilos_captura_vivos_for_testing() == 0; }, 30s));
  intento.abortar();
}

// One change of monitor A, a RandR monitor that holds the screen's output, during a session, and
// the part of the screen that the picture then shows.
struct PasoMonitor {
  const char* nombre;
  int x;                         // A's left edge
  std::uint32_t ancho;           // A's width; 0: A removed, its output's own monitor shown
  std::uint32_t ancho_pantalla;  // the screen's width
  std::uint32_t x_visto, ancho_visto;
};

// A session whose assisted display is an Xvfb of 1600 × 480, shown through monitor A, 960 wide at
// its left edge when the session starts, with the real input thread. At each step the
// technician's picture takes the part of the screen shown, and frames keep coming at it; a click
// at a point of the picture lands at that point of the screen, where the pointer ring then shows
// it.
void seguir_al_monitor(std::span<const PasoMonitor> pasos) {
  prueba::EntornoPrueba entorno;
  ASSERT_EQ(sodium_init() < 0, false);
  constexpr std::uint32_t ANCHO_PANTALLA = 1600, ALTO = 480;
  captura::prueba::Xvfb xvfb(ANCHO_PANTALLA, ALTO);
  ASSERT_TRUE(xvfb.listo()) << "Xvfb no arrancó";
  const std::string display = xvfb.display();
  ASSERT_EQ(prueba::poner_monitor(display, "A", 0, 960, ALTO, true).monitores, 1) << "sin RandR 1.5";
  captura::prueba::ClienteX x(display);
  ASSERT_TRUE(x.listo());

  prueba::Servidor servidor(entorno.raiz() / "servidor");
  Runtime rt(4, 8);

  auto asistido_srv = servicios_asistido(display);
  asistido_srv->iniciar_control = [display](Receptor<Mensaje> cola, std::function<bool()> callado) {
    control::iniciar_hilo_control(std::move(cola), display, std::move(callado));
  };
  auto medidor = std::make_shared<Medidor>();
  auto tecnico_srv = servicios_tecnico(medidor);

  prueba::Nucleo asistido(rt, servidor.base(), servidor.relevo(), servidor.descubrimiento(), asistido_srv);
  prueba::Nucleo tecnico(rt, servidor.base(), servidor.relevo(), servidor.descubrimiento(), tecnico_srv);
  ASSERT_TRUE(prueba::esperar_que([&] { return asistido.en_linea() && tecnico.en_linea(); }, 30s));
  asistido.con_estado([&](Estado& e) {
    e.accesos.push_back(Acceso{tecnico.direccion(), "Técnico", 1, 1, Permisos{true, false, false}});
  });
  auto intento = tecnico.conectar(asistido);
  ASSERT_TRUE(prueba::esperar_que([&] { return tecnico.en_sesion(); }, 30s)) << "no hubo sesión";
  tecnico.con_estado([&](Estado& e) {
    ASSERT_EQ(e.remoto.pantallas.size(), 1u);
    EXPECT_EQ(e.remoto.pantallas[0].ancho, 960u);
    medidor->poner_imagen(e.remoto.imagen);
  });
  auto enviar = [&](Mensaje m) {
    tecnico.con_estado([&](Estado& e) { ASSERT_TRUE(e.sesion_saliente->salida.enviar(std::move(m))); });
  };

  std::uint32_t semilla = 40, ancho_pantalla = ANCHO_PANTALLA;
  for (const PasoMonitor& p : pasos) {
    SCOPED_TRACE(p.nombre);
    const std::uint32_t x0 = p.x_visto, ancho = p.ancho_visto;
    ASSERT_EQ(prueba::poner_monitor(display, "A", p.x, p.ancho, ALTO, true).monitores, 1);
    if (p.ancho_pantalla != ancho_pantalla) {
      ancho_pantalla = p.ancho_pantalla;
      ASSERT_TRUE(prueba::poner_tamano_pantalla(display, ancho_pantalla, ALTO));
    }
    // The picture takes the size with what the display shows, and then a change at that size
    // comes too; the click in between moves the pointer, which the second picture carries.
    const float fx = 0.75f, fy = 0.5f;
    const control::Punto esperado = control::punto_en_area(std::int32_t(x0), 0, ancho, ALTO, fx, fy);
    for (int vez = 0; vez < 2; ++vez) {
      const ImagenRgba pintura = captura::prueba::pantalla_sintetica(ANCHO_PANTALLA, ALTO, ++semilla);
      medidor->poner_referencia(captura::prueba::recorte(pintura, x0, 0, ancho, ALTO));
      x.pintar(pintura);
      ASSERT_TRUE(prueba::esperar_que([&] { return medidor->parecida(); }, 30s))
          << "la imagen del técnico no llegó a " << ancho << "×" << ALTO << " en " << x0;
      if (vez == 0) {
        EXPECT_EQ(area_capturada(), (AreaCaptura{std::int32_t(x0), 0, ancho, ALTO}));
        enviar(proto::Clic{proto::Boton::Izquierdo, true, fx, fy});
        enviar(proto::Clic{proto::Boton::Izquierdo, false, fx, fy});
        EXPECT_TRUE(prueba::esperar_que(
            [&] {
              return x.puntero() == std::pair{int(esperado.x), int(esperado.y)};
            },
            30s))
            << x.puntero().first << " en vez de " << esperado.x;
      }
    }
    const auto cursor = tecnico.con_estado([](Estado& e) { return e.remoto.cursor; });
    ASSERT_TRUE(cursor);
    EXPECT_NEAR(float(x0) + cursor->first * float(ancho), float(esperado.x), 0.01f);
    EXPECT_NEAR(cursor->second * float(ALTO), float(esperado.y), 0.01f);
  }

  tecnico.con_estado([](Estado& e) { e.sesion_saliente->salida.enviar(Mensaje(proto::Fin{})); });
  EXPECT_TRUE(prueba::esperar_que([&] { return !asistido.en_sesion(); }, 30s));
  EXPECT_TRUE(prueba::esperar_que(
      [] { return hilos_captura_vivos_for_testing() == 0 && hilos_activos("control") == 0; }, 30s));
  intento.abortar();
}

// The monitor shown changes during the session beyond every screen the welcome listed: it grows,
// shrinks, and goes, leaving the automatic monitor of the whole screen.
TEST(PantallaEnSesion, LaImagenSigueAlMonitorQueCambiaDeTamano) {
  const PasoMonitor pasos[] = {
      {"960 de ancho, como en la bienvenida", 0, 960, 1600, 0, 960},
      {"crece a 1280", 0, 1280, 1600, 0, 1280},
      {"vuelve a 960", 0, 960, 1600, 0, 960},
      {"todo el escritorio, 1600", 0, 0, 1600, 0, 1600},
  };
  seguir_al_monitor(pasos);
}

// The monitor shown reaches past the screen's edge: moved there, or left there by a screen that
// shrinks. The picture is its part on the screen; wholly off the screen, the whole screen.
TEST(PantallaEnSesion, LaImagenEsLaParteEnPantallaDelMonitorQueSeSale) {
  const PasoMonitor pasos[] = {
      {"960 de ancho, como en la bienvenida", 0, 960, 1600, 0, 960},
      {"se mueve a 1280 y pasa del borde", 1280, 960, 1600, 1280, 320},
      {"la pantalla baja a 1440", 1280, 960, 1440, 1280, 160},
      {"queda fuera de la pantalla", 1600, 960, 1440, 0, 1440},
      {"vuelve a su sitio y la pantalla a 1600", 0, 960, 1600, 0, 960},
  };
  seguir_al_monitor(pasos);
}

}  // namespace
}  // namespace kv
