// The window shell: one SDL2 window with Dear ImGui, drawn by the GPU renderer (Vulkan) or
// by OpenGL, driving an application object once per frame on the user-interface thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/compartidos.h"
#include "base/error.h"
#include "base/runtime.h"
#include "ui/entrada.h"

struct ImFont;

namespace kv::ui {

enum class Renderer { Gpu, OpenGL };

// An 8-bit RGBA picture, rows top to bottom.
using Imagen = ImagenRgba;

struct OpcionesVentana {
  std::string titulo;
  float ancho = 880;
  float alto = 500;
  bool redimensionable = false;
  bool boton_maximizar = false;
  Imagen icono;
  Renderer renderer = Renderer::Gpu;
  // SDL's init and quit for the window. The program passes its audio backend's, which
  // serialise them with that backend's own opening and closing of SDL audio; left empty,
  // SDL_Init and SDL_Quit themselves (a window with no audio beside it).
  std::function<int(std::uint32_t)> iniciar_sdl;
  std::function<void()> terminar_sdl;
};

// ---------------------------------------------------------------------------------------------
// Window commands: recorded during a frame, applied to the window after it.

struct CmdMinimizar {
  bool si;
  bool operator==(const CmdMinimizar&) const = default;
};
struct CmdEnfocar {
  bool operator==(const CmdEnfocar&) const = default;
};
struct CmdAtencion {
  bool operator==(const CmdAtencion&) const = default;
};  // critical level
struct CmdMaximizar {
  bool si;
  bool operator==(const CmdMaximizar&) const = default;
};
struct CmdPantallaCompleta {
  bool si;
  bool operator==(const CmdPantallaCompleta&) const = default;
};
struct CmdRedimensionable {
  bool si;
  bool operator==(const CmdRedimensionable&) const = default;
};
struct CmdBotones {
  bool cerrar, minimizar, maximizar;
  bool operator==(const CmdBotones&) const = default;
};
struct CmdTamanoMinimo {
  float ancho, alto;
  bool operator==(const CmdTamanoMinimo&) const = default;
};
struct CmdTamano {
  float ancho, alto;
  bool operator==(const CmdTamano&) const = default;
};
struct CmdPosicion {
  float x, y;
  bool operator==(const CmdPosicion&) const = default;
};  // outer
struct CmdSiempreEncima {
  bool si;
  bool operator==(const CmdSiempreEncima&) const = default;
};
// Screenshot of the rendered frame, handed to the capture writer with this path.
struct CmdCaptura {
  std::string ruta;
  bool operator==(const CmdCaptura&) const = default;
};

using ComandoVentana =
    std::variant<CmdMinimizar, CmdEnfocar, CmdAtencion, CmdMaximizar, CmdPantallaCompleta, CmdRedimensionable,
                 CmdBotones, CmdTamanoMinimo, CmdTamano, CmdPosicion, CmdSiempreEncima, CmdCaptura>;

// What the shell reports of the window at the start of a frame; unreported facts are empty
// (flags: false).
struct HechosVentana {
  std::optional<std::pair<float, float>> monitor;   // size of the window's monitor
  std::optional<std::pair<float, float>> posicion;  // outer top-left corner, desktop coordinates
  bool maximizada = false;
  bool pantalla_completa = false;
  std::optional<bool> foco_teclado;  // the window has the keyboard focus
  float ancho_interior = 0;
  float alto_interior = 0;
  // Minimised or hidden: the frame is worked out as usual but not drawn.
  bool oculta = false;
};

// The window as the frame sees it: facts in, commands out. UI thread only.
class AdaptadorVentana {
 public:
  virtual ~AdaptadorVentana() = default;
  virtual const HechosVentana& hechos() const = 0;
  virtual void enviar(ComandoVentana c) = 0;
};

// ---------------------------------------------------------------------------------------------

class GestorTexturas;
class Fuentes;

// The GUI context handed to the application: repaint scheduling, window adapter, textures
// and fonts. UI thread only, except `repintador()`, whose object any thread may use.
class ContextoUi {
 public:
  virtual ~ContextoUi() = default;
  virtual std::shared_ptr<Repintador> repintador() = 0;
  // Asks for the next frame within `d` (the shortest request of a frame wins).
  virtual void repintar_en(Reloj::duration d) = 0;
  void repintar_ya() { repintar_en(Reloj::duration::zero()); }
  virtual AdaptadorVentana& ventana() = 0;
  virtual GestorTexturas& texturas() = 0;
  virtual Fuentes& fuentes() = 0;
  // Seconds since the window started.
  virtual double tiempo() const = 0;
  // The input gathered since the previous frame, in order; empty where the shell keeps none.
  virtual const EntradaCuadro& entrada() const;
  // Asks for the crosshair mouse cursor in this frame (the toolkit has none).
  virtual void cursor_cruz() {}
  // This frame's keys went to the remote computer: the toolkit's own Tab navigation must not
  // take the next ones.
  virtual void teclado_remoto() {}
};

// The application object driven by the shell.
class AppVentana {
 public:
  virtual ~AppVentana() = default;
  virtual void update(ContextoUi& ui) = 0;
  // Once, when the window closes, before the object is destroyed.
  virtual void on_exit() = 0;
};

using CreadorApp = std::function<std::unique_ptr<AppVentana>(ContextoUi& ui)>;

// The code of `run_window`'s error when no window system could be reached (no X display and
// no Wayland compositor): nothing about the renderer is known then.
inline constexpr int kErrorSinPantalla = 1;

// Opens the window, calls `creador` once and runs the event loop until the window closes.
// Errors: no display (code kErrorSinPantalla), or the window, its renderer or a frame's
// presentation failed (the shell's own text).
Resultado<void> run_window(std::string_view nombre, OpcionesVentana opciones, CreadorApp creador);

}  // namespace kv::ui
