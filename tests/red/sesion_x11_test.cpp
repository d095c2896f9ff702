// A real session between two program cores, each with its own private X display: the
// technician's input lands on the assisted display, the clipboards follow each other both
// ways, and what the session pressed is released when it ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "captura/area.h"
#include "control/control.h"
#include "nucleo.h"
#include "portapapeles/portapapeles.h"
#include "proceso.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace kv {
namespace {

namespace fs = std::filesystem;

// Runs two program cores that share one Servidor and one Runtime, each attached to its own
// display. Only the assisted core gets a control thread, and both get a clipboard thread over X11.
// SetUp points HOME and the XDG directories into a per-process temporary tree, waits until both
// cores report ready, then publishes a 1920x1080 capture area. Helpers drive the displays from
// outside: xclip writes and reads clipboards, and short-lived Xlib connections read the assisted
// pointer and keymap. TearDown destroys the cores before stopping the runtime and the server, then
// clears the capture area and deletes the tree.
class SesionX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(asistida_.lista() && tecnica_.lista()) << "Xvfb no arrancó";
    // The process id in the name keeps concurrent test processes out of each other's directories.
    raiz_ = fs::temp_directory_path() / ("kv-sesion-x11-" + std::to_string(::getpid()));
    fs::create_directories(raiz_ / "home");
    ::setenv("HOME", (raiz_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (raiz_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (raiz_ / "data").c_str(), 1);
    ::unsetenv("KIVOTEL_CAPTURA");
    // sodium_init returns 0 on first success and 1 if already initialised, so both pass; only -1
    // fails.
    ASSERT_GE(sodium_init(), 0);
    auto a = portapapeles::crear_servicio_x11(asistida_.display());
    auto t = portapapeles::crear_servicio_x11(tecnica_.display());
    ASSERT_TRUE(a && t);
    // The services live in members because the lambdas below capture raw pointers to them, which
    // must outlive the cores.
    portapapeles_asistido_ = std::move(*a);
    portapapeles_tecnico_ = std::move(*t);

    auto srv_asistido = std::make_shared<ServiciosRed>();
    srv_asistido->iniciar_control = [d = asistida_.display()](Receptor<Mensaje> cola) {
      control::iniciar_hilo_control(std::move(cola), d);
    };
    srv_asistido->iniciar_portapapeles = [s = portapapeles_asistido_.get()](Receptor<std::string> r, Emisor<Mensaje> e) {
      portapapeles::iniciar_hilo_portapapeles(std::move(r), std::move(e), *s);
    };
    // No iniciar_control here: only the assisted display receives input.
    auto srv_tecnico = std::make_shared<ServiciosRed>();
    srv_tecnico->iniciar_portapapeles = [s = portapapeles_tecnico_.get()](Receptor<std::string> r, Emisor<Mensaje> e) {
      portapapeles::iniciar_hilo_portapapeles(std::move(r), std::move(e), *s);
    };

    servidor_ = std::make_unique<Servidor>(raiz_ / "servidor");
    rt_ = std::make_unique<Runtime>(4, 8);
    asistido_ = std::make_unique<Nucleo>(*rt_, *servidor_, srv_asistido);
    tecnico_ = std::make_unique<Nucleo>(*rt_, *servidor_, srv_tecnico);
    ASSERT_TRUE(esperar_que([&] { return asistido_->listo() && tecnico_->listo(); })) << "la red no quedó lista";
    // This area maps normalized pointer positions to pixels: 0.25 × 1920 = 480 and 0.5 × 1080 =
    // 540, as checked in the test.
    publicar_area_capturada(AreaCaptura{0, 0, 1920, 1080});
  }
  void TearDown() override {
    tecnico_.reset();
    asistido_.reset();
    // A failed ASSERT in SetUp still leads to TearDown, so the runtime may never have been
    // created.
    if (rt_) rt_->detener();
    rt_.reset();
    servidor_.reset();
    // Publishing a default area clears the one set in SetUp so it does not reach later tests.
    publicar_area_capturada(AreaCaptura{});
    fs::remove_all(raiz_);
  }

  prueba::Entorno en(const prueba::PantallaConGestor& p) const { return {{"DISPLAY", p.display()}}; }
  void copiar(const prueba::PantallaConGestor& p, const std::string& texto) {
    // The counter gives every copy its own file, so earlier text is never reused.
    const fs::path archivo = raiz_ / ("copia-" + std::to_string(++copias_));
    std::ofstream(archivo, std::ios::binary) << texto;
    const pid_t pid = prueba::lanzar({"xclip", "-selection", "clipboard", "-i", archivo.string()}, en(p),
                                     fs::path("/dev/null"));
    ASSERT_EQ(prueba::esperar(pid, 20s), 0) << "xclip no copió";
  }
  std::string pegar(const prueba::PantallaConGestor& p) {
    return prueba::leer_salida({"xclip", "-selection", "clipboard", "-o"}, en(p));
  }
  bool se_pega(const prueba::PantallaConGestor& p, const std::string& texto) {
    return esperar_que([&] { return pegar(p) == texto; });
  }
  void enviar(Mensaje m) {
    // An ASSERT inside the lambda only returns from the lambda, not from the test.
    tecnico_->con_estado([&](Estado& e) { ASSERT_TRUE(e.sesion_saliente->salida.enviar(std::move(m))); });
  }

  // Where the assisted display's pointer is, and whether any key is down there.
  std::pair<int, int> puntero() {
    // Each query opens its own connection, so the fixture keeps no Xlib state between calls.
    Display* d = XOpenDisplay(asistida_.display().c_str());
    Window raiz, hijo;
    int x = -1, y = -1, wx, wy;
    unsigned mascara;
    XQueryPointer(d, DefaultRootWindow(d), &raiz, &hijo, &x, &y, &wx, &wy, &mascara);
    XCloseDisplay(d);
    return {x, y};
  }
  bool alguna_pulsada() {
    Display* d = XOpenDisplay(asistida_.display().c_str());
    char mapa[32];
    XQueryKeymap(d, mapa);
    XCloseDisplay(d);
    // XQueryKeymap fills 32 bytes with one bit per keycode, so any nonzero byte means some key is
    // down.
    return std::any_of(std::begin(mapa), std::end(mapa), [](char c) { return c != 0; });
  }

  prueba::PantallaConGestor asistida_{false};
  prueba::PantallaConGestor tecnica_{false};
  fs::path raiz_;
  int copias_ = 0;
  std::unique_ptr<portapapeles::Sistema> portapapeles_asistido_, portapapeles_tecnico_;
  std::unique_ptr<Servidor> servidor_;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<Nucleo> asistido_, tecnico_;
};

TEST_F(SesionX11, EntradaYPortapapelesEntreDosProgramas) {
  copiar(asistida_, "antes de la sesión");  // on the clipboard at the start: not sent
  ASSERT_TRUE(se_pega(asistida_, "antes de la sesión"));
  // The answer runs separately and is joined only once the technician's outgoing session exists.
  auto persona = asistido_->responder(Permisos{true, false, true});
  auto intento = tecnico_->conectar(asistido_->codigo(), asistido_->clave());
  ASSERT_TRUE(esperar_que([&] { return tecnico_->con_estado([](Estado& e) { return e.sesion_saliente.has_value(); }); }));
  persona.join();

  // Input: the pointer lands on the mapped pixel; a key held down stays down until the end.
  enviar(proto::Puntero{0.25f, 0.5f});
  // On failure the observed x coordinate is printed.
  EXPECT_TRUE(esperar_que([&] { return puntero() == std::pair{480, 540}; })) << puntero().first;
  enviar(proto::Modificadores{false, true, false, false});
  enviar(proto::EventoTecla{proto::Tecla::de_caracter(U'a'), true});
  // The key is sent as pressed and never released, so the end of the session must release it.
  EXPECT_TRUE(esperar_que([&] { return alguna_pulsada(); }));

  // Clipboard both ways.
  copiar(tecnica_, "del técnico");
  EXPECT_TRUE(se_pega(asistida_, "del técnico"));
  copiar(asistida_, "del equipo asistido");
  EXPECT_TRUE(se_pega(tecnica_, "del equipo asistido"));

  // The technician ends the session: keys go up, the last text stays on both clipboards.
  std::shared_ptr<net::Connection> enlace;
  tecnico_->con_estado([&](Estado& e) {
    // Fin is queued and the link is taken in the same callback, so the link closed below belongs
    // to this session.
    e.sesion_saliente->salida.enviar(Mensaje(proto::Fin{}));
    enlace = e.sesion_saliente->enlace;
  });
  lanzar(rt_->ejecutor(), "cierre", close_after_delay(enlace));
  // The generous timeout covers the delayed close of the link.
  ASSERT_TRUE(esperar_que([&] { return intento.terminada(); }, 60s));
  EXPECT_TRUE(esperar_que([&] { return !alguna_pulsada(); })) << "quedaron teclas pulsadas";
  // Ending the session leaves the last copied text on both clipboards.
  EXPECT_EQ(pegar(asistida_), "del equipo asistido");
  EXPECT_EQ(pegar(tecnica_), "del equipo asistido");
}

}  // namespace
}  // namespace kv
