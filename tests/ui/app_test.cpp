// The per-frame update driven headless: a real ImGui context, a fake window and clock.
#include "ui/app.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <fstream>

#include "apoyo_ui.h"
#include "asistente/claves.h"
#include "cuadro.h"
#include "proceso.h"
#include "proto/mensaje.h"
#include "render_nulo.h"
#include "ui/estilo.h"
#include "ui/fuentes.h"
#include "ui/marco.h"

namespace kv::ui {
namespace {

using namespace std::chrono_literals;

TEST_F(Cuadro, CreacionCargaTexturasYEstilo) {
  auto app = crear({});
  EXPECT_EQ(app->textura_logo->nombre(), "logo");
  EXPECT_EQ(app->logos_ia[0]->nombre(), "ia-claude");
  EXPECT_EQ(app->logos_ia[1]->nombre(), "ia-deepseek");
  EXPECT_EQ(app->minimizar_inicio, 0u);
  EXPECT_FALSE(app->captura);
  EXPECT_EQ(ImGui::GetStyle().ItemSpacing.x, 8.0f);
  EXPECT_GE(ui.rep->veces, 1);
  GuardaEstado g = lock_state(app->estado_compartido);
  EXPECT_EQ(g->clave.size(), 6u);  // a fresh access key before anyone sees the state
  EXPECT_TRUE(g->clave_desde.has_value());
  EXPECT_EQ(g->texto_estado, "Iniciando\u2026");
}

TEST_F(Cuadro, AjustesSeLeenMigranYCompletan) {
  std::filesystem::create_directories(dir_.config());
  std::ofstream(dir_.config() / "ajustes.json")
      << R"({"tecnico": "   ", "historial": [{"id": "b", "codigo": "", "equipo": "B", "alias": "", "primera": 5,)"
         R"( "ultima": 5, "veces": 2, "recordado": false}], "directorio": "",)"
         R"( "recientes": [{"id": "a", "nombre": "A", "codigo": ""}, {"id": "b", "nombre": "B2", "codigo": ""}]})";
  setenv("USER", "ana", 1);
  unsetenv("USERNAME");
  auto app = crear({});
  EXPECT_EQ(app->ajustes.tecnico, "ana");
  ASSERT_EQ(app->ajustes.historial.size(), 2u);
  EXPECT_EQ(app->ajustes.historial[0].id, "a");  // migrated, 1,000,000 − 0
  EXPECT_EQ(app->ajustes.historial[0].ultima, 1000000u);
  EXPECT_EQ(app->ajustes.historial[1].veces, 2u);  // already there: unchanged
  EXPECT_TRUE(app->ajustes.recientes.empty());
}

TEST_F(Cuadro, ClaveDelProveedorConfiguradoSalvoEnModoCaptura) {
  ASSERT_TRUE(save_api_key(Proveedor::DeepSeek, "sk-ds").has_value());
  ASSERT_TRUE(save_api_key(Proveedor::Claude, "sk-ant").has_value());
  std::filesystem::create_directories(dir_.config());
  std::ofstream(dir_.config() / "ajustes.json")
      << R"({"tecnico": "t", "historial": [], "directorio": "", "ia": {"proveedor": "DeepSeek", "modelo": ""}})";
  auto app = crear({});
  EXPECT_EQ(app->clave_api, "sk-ds");
  EXPECT_TRUE(app->modo_ia);
  auto captura = crear({.captura = std::string("/tmp/x.png")});
  EXPECT_EQ(captura->clave_api, std::nullopt);
  EXPECT_FALSE(captura->modo_ia);
}

TEST_F(Cuadro, AlIniciarMinimizaCincoCuadrosYSeRepintaEnSeguida) {
  auto app = crear({.argumentos = {"kivotel", "--al-iniciar", "--al-iniciar"}});
  EXPECT_EQ(app->minimizar_inicio, 5u);
  int minimizados = 0;
  for (int i = 0; i < 7; ++i) {
    ui.enviados.clear();
    cuadro(*app);
    if (!sin_tamano(ui.enviados).empty()) {
      ++minimizados;
      EXPECT_EQ(sin_tamano(ui.enviados), std::vector<ComandoVentana>{CmdMinimizar{true}});
      EXPECT_EQ(ui.limite, Reloj::duration::zero());
    } else {
      // The home view's card pattern moves every 300 ms.
      EXPECT_EQ(ui.limite, std::chrono::duration_cast<Reloj::duration>(300ms));
    }
  }
  EXPECT_EQ(minimizados, 5);
  EXPECT_TRUE(interfaz_iniciada.load());
}

TEST_F(Cuadro, AvisosPidenRepintarCada200ms) {
  auto app = crear({});
  lock_state(app->estado_compartido)->avisos.push_back({"hola", Reloj::now(), 1});
  cuadro(*app);
  EXPECT_EQ(ui.limite, std::chrono::duration_cast<Reloj::duration>(200ms));
  lock_state(app->estado_compartido)->avisos[0].cuando -= 5s;
  cuadro(*app);
  EXPECT_EQ(ui.limite, std::chrono::duration_cast<Reloj::duration>(300ms));  // the home view's pattern
  EXPECT_TRUE(lock_state(app->estado_compartido)->avisos.empty());
}

TEST_F(Cuadro, ModoCapturaPideUnaSolaCaptura) {
  auto app = crear({.captura = std::string("/tmp/x.png")});
  int capturas = 0;
  for (double t : {0.5, 2.9, 3.1, 3.2, 6.0}) {
    ui.t = t;
    ui.enviados.clear();
    cuadro(*app);
    EXPECT_EQ(ui.limite, std::chrono::duration_cast<Reloj::duration>(100ms));
    for (const auto& c : ui.enviados)
      if (c == ComandoVentana{CmdCaptura{"/tmp/x.png"}}) ++capturas;
  }
  EXPECT_EQ(capturas, 1);
}

TEST_F(Cuadro, HistorialSeCierraConEscapeAunqueNoSeaElUltimo) {
  auto app = crear({});
  app->historial_abierto = true;
  cuadro(*app);
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_Escape] = 41;
  io.KeysDown[41] = true;
  cuadro(*app);
  EXPECT_FALSE(app->historial_abierto);
}

TEST_F(Cuadro, DosDialogosApiladosElFondoCierraSoloElDeArriba) {
  auto app = crear({});
  app->ajustes_abierto = true;
  app->ayuda_abierta = true;
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(5, 5);  // on the backdrops, outside both dialogs
  cuadro(*app);
  cuadro(*app);
  io.MouseDown[0] = true;
  cuadro(*app);
  io.MouseDown[0] = false;
  cuadro(*app);
  EXPECT_FALSE(app->ayuda_abierta);
  EXPECT_TRUE(app->ajustes_abierto);
  EXPECT_FALSE(std::filesystem::exists(dir_.config() / "ajustes.json"));  // help saves nothing
  io.MouseDown[0] = true;
  cuadro(*app);
  io.MouseDown[0] = false;
  cuadro(*app);
  EXPECT_FALSE(app->ajustes_abierto);
  EXPECT_TRUE(std::filesystem::exists(dir_.config() / "ajustes.json"));  // closing settings saves
}

TEST_F(Cuadro, SalidaSinSesionesVuelveEnSeguida) {
  auto app = crear({});
  app->on_exit();  // no session, no endpoint: nothing to wait for
  SUCCEED();
}

TEST_F(Cuadro, SalidaAvisaFinACadaSesion) {
  auto app = crear({});
  auto [tx_entrante, rx_entrante] = cola<Mensaje>();
  auto [tx_saliente, rx_saliente] = cola<Mensaje>();
  {
    GuardaEstado g = lock_state(app->estado_compartido);
    g->sesion_entrante.emplace().salida = tx_entrante;
    g->sesion_saliente.emplace().salida = tx_saliente;
  }
  app->on_exit();
  EXPECT_EQ(rx_entrante.intentar_recibir(), std::optional<Mensaje>(Mensaje(proto::Fin{})));
  EXPECT_EQ(rx_saliente.intentar_recibir(), std::optional<Mensaje>(Mensaje(proto::Fin{})));
}

TEST_F(Cuadro, SalidaSigueTrasUnaColaCerrada) {
  auto app = crear({});
  auto [tx_entrante, rx_entrante] = cola<Mensaje>();
  auto [tx_saliente, rx_saliente] = cola<Mensaje>();
  rx_entrante.cerrar();  // its writer has stopped: the Fin is refused and dropped
  {
    GuardaEstado g = lock_state(app->estado_compartido);
    g->sesion_entrante.emplace().salida = tx_entrante;
    g->sesion_saliente.emplace().salida = tx_saliente;
  }
  app->on_exit();
  EXPECT_FALSE(rx_entrante.intentar_recibir());
  EXPECT_EQ(rx_saliente.intentar_recibir(), std::optional<Mensaje>(Mensaje(proto::Fin{})));
}

struct Rect {
  float x, y, ancho, alto;
  bool operator==(const Rect&) const = default;
  friend std::ostream& operator<<(std::ostream& o, const Rect& r) {
    return o << r.x << "," << r.y << " " << r.ancho << "x" << r.alto;
  }
};

// The rectangle of the window `id` drawn in the last frame, or none.
std::optional<Rect> rect(const char* id) {
  ImGuiWindow* w = ImGui::FindWindowByName(id);
  if (!w || !w->Active) return std::nullopt;
  return Rect{w->Pos.x, w->Pos.y, w->Size.x, w->Size.y};
}

TEST_F(Cuadro, VistaDeInicioConSusPaneles) {
  auto app = crear({});
  cuadro(*app);
  EXPECT_EQ(rect("encabezado"), (Rect{0, 0, 880, 58}));
  EXPECT_EQ(rect("estado"), (Rect{0, 470, 880, 30}));
  EXPECT_EQ(rect("inicio"), (Rect{0, 58, 880, 412}));
  EXPECT_FALSE(rect("barra"));
}

TEST_F(Cuadro, VistaDeSesionDelTecnico) {
  auto app = crear({});
  lock_state(app->estado_compartido)->remoto.fase = EnSesion{};
  cuadro(*app);  // the session record is not there yet: no view at all
  EXPECT_FALSE(rect("barra"));
  EXPECT_FALSE(rect("encabezado"));

  lock_state(app->estado_compartido)->sesion_saliente.emplace();
  app->terminal_abierta = true;
  app->chat_abierto = true;
  cuadro(*app);
  EXPECT_EQ(rect("barra"), (Rect{0, 0, 880, 44}));
  EXPECT_EQ(rect("terminal"), (Rect{460, 44, 420, 456}));
  EXPECT_EQ(rect("chat"), (Rect{160, 44, 300, 456}));
  EXPECT_EQ(rect("vista_remota"), (Rect{0, 44, 160, 456}));
  EXPECT_FALSE(rect("encabezado"));
  EXPECT_TRUE(app->modos.modo_tecnico);
}

TEST_F(Cuadro, VistaCompactaDelAsistido) {
  auto app = crear({});
  lock_state(app->estado_compartido)->sesion_entrante.emplace();
  cuadro(*app);
  EXPECT_EQ(rect("compacta"), (Rect{0, 0, 880, 500}));
  EXPECT_FALSE(rect("encabezado"));
  EXPECT_EQ(ui.limite, std::chrono::duration_cast<Reloj::duration>(500ms));
}

TEST_F(Cuadro, SolicitudLevantaLaVentanaUnaVezPorSolicitud) {
  auto app = crear({});
  auto poner = [&](bool s) {
    GuardaEstado g = lock_state(app->estado_compartido);
    if (s)
      g->solicitud.emplace();
    else
      g->solicitud.reset();
  };
  const std::vector<ComandoVentana> levantar{CmdMinimizar{false}, CmdEnfocar{}, CmdAtencion{}};
  poner(true);
  cuadro(*app);
  EXPECT_EQ(sin_tamano(ui.enviados), levantar);
  ui.enviados.clear();
  cuadro(*app);
  EXPECT_TRUE(sin_tamano(ui.enviados).empty());
  poner(false);
  cuadro(*app);
  poner(true);
  ui.enviados.clear();
  cuadro(*app);
  EXPECT_EQ(sin_tamano(ui.enviados), levantar);
}

TEST_F(Cuadro, SesionAsistidaEncogeLaVentana) {
  auto app = crear({});
  ui.h.monitor = std::pair{1920.0f, 1080.0f};
  lock_state(app->estado_compartido)->sesion_entrante.emplace();
  cuadro(*app);
  EXPECT_EQ(ui.enviados, (std::vector<ComandoVentana>{CmdTamano{360, 460}, CmdSiempreEncima{true},
                                                      CmdPosicion{1536, 540}}));
}

TEST_F(Cuadro, AyudaSeCierraConEscape) {
  auto app = crear({});
  app->ayuda_abierta = true;
  cuadro(*app);  // the dialog becomes the topmost one
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_Escape] = 41;
  io.KeysDown[41] = true;
  cuadro(*app);
  EXPECT_FALSE(app->ayuda_abierta);
}

TEST_F(Cuadro, DialogoConectandoSigueLaFase) {
  auto app = crear({});
  lock_state(app->estado_compartido)->remoto.fase = Conectando{"Buscando el equipo…"};
  cuadro(*app);
  cuadro(*app);
  const auto r = rect("conectando");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ancho, 340 + 2 * 32);
  EXPECT_EQ(r->x, (880 - r->ancho) / 2);
  lock_state(app->estado_compartido)->remoto.fase = Fallo{};
  cuadro(*app);
  EXPECT_FALSE(rect("conectando"));
}

TEST_F(Cuadro, DialogoDeSolicitudDe470Puntos) {
  auto app = crear({});
  auto [tx, rx] = canal_unico<std::optional<Permisos>>();
  {
    GuardaEstado g = lock_state(app->estado_compartido);
    Solicitud& s = g->solicitud.emplace();
    s.respuesta.emplace(std::move(tx));
    s.tecnico = "Ana";
    s.cuando = Reloj::now();
  }
  app->permisos_solicitud = {false, false, true};
  app->recordar_solicitud = true;
  cuadro(*app);
  cuadro(*app);
  const auto r = rect("solicitud");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ancho, 470 + 2 * 26);
  EXPECT_LE(r->alto, 500 - 24);
  // Gone: the next request starts from the defaults again.
  lock_state(app->estado_compartido)->solicitud.reset();
  cuadro(*app);
  EXPECT_FALSE(rect("solicitud"));
  EXPECT_EQ(app->permisos_solicitud, (Permisos{true, true, true}));
  EXPECT_FALSE(app->recordar_solicitud);
}

// The home window grows until the whole request shows without scrolling, and goes back after.
TEST_F(Cuadro, LaVentanaDeInicioCreceParaLaSolicitudEntera) {
  auto app = crear({});
  ui.h.monitor = std::pair{1920.0f, 1080.0f};
  auto ventana = [&](float alto) {
    ui.h.alto_interior = alto;
    ImGui::GetIO().DisplaySize = ImVec2(880, alto);
  };
  // Frames until the window stops asking for another height; the height it settled on.
  auto asentar = [&] {
    for (int i = 0; i < 12; ++i) {
      ui.enviados.clear();
      cuadro(*app);
      for (const auto& c : ui.enviados)
        if (auto* t = std::get_if<CmdTamano>(&c)) ventana(t->alto);
    }
    return ui.h.alto_interior;
  };
  ventana(409);
  const float alto_inicio = asentar();
  ASSERT_LT(alto_inicio, 440);  // the home content alone is short
  auto [tx, rx] = canal_unico<std::optional<Permisos>>();
  {
    GuardaEstado g = lock_state(app->estado_compartido);
    Solicitud& s = g->solicitud.emplace();
    s.respuesta.emplace(std::move(tx));
    s.tecnico = "Ana";
    s.codigo = "123-456-789-012";
    s.cuando = Reloj::now();
  }
  const float alto = asentar();
  EXPECT_GT(alto, alto_inicio);
  // Nothing scrolls: neither the dialog nor its permission area.
  int vistos = 0;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (!w->Active || (std::string_view(w->Name) != "solicitud" &&
                       !std::string_view(w->Name).starts_with("solicitud/permisos")))
      continue;
    ++vistos;
    EXPECT_EQ(w->ScrollMax.y, 0) << w->Name;
    EXPECT_LE(w->ContentSize.y, w->Size.y) << w->Name;
  }
  EXPECT_EQ(vistos, 2);
  const auto r = rect("solicitud");
  ASSERT_TRUE(r);
  EXPECT_LE(r->alto, alto - 24);
  lock_state(app->estado_compartido)->solicitud.reset();
  EXPECT_EQ(asentar(), alto_inicio);
}

TEST_F(Cuadro, FranjaDelFirewallSoloEnInicio) {
  auto app = crear({});
  cuadro(*app);
  EXPECT_FALSE(rect("franja_red"));
  app->ganchos.firewall_bloquea = [] { return true; };
  cuadro(*app);
  const auto f = rect("franja_red");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->y, 58);
  EXPECT_EQ(f->ancho, 880);
  EXPECT_GE(f->alto, 20 + 12);
  EXPECT_EQ(rect("inicio")->y, 58 + f->alto);
  lock_state(app->estado_compartido)->remoto.fase = EnSesion{};
  lock_state(app->estado_compartido)->sesion_saliente.emplace();
  cuadro(*app);
  EXPECT_FALSE(rect("franja_red"));
}

TEST_F(Cuadro, BotonDelFirewallSinCapaNoDiceQueSePermitio) {
  auto app = crear({});
  app->ganchos.firewall_bloquea = [] { return true; };
  cuadro(*app);
  ImGuiWindow* w = ImGui::FindWindowByName("franja_red");
  ASSERT_TRUE(w);
  ImGuiIO& io = ImGui::GetIO();
  // Find the button (the strip's only interactive item) by hovering along its middle line.
  bool pulsado = false;
  for (float x = 24; x < 856 && !pulsado; x += 8) {
    io.MousePos = ImVec2(x, w->Pos.y + w->Size.y / 2);
    cuadro(*app);
    if (ImGui::GetHoveredID() == 0) continue;
    io.MouseDown[0] = true;
    cuadro(*app);
    io.MouseDown[0] = false;
    cuadro(*app);
    pulsado = true;
  }
  ASSERT_TRUE(pulsado);
  EXPECT_FALSE(app->firewall_ocupado->load());
  GuardaEstado g = lock_state(app->estado_compartido);
  ASSERT_EQ(g->avisos.size(), 1u);
  EXPECT_EQ(g->avisos[0].texto, "El firewall quedó igual (no se confirmó el permiso).");
  EXPECT_EQ(g->avisos[0].tipo, AVISO_ADVERTENCIA);
}

TEST_F(Cuadro, AlturaDeInicioSigueAlContenidoYSeAsienta) {
  auto app = crear({});
  ui.h.monitor = std::pair{1920.0f, 1080.0f};
  ui.h.alto_interior = 500;
  std::optional<float> alto;
  for (int i = 0; i < 3 && !alto; ++i) {
    ui.enviados.clear();
    cuadro(*app);
    for (const auto& c : ui.enviados)
      if (auto* t = std::get_if<CmdTamano>(&c)) {
        EXPECT_EQ(t->ancho, 880);
        alto = t->alto;
      }
  }
  ASSERT_TRUE(alto);
  EXPECT_GE(*alto, 360);
  EXPECT_EQ(*alto, std::ceil(*alto));
  // At that height the content fits: no further command.
  ui.h.alto_interior = *alto;
  ImGui::GetIO().DisplaySize = ImVec2(880, *alto);
  for (int i = 0; i < 3; ++i) {
    ui.enviados.clear();
    cuadro(*app);
    EXPECT_TRUE(ui.enviados.empty());
  }
  // A window made taller from outside is brought back.
  ui.h.alto_interior = *alto + 50;
  ui.enviados.clear();
  cuadro(*app);
  EXPECT_EQ(ui.enviados, (std::vector<ComandoVentana>{CmdTamano{880, *alto}}));
}

TEST_F(Cuadro, AvisosEnLaEsquinaInferiorDerecha) {
  auto app = crear({});
  lock_state(app->estado_compartido)->avisos.push_back({"uno", Reloj::now(), AVISO_EXITO});
  lock_state(app->estado_compartido)->avisos.push_back({"dos", Reloj::now(), AVISO_ADVERTENCIA});
  cuadro(*app);
  cuadro(*app);
  const auto r = rect("avisos");
  ASSERT_TRUE(r);
  // The frames end 14 points from the right edge and 38 from the bottom; the area's
  // 8-point padding around them holds the shadows.
  EXPECT_EQ(r->x + r->ancho, 880 - 14 + 8);
  EXPECT_EQ(r->y + r->alto, 500 - 38 + 8);
}

TEST_F(Cuadro, BotonesDelEncabezadoAbrenAyudaYAjustes) {
  auto app = crear({});
  ImGuiIO& io = ImGui::GetIO();
  auto clic = [&](ImVec2 p) {
    io.MousePos = p;
    cuadro(*app);
    io.MouseDown[0] = true;
    cuadro(*app);
    io.MouseDown[0] = false;
    cuadro(*app);
  };
  // The settings button is the rightmost, 38 points wide, its right edge at the panel's
  // inner margin; help stands 10 points to its left.
  clic(ImVec2(880 - 24 - 19, 58 / 2 + 5));
  EXPECT_TRUE(app->ajustes_abierto);
  EXPECT_FALSE(app->ayuda_abierta);
  app->ajustes_abierto = false;
  clic(ImVec2(880 - 24 - 38 - 10 - 19, 58 / 2 + 5));
  EXPECT_TRUE(app->ayuda_abierta);
}

// ---- The technician's session window -------------------------------------------------------

class CuadroSesion : public Cuadro {
 protected:
  // A technician session with `p` whose picture (1920 × 1080) has arrived when `imagen`.
  std::unique_ptr<Aplicacion> abrir(Permisos p, bool imagen = true) {
    auto app = crear({});
    auto [tx, rx] = cola<Mensaje>();
    rx_ = std::move(rx);
    GuardaEstado g = lock_state(app->estado_compartido);
    instalar_tecnico(*g, tx, p);
    if (imagen) {
      g->remoto.textura = ui.tex.cargar("pantalla-remota", Imagen{4, 4, std::vector<std::uint8_t>(64, 0)});
      ui.tex.aplicar(render_);
      g->remoto.ancho = 1920;
      g->remoto.alto = 1080;
      g->remoto.cursor = std::pair{0.5f, 0.5f};
    }
    return app;
  }
  std::vector<Mensaje> enviados() {
    std::vector<Mensaje> r;
    while (auto m = rx_.intentar_recibir()) r.push_back(std::move(*m));
    return r;
  }
  void clic(Aplicacion& app, ImVec2 p) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = p;
    cuadro(app);
    io.MouseDown[0] = true;
    cuadro(app);
    io.MouseDown[0] = false;
    cuadro(app);
  }
  static float ancho_texto(const char* t, float tam) {
    return fuente(Familia::Proporcional, tam)->CalcTextSizeA(tam, FLT_MAX, 0, t).x;
  }

  RenderNulo render_;
  Receptor<Mensaje> rx_;
};

// In 880 × 456 points under the bar the 1920 × 1080 picture is fitted to the height:
// scale 456 / 1080, 810.67 points wide from x = 34.67.
constexpr float kEscala = 456.0f / 1080.0f;
constexpr float kIzquierda = (880 - 1920 * kEscala) / 2;

TEST_F(CuadroSesion, LaEntradaSobreLaImagenLlegaALaSesion) {
  auto app = abrir({true, false, true});
  app->modo_vista = ModoVista::zoom(2.0f);  // from an earlier session: the window starts fitted
  ImGui::GetIO().MousePos = ImVec2(440, 272);
  cuadro(*app);
  EXPECT_EQ(app->modo_vista, ModoVista{});
  cuadro(*app);  // the toolkit knows which window the pointer is over from the second frame
  EXPECT_FLOAT_EQ(app->escala, kEscala);
  EXPECT_EQ(rect("barra"), (Rect{0, 0, 880, 44}));
  EXPECT_TRUE(ui.cruz);
  EXPECT_TRUE(ui.remoto);
  enviados();

  ui.en.eventos = {EvPuntero{kIzquierda + 1920 * kEscala / 4, 44 + 456.0f / 2},
                   EvBoton{BotonRaton::Primario, true, 440, 272},
                   EvBoton{BotonRaton::Primario, false, 440, 272}, EvTexto{"h"}, EvPegar{"pegado"}};
  cuadro(*app);
  ui.en = {};
  const auto m = enviados();
  ASSERT_EQ(m.size(), 7u);
  const auto& p = std::get<proto::Puntero>(m[0]);
  EXPECT_NEAR(p.x, 0.25f, 1e-5);
  EXPECT_NEAR(p.y, 0.5f, 1e-5);
  const auto& c = std::get<proto::Clic>(m[1]);
  EXPECT_TRUE(c.pulsado);
  EXPECT_NEAR(c.x, 0.5f, 1e-5);
  EXPECT_FALSE(std::get<proto::Clic>(m[2]).pulsado);
  EXPECT_EQ(m[3], Mensaje(proto::Texto{"h"}));
  EXPECT_EQ(m[4], Mensaje(proto::Portapapeles{"pegado"}));
  EXPECT_EQ(m[5], Mensaje(proto::EventoTecla{proto::Tecla::de_caracter(U'v'), true}));

  // Without the keyboard focus the keys stay here; the mouse still goes.
  ui.h.foco_teclado = false;
  ui.en.eventos = {EvTexto{"h"}, EvBoton{BotonRaton::Primario, true, 440, 272}};
  cuadro(*app);
  ui.en = {};
  EXPECT_FALSE(ui.remoto);
  const auto m2 = enviados();
  ASSERT_EQ(m2.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<proto::Clic>(m2[0]));
}

TEST_F(CuadroSesion, AntesDeLaPrimeraImagenSoloElIndicador) {
  auto app = abrir({true, true, true}, false);
  app->escala = 0.8f;
  ImGui::GetIO().MousePos = ImVec2(440, 272);
  cuadro(*app);
  ui.en.eventos = {EvPuntero{440, 272}, EvTexto{"h"}, EvPegar{"x"}};
  ui.en.soltados = {"/etc/hostname"};
  cuadro(*app);
  ui.en = {};
  EXPECT_TRUE(enviados().empty());
  EXPECT_FALSE(ui.cruz);
  EXPECT_EQ(ui.limite, Reloj::duration::zero());  // the spinner turns
  EXPECT_FLOAT_EQ(app->escala, 0.8f);
}

TEST_F(CuadroSesion, ClicEnLaBarraNoLlegaAlOtroEquipo) {
  auto app = abrir({true, false, false});
  cuadro(*app);
  // "Desconectar" is the rightmost control, its right edge on the bar's 10-point margin.
  const float desconectar = ancho_texto("Desconectar", 14) + 24;
  ui.en.eventos = {EvBoton{BotonRaton::Primario, true, 870 - desconectar / 2, 22},
                   EvBoton{BotonRaton::Primario, false, 870 - desconectar / 2, 22}};
  clic(*app, ImVec2(870 - desconectar / 2, 22));
  EXPECT_EQ(enviados(), (std::vector<Mensaje>{Mensaje(proto::Fin{})}));
  EXPECT_TRUE(lock_state(app->estado_compartido)->sesion_saliente);  // until its loop ends it
}

TEST_F(CuadroSesion, ZoomConLaBarra) {
  auto app = abrir({false, false, false});
  cuadro(*app);
  const float derecha_mas = 870 - (ancho_texto("Desconectar", 14) + 24) - 8;
  clic(*app, ImVec2(derecha_mas - 6, 22));  // "+" from the fitted 42 %: 50 %
  EXPECT_EQ(app->modo_vista, ModoVista::zoom(0.5f));
  EXPECT_FLOAT_EQ(app->escala, 0.5f);
  clic(*app, ImVec2(derecha_mas - 6, 22));
  EXPECT_EQ(app->modo_vista, ModoVista::zoom(0.75f));
  // The label, left of "+", goes back to fitting the picture.
  const float derecha_etiqueta = derecha_mas - (ancho_texto("+", 13) + 24) - 8;
  clic(*app, ImVec2(derecha_etiqueta - 6, 22));
  EXPECT_EQ(app->modo_vista, ModoVista{});
  EXPECT_FALSE(ui.cruz);  // no control: the cursor keeps its shape
}

TEST_F(CuadroSesion, AlSalirSeOfreceNombrarLaConexion) {
  auto app = abrir({true, true, true});
  app->ajustes.historial.push_back(Conexion{"id-1", "", "Oficina", "", 1, 1, 1, false});
  app->ultima_conexion = "id-1";
  cuadro(*app);
  {
    GuardaEstado g = lock_state(app->estado_compartido);
    g->sesion_saliente.reset();
    g->remoto.fase = Fallo{};
  }
  cuadro(*app);
  EXPECT_EQ(app->nombrar_conexion, (std::pair{std::string("id-1"), std::string("Oficina")}));
  cuadro(*app);
  EXPECT_TRUE(rect("nombrar"));  // the home view with the prompt over it
  EXPECT_TRUE(rect("encabezado"));
}

}  // namespace
}  // namespace kv::ui
