// Kivotel's entry point: panic hook, renderer choice, runtime, and the one window.
#include <X11/Xlib.h>
#include <langinfo.h>
#include <sys/prctl.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/hilos.h"
#include "base/panico.h"
#include "base/runtime.h"
#include "base/texto.h"
#include "consola/proceso.h"
#include "control/control.h"
#include "main/arranque.h"
#include "portapapeles/portapapeles.h"
#include "red/pantalla.h"
#include "red/servicios.h"
#include "ui/app.h"
#include "ui/captura.h"
#include "ui/marco.h"
#include "ui/recursos.h"
#include "ui/red_arranque.h"
#include "ui/salida.h"
#include "ui/ventana.h"
#include "voz/audio_sdl.h"

namespace {

// The program holds the device key and the API keys in memory. Like key-holding agents, it keeps
// other processes of its user (the remote console's commands among them) from reading its memory
// and environment and from attaching a debugger; it also leaves no core dump.
void proteger_memoria() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    std::fprintf(stderr, "Aviso: no se pudo proteger la memoria del programa: %s\n", std::strerror(errno));
}

// X11 turns the title into the locale's encoding: make sure that is UTF-8.
void locale_utf8() {
  std::setlocale(LC_CTYPE, "");
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

// The program's platform backends, handed to the network here and nowhere else: XTest input,
// the X11 clipboard service, the X11 screen source and SDL audio.
kv::ui::Plataforma plataforma_x11() {
  kv::ui::Plataforma p;
  p.completar = [](kv::ServiciosRed& srv) {
    srv.iniciar_control = [](kv::Receptor<kv::Mensaje> cola, std::function<bool()> callado) {
      kv::control::iniciar_hilo_control(std::move(cola), {}, std::move(callado));
    };
    srv.iniciar_portapapeles = [](kv::Receptor<std::string> textos, kv::Emisor<kv::Mensaje> salida) {
      kv::portapapeles::iniciar_hilo_portapapeles(std::move(textos), std::move(salida),
                                                  kv::portapapeles::sistema());
    };
    kv::usar_pantalla_x11(srv);
  };
  p.audio = [] { return kv::sdl_audio_system(); };
  return p;
}

int ejecutar() {
  kv::arranque::instalar_panic_hook([] { return kv::ui::interfaz_iniciada.load(std::memory_order_relaxed); });
  kv::instalar_terminate();
  const bool opengl = kv::arranque::use_opengl();
  // What a run killed mid-session left held or changed on this display goes back before any
  // session starts. Capture mode touches no file of the user.
  if (!std::getenv("KIVOTEL_CAPTURA")) kv::control::restore_input_left_behind();

  std::unique_ptr<kv::Runtime> runtime;
  try {
    runtime = std::make_unique<kv::Runtime>();
  } catch (const std::exception& e) {
    kv::panic(std::string("no se pudo crear el entorno de ejecución asíncrono: ") + e.what());
  }

  auto icono = kv::ui::decodificar_png(kv::ui::recursos::logo().data(), kv::ui::recursos::logo().size());
  if (!icono) kv::panic("logo");

  kv::ui::OpcionesVentana op;
  op.titulo = kv::rellenar("{} — {}", {"Kivotel", "Tarvessa"});
  op.ancho = 880;
  op.alto = 500;
  op.redimensionable = false;
  op.boton_maximizar = false;
  op.icono = std::move(*icono);
  op.renderer = opengl ? kv::ui::Renderer::OpenGL : kv::ui::Renderer::Gpu;
  // The window's SDL init and quit, serialised with SDL audio's own.
  op.iniciar_sdl = kv::iniciar_sdl;
  op.terminar_sdl = kv::terminar_sdl;

  kv::Runtime& rt = *runtime;
  auto app_creator = [&rt](kv::ui::ContextoUi& ui) -> std::unique_ptr<kv::ui::AppVentana> {
    kv::ui::OpcionesApp o;
    o.argumentos = kv::arranque::argumentos();
    // Capture mode never accepts incoming connections: its demonstration scenes hold
    // built-in keys that must not open this computer to anyone.
    o.captura = kv::entorno_utf8("KIVOTEL_CAPTURA");
    o.windir = kv::entorno_utf8("WINDIR");
    o.demo = kv::entorno_utf8("KIVOTEL_DEMO");
    o.arranque_red = [](kv::ui::Aplicacion& app) { kv::ui::arrancar_red(app, plataforma_x11()); };
    return kv::ui::create_app(ui, rt, std::move(o));
  };

  kv::Resultado<void> r = kv::ui::run_window("Kivotel", std::move(op), app_creator);
  if (!r) {
    const std::string texto = r.error().completo();
    // Without a display the renderer never ran: nothing to fall back from. Either report names
    // the cause on standard error once; a relaunch with OpenGL only logs it, so it is told here.
    if (r.error().codigo() == kv::ui::kErrorSinPantalla)
      kv::arranque::report_no_display(texto);
    else if (kv::arranque::fallo_de_ventana(texto) == kv::arranque::Salida::Relanzado)
      std::fprintf(stderr, "Error: %s\n", texto.c_str());
  }
  // A command of a session still running is stopped as at its time limit, with a shorter grace:
  // it must not go on without the program that bounds it.
  kv::stop_running_processes(std::chrono::seconds(1));
  // The program's own threads are told to stop while the runtime still runs, since one may
  // hold a connection; the queues the others wait on close as the runtime's tasks go.
  const auto limite_hilos = kv::Reloj::now() + kv::ui::LimitesSalida{}.hilos;
  kv::parar_hilos();
  runtime->detener();
  runtime.reset();
  kv::unir_hilos(limite_hilos);
  // No session puts texts on the clipboard any more: a text from the other side still there is
  // handed to the desktop's clipboard manager (within 2 s), or it would go with the program.
  kv::portapapeles::entregar_al_salir();
  return r ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  proteger_memoria();
  XInitThreads();
  locale_utf8();
  kv::arranque::guardar_argumentos(argc, argv);
  try {
    return ejecutar();
  } catch (...) {
    kv::informar_panico("main", std::current_exception());
    return 1;
  }
}
