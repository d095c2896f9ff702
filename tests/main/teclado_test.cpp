// The real program's start on a display where a run was killed while the technician held a key:
// the key goes up and gets its repeat back before any session.
#include <gtest/gtest.h>
#include <signal.h>

#include "instancia.h"
#include "proceso.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/keysym.h>

#include "teclado_x11.h"

namespace kv::prueba {
namespace {

TEST(ArranqueTrasUnaEjecucionMatada, LaTeclaSostenidaSubeYVuelveARepetir) {
  PantallaConGestor pantalla;
  ASSERT_TRUE(pantalla.lista()) << "no se pudo iniciar Xvfb con openbox";
  // The runtime folder of the person, shared by the killed run and the new one.
  CarpetaTemporal ejecucion;
  const Entorno entorno{{"XDG_RUNTIME_DIR", ejecucion.ruta().string()}};
  Display* d = XOpenDisplay(pantalla.display().c_str());
  ASSERT_NE(d, nullptr);
  const KeyCode izquierda = XKeysymToKeycode(d, XK_Left);
  const Repeticion antes = Repeticion::de(d);
  ASSERT_TRUE(antes.repite(izquierda));

  const pid_t matado = lanzar({KV_SOSTENER, pantalla.display(), "izquierda"}, entorno, "/dev/null");
  ASSERT_GT(matado, 0);
  const bool sostenida = esperar_que(
      [&] { return Teclado::de(d).pulsada(izquierda) && !Repeticion::de(d).repite(izquierda); }, 30s);
  kill(matado, SIGKILL);
  ASSERT_TRUE(esperar(matado, 30s));
  ASSERT_TRUE(sostenida) << "la tecla no llegó a sostenerse";

  Instancia programa(pantalla.display(), entorno);
  EXPECT_TRUE(esperar_que([&] { return Teclado::de(d).nada() && Repeticion::de(d) == antes; }, 60s))
      << programa.salida();
  // The window shows: the program goes on as always.
  EXPECT_FALSE(programa.ventana().empty()) << programa.salida();
  XCloseDisplay(d);
}

}  // namespace
}  // namespace kv::prueba
