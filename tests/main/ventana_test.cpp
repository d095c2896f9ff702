// The real program under Xvfb: capture screenshots with both renderers, the OpenGL
// fallback, the message-box path, and the window as a window manager sees it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stb_image.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>

#include "proceso.h"

namespace kv::prueba {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBinario = KIVOTEL_BINARIO;

struct Png {
  int ancho = 0, alto = 0;
  std::size_t colores = 0;
};

std::optional<Png> leer_png(const fs::path& p) {
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load(p.c_str(), &w, &h, &n, 4);
  if (!px) return std::nullopt;
  std::set<std::uint32_t> distintos;
  for (int i = 0; i < w * h; ++i) {
    std::uint32_t c;
    std::memcpy(&c, px + i * 4, 4);
    distintos.insert(c);
  }
  stbi_image_free(px);
  return Png{w, h, distintos.size()};
}

Entorno con(Entorno e, std::initializer_list<std::pair<const std::string, std::optional<std::string>>> mas) {
  for (const auto& [k, v] : mas) e[k] = v;
  return e;
}

std::size_t veces(const std::string& texto, const std::string& parte) {
  std::size_t n = 0;
  for (auto i = texto.find(parte); i != std::string::npos; i = texto.find(parte, i + parte.size())) ++n;
  return n;
}

class Captura : public ::testing::TestWithParam<bool> {};

TEST_P(Captura, EscribeLaVentanaYTermina) {
  CarpetaTemporal dir;
  const fs::path png = dir.ruta() / "captura.png";
  std::vector<std::string> argv{kBinario};
  if (GetParam()) argv.push_back("--opengl");
  const pid_t pid =
      lanzar(argv, con(dir.entorno(), {{"KIVOTEL_CAPTURA", png.string()}}), dir.ruta() / "salida.txt");
  ASSERT_GT(pid, 0);
  const auto estado = esperar(pid, 120s);
  ASSERT_TRUE(estado) << leer_archivo(dir.ruta() / "salida.txt");
  EXPECT_EQ(*estado, 0) << leer_archivo(dir.ruta() / "salida.txt");
  auto img = leer_png(png);
  ASSERT_TRUE(img) << leer_archivo(dir.ruta() / "salida.txt");
  EXPECT_EQ(img->ancho, 880);
  // The home window's height follows its content, within [360, 900] without a monitor limit.
  EXPECT_GE(img->alto, 360);
  EXPECT_LE(img->alto, 900);
  EXPECT_GE(img->colores, 2u) << "la captura está vacía";
  // Nothing is written in capture mode: neither data file, no marker, no log.
  for (const char* f : {"ajustes.json", "accesos.json", "usar-opengl", "kivotel.log"})
    EXPECT_FALSE(fs::exists(dir.config() / f)) << f;
}

INSTANTIATE_TEST_SUITE_P(Renderers, Captura, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "OpenGL" : "Vulkan"; });

TEST(CapturaSinCarpeta, NoEscribeNadaYTerminaBien) {
  CarpetaTemporal dir;
  const fs::path png = dir.ruta() / "no-existe" / "captura.png";
  const pid_t pid = lanzar({kBinario, "--opengl"}, con(dir.entorno(), {{"KIVOTEL_CAPTURA", png.string()}}),
                           dir.ruta() / "salida.txt");
  EXPECT_EQ(esperar(pid, 120s), 0);
  EXPECT_FALSE(fs::exists(png));
}

TEST(Respaldo, SinControladorVulkanSeRelanzaConOpenGL) {
  CarpetaTemporal dir;
  const fs::path png = dir.ruta() / "captura.png";
  // The new process writes the screenshot, which also ends it.
  const pid_t pid = lanzar({kBinario, "--al-iniciar"},
                           con(dir.entorno(), {{"KIVOTEL_CAPTURA", png.string()},
                                               {"VK_ICD_FILENAMES", (dir.ruta() / "ninguno.json").string()}}),
                           dir.ruta() / "salida.txt");
  EXPECT_EQ(esperar(pid, 120s), 1);
  const std::string marcador = leer_archivo(dir.config() / "usar-opengl");
  EXPECT_FALSE(marcador.empty());
  const std::string log = leer_archivo(dir.config() / "kivotel.log");
  EXPECT_TRUE(std::regex_match(log, std::regex("\\[[0-9]+\\] Kivotel 1\\.0\\.3 \xC2\xB7 .*OpenGL: (.|\n)*")))
      << log;
  EXPECT_NE(log.find(marcador), std::string::npos);
  EXPECT_TRUE(esperar_que([&] { return leer_png(png).has_value(); }, 120s))
      << "el segundo proceso no apareció";
  auto img = leer_png(png);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->ancho, 880);
}

// Where OpenGL fails too, with a display: the message box (closed here with Enter) names the
// log, the process ends with status 1, and no marker is written.
TEST(Respaldo, ConOpenGLQueFallaVaAlMensaje) {
  PantallaConGestor pantalla(false);
  if (!pantalla.lista()) GTEST_SKIP() << "no se pudo iniciar Xvfb";
  CarpetaTemporal dir;
  const Entorno env = con(dir.entorno(), {{"DISPLAY", pantalla.display()},
                                          {"SDL_OPENGL_LIBRARY", (dir.ruta() / "ninguna.so").string()}});
  const pid_t pid = lanzar({kBinario, "--opengl"}, env, dir.ruta() / "salida.txt");
  // The box's title is typed in a way xdotool's search does not read: found in the tree.
  std::smatch caja;
  std::string arbol;
  ASSERT_TRUE(esperar_que(
      [&] {
        arbol = leer_salida({"xwininfo", "-root", "-children"}, env);
        return std::regex_search(arbol, caja, std::regex("(0x[0-9a-f]+) \"Kivotel\":"));
      },
      60s))
      << "sin mensaje; salida del programa:\n"
      << leer_archivo(dir.ruta() / "salida.txt");
  leer_salida({"xdotool", "key", "--window", caja[1].str(), "Return"}, env);
  EXPECT_EQ(esperar(pid, 60s), 1);
  EXPECT_FALSE(fs::exists(dir.config() / "usar-opengl"));
  const std::string log = leer_archivo(dir.config() / "kivotel.log");
  std::smatch entrada;
  ASSERT_TRUE(std::regex_match(
      log, entrada,
      std::regex("\\[[0-9]+\\] Kivotel 1\\.0\\.3 \xC2\xB7 no se pudo abrir la ventana: (no se pudo crear la "
                 "ventana: .+)\n")))
      << log;
  // The cause is told once, on its own line of the message.
  const std::string salida = leer_archivo(dir.ruta() / "salida.txt");
  EXPECT_NE(salida.find("Detalle guardado en: "), std::string::npos);
  EXPECT_NE(salida.find("\nCausa: " + entrada[1].str() + "\n"), std::string::npos) << salida;
  EXPECT_EQ(veces(salida, entrada[1].str()), 1u) << salida;
}

// No display (an SSH shell, a console without a desktop) is no renderer failure: with or
// without "--opengl", the program says so on standard error, naming the cause once, and in the
// log, remembers nothing, starts no second process, tries no message box and ends with status 1.
TEST(SinPantalla, LoDiceYNoRecuerdaNada) {
  struct Caso {
    std::vector<std::string> args;
    bool carpeta_runtime;  // XDG_RUNTIME_DIR set (an SSH login) or not (su, cron)
  };
  for (const Caso& c : {Caso{{}, true}, Caso{{"--opengl"}, false}}) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CarpetaTemporal dir;
    std::vector<std::string> argv{kBinario};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::optional<std::string> runtime;
    if (c.carpeta_runtime) runtime = dir.ruta().string();  // no compositor's socket in it
    const pid_t pid = lanzar(argv,
                             con(dir.entorno(), {{"DISPLAY", std::nullopt},
                                                 {"WAYLAND_DISPLAY", std::nullopt},
                                                 {"XDG_RUNTIME_DIR", runtime},
                                                 {"SDL_VIDEODRIVER", std::nullopt}}),
                             dir.ruta() / "salida.txt");
    EXPECT_EQ(esperar(pid, 60s), 1);
    EXPECT_FALSE(fs::exists(dir.config() / "usar-opengl"));
    // One entry, its line ended: the one the program writes itself, no relaunch's.
    const std::string log = leer_archivo(dir.config() / "kivotel.log");
    std::smatch entrada;
    ASSERT_TRUE(std::regex_match(log, entrada,
                                 std::regex("\\[[0-9]+\\] Kivotel 1\\.0\\.3 \xC2\xB7 no hay una pantalla "
                                            "disponible: (no se pudo iniciar el sistema de ventanas: .+)\n")))
        << log;
    const std::string salida = leer_archivo(dir.ruta() / "salida.txt");
    EXPECT_NE(salida.find("Kivotel no puede abrir su ventana: no hay una pantalla disponible."),
              std::string::npos)
        << salida;
    EXPECT_NE(salida.find("\nCausa: " + entrada[1].str() + "\n"), std::string::npos) << salida;
    EXPECT_EQ(veces(salida, entrada[1].str()), 1u) << salida;
    EXPECT_EQ(salida.find("Detalle guardado en"), std::string::npos) << salida;  // no message box
  }
}

class ConGestor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pantalla_.lista()) GTEST_SKIP() << "no se pudo iniciar Xvfb con openbox";
    env_ = con(dir_.entorno(), {{"DISPLAY", pantalla_.display()}});
  }
  std::string ventana(pid_t pid, std::chrono::seconds limite = 60s) {
    std::string id;
    esperar_que(
        [&] {
          id = leer_salida({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, env_);
          return !id.empty();
        },
        limite);
    if (auto n = id.find('\n'); n != std::string::npos) id.resize(n);
    return id;
  }
  std::string xprop(const std::string& id, const char* prop) {
    return leer_salida({"xprop", "-id", id, prop}, env_);
  }

  PantallaConGestor pantalla_;
  CarpetaTemporal dir_;
  Entorno env_;
};

TEST_F(ConGestor, TituloTamanoFijoYCierreLimpio) {
  const pid_t pid = lanzar({kBinario}, env_, dir_.ruta() / "salida.txt");
  const std::string id = ventana(pid);
  ASSERT_FALSE(id.empty()) << "sin ventana visible; salida del programa:\n"
                           << leer_archivo(dir_.ruta() / "salida.txt")
                           << leer_archivo(dir_.config() / "kivotel.log");
  EXPECT_EQ(xprop(id, "_NET_WM_NAME"), "_NET_WM_NAME(UTF8_STRING) = \"Kivotel \xE2\x80\x94 Tarvessa\"\n");
  // Fixed size: 880 points wide, as tall as the home content (the height follows it), and
  // the window manager's minimum and maximum equal to it.
  std::string geometria, hints;
  EXPECT_TRUE(esperar_que(
      [&] {
        geometria = leer_salida({"xdotool", "getwindowgeometry", id}, env_);
        hints = xprop(id, "WM_NORMAL_HINTS");
        std::smatch g, min, max;
        return std::regex_search(geometria, g, std::regex("Geometry: 880x([0-9]+)")) &&
               std::regex_search(hints, min, std::regex("program specified minimum size: 880 by ([0-9]+)")) &&
               std::regex_search(hints, max, std::regex("program specified maximum size: 880 by ([0-9]+)")) &&
               g[1] == min[1] && min[1] == max[1];
      },
      30s))
      << geometria << hints;
  // The window manager offers close and minimise, but neither maximise nor resizing.
  const std::string acciones = xprop(id, "_NET_WM_ALLOWED_ACTIONS");
  EXPECT_NE(acciones.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << acciones;
  EXPECT_NE(acciones.find("_NET_WM_ACTION_MINIMIZE"), std::string::npos) << acciones;
  EXPECT_EQ(acciones.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << acciones;
  EXPECT_EQ(acciones.find("_NET_WM_ACTION_RESIZE"), std::string::npos) << acciones;
  // The same told through the decorations, for the window managers that draw the title-bar
  // buttons from them: listed one by one ("all" off), title and minimise on, maximise off.
  const std::string motif = xprop(id, "_MOTIF_WM_HINTS");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(motif, m, std::regex("= (0x[0-9a-f]+), (0x[0-9a-f]+), (0x[0-9a-f]+)")))
      << motif;
  const unsigned long decoraciones = std::stoul(m[3].str(), nullptr, 16);
  EXPECT_EQ(decoraciones & 1, 0u) << motif;   // not "all"
  EXPECT_NE(decoraciones & 8, 0u) << motif;   // title
  EXPECT_NE(decoraciones & 32, 0u) << motif;  // minimise
  EXPECT_EQ(decoraciones & 64, 0u) << motif;  // no maximise

  kill(pid, SIGTERM);  // the window manager's close reaches SDL the same way: a quit event
  EXPECT_EQ(esperar(pid, 60s), 0);
  EXPECT_FALSE(fs::exists(dir_.config() / "kivotel.log")) << leer_archivo(dir_.config() / "kivotel.log");
}

TEST_F(ConGestor, AlIniciarEmpiezaMinimizada) {
  const pid_t pid = lanzar({kBinario, "--opengl", "--al-iniciar"}, env_, dir_.ruta() / "salida.txt");
  const std::string id = ventana(pid);
  ASSERT_FALSE(id.empty()) << "sin ventana visible; salida del programa:\n"
                           << leer_archivo(dir_.ruta() / "salida.txt")
                           << leer_archivo(dir_.config() / "kivotel.log");
  std::string estado;
  EXPECT_TRUE(esperar_que(
      [&] {
        estado = xprop(id, "WM_STATE");
        return estado.find("Iconic") != std::string::npos;
      },
      30s))
      << estado;
  kill(pid, SIGTERM);
  EXPECT_EQ(esperar(pid, 60s), 0);
}

// A start removes the temporary files that killed runs left in the config and received-files
// folders (saves and transfers cut by a kill), and nothing that merely looks like them.
TEST_F(ConGestor, ElArranqueQuitaLosTemporalesAbandonados) {
  const fs::path config = dir_.config();
  const fs::path recibidos = dir_.ruta() / "Downloads" / "Kivotel";
  std::vector<fs::path> abandonados{config / ".kivotel-tmp.ajustes.json.Zz99Yy",
                                    recibidos / ".kivotel-tmp.recibido.Ab12Cd"};
  const std::string signos = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 78; ++i) {
    std::string sufijo;
    for (int k = 0; k < 6; ++k) sufijo += signos[(i * 7 + k * 13) % signos.size()];
    abandonados.push_back(config / ((i % 2 ? ".accesos.json." : ".ajustes.json.") + sufijo));
  }
  const std::vector<fs::path> del_usuario{config / ".ajustes.json.bak", recibidos / ".informe.pdf.part",
                                          recibidos / ".kivotel-notas", recibidos / "informe.pdf",
                                          recibidos / ".ajustes.json.Ab12Cd"};
  fs::create_directories(config);
  fs::create_directories(recibidos);
  for (const auto& p : abandonados) std::ofstream(p) << "a medias";
  for (const auto& p : del_usuario) std::ofstream(p) << "mío";

  const pid_t pid = lanzar({kBinario, "--opengl"}, env_, dir_.ruta() / "salida.txt");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(esperar_que(
      [&] {
        return std::none_of(abandonados.begin(), abandonados.end(),
                            [](const fs::path& p) { return fs::exists(p); });
      },
      60s))
      << leer_archivo(dir_.ruta() / "salida.txt");
  for (const auto& p : del_usuario) EXPECT_EQ(leer_archivo(p), "mío") << p;
  EXPECT_FALSE(ventana(pid).empty()) << leer_archivo(dir_.ruta() / "salida.txt");
  kill(pid, SIGTERM);
  EXPECT_EQ(esperar(pid, 60s), 0);
}

// Minimised, the frames go on without being drawn; shown again, they are drawn.
TEST_F(ConGestor, MinimizadaNoDibujaHastaMostrarse) {
  const fs::path volcado = dir_.ruta() / "volcado.json";
  Entorno env = env_;
  env["KIVOTEL_VOLCADO_PRUEBAS"] = volcado.string();
  const pid_t pid = lanzar({kBinario, "--opengl", "--al-iniciar"}, env, dir_.ruta() / "salida.txt");
  const std::string id = ventana(pid);
  ASSERT_FALSE(id.empty());
  auto oculta = [&]() -> std::optional<bool> {
    const std::string j = leer_archivo(volcado);
    if (j.find("\"oculta\": true") != std::string::npos) return true;
    if (j.find("\"oculta\": false") != std::string::npos) return false;
    return std::nullopt;
  };
  // Each of the first frames minimises the window again, undoing a restore that comes before
  // they are over: the window is restored once one dump says both that it is hidden and that
  // no such frame is left. That last frame's own minimise then finds it minimised already: what
  // a frame reads of the window changes only between frames.
  auto minimizada_del_todo = [&] {
    const std::string j = leer_archivo(volcado);
    return j.find("\"oculta\": true") != std::string::npos &&
           j.find("\"minimizar_inicio\": 0,") != std::string::npos;
  };
  EXPECT_TRUE(esperar_que(
      [&] { return xprop(id, "WM_STATE").find("Iconic") != std::string::npos && minimizada_del_todo(); },
      30s))
      << xprop(id, "WM_STATE") << leer_archivo(volcado);
  leer_salida({"xdotool", "windowactivate", "--sync", id}, env_);
  EXPECT_TRUE(esperar_que(
      [&] { return xprop(id, "WM_STATE").find("Normal") != std::string::npos && oculta() == false; }, 30s))
      << xprop(id, "WM_STATE") << leer_archivo(volcado);
  kill(pid, SIGTERM);
  EXPECT_EQ(esperar(pid, 60s), 0);
}

}  // namespace
}  // namespace kv::prueba
