// The picture between two program cores: the assisted one captures a private Xvfb display
// with the real X11 source and sends it over a real session (loopback QUIC through a real
// kivotel-servidor); the technician's picture follows the display's changes.
#include <gtest/gtest.h>

#include <mutex>

#include "../captura/apoyo.h"
#include "../captura/xvfb.h"
#include "../directorio/servidor_real.h"
#include "entorno_prueba.h"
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
};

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

  const std::string display = xvfb.display();
  auto asistido_srv = std::make_shared<ServiciosRed>();
  usar_pantalla_x11(*asistido_srv, display);
  asistido_srv->aceptar_flujos = accept_file_streams;

  auto medidor = std::make_shared<Medidor>();
  auto tecnico_srv = std::make_shared<ServiciosRed>();
  tecnico_srv->aceptar_flujos = accept_file_streams;
  tecnico_srv->textura_max = [] { return 4096u; };
  tecnico_srv->cuadro_aplicado_for_testing = [medidor](const CuadroAplicado&) { medidor->cuadro(); };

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
    medidor->imagen = e.remoto.imagen;
  });

  // The first picture: quality 70, then the refinement after 350 ms of stillness.
  ASSERT_TRUE(prueba::esperar_que(
      [&] {
        auto v = medidor->medidas();
        return !v.empty() && v.back() > 38;
      },
      30s))
      << "la imagen del técnico no se parece a la pantalla";
  auto v = medidor->medidas();
  EXPECT_GT(v.front(), 30.0) << "cuadro de calidad 70";

  // A change on the assisted display reaches the technician the same way.
  const ImagenRgba segunda = captura::prueba::pantalla_sintetica(1280, 800, 22);
  medidor->poner_referencia(segunda);
  x.pintar(segunda);
  ASSERT_TRUE(prueba::esperar_que(
      [&] {
        auto v = medidor->medidas();
        return !v.empty() && v.back() > 38;
      },
      30s))
      << "el cambio no llegó";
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

}  // namespace
}  // namespace kv
