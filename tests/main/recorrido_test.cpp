// The main road from outside: real program instances with their own data folders, a local
// kivotel-servidor, Xvfb with openbox, driven with xdotool and read back through xclip, the
// windows' state and what each program shows (its test dump, see src/ui/volcado.h).
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "../servidor/proceso.h"
#include "instancia.h"
#include "proceso.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "sonda_x11.h"

namespace kv::prueba {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

class Recorrido : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pantalla_.lista()) GTEST_SKIP() << "no se pudo iniciar Xvfb con openbox";
    ASSERT_TRUE(servidor_.listo()) << "el servidor no arrancó";
  }
  // A program pointed at the local server.
  std::unique_ptr<Instancia> lanzar_programa(const std::string& usuario) {
    return std::make_unique<Instancia>(
        pantalla_.display(),
        Entorno{{"KIVOTEL_DIRECTORIO", "http://127.0.0.1:" + std::to_string(servidor_.http())},
                {"KIVOTEL_RELEVO", "kivotel://127.0.0.1:" + std::to_string(servidor_.relevo())},
                {"USER", usuario},
                {"USERNAME", std::nullopt}});
  }
  static bool listo(const json& j) {
    return j["pildora"] == "En l\u00ednea" && j["registro"] == "activo" && j["codigo"].is_string() &&
           j["zonas"].contains("conectar");
  }
  static bool aviso(const json& j, const std::string& texto) {
    for (const auto& a : j["avisos"])
      if (a == texto) return true;
    return false;
  }

  PantallaConGestor pantalla_;
  CarpetaTemporal datos_;
  servidor::prueba::Proceso servidor_{datos_.ruta() / "servidor"};
};

TEST_F(Recorrido, TarjetaDeRecibirCopiaYRenuevaLaClave) {
  auto a = lanzar_programa("ana");
  ASSERT_TRUE(a->esperar_volcado(listo)) << a->volcado().dump(2) << a->salida();
  const json j = a->volcado();
  EXPECT_EQ(j["minutos"], 10);
  EXPECT_EQ(j["clave"].get<std::string>().size(), 6u);

  ASSERT_TRUE(a->clic("copiar_codigo"));
  std::string copiado;
  EXPECT_TRUE(esperar_que([&] { return (copiado = a->portapapeles()) == j["codigo"]; }, 10s)) << copiado;
  ASSERT_TRUE(a->clic("copiar_direccion"));
  EXPECT_TRUE(esperar_que([&] { return (copiado = a->portapapeles()) == j["direccion"]; }, 10s)) << copiado;
  EXPECT_EQ(copiado.size(), 52u);

  ASSERT_TRUE(a->clic("otra_clave"));
  EXPECT_TRUE(a->esperar_volcado([&](const json& v) { return v["clave"] != j["clave"]; }, 10s));
  EXPECT_EQ(a->volcado()["clave"].get<std::string>().size(), 6u);
}

TEST_F(Recorrido, ClaveIncorrectaRechazoYAceptacion) {
  auto a = lanzar_programa("ana");
  auto t = lanzar_programa("Luis T\u00e9cnico");
  ASSERT_TRUE(a->esperar_volcado(listo)) << a->volcado().dump(2) << a->salida();
  ASSERT_TRUE(t->esperar_volcado(listo)) << t->volcado().dump(2) << t->salida();
  const std::string codigo = a->volcado()["codigo"];
  std::string clave = a->volcado()["clave"];

  // A wrong key: the connecting dialog, then the refusal as the technician's notice.
  std::string mala = clave;
  mala[0] = mala[0] == 'A' ? 'B' : 'A';
  // Each step waits until the program has it: keys typed before a field is active are lost.
  ASSERT_TRUE(t->escribir_codigo_y_clave(codigo, mala)) << t->volcado().dump(2);
  t->tecla("Return");
  EXPECT_TRUE(t->esperar_volcado([](const json& v) { return v["fase"] == "conectando"; }, 20s))
      << t->volcado().dump(2);
  EXPECT_TRUE(t->esperar_volcado([](const json& v) { return aviso(v, "Clave incorrecta."); }, 30s))
      << t->volcado().dump(2);

  // The right key while the assisted window is minimised: it comes back with the request.
  a->xdotool({"windowminimize", "--sync", a->ventana()});
  EXPECT_TRUE(esperar_que([&] { return a->xprop("WM_STATE").find("Iconic") != std::string::npos; }, 10s));
  clave = a->volcado()["clave"];
  ASSERT_TRUE(t->enfocar("campo_clave")) << t->volcado().dump(2);
  // One key at a time: identical keys sent back to back look like auto-repeat to X clients.
  for (int quedan = 5; quedan >= 0; --quedan) {
    t->tecla("BackSpace");
    ASSERT_TRUE(t->esperar_volcado([&](const json& v) { return v["largo_clave"] == quedan; })) << t->volcado().dump(2);
  }
  t->escribir(clave);
  ASSERT_TRUE(t->esperar_volcado([](const json& v) { return v["largo_clave"] == 6; })) << t->volcado().dump(2);
  t->tecla("Return");
  ASSERT_TRUE(a->esperar_volcado([](const json& v) { return v["solicitud"].is_object(); }, 30s))
      << a->volcado().dump(2) << t->volcado().dump(2);
  EXPECT_EQ(a->volcado()["solicitud"]["tecnico"], "Luis T\u00e9cnico");
  EXPECT_EQ(a->volcado()["solicitud"]["codigo"], t->volcado()["codigo"]);
  EXPECT_TRUE(esperar_que([&] { return a->xprop("WM_STATE").find("Normal") != std::string::npos; }, 10s))
      << a->xprop("WM_STATE");
  // The countdown runs.
  const int s1 = a->volcado()["solicitud"]["segundos"];
  EXPECT_LE(s1, 60);
  EXPECT_TRUE(a->esperar_volcado([&](const json& v) { return v["solicitud"].is_object() && v["solicitud"]["segundos"] < s1; }, 10s));
  EXPECT_EQ(t->volcado()["paso"], "Esperando que la persona del equipo acepte\u2026");

  ASSERT_TRUE(a->clic("rechazar"));
  EXPECT_TRUE(t->esperar_volcado(
      [](const json& v) { return aviso(v, "La persona del equipo no acept\u00f3 la conexi\u00f3n.") && v["fase"] == "fallo"; },
      30s))
      << t->volcado().dump(2);
  EXPECT_TRUE(a->esperar_volcado([](const json& v) { return v["solicitud"].is_null(); }, 10s));

  // Again, accepted: the technician's session is installed and the assisted side's runs.
  ASSERT_TRUE(t->clic("conectar"));
  ASSERT_TRUE(a->esperar_volcado([](const json& v) { return v["solicitud"].is_object(); }, 30s))
      << t->volcado().dump(2);
  ASSERT_TRUE(a->clic("aceptar"));
  EXPECT_TRUE(t->esperar_volcado([](const json& v) { return v["fase"] == "en_sesion"; }, 30s)) << t->volcado().dump(2);
  EXPECT_TRUE(a->esperar_volcado([](const json& v) { return v["sesion_entrante"] == true; }, 30s))
      << a->volcado().dump(2);
  EXPECT_EQ(a->volcado()["accesos"], 0);  // "Recordar" was not ticked
}

TEST_F(Recorrido, PildoraSinRelevoPasaASoloRedLocal) {
  // A relay and a directory that nobody answers: preparing, then local network only.
  servidor::prueba::Udp mudo("127.0.0.1");
  auto c = std::make_unique<Instancia>(
      pantalla_.display(), Entorno{{"KIVOTEL_DIRECTORIO", "http://127.0.0.1:9"},
                                   {"KIVOTEL_RELEVO", "kivotel://127.0.0.1:" + std::to_string(mudo.local().port())}});
  EXPECT_TRUE(c->esperar_volcado([](const json& v) { return v["pildora"] == "Preparando\u2026"; }, 30s))
      << c->volcado().dump(2) << c->salida();
  EXPECT_TRUE(c->esperar_volcado([](const json& v) { return v["pildora"] == "S\u00f3lo red local"; }, 60s))
      << c->volcado().dump(2);
  EXPECT_TRUE(c->esperar_volcado([](const json& v) { return v["registro"] == "no disponible ahora"; }, 30s))
      << c->volcado().dump(2);
}

// ---- A technician session between two displays ----------------------------------------------

// The assisted display's known picture: four quadrants of clear colours.
constexpr std::uint32_t kCuadrantes[4] = {0xDC1E1E, 0x1EC81E, 0x1E1EDC, 0xE6E628};

void pintar_cuadrantes(Display* d, Window w, GC gc, int ancho, int alto) {
  for (int i = 0; i < 4; ++i) {
    XSetForeground(d, gc, kCuadrantes[i]);
    XFillRectangle(d, w, gc, (i % 2) * ancho / 2, (i / 2) * alto / 2, unsigned(ancho / 2), unsigned(alto / 2));
  }
  XFlush(d);
}

// The colour at (x, y) of the window `id` on `pantalla`, as 0xRRGGBB; none when unreadable.
std::optional<std::uint32_t> color_en(const std::string& pantalla, const std::string& id, int x, int y) {
  Display* d = XOpenDisplay(pantalla.c_str());
  if (!d) return std::nullopt;
  std::optional<std::uint32_t> r;
  if (XImage* img = XGetImage(d, Window(std::stoul(id)), x, y, 1, 1, AllPlanes, ZPixmap)) {
    r = std::uint32_t(XGetPixel(img, 0, 0)) & 0xFFFFFF;
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return r;
}

bool parecido(std::uint32_t a, std::uint32_t b) {
  for (int s = 0; s < 24; s += 8)
    if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > 40) return false;
  return true;
}

// Asks the window manager to close the window `id` as its close button does.
void pedir_cierre(const std::string& pantalla, const std::string& id) {
  Display* d = XOpenDisplay(pantalla.c_str());
  ASSERT_TRUE(d);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = Window(std::stoul(id));
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
  XCloseDisplay(d);
}

class SesionEntrePantallas : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!asistida_.lista() || !tecnica_.lista()) GTEST_SKIP() << "no se pudo iniciar Xvfb con openbox";
    ASSERT_TRUE(servidor_.listo()) << "el servidor no arrancó";
    sonda_ = std::make_unique<SondaX11>(asistida_.display(), OpcionesSonda{pintar_cuadrantes, true, true});
    ASSERT_TRUE(sonda_->lista()) << "la ventana de la sonda no apareció";
    a_ = lanzar_programa(asistida_, "ana", "equipo-prueba");
    t_ = lanzar_programa(tecnica_, "Luis", "portatil-luis");
  }

  std::unique_ptr<Instancia> lanzar_programa(const PantallaConGestor& p, const std::string& usuario,
                                             const std::string& equipo) {
    return std::make_unique<Instancia>(
        p.display(), Entorno{{"KIVOTEL_DIRECTORIO", "http://127.0.0.1:" + std::to_string(servidor_.http())},
                             {"KIVOTEL_RELEVO", "kivotel://127.0.0.1:" + std::to_string(servidor_.relevo())},
                             {"USER", usuario},
                             {"USERNAME", std::nullopt},
                             {"COMPUTERNAME", equipo}});
  }

  // The technician connects by code and key; the person accepts; the picture arrives.
  void conectar() {
    auto listo = [](const json& j) {
      return j["pildora"] == "En l\u00ednea" && j["registro"] == "activo" && j["codigo"].is_string() &&
             j["zonas"].contains("conectar");
    };
    ASSERT_TRUE(a_->esperar_volcado(listo)) << a_->volcado().dump(2) << a_->salida();
    ASSERT_TRUE(t_->esperar_volcado(listo)) << t_->volcado().dump(2) << t_->salida();
    const std::string codigo = a_->volcado()["codigo"], clave = a_->volcado()["clave"];
    ASSERT_TRUE(t_->escribir_codigo_y_clave(codigo, clave)) << t_->volcado().dump(2);
    t_->tecla("Return");
    ASSERT_TRUE(a_->esperar_volcado([](const json& v) { return v["solicitud"].is_object(); }, 30s))
        << a_->volcado().dump(2) << t_->volcado().dump(2);
    ASSERT_TRUE(a_->clic("aceptar"));
    ASSERT_TRUE(t_->esperar_volcado([](const json& v) { return v["fase"] == "en_sesion"; }, 30s))
        << t_->volcado().dump(2) << a_->volcado().dump(2);
    ASSERT_TRUE(a_->esperar_volcado([](const json& v) { return v["sesion_entrante"] == true; }, 30s))
        << a_->volcado().dump(2);
    ASSERT_TRUE(t_->esperar_volcado(
        [](const json& v) { return v["pantalla_remota"]["textura"] == true && v["zonas"].contains("imagen"); }, 30s))
        << t_->volcado().dump(2);
  }

  // The window point over the fraction (fx, fy) of the remote picture.
  std::pair<int, int> punto(float fx, float fy) {
    const json z = t_->volcado()["zonas"]["imagen"];
    return {int(std::lround(z[0].get<double>() + z[2].get<double>() * fx)),
            int(std::lround(z[1].get<double>() + z[3].get<double>() * fy))};
  }
  // The remote pixel the window point (x, y) stands for.
  std::pair<double, double> pixel_remoto(int x, int y) {
    const json z = t_->volcado()["zonas"]["imagen"];
    return {(x - z[0].get<double>()) / z[2].get<double>() * 1920, (y - z[1].get<double>()) / z[3].get<double>() * 1080};
  }
  bool muestra_el_dibujo() {
    const std::pair<float, float> puntos[4] = {{0.25f, 0.25f}, {0.75f, 0.25f}, {0.25f, 0.75f}, {0.58f, 0.75f}};
    for (int i = 0; i < 4; ++i) {
      const auto [x, y] = punto(puntos[i].first, puntos[i].second);
      const auto c = color_en(tecnica_.display(), t_->ventana(), x, y);
      if (!c || !parecido(*c, kCuadrantes[i])) return false;
    }
    return true;
  }
  std::u32string escrito() {
    std::u32string r;
    for (KeySym s : sonda_->teclas()) r += caracter_de(s);
    return r;
  }
  static bool aviso(const json& j, const std::string& texto) {
    for (const auto& a : j["avisos"])
      if (a == texto) return true;
    return false;
  }

  PantallaConGestor asistida_, tecnica_;
  CarpetaTemporal datos_;
  servidor::prueba::Proceso servidor_{datos_.ruta() / "servidor"};
  std::unique_ptr<SondaX11> sonda_;
  std::unique_ptr<Instancia> a_, t_;
};

TEST_F(SesionEntrePantallas, ElTecnicoVeYManejaElOtroEquipoYDesconecta) {
  ASSERT_NO_FATAL_FAILURE(conectar());
  // The technician's window is maximised and shows the assisted display's picture.
  EXPECT_TRUE(esperar_que([&] { return t_->xprop("_NET_WM_STATE").find("MAXIMIZED_VERT") != std::string::npos; }, 20s))
      << t_->xprop("_NET_WM_STATE");
  EXPECT_TRUE(esperar_que([&] { return muestra_el_dibujo(); }, 30s)) << t_->volcado().dump(2);

  // A click lands on the matching pixel of the assisted display.
  t_->xdotool({"windowactivate", "--sync", t_->ventana()});
  const auto [x, y] = punto(0.25f, 0.25f);
  t_->xdotool({"mousemove", "--window", t_->ventana(), std::to_string(x), std::to_string(y)});
  t_->xdotool({"click", "1"});
  ASSERT_TRUE(sonda_->esperar(ButtonRelease, 1)) << t_->volcado().dump(2);
  const auto pulsados = sonda_->vistos(ButtonPress);
  ASSERT_EQ(pulsados.size(), 1u);
  const auto [px, py] = pixel_remoto(x, y);
  EXPECT_EQ(pulsados[0].boton, 1u);
  EXPECT_NEAR(pulsados[0].x, px, 2.0);
  EXPECT_NEAR(pulsados[0].y, py, 2.0);

  // Typed text arrives (the click gave the probe the focus), and the wheel scrolls.
  t_->escribir("hola");
  EXPECT_TRUE(esperar_que([&] { return escrito().find(U"hola") != std::u32string::npos; }, 20s));
  t_->xdotool({"click", "4"});
  EXPECT_TRUE(esperar_que([&] { return sonda_->botones() == std::vector<unsigned>{1, 4}; }, 20s));

  // "Desconectar" ends the session on both sides; its click never reaches the other side.
  ASSERT_TRUE(t_->clic("desconectar"));
  EXPECT_TRUE(t_->esperar_volcado(
      [](const json& v) { return aviso(v, "Sesi\u00f3n terminada.") && v["fase"] == "fallo"; }, 20s))
      << t_->volcado().dump(2);
  EXPECT_TRUE(a_->esperar_volcado(
      [](const json& v) { return aviso(v, "El t\u00e9cnico termin\u00f3 la sesi\u00f3n.") && !v["sesion_entrante"]; },
      20s))
      << a_->volcado().dump(2);
  EXPECT_EQ(sonda_->botones(), (std::vector<unsigned>{1, 4}));
  // The offer to name the computer, made in the frame after the one that saw the session end.
  EXPECT_TRUE(t_->esperar_volcado([](const json& v) { return v["nombrar"] == "equipo-prueba"; }, 20s))
      << t_->volcado().dump(2);

  // The history entry of the session.
  const json ajustes = json::parse(leer_archivo(t_->carpeta().config() / "ajustes.json"), nullptr, false);
  ASSERT_TRUE(ajustes.is_object());
  ASSERT_EQ(ajustes["historial"].size(), 1u);
  const json& c = ajustes["historial"][0];
  EXPECT_EQ(c["id"], a_->volcado()["direccion"]);
  EXPECT_EQ(c["codigo"], a_->volcado()["codigo"]);
  EXPECT_EQ(c["equipo"], "equipo-prueba");
  EXPECT_EQ(c["alias"], "");
  EXPECT_EQ(c["primera"], c["ultima"]);
  EXPECT_GT(c["ultima"].get<std::uint64_t>(), 1'600'000'000u);
  EXPECT_EQ(c["veces"], 1);
  EXPECT_EQ(c["recordado"], false);
}

TEST_F(SesionEntrePantallas, CerrarLaVentanaDelTecnicoTerminaLaSesion) {
  ASSERT_NO_FATAL_FAILURE(conectar());
  const auto antes = std::chrono::steady_clock::now();
  pedir_cierre(tecnica_.display(), t_->ventana());
  // The person's side learns it from the technician's Fin, not from a lost connection. The
  // notice lasts seconds, so it is watched for while the technician's program still ends.
  EXPECT_TRUE(a_->esperar_volcado(
      [](const json& v) { return aviso(v, "El t\u00e9cnico termin\u00f3 la sesi\u00f3n.") && !v["sesion_entrante"]; },
      20s))
      << a_->volcado().dump(2);
  ASSERT_TRUE(t_->esperar_salida(20s)) << t_->salida();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - antes);
  RecordProperty("salida_ms", int(ms.count()));
}

}  // namespace
}  // namespace kv::prueba

