// The main road from outside: real program instances with their own data folders, a local
// kivotel-servidor, Xvfb with openbox, driven with xdotool and read back through xclip, the
// windows' state and what each program shows (its test dump, see src/ui/volcado.h).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>

#include "../servidor/proceso.h"
#include "instancia.h"
#include "proceso.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "monitor_x11.h"
#include "sonda_x11.h"
#include "teclado_x11.h"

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
  // A program pointed at the local server (or at `srv`).
  std::unique_ptr<Instancia> lanzar_programa(const std::string& usuario) {
    return lanzar_programa(usuario, servidor_);
  }
  std::unique_ptr<Instancia> lanzar_programa(const std::string& usuario,
                                             const servidor::prueba::Proceso& srv) {
    return lanzar_programa(usuario, srv.http(), srv.relevo());
  }
  // One pointed at these ports, whether or not a server is there yet.
  std::unique_ptr<Instancia> lanzar_programa(const std::string& usuario, std::uint16_t http,
                                             std::uint16_t relevo) {
    return std::make_unique<Instancia>(
        pantalla_.display(), Entorno{{"KIVOTEL_DIRECTORIO", "http://127.0.0.1:" + std::to_string(http)},
                                     {"KIVOTEL_RELEVO", "kivotel://127.0.0.1:" + std::to_string(relevo)},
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
  // The wrong key is still there; the click selects it whole, so what is typed takes its place
  // (the field holds six signs, never the old key and the new one together).
  EXPECT_EQ(t->volcado()["largo_clave"], 6);
  ASSERT_TRUE(t->enfocar("campo_clave")) << t->volcado().dump(2);
  t->escribir(clave.substr(0, 1));
  ASSERT_TRUE(t->esperar_volcado([](const json& v) { return v["largo_clave"] == 1; }))
      << t->volcado().dump(2);
  t->escribir(clave.substr(1));
  ASSERT_TRUE(t->esperar_volcado([](const json& v) { return v["largo_clave"] == 6; }))
      << t->volcado().dump(2);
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
  EXPECT_TRUE(a->esperar_volcado(
      [&](const json& v) { return v["solicitud"].is_object() && v["solicitud"]["segundos"] < s1; }, 10s));
  EXPECT_EQ(t->volcado()["paso"], "Esperando que la persona del equipo acepte\u2026");

  ASSERT_TRUE(a->clic("rechazar"));
  EXPECT_TRUE(t->esperar_volcado(
      [](const json& v) {
        return aviso(v, "La persona del equipo no acept\u00f3 la conexi\u00f3n.") && v["fase"] == "fallo";
      },
      30s))
      << t->volcado().dump(2);
  EXPECT_TRUE(a->esperar_volcado([](const json& v) { return v["solicitud"].is_null(); }, 10s));

  // Again, accepted: the technician's session is installed and the assisted side's runs.
  ASSERT_TRUE(t->clic("conectar"));
  ASSERT_TRUE(a->esperar_volcado([](const json& v) { return v["solicitud"].is_object(); }, 30s))
      << t->volcado().dump(2);
  ASSERT_TRUE(a->clic("aceptar"));
  EXPECT_TRUE(t->esperar_volcado([](const json& v) { return v["fase"] == "en_sesion"; }, 30s))
      << t->volcado().dump(2);
  EXPECT_TRUE(a->esperar_volcado([](const json& v) { return v["sesion_entrante"] == true; }, 30s))
      << a->volcado().dump(2);
  EXPECT_EQ(a->volcado()["accesos"], 0);  // "Recordar" was not ticked
  // The key opened the session: the technician's form no longer holds it.
  EXPECT_TRUE(t->esperar_volcado([](const json& v) { return v["largo_clave"] == 0; }))
      << t->volcado().dump(2);
}

TEST_F(Recorrido, PildoraSinRelevoPasaASoloRedLocal) {
  // A relay and a directory that nobody answers: preparing, then local network only.
  servidor::prueba::Udp mudo("127.0.0.1");
  auto c = std::make_unique<Instancia>(
      pantalla_.display(),
      Entorno{{"KIVOTEL_DIRECTORIO", "http://127.0.0.1:9"},
              {"KIVOTEL_RELEVO", "kivotel://127.0.0.1:" + std::to_string(mudo.local().port())}});
  EXPECT_TRUE(c->esperar_volcado([](const json& v) { return v["pildora"] == "Preparando\u2026"; }, 30s))
      << c->volcado().dump(2) << c->salida();
  EXPECT_TRUE(c->esperar_volcado([](const json& v) { return v["pildora"] == "S\u00f3lo red local"; }, 60s))
      << c->volcado().dump(2);
  EXPECT_TRUE(c->esperar_volcado([](const json& v) { return v["registro"] == "no disponible ahora"; }, 30s))
      << c->volcado().dump(2);
}

// ---- The server comes late, or goes ---------------------------------------------------------

// Started while nothing answers at the server's address: local network only. Once the server
// is there, the pill says so, beside the code's own mark. The address's ports are held for the
// test, so nothing else takes them before the server comes.
TEST_F(Recorrido, PildoraSigueAlServidorQueLlegaTarde) {
  const servidor::prueba::PuertosServidor puertos;
  ASSERT_TRUE(puertos.listos()) << "no se pudieron reservar puertos";
  auto a = lanzar_programa("ana", puertos.http(), puertos.relevo());
  ASSERT_TRUE(a->esperar_volcado([](const json& v) { return v["pildora"] == "S\u00f3lo red local"; }, 60s))
      << a->volcado().dump(2) << a->salida();

  servidor::prueba::Proceso tarde(datos_.ruta() / "tarde", puertos);
  ASSERT_TRUE(tarde.listo()) << "el servidor no arrancó en los puertos reservados";
  EXPECT_TRUE(a->esperar_volcado([](const json& v) { return v["pildora"] == "En l\u00ednea"; }, 60s))
      << a->volcado().dump(2);
  // The code is registered as soon as the server answers, not a failure's minute later.
  EXPECT_TRUE(a->esperar_volcado([](const json& v) { return v["registro"] == "activo"; }, 20s))
      << a->volcado().dump(2);
}

// The server stops under two running programs: their pills stop saying online, and a dial by
// the full address ends saying that this computer could not reach the server, as its waiting
// text did, rather than that the other computer was not found. The relay asks for a beat every
// second, so its silence is noticed within seconds.
TEST_F(Recorrido, ServidorCaidoLaPildoraYElIntentoLoDicen) {
  // Its ports are held, so that no other server of the run answers there once it has stopped.
  const servidor::prueba::PuertosServidor puertos;
  ASSERT_TRUE(puertos.listos()) << "no se pudieron reservar puertos";
  servidor::prueba::Proceso latido(datos_.ruta() / "latido", puertos, {"--relevo-latido", "1"});
  ASSERT_TRUE(latido.listo()) << "el servidor no arrancó";
  auto a = lanzar_programa("ana", latido);
  auto t = lanzar_programa("Luis T\u00e9cnico", latido);
  ASSERT_TRUE(a->esperar_volcado(listo)) << a->volcado().dump(2) << a->salida();
  ASSERT_TRUE(t->esperar_volcado(listo)) << t->volcado().dump(2) << t->salida();
  const std::string direccion = a->volcado()["direccion"];

  ASSERT_EQ(latido.parar(), 0);
  for (auto* p : {a.get(), t.get()}) {
    EXPECT_TRUE(p->esperar_volcado(
        [](const json& v) {
          return v["pildora"] == "S\u00f3lo red local" && v["registro"] == "no disponible ahora";
        },
        60s))
        << p->volcado().dump(2);
  }

  ASSERT_TRUE(t->escribir_codigo_y_clave(direccion, "ABC234")) << t->volcado().dump(2);
  t->tecla("Return");
  EXPECT_TRUE(t->esperar_volcado(
      [](const json& v) {
        return v["paso"] == "Sin conexi\u00f3n con el servidor de Kivotel; se sigue intentando\u2026";
      },
      40s))
      << t->volcado().dump(2);
  // Within the attempt's own limits: 10 s for the network, 30 s for the dial.
  EXPECT_TRUE(t->esperar_volcado(
      [](const json& v) {
        return aviso(v,
                     "No se pudo conectar con el servidor de Kivotel; el otro equipo puede estar bien. "
                     "Compruebe la conexi\u00f3n a internet de este equipo.") &&
               v["fase"] == "fallo";
      },
      90s))
      << t->volcado().dump(2);
}

// ---- A technician session between two displays ----------------------------------------------

// The assisted display's known picture: four quadrants of clear colours.
constexpr std::uint32_t kCuadrantes[4] = {0xDC1E1E, 0x1EC81E, 0x1E1EDC, 0xE6E628};

void pintar_cuadrantes(Display* d, Window w, GC gc, int ancho, int alto) {
  for (int i = 0; i < 4; ++i) {
    XSetForeground(d, gc, kCuadrantes[i]);
    XFillRectangle(d, w, gc, (i % 2) * ancho / 2, (i / 2) * alto / 2, unsigned(ancho / 2),
                   unsigned(alto / 2));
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
                                             const std::string& equipo, Entorno extra = {}) {
    Entorno e{{"KIVOTEL_DIRECTORIO", "http://127.0.0.1:" + std::to_string(servidor_.http())},
              {"KIVOTEL_RELEVO", "kivotel://127.0.0.1:" + std::to_string(servidor_.relevo())},
              {"USER", usuario},
              {"USERNAME", std::nullopt},
              {"COMPUTERNAME", equipo}};
    for (auto& [k, v] : extra) e[k] = std::move(v);
    return std::make_unique<Instancia>(p.display(), std::move(e));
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
        [](const json& v) {
          return v["pantalla_remota"]["textura"] == true && v["zonas"].contains("imagen");
        },
        30s))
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
    return {(x - z[0].get<double>()) / z[2].get<double>() * 1920,
            (y - z[1].get<double>()) / z[3].get<double>() * 1080};
  }
  bool muestra_el_dibujo() {
    const std::pair<float, float> puntos[4] = {
        {0.25f, 0.25f}, {0.75f, 0.25f}, {0.25f, 0.75f}, {0.58f, 0.75f}};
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
  EXPECT_TRUE(esperar_que(
      [&] { return t_->xprop("_NET_WM_STATE").find("MAXIMIZED_VERT") != std::string::npos; }, 20s))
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

  // "Desconectar" ends the session on both sides, each told who ended it; its click never
  // reaches the other side.
  ASSERT_TRUE(t_->clic("desconectar"));
  EXPECT_TRUE(t_->esperar_volcado(
      [](const json& v) { return aviso(v, "Usted termin\u00f3 la sesi\u00f3n.") && v["fase"] == "fallo"; },
      20s))
      << t_->volcado().dump(2);
  EXPECT_TRUE(a_->esperar_volcado(
      [](const json& v) {
        return aviso(v, "El t\u00e9cnico termin\u00f3 la sesi\u00f3n.") && !v["sesion_entrante"];
      },
      20s))
      << a_->volcado().dump(2);
  EXPECT_FALSE(aviso(a_->volcado(), "Se perdi\u00f3 la conexi\u00f3n con el t\u00e9cnico."));
  // The connect form keeps the code for the next time, but not the key the session used.
  EXPECT_EQ(t_->volcado()["campo_codigo"], a_->volcado()["codigo"]);
  EXPECT_EQ(t_->volcado()["largo_clave"], 0);
  EXPECT_EQ(sonda_->botones(), (std::vector<unsigned>{1, 4}));
  // The offer to name the computer. The dump reads the session phase live but the prompt is
  // prepared by the frame's update, so it may show one frame after "fallo".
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

// On a Spanish keyboard AltGr types characters: they arrive as those characters, with no Alt
// held on the other side.
TEST_F(SesionEntrePantallas, AltGrEscribeSinAlt) {
  ASSERT_NO_FATAL_FAILURE(conectar());
  ASSERT_EQ(leer_salida({"setxkbmap", "-display", tecnica_.display(), "es"}), "");
  t_->xdotool({"windowactivate", "--sync", t_->ventana()});
  const auto [x, y] = punto(0.25f, 0.25f);
  t_->xdotool({"mousemove", "--window", t_->ventana(), std::to_string(x), std::to_string(y)});
  t_->xdotool({"click", "1"});
  ASSERT_TRUE(sonda_->esperar(ButtonRelease, 1)) << t_->volcado().dump(2);

  t_->tecla("ISO_Level3_Shift+2");
  t_->tecla("ISO_Level3_Shift+e");
  t_->tecla("z");  // once it is read, all before it is
  ASSERT_TRUE(esperar_que([&] { return escrito().find(U'z') != std::u32string::npos; }, 30s));
  EXPECT_EQ(escrito(), U"@\u20acz");
  for (KeySym s : sonda_->teclas())
    EXPECT_TRUE(s != XK_Alt_L && s != XK_Alt_R && s != XK_Meta_L && s != XK_Meta_R) << s;
}

// The person's program is killed while the technician holds a key: the other computer keeps it
// down and without its repeat until the program starts again there, which lets it go and gives
// it its repeat back.
TEST_F(SesionEntrePantallas, LaTeclaQueSostenianVuelveAlArrancarTrasMatarElPrograma) {
  ASSERT_NO_FATAL_FAILURE(conectar());
  Display* d = XOpenDisplay(asistida_.display().c_str());
  ASSERT_NE(d, nullptr);
  const KeyCode izquierda = XKeysymToKeycode(d, XK_Left);
  const Repeticion antes = Repeticion::de(d);
  ASSERT_TRUE(antes.repite(izquierda));
  t_->xdotool({"windowactivate", "--sync", t_->ventana()});
  const auto [x, y] = punto(0.25f, 0.25f);
  t_->xdotool({"mousemove", "--window", t_->ventana(), std::to_string(x), std::to_string(y)});
  t_->xdotool({"keydown", "Left"});
  const bool sostenida = esperar_que(
      [&] { return Teclado::de(d).pulsada(izquierda) && !Repeticion::de(d).repite(izquierda); }, 30s);
  a_->senal(SIGKILL);
  ASSERT_TRUE(a_->esperar_salida(30s));
  t_->xdotool({"keyup", "Left"});
  ASSERT_TRUE(sostenida) << a_->salida();
  XSync(d, False);
  EXPECT_TRUE(Teclado::de(d).pulsada(izquierda));
  EXPECT_FALSE(Repeticion::de(d).repite(izquierda));

  a_ = lanzar_programa(asistida_, "ana", "equipo-prueba");
  EXPECT_TRUE(esperar_que([&] { return Teclado::de(d).nada() && Repeticion::de(d) == antes; }, 60s))
      << a_->salida();
  XCloseDisplay(d);
}

TEST_F(SesionEntrePantallas, CerrarLaVentanaDelTecnicoTerminaLaSesion) {
  ASSERT_NO_FATAL_FAILURE(conectar());
  const auto antes = std::chrono::steady_clock::now();
  pedir_cierre(tecnica_.display(), t_->ventana());
  // The person's side learns it from the technician's Fin, not from a lost connection. The
  // notice lasts seconds, so it is watched for while the technician's program still ends.
  EXPECT_TRUE(a_->esperar_volcado(
      [](const json& v) {
        return aviso(v, "El t\u00e9cnico termin\u00f3 la sesi\u00f3n.") && !v["sesion_entrante"];
      },
      20s))
      << a_->volcado().dump(2);
  ASSERT_TRUE(t_->esperar_salida(20s)) << t_->salida();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - antes);
  RecordProperty("salida_ms", int(ms.count()));
}

// A text from the other computer still on the technician's clipboard when the program is closed
// stays there whole: the program hands it to the clipboard manager that runs on that desktop.
TEST_F(SesionEntrePantallas, AlCerrarElTextoRecibidoQuedaConElGestorDelPortapapeles) {
  const fs::path salida = datos_.ruta() / "gestor.txt";
  const pid_t gestor = lanzar({KV_GESTOR, tecnica_.display()}, {}, salida);
  ASSERT_GT(gestor, 0);
  // It ends with its display if the test stops early.
  ASSERT_TRUE(esperar_que([&] { return leer_archivo(salida).starts_with("listo\n"); }, 20s))
      << leer_archivo(salida);
  ASSERT_NO_FATAL_FAILURE(conectar());
  const std::string texto = "A\u00f1o \u00f1 \u20ac \u4e2d\u6587 \U0001F600 \"comillas\"";
  ASSERT_TRUE(a_->copiar(texto));
  EXPECT_TRUE(esperar_que([&] { return t_->portapapeles() == texto; }, 20s)) << t_->portapapeles();
  pedir_cierre(tecnica_.display(), t_->ventana());
  EXPECT_TRUE(t_->esperar_salida(20s)) << t_->salida();
  EXPECT_EQ(leer_salida({"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"},
                        {{"DISPLAY", tecnica_.display()}}),
            texto)
      << leer_archivo(salida);
  kill(gestor, SIGKILL);
  esperar(gestor, 20s);
}

// ---- Around the picture: tools menu, title strip, chat, the assisted compact window ----------

// Whether the window `id` on `pantalla` has a pixel near `color` inside the rectangle.
bool hay_color(const std::string& pantalla, const std::string& id, int x, int y, int ancho, int alto,
               std::uint32_t color) {
  Display* d = XOpenDisplay(pantalla.c_str());
  if (!d) return false;
  bool r = false;
  if (XImage* img =
          XGetImage(d, Window(std::stoul(id)), x, y, unsigned(ancho), unsigned(alto), AllPlanes, ZPixmap)) {
    for (int j = 0; j < alto && !r; ++j)
      for (int i = 0; i < ancho && !r; ++i)
        r = parecido(std::uint32_t(XGetPixel(img, i, j)) & 0xFFFFFF, color);
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return r;
}

std::string texto_de(const json& v, const std::string& nombre) {
  return v["textos"].contains(nombre) ? v["textos"][nombre].get<std::string>() : std::string();
}

bool hay_linea(const json& v, const std::string& texto, bool propio) {
  static const std::regex hora("[0-2][0-9]:[0-5][0-9]");
  for (const auto& m : v["chat"])
    if (m["texto"] == texto && m["propio"] == propio && std::regex_match(m["hora"].get<std::string>(), hora))
      return true;
  return false;
}

// What the technician pastes into the terminal panel runs as the field shows it: two lines
// (with a Windows line end) run as two commands on the other computer, whose person reads them
// line by line; a paste holding a control character is refused with a line that says so, and
// nothing of it runs.
TEST_F(SesionEntrePantallas, UnComandoPegadoCorreComoSeVe) {
  ASSERT_NO_FATAL_FAILURE(conectar());
  ASSERT_TRUE(t_->clic("terminal"));
  const fs::path a = a_->carpeta().ruta() / "a", b = a_->carpeta().ruta() / "b",
                 c = a_->carpeta().ruta() / "c";
  ASSERT_TRUE(t_->copiar("touch " + a.string() + "\r\ntouch " + b.string()));
  ASSERT_TRUE(t_->enfocar("campo_terminal")) << t_->volcado().dump(2);
  t_->tecla("ctrl+v");
  // The field shows both lines before anything runs.
  ASSERT_TRUE(t_->esperar_volcado([](const json& v) { return v["zonas"]["campo_terminal"][3] > 45; }))
      << t_->volcado().dump(2);
  t_->tecla("Return");
  const std::string dos = "touch " + a.string() + "\ntouch " + b.string();
  EXPECT_TRUE(t_->esperar_volcado([&](const json& v) { return texto_de(v, "tarjeta_1_comando") == dos; }))
      << t_->volcado().dump(2);
  EXPECT_TRUE(esperar_que([&] { return fs::exists(a) && fs::exists(b); }, 30s));
  EXPECT_TRUE(a_->esperar_volcado([&](const json& v) {
    for (const auto& m : v["chat"])
      if (m["aviso"] == true && m["texto"] == "Comando ejecutado por el t\u00e9cnico:\n" + dos) return true;
    return false;
  })) << a_->volcado().dump(2);

  ASSERT_TRUE(t_->copiar("touch " + c.string() + "\x1b[0m"));
  ASSERT_TRUE(t_->enfocar("campo_terminal")) << t_->volcado().dump(2);
  t_->tecla("ctrl+v");
  EXPECT_TRUE(t_->esperar_volcado([](const json& v) { return v["zonas"].contains("pegado_rechazado"); }))
      << t_->volcado().dump(2);
  t_->tecla("Return");
  // Enter left the field with nothing in it: no second card, nothing ran.
  EXPECT_TRUE(t_->esperar_volcado([](const json& v) { return v["activa"] != "campo_terminal"; }))
      << t_->volcado().dump(2);
  EXPECT_FALSE(t_->volcado()["textos"].contains("tarjeta_2_comando"));
  EXPECT_TRUE(t_->volcado()["zonas"].contains("pegado_rechazado"));
  EXPECT_FALSE(fs::exists(c));
}

class AlrededorDeLaImagen : public SesionEntrePantallas {
 protected:
  // Rests the pointer on the item `zona` of the technician's window. A warp moves the pointer
  // without a motion the program sees; the nudge after it is one.
  bool encima(const std::string& zona) {
    if (!t_->esperar_volcado([&](const json& v) { return v["zonas"].contains(zona); }, 20s)) return false;
    const json z = t_->volcado()["zonas"][zona];
    t_->xdotool({"mousemove", "--window", t_->ventana(), std::to_string(int(z[0].get<double>() + 4)),
                 std::to_string(int(z[1].get<double>() + z[3].get<double>() / 2))});
    t_->xdotool({"mousemove_relative", "--", "1", "0"});
    return true;
  }
  // Tools menu, then the pointer on the submenu `menu` (which opens it), then a click on its
  // entry `entrada`.
  bool elegir(const std::string& menu, const std::string& entrada) {
    return t_->clic("herramientas") && encima(menu) && t_->clic(entrada);
  }
};

TEST_F(AlrededorDeLaImagen, HerramientasTituloYChat) {
  // The assisted display shows two monitors; the technician's file dialog is a stand-in
  // zenity that chooses two files.
  // A second monitor on the right half, as a desk with two screens shows them.
  ASSERT_EQ(prueba::poner_monitor(asistida_.display(), "DERECHA", 960, 960, 1080).monitores, 2)
      << "RandR sin monitores";
  CarpetaTemporal archivos;
  std::string datos(300'000, '\0');
  std::mt19937 azar(7);
  for (char& c : datos) c = char(azar());
  const fs::path uno = archivos.ruta() / "uno.bin", dos = archivos.ruta() / "dos con espacios.txt";
  std::ofstream(uno, std::ios::binary) << datos;
  std::ofstream(dos, std::ios::binary) << "hola\n";
  const fs::path guion = archivos.ruta() / "zenity";
  std::ofstream(guion) << "#!/bin/sh\nprintf '%s/%s\\n' '" << uno.string() << "' '" << dos.string() << "'\n";
  fs::permissions(guion, fs::perms::owner_all);
  t_ = lanzar_programa(tecnica_, "Luis", "portatil-luis",
                       {{"PATH", archivos.ruta().string() + ":" + std::string(std::getenv("PATH"))}});
  ASSERT_NO_FATAL_FAILURE(conectar());

  // The title strip: the computer's name, then the route and the running time.
  ASSERT_TRUE(t_->esperar_volcado([](const json& v) {
    return texto_de(v, "nombre_sesion") == "equipo-prueba";
  })) << t_->volcado().dump(2);
  const std::string linea = texto_de(t_->volcado(), "linea_sesion");
  EXPECT_TRUE(std::regex_search(linea, std::regex("^.+ms \u00b7 [0-9]{2}:[0-9]{2}:[0-9]{2}$"))) << linea;
  // Renamed in place: the alias is in the history on disk and in the strip.
  ASSERT_TRUE(t_->clic("nombrar_sesion"));
  ASSERT_TRUE(t_->esperar_volcado([](const json& v) { return v["activa"] == "campo_titulo"; }))
      << t_->volcado().dump(2);
  t_->escribir("Caja");
  t_->tecla("Return");
  EXPECT_TRUE(t_->esperar_volcado([](const json& v) { return texto_de(v, "nombre_sesion") == "Caja"; }))
      << t_->volcado().dump(2);
  const json ajustes = json::parse(leer_archivo(t_->carpeta().config() / "ajustes.json"), nullptr, false);
  ASSERT_TRUE(ajustes.is_object());
  EXPECT_EQ(ajustes["historial"][0]["alias"], "Caja");

  // Escala, 125 %: the picture grows and the label says so.
  const double ancho_ajustado = t_->volcado()["zonas"]["imagen"][2].get<double>();
  ASSERT_TRUE(elegir("menu_escala", "escala_125")) << t_->volcado().dump(2);
  EXPECT_TRUE(t_->esperar_volcado([](const json& v) { return v["zoom"] == "125 %"; }))
      << t_->volcado().dump(2);
  EXPECT_NE(t_->volcado()["zonas"]["imagen"][2].get<double>(), ancho_ajustado);
  ASSERT_TRUE(t_->clic("herramientas"));
  EXPECT_TRUE(t_->esperar_volcado([](const json& v) {
    return texto_de(v, "menu_escala") == "Escala: 125 %";
  })) << t_->volcado().dump(2);
  EXPECT_EQ(texto_de(t_->volcado(), "menu_pantalla"), "Pantalla: 1");

  // The other monitor, then a narrower picture: the stream changes each time.
  EXPECT_EQ(t_->volcado()["pantalla_remota"]["ancho"], 1920);
  ASSERT_TRUE(t_->clic("menu_pantalla") && t_->clic("pantalla_2"))
      << t_->volcado().dump(2);  // a click opens it too
  EXPECT_TRUE(t_->esperar_volcado([](const json& v) { return v["pantalla_remota"]["ancho"] == 960; }))
      << t_->volcado().dump(2);
  ASSERT_TRUE(elegir("menu_resolucion", "resolucion_800")) << t_->volcado().dump(2);
  EXPECT_TRUE(t_->esperar_volcado([](const json& v) { return v["pantalla_remota"]["ancho"] == 800; }))
      << t_->volcado().dump(2);
  EXPECT_EQ(t_->volcado()["resolucion"], 800);

  // Enviar archivos: both chosen files arrive with the same bytes.
  ASSERT_TRUE(t_->clic("herramientas"));
  ASSERT_TRUE(t_->clic("enviar_archivos"));
  auto llegados = [](const json& v) {
    int n = 0;
    for (const auto& a : v["archivos"])
      n += a["recibido"] == true && a["terminado"] == true && a["error"].is_null();
    return n == 2;
  };
  ASSERT_TRUE(a_->esperar_volcado(llegados, 60s)) << a_->volcado().dump(2) << t_->volcado().dump(2);
  for (const auto& a : a_->volcado()["archivos"]) {
    const fs::path r = a["ruta"].get<std::string>();
    EXPECT_EQ(leer_archivo(r), a["nombre"] == "uno.bin" ? datos : std::string("hola\n")) << r;
  }

  // Chat both ways, each line with its time on both sides.
  ASSERT_TRUE(t_->clic("chat"));
  ASSERT_TRUE(t_->enfocar("campo_chat")) << t_->volcado().dump(2);
  t_->escribir("hola");
  t_->tecla("Return");
  EXPECT_TRUE(t_->esperar_volcado([](const json& v) { return hay_linea(v, "hola", true); }))
      << t_->volcado().dump(2);
  EXPECT_TRUE(a_->esperar_volcado([](const json& v) { return hay_linea(v, "hola", false); }))
      << a_->volcado().dump(2);
  ASSERT_TRUE(a_->enfocar("campo_chat")) << a_->volcado().dump(2);
  a_->escribir("gracias");
  a_->tecla("Return");
  EXPECT_TRUE(a_->esperar_volcado([](const json& v) { return hay_linea(v, "gracias", true); }))
      << a_->volcado().dump(2);
  EXPECT_TRUE(t_->esperar_volcado([](const json& v) {
    return hay_linea(v, "gracias", false) && v["chat_sin_leer"] == 0;
  })) << t_->volcado().dump(2);
  // Both bubbles are on the technician's screen, above the input row: the own one green, the
  // other side's grey.
  const json z = t_->volcado()["zonas"]["campo_chat"], b = t_->volcado()["zonas"]["enviar_chat"];
  const int x0 = int(z[0].get<double>()), ancho = int(b[0].get<double>() + b[2].get<double>()) - x0;
  for (std::uint32_t color : {0x16A34Au, 0xF2F3F2u})
    EXPECT_TRUE(esperar_que(
        [&] {
          return hay_color(tecnica_.display(), t_->ventana(), x0, 60, ancho, int(z[1].get<double>()) - 60,
                           color);
        },
        10s))
        << std::hex << color;
}

// The rows of the files box a window shows now, newest first.
std::vector<std::string> filas_de_archivos(const json& v) {
  std::vector<std::string> r;
  for (int i = 0; v["textos"].contains("fila_archivo_" + std::to_string(i)); ++i)
    r.push_back(texto_de(v, "fila_archivo_" + std::to_string(i)));
  return r;
}

// Two files of one name and one the person's disk has no room for. During the session the
// technician is told why that one did not go, and the person which name each file got; after
// it, each files box says the same, and no transport code anywhere.
TEST_F(AlrededorDeLaImagen, ArchivosDeUnNombreYUnoQueNoCabe) {
  CarpetaTemporal archivos;
  const fs::path uno = archivos.ruta() / "a" / "informe.pdf", dos = archivos.ruta() / "b" / "informe.pdf",
                 grande = archivos.ruta() / "grande.img";
  for (const auto& [ruta, n] : {std::pair{uno, 1000}, std::pair{dos, 2000}}) {
    fs::create_directories(ruta.parent_path());
    std::ofstream(ruta, std::ios::binary) << std::string(std::size_t(n), 'x');
  }
  // A terabyte more than the free room on the disk of the person's received-files folder
  // (whatever else runs there meanwhile), and sparse: it takes no room here.
  std::ofstream(grande).close();
  fs::resize_file(grande, fs::space(a_->carpeta().ruta()).available + (1ull << 40));
  const fs::path guion = archivos.ruta() / "zenity";
  std::ofstream(guion) << "#!/bin/sh\nprintf '%s/%s/%s\\n' '" << uno.string() << "' '" << dos.string()
                       << "' '" << grande.string() << "'\n";
  fs::permissions(guion, fs::perms::owner_all);
  t_ = lanzar_programa(tecnica_, "Luis", "portatil-luis",
                       {{"PATH", archivos.ruta().string() + ":" + std::string(std::getenv("PATH"))}});
  ASSERT_NO_FATAL_FAILURE(conectar());

  ASSERT_TRUE(t_->clic("herramientas"));
  ASSERT_TRUE(t_->clic("enviar_archivos"));
  // Each notice lives 4 seconds: the waits catch them while they are shown.
  EXPECT_TRUE(t_->esperar_volcado(
      [](const json& v) {
        return aviso(v,
                     "No se pudo enviar grande.img: el otro equipo no tiene espacio suficiente en el disco");
      },
      60s))
      << t_->volcado().dump(2);
  EXPECT_TRUE(
      a_->esperar_volcado([](const json& v) { return aviso(v, "Archivo recibido: informe (2).pdf"); }, 60s))
      << a_->volcado().dump(2);
  auto terminados = [](const json& v) {
    int n = 0;
    for (const auto& a : v["archivos"]) n += a["terminado"] == true;
    return n == 3;
  };
  ASSERT_TRUE(a_->esperar_volcado(terminados, 60s)) << a_->volcado().dump(2);
  ASSERT_TRUE(t_->esperar_volcado(terminados, 60s)) << t_->volcado().dump(2);

  ASSERT_TRUE(t_->clic("desconectar"));
  ASSERT_TRUE(a_->esperar_volcado([](const json& v) { return v["vista"] == "inicio"; }, 20s))
      << a_->volcado().dump(2);
  ASSERT_TRUE(t_->esperar_volcado([](const json& v) { return v["vista"] == "inicio"; }, 20s))
      << t_->volcado().dump(2);
  // The person's box: both files under the names they were stored under, the refused one
  // with this computer's reason.
  ASSERT_TRUE(a_->esperar_volcado([](const json& v) { return filas_de_archivos(v).size() == 3; }, 20s))
      << a_->volcado().dump(2);
  const std::vector<std::string> recibidas = filas_de_archivos(a_->volcado());
  std::multiset<std::string> nombres;
  for (const auto& f : recibidas) {
    EXPECT_TRUE(f.starts_with("Recibido \u00b7 ")) << f;
    if (f.find("grande.img") != std::string::npos)
      EXPECT_TRUE(f.starts_with("Recibido \u00b7 grande.img \u00b7 no hay espacio suficiente en el disco: "))
          << f;
    else
      nombres.insert(f.substr(0, f.find(" \u00b7 ", 12)));
  }
  EXPECT_EQ(nombres,
            (std::multiset<std::string>{"Recibido \u00b7 informe.pdf", "Recibido \u00b7 informe (2).pdf"}));
  // The technician's: the reason in words.
  ASSERT_TRUE(t_->esperar_volcado([](const json& v) { return filas_de_archivos(v).size() == 3; }, 20s))
      << t_->volcado().dump(2);
  const std::vector<std::string> enviadas = filas_de_archivos(t_->volcado());
  EXPECT_EQ(
      std::count(enviadas.begin(), enviadas.end(),
                 "Enviado \u00b7 grande.img \u00b7 el otro equipo no tiene espacio suficiente en el disco"),
      1)
      << t_->volcado().dump(2);
  for (const auto& f : recibidas) EXPECT_EQ(f.find("c\u00f3digo"), std::string::npos) << f;
  for (const auto& f : enviadas) EXPECT_EQ(f.find("c\u00f3digo"), std::string::npos) << f;
}

TEST_F(AlrededorDeLaImagen, VentanaCompactaDelEquipoTerminaLaSesion) {
  ASSERT_NO_FATAL_FAILURE(conectar());
  // The person's window: small, above the others, with the technician and the time.
  ASSERT_TRUE(a_->esperar_volcado([](const json& v) { return v["vista"] == "compacta"; }))
      << a_->volcado().dump(2);
  EXPECT_TRUE(esperar_que(
      [&] { return a_->xprop("_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos; }, 20s))
      << a_->xprop("_NET_WM_STATE");
  EXPECT_TRUE(a_->esperar_volcado([](const json& v) {
    return texto_de(v, "compacta_nombre") == "Luis" &&
           std::regex_match(texto_de(v, "compacta_tiempo"),
                            std::regex("Sesi\u00f3n en curso \u00b7 00:0[0-9]:[0-9]{2}"));
  })) << a_->volcado().dump(2);
  // The red "Terminar sesión" is on the person's screen.
  const json b = a_->volcado()["zonas"]["terminar_sesion"];
  EXPECT_TRUE(esperar_que(
      [&] {
        return hay_color(asistida_.display(), a_->ventana(), int(b[0].get<double>()) + 4,
                         int(b[1].get<double>()) + 4, 8, 8, 0xB91C1C);
      },
      10s));

  ASSERT_TRUE(a_->clic("terminar_sesion"));
  EXPECT_TRUE(
      a_->esperar_volcado([](const json& v) { return !v["sesion_entrante"] && v["vista"] == "inicio"; }, 20s))
      << a_->volcado().dump(2);
  EXPECT_TRUE(t_->esperar_volcado(
      [](const json& v) { return v["fase"] != "en_sesion" && !v["sesion_saliente"]; }, 20s))
      << t_->volcado().dump(2);
  // The person is told that they ended it, not that the connection was lost; the technician,
  // that the person did.
  EXPECT_TRUE(a_->esperar_volcado([](const json& v) {
    return aviso(v, "Usted termin\u00f3 la sesi\u00f3n.");
  })) << a_->volcado().dump(2);
  EXPECT_FALSE(aviso(a_->volcado(), "Se perdi\u00f3 la conexi\u00f3n con el t\u00e9cnico."));
  EXPECT_TRUE(t_->esperar_volcado([](const json& v) {
    return aviso(v, "La persona del equipo termin\u00f3 la sesi\u00f3n.");
  })) << t_->volcado().dump(2);
}

// ---- A silent other side and a missing microphone -------------------------------------------

// The seconds of the session line's closing "hh:mm:ss"; -1 without one.
int segundos_de(const std::string& linea) {
  static const std::regex hms("([0-9]{2}):([0-9]{2}):([0-9]{2})$");
  std::smatch m;
  if (!std::regex_search(linea, m, hms)) return -1;
  return std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]);
}

// While the other program is frozen the technician's line says that the other computer does
// not answer, with no round-trip time, and no banner blames the routers; once it runs again
// the route and its time are back. A quiet session is not taken for a silent one.
TEST_F(SesionEntrePantallas, ElOtroEquipoQueNoRespondeSeDiceEnLaLinea) {
  ASSERT_NO_FATAL_FAILURE(conectar());
  const std::string no_responde = "El otro equipo no responde \u00b7 ";
  const std::regex con_ruta("^.+ [0-9]+ ms( \\(buscando directa\\))? \u00b7 [0-9]{2}:[0-9]{2}:[0-9]{2}$");
  // Nothing moves on either screen: for eight seconds of session the line keeps the route.
  bool callado = false;
  ASSERT_TRUE(t_->esperar_volcado([&](const json& v) {
    const std::string l = texto_de(v, "linea_sesion");
    callado = callado || l.starts_with(no_responde);
    return segundos_de(l) >= 8;
  })) << t_->volcado().dump(2);
  EXPECT_FALSE(callado);
  EXPECT_TRUE(std::regex_match(texto_de(t_->volcado(), "linea_sesion"), con_ruta)) << t_->volcado().dump(2);

  a_->senal(SIGSTOP);
  struct Seguir {
    Instancia& i;
    ~Seguir() { i.senal(SIGCONT); }
  } seguir{*a_};
  const auto parado = std::chrono::steady_clock::now();
  ASSERT_TRUE(t_->esperar_volcado(
      [&](const json& v) { return texto_de(v, "linea_sesion").starts_with(no_responde); }, 30s))
      << t_->volcado().dump(2);
  RecordProperty(
      "sin_respuesta_ms",
      int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - parado)
              .count()));
  // Once the path is no longer direct either (the advice is set), a frame drawn after that
  // still says so, and shows no banner about the routers.
  ASSERT_TRUE(t_->esperar_volcado(
      [](const json& v) { return v["consejo"].is_string() && !v["consejo"].get<std::string>().empty(); },
      30s))
      << t_->volcado().dump(2);
  const int s0 = segundos_de(texto_de(t_->volcado(), "linea_sesion"));
  ASSERT_TRUE(
      t_->esperar_volcado([&](const json& v) { return segundos_de(texto_de(v, "linea_sesion")) > s0; }, 20s))
      << t_->volcado().dump(2);
  const json v = t_->volcado();
  EXPECT_TRUE(texto_de(v, "linea_sesion").starts_with(no_responde)) << v.dump(2);
  EXPECT_FALSE(v["textos"].contains("franja_red")) << v.dump(2);
  EXPECT_EQ(v["fase"], "en_sesion");

  a_->senal(SIGCONT);
  EXPECT_TRUE(t_->esperar_volcado(
      [&](const json& v) { return std::regex_match(texto_de(v, "linea_sesion"), con_ruta); }, 30s))
      << t_->volcado().dump(2);
  EXPECT_EQ(t_->volcado()["fase"], "en_sesion");
}

// Without any audio device the microphone button stays off and a notice says why.
TEST_F(SesionEntrePantallas, SinMicrofonoElBotonSigueApagadoYSeAvisa) {
  t_ = lanzar_programa(tecnica_, "Luis", "portatil-luis", {{"SDL_AUDIODRIVER", "ninguno"}});
  ASSERT_NO_FATAL_FAILURE(conectar());
  const std::string abrir = "Abrir el micr\u00f3fono para hablar (use aud\u00edfonos para evitar eco)";
  ASSERT_TRUE(t_->esperar_volcado([&](const json& v) { return texto_de(v, "microfono") == abrir; }))
      << t_->volcado().dump(2);
  ASSERT_TRUE(t_->clic("microfono"));
  EXPECT_TRUE(t_->esperar_volcado(
      [&](const json& v) {
        return aviso(v, "No se encontr\u00f3 un micr\u00f3fono en este equipo.") &&
               texto_de(v, "microfono") == abrir;
      },
      20s))
      << t_->volcado().dump(2);
  // It stays off in the frames after.
  const int s0 = segundos_de(texto_de(t_->volcado(), "linea_sesion"));
  ASSERT_TRUE(t_->esperar_volcado([&](const json& v) {
    return segundos_de(texto_de(v, "linea_sesion")) > s0;
  })) << t_->volcado().dump(2);
  EXPECT_EQ(texto_de(t_->volcado(), "microfono"), abrir);
}

}  // namespace
}  // namespace kv::prueba
