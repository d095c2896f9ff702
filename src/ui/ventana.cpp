#include "ui/ventana.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ui/captura.h"
#include "ui/entrada_sdl.h"
#include "ui/fuentes.h"
#include "ui/renderizador.h"
#include "ui/texturas.h"

namespace kv::ui {

const EntradaCuadro& ContextoUi::entrada() const {
  static const EntradaCuadro vacia;
  return vacia;
}

namespace {

// Repaint requests from any thread become one pending SDL user event.
class RepintadorSdl final : public Repintador {
 public:
  explicit RepintadorSdl(std::uint32_t tipo) : tipo_(tipo) {}
  void pedir_repintado() noexcept override {
    std::lock_guard l(m_);
    if (!activo_ || pendiente_.exchange(true)) return;
    SDL_Event e{};
    e.type = tipo_;
    if (SDL_PushEvent(&e) != 1) pendiente_ = false;
  }
  void atendido() noexcept { pendiente_ = false; }
  void apagar() noexcept {
    std::lock_guard l(m_);
    activo_ = false;
  }
  std::uint32_t tipo() const noexcept { return tipo_; }

 private:
  std::uint32_t tipo_;
  std::mutex m_;
  bool activo_ = true;
  std::atomic<bool> pendiente_{false};
};

class Adaptador final : public AdaptadorVentana {
 public:
  const HechosVentana& hechos() const override { return hechos_; }
  void enviar(ComandoVentana c) override { comandos_.push_back(std::move(c)); }

  void leer(SDL_Window* w) {
    hechos_ = {};
    const Uint32 f = SDL_GetWindowFlags(w);
    hechos_.maximizada = (f & SDL_WINDOW_MAXIMIZED) != 0;
    hechos_.pantalla_completa = (f & SDL_WINDOW_FULLSCREEN) != 0;
    hechos_.oculta = (f & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) != 0;
    int ancho = 0, alto = 0;
    SDL_GetWindowSize(w, &ancho, &alto);
    hechos_.ancho_interior = float(ancho);
    hechos_.alto_interior = float(alto);
    SDL_Rect monitor;
    const int pantalla = SDL_GetWindowDisplayIndex(w);
    if (pantalla >= 0 && SDL_GetDisplayBounds(pantalla, &monitor) == 0)
      hechos_.monitor = std::pair{float(monitor.w), float(monitor.h)};
    hechos_.foco_teclado = (f & SDL_WINDOW_INPUT_FOCUS) != 0;
    int x = 0, y = 0, arriba = 0, izquierda = 0;
    SDL_GetWindowPosition(w, &x, &y);
    if (SDL_GetWindowBordersSize(w, &arriba, &izquierda, nullptr, nullptr) == 0)
      hechos_.posicion = std::pair{float(x - izquierda), float(y - arriba)};
  }

  std::vector<ComandoVentana> tomar() { return std::exchange(comandos_, {}); }

 private:
  HechosVentana hechos_;
  std::vector<ComandoVentana> comandos_;
};

class Contexto final : public ContextoUi {
 public:
  Contexto(std::shared_ptr<RepintadorSdl> r, Fuentes& f) : repintador_(std::move(r)), fuentes_(f) {}
  std::shared_ptr<Repintador> repintador() override { return repintador_; }
  void repintar_en(Reloj::duration d) override {
    if (!limite_ || d < *limite_) limite_ = d;
  }
  AdaptadorVentana& ventana() override { return adaptador; }
  GestorTexturas& texturas() override { return texturas_; }
  Fuentes& fuentes() override { return fuentes_; }
  double tiempo() const override { return std::chrono::duration<double>(Reloj::now() - inicio_).count(); }
  const EntradaCuadro& entrada() const override { return registro.actual(); }
  void cursor_cruz() override { cruz = true; }
  void teclado_remoto() override { remoto = true; }

  std::optional<Reloj::duration> tomar_limite() { return std::exchange(limite_, std::nullopt); }

  Adaptador adaptador;
  RegistroEntrada registro{[] {
    char* t = SDL_GetClipboardText();
    std::string r = t ? t : "";
    SDL_free(t);
    return r;
  }};
  bool cruz = false;    // this frame asked for the crosshair
  bool remoto = false;  // this frame's keys went to the remote computer

 private:
  std::shared_ptr<RepintadorSdl> repintador_;
  Fuentes& fuentes_;
  GestorTexturas texturas_;
  std::optional<Reloj::duration> limite_;
  Reloj::time_point inicio_ = Reloj::now();
};

// Title-bar buttons and resizing as the window manager offers them (Motif hints: the only
// way X11 has to drop the maximise button of a window).
struct Botones {
  bool cerrar = true, minimizar = true, maximizar = true, redimensionable = true;
};

void aplicar_botones(SDL_Window* w, const Botones& b) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11) return;
  Display* d = info.info.x11.display;
  const Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
  enum : unsigned long { kFunciones = 1, kDecoraciones = 2 };
  enum : unsigned long { kRedimensionar = 2, kMover = 4, kMinimizar = 8, kMaximizar = 16, kCerrar = 32 };
  // Decorations listed one by one: "all" would show every title-bar button on the window
  // managers that draw their buttons from the decorations rather than from the functions.
  enum : unsigned long {
    kBorde = 2,
    kAsas = 4,
    kTitulo = 8,
    kMenu = 16,
    kBotonMinimizar = 32,
    kBotonMaximizar = 64
  };
  unsigned long funciones = kMover;
  unsigned long decoraciones = kBorde | kTitulo | kMenu;
  if (b.redimensionable) funciones |= kRedimensionar, decoraciones |= kAsas;
  if (b.minimizar) funciones |= kMinimizar, decoraciones |= kBotonMinimizar;
  if (b.maximizar) funciones |= kMaximizar, decoraciones |= kBotonMaximizar;
  if (b.cerrar) funciones |= kCerrar;
  const unsigned long hints[5] = {kFunciones | kDecoraciones, funciones, decoraciones, 0, 0};
  XChangeProperty(d, info.info.x11.window, motif, motif, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(hints), 5);
  XFlush(d);
}

// Brings a minimised window back as it was: a maximised one stays maximised (on X11 by
// mapping it again, which takes an iconified window back to its normal state).
void desminimizar(SDL_Window* w) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!(SDL_GetWindowFlags(w) & SDL_WINDOW_MAXIMIZED) || !SDL_GetWindowWMInfo(w, &info) ||
      info.subsystem != SDL_SYSWM_X11) {
    SDL_RestoreWindow(w);
    return;
  }
  XMapRaised(info.info.x11.display, info.info.x11.window);
  XFlush(info.info.x11.display);
}

void aplicar(SDL_Window* w, const ComandoVentana& c, std::optional<std::string>& captura, Botones& botones) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, CmdMinimizar>) {
          // Un-minimising touches only a minimised window: SDL's restore also un-maximises.
          if (x.si)
            SDL_MinimizeWindow(w);
          else if (SDL_GetWindowFlags(w) & SDL_WINDOW_MINIMIZED)
            desminimizar(w);
        } else if constexpr (std::is_same_v<T, CmdEnfocar>) {
          SDL_RaiseWindow(w);
        } else if constexpr (std::is_same_v<T, CmdAtencion>) {
          SDL_FlashWindow(w, SDL_FLASH_UNTIL_FOCUSED);
        } else if constexpr (std::is_same_v<T, CmdMaximizar>) {
          if (x.si)
            SDL_MaximizeWindow(w);
          else if (SDL_GetWindowFlags(w) & SDL_WINDOW_MAXIMIZED)
            SDL_RestoreWindow(w);
        } else if constexpr (std::is_same_v<T, CmdPantallaCompleta>) {
          SDL_SetWindowFullscreen(w, x.si ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
        } else if constexpr (std::is_same_v<T, CmdRedimensionable>) {
          SDL_SetWindowResizable(w, x.si ? SDL_TRUE : SDL_FALSE);
          botones.redimensionable = x.si;
          aplicar_botones(w, botones);
        } else if constexpr (std::is_same_v<T, CmdBotones>) {
          botones.cerrar = x.cerrar;
          botones.minimizar = x.minimizar;
          botones.maximizar = x.maximizar;
          aplicar_botones(w, botones);
        } else if constexpr (std::is_same_v<T, CmdTamanoMinimo>) {
          SDL_SetWindowMinimumSize(w, std::max(1, int(x.ancho)), std::max(1, int(x.alto)));
        } else if constexpr (std::is_same_v<T, CmdTamano>) {
          SDL_SetWindowSize(w, int(x.ancho), int(x.alto));
        } else if constexpr (std::is_same_v<T, CmdPosicion>) {
          int arriba = 0, izquierda = 0;
          SDL_GetWindowBordersSize(w, &arriba, &izquierda, nullptr, nullptr);
          SDL_SetWindowPosition(w, int(x.x) + izquierda, int(x.y) + arriba);
        } else if constexpr (std::is_same_v<T, CmdSiempreEncima>) {
          SDL_SetWindowAlwaysOnTop(w, x.si ? SDL_TRUE : SDL_FALSE);
        } else if constexpr (std::is_same_v<T, CmdCaptura>) {
          captura = x.ruta;
        }
      },
      c);
}

bool es_entrada(const SDL_Event& e) {
  switch (e.type) {
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_TEXTINPUT:
    case SDL_WINDOWEVENT:
    case SDL_DROPFILE:
    case SDL_DROPBEGIN:
    case SDL_DROPCOMPLETE:
      return true;
    default:
      return false;
  }
}

// Frames are never closer than this: vsync does not throttle everywhere (Xvfb).
constexpr auto kCuadroMinimo = std::chrono::microseconds(16'666);

}  // namespace

Resultado<void> run_window(std::string_view nombre, OpcionesVentana op, CreadorApp creador) {
  SDL_SetHint(SDL_HINT_APP_NAME, std::string(nombre).c_str());
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  // A real desktop only: SDL's off-screen and console drivers would run an invisible window.
  if (!std::getenv("SDL_VIDEODRIVER")) SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
  std::function<int(std::uint32_t)> iniciar_sdl = std::move(op.iniciar_sdl);
  if (!iniciar_sdl) iniciar_sdl = [](std::uint32_t subsistemas) { return SDL_Init(subsistemas); };
  std::function<void()> terminar_sdl = std::move(op.terminar_sdl);
  if (!terminar_sdl) terminar_sdl = [] { SDL_Quit(); };
  if (iniciar_sdl(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
    return std::unexpected(
        Error("no se pudo iniciar el sistema de ventanas", {SDL_GetError()}, kErrorSinPantalla));
  // The X11 drag-and-drop messages tell when files are dragged over the window.
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  struct Salida {
    std::function<void()>& terminar;
    ~Salida() { terminar(); }  // also ends the voice's audio: no SDL call after this
  } salida_sdl{terminar_sdl};

  std::unique_ptr<Renderizador> r =
      op.renderer == Renderer::OpenGL ? crear_renderizador_gl() : crear_renderizador_vulkan();
  // Hidden until its window-manager hints are set: they are read when the window is mapped.
  Uint32 banderas = r->banderas_ventana() | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
  if (op.redimensionable) banderas |= SDL_WINDOW_RESIZABLE;
  SDL_Window* ventana = SDL_CreateWindow(op.titulo.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                         int(op.ancho), int(op.alto), banderas);
  if (!ventana) return fallo("no se pudo crear la ventana", {SDL_GetError()});
  struct Cierre {
    SDL_Window* w;
    ~Cierre() { SDL_DestroyWindow(w); }
  } cierre{ventana};

  if (!op.icono.pixeles.empty()) {
    SDL_Surface* s =
        SDL_CreateRGBSurfaceWithFormatFrom(op.icono.pixeles.data(), int(op.icono.ancho), int(op.icono.alto),
                                           32, int(op.icono.ancho * 4), SDL_PIXELFORMAT_RGBA32);
    if (s) {
      SDL_SetWindowIcon(ventana, s);
      SDL_FreeSurface(s);
    }
  }

  Botones botones{true, true, op.boton_maximizar, op.redimensionable};
  aplicar_botones(ventana, botones);
  SDL_ShowWindow(ventana);

  if (auto ok = r->iniciar(ventana); !ok) return std::unexpected(ok.error());

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  struct CierreImgui {
    ~CierreImgui() { ImGui::DestroyContext(); }
  } cierre_imgui;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing is persisted through the shell
  io.LogFilename = nullptr;
  r->iniciar_plataforma(ventana);

  const Uint32 evento_repintar = SDL_RegisterEvents(1);
  auto repintador = std::make_shared<RepintadorSdl>(evento_repintar);
  Fuentes fuentes;
  Contexto ctx(repintador, fuentes);
  ctx.texturas().fijar_lado_maximo(r->lado_maximo_textura());
  {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(ventana, &info) && info.subsystem == SDL_SYSWM_X11) {
      Display* d = info.info.x11.display;
      ctx.registro.fijar_atomos({XInternAtom(d, "XdndEnter", False), XInternAtom(d, "XdndLeave", False),
                                 XInternAtom(d, "XdndDrop", False)});
    }
  }
  SDL_Cursor* cruz = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_CROSSHAIR);
  struct CierreCursor {
    SDL_Cursor* c;
    ~CierreCursor() {
      if (c) SDL_FreeCursor(c);
    }
  } cierre_cursor{cruz};
  bool cruz_previa = false;     // the last frame showed the crosshair
  bool teclado_remoto = false;  // the last frame sent its keys to the remote computer

  struct Apagado {
    Renderizador& r;
    Contexto& ctx;
    RepintadorSdl& rep;
    ~Apagado() {
      rep.apagar();
      ctx.texturas().liberar(r);
      r.cerrar();
    }
  } apagado{*r, ctx, *repintador};

  std::unique_ptr<AppVentana> app = creador(ctx);
  if (!fuentes.cargadas()) {
    fuentes.cargar(*io.Fonts, elegir_caras(candidatos_arial(std::nullopt)));
  }
  io.Fonts->Build();
  fuentes.completar(*io.Fonts);
  if (auto ok = r->subir_fuentes(); !ok) return std::unexpected(ok.error());

  Resultado<void> resultado;
  bool salir = false;
  int cuadros_extra = 2;  // ImGui settles a change over two frames
  auto proximo = Reloj::now();
  auto ultimo = Reloj::now() - kCuadroMinimo;
  // The toolkit samples the keyboard once per frame, so a key pressed and released between
  // two frames (automation, a fast tap on a slow frame) would be lost: any release after a
  // press since the last frame is held back, with the events after it, until the next frame.
  // That frame thus also sees the press with the modifiers held at it: a Ctrl let go before
  // the V of a quick Ctrl+V would otherwise leave a plain V. Likewise a key pressed again
  // after a release in the same frame would look held all along: that press waits a frame too.
  std::optional<SDL_Event> retenido;
  std::vector<SDL_Scancode> pulsadas;  // pressed since the last frame
  std::vector<SDL_Scancode> soltadas;  // released since the last frame
  bool dibujar = false;
  auto atender = [&](const SDL_Event& e) {
    if (e.type == evento_repintar) {
      repintador->atendido();
      dibujar = true;
      return;
    }
    if (e.type == SDL_KEYUP && !pulsadas.empty()) {
      retenido = e;
      return;
    }
    if (e.type == SDL_KEYDOWN && !e.key.repeat &&
        std::find(soltadas.begin(), soltadas.end(), e.key.keysym.scancode) != soltadas.end()) {
      retenido = e;
      return;
    }
    if (e.type == SDL_KEYDOWN) pulsadas.push_back(e.key.keysym.scancode);
    if (e.type == SDL_KEYUP) soltadas.push_back(e.key.keysym.scancode);
    ctx.registro.atender(e);
    if (e.type == SDL_SYSWMEVENT) {
      // Only the drag-and-drop messages matter, and only for repainting the overlay.
      if (e.syswm.msg && e.syswm.msg->subsystem == SDL_SYSWM_X11 &&
          e.syswm.msg->msg.x11.event.type == ClientMessage)
        cuadros_extra = 2;
      return;
    }
    // Keys meant for the remote computer: Tab must not move the toolkit's focus.
    const bool tab = (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) && e.key.keysym.sym == SDLK_TAB;
    if (!(tab && teclado_remoto)) ImGui_ImplSDL2_ProcessEvent(&e);
    if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) {
      // The modifiers as they were at this event, not as they are once the queue is drained.
      ImGuiIO& io = ImGui::GetIO();
      io.KeyCtrl = (e.key.keysym.mod & KMOD_CTRL) != 0;
      io.KeyShift = (e.key.keysym.mod & KMOD_SHIFT) != 0;
      io.KeyAlt = (e.key.keysym.mod & KMOD_ALT) != 0;
      io.KeySuper = (e.key.keysym.mod & KMOD_GUI) != 0;
    }
    if (e.type == SDL_QUIT) salir = true;
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) salir = true;
    if (es_entrada(e)) cuadros_extra = 2;
  };
  while (!salir) {
    SDL_Event ev;
    dibujar = cuadros_extra > 0 || Reloj::now() >= proximo;
    if (retenido) {
      const SDL_Event e = *retenido;
      retenido.reset();
      atender(e);
      dibujar = true;
    }
    if (!dibujar) {
      const auto espera =
          std::chrono::duration_cast<std::chrono::milliseconds>(proximo - Reloj::now()).count() + 1;
      if (SDL_WaitEventTimeout(&ev, int(std::clamp<long long>(espera, 1, 1000)))) atender(ev);
    }
    while (!retenido && SDL_PollEvent(&ev)) atender(ev);
    if (salir) break;
    if (!(dibujar || cuadros_extra > 0 || retenido || Reloj::now() >= proximo)) continue;
    pulsadas.clear();
    soltadas.clear();

    const auto desde = Reloj::now() - ultimo;
    if (desde < kCuadroMinimo) std::this_thread::sleep_for(kCuadroMinimo - desde);
    ultimo = Reloj::now();
    if (cuadros_extra > 0) --cuadros_extra;

    ctx.texturas().aplicar(*r);
    ctx.adaptador.leer(ventana);
    r->nuevo_cuadro();
    // While the crosshair shows, the backend must not put its own cursor back every frame.
    if (cruz_previa)
      io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    else
      io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    ctx.cruz = false;
    ctx.remoto = false;
    app->update(ctx);
    ImGui::Render();
    if (ctx.cruz && cruz) SDL_SetCursor(cruz);
    cruz_previa = ctx.cruz;
    teclado_remoto = ctx.remoto;
    ctx.registro.vaciar();

    std::optional<std::string> ruta_captura;
    auto comandos = ctx.adaptador.tomar();
    for (const auto& c : comandos)
      if (std::holds_alternative<CmdCaptura>(c)) ruta_captura = std::get<CmdCaptura>(c).ruta;
    std::optional<Imagen> imagen;
    // Nobody sees a minimised window: drawing it would only wake the renderer's threads. The
    // window's own events bring the frames back when it shows again.
    const bool dibujar_cuadro = !ctx.adaptador.hechos().oculta || ruta_captura;
    if (auto ok = dibujar_cuadro ? r->dibujar(ImGui::GetDrawData(), ruta_captura ? &imagen : nullptr)
                                 : Resultado<void>{};
        !ok) {
      resultado = std::unexpected(ok.error());
      break;
    }
    if (ruta_captura) save_capture_png(*ruta_captura, imagen ? std::move(*imagen) : Imagen{});
    std::optional<std::string> ignorada;
    for (const auto& c : comandos) aplicar(ventana, c, ignorada, botones);

    const auto limite = ctx.tomar_limite();
    proximo = Reloj::now() + limite.value_or(std::chrono::hours(1));
  }
  app->on_exit();
  app.reset();
  ImGui_ImplSDL2_Shutdown();
  return resultado;
}

}  // namespace kv::ui
