#include "main/arranque.h"

#include <SDL2/SDL.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/panico.h"
#include "base/version.h"
#include "estado/local.h"
#include "plataforma/archivos.h"
#include "plataforma/carpetas.h"

extern char** environ;

namespace kv::arranque {
namespace fs = std::filesystem;

namespace {
std::vector<std::string>& args() {
  static std::vector<std::string> a;
  return a;
}
}  // namespace

void guardar_argumentos(int argc, char** argv) { args().assign(argv, argv + argc); }

const std::vector<std::string>& argumentos() { return args(); }

fs::path opengl_marker_path() { return config_folder() / "usar-opengl"; }
fs::path log_path() { return config_folder() / "kivotel.log"; }

bool use_opengl(std::span<const std::string> resto, const fs::path& marcador) {
  for (const auto& a : resto)
    if (a == "--opengl") return true;
  std::error_code ec;
  const fs::file_status st = fs::status(marcador, ec);  // follows links, like reading it would
  return !ec && st.type() != fs::file_type::not_found;
}

bool use_opengl() {
  const auto& a = args();
  std::span<const std::string> resto = a.empty() ? std::span<const std::string>() : std::span(a).subspan(1);
  return use_opengl(resto, opengl_marker_path());
}

std::string linea_log(std::uint64_t unix, std::string_view mensaje) {
  return fmt::format("[{}] {} \u00B7 {}\n", unix, NOMBRE_Y_VERSION, mensaje);
}

void append_log(std::string_view mensaje) {
  (void)crear_carpeta_privada(config_folder());
  const std::string linea = linea_log(unix_now(), mensaje);
  const int fd = ::open(log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One append per entry, so concurrent writers never interleave inside a line.
  [[maybe_unused]] const auto n = ::write(fd, linea.data(), linea.size());
  ::close(fd);
}

std::string texto_panico(std::string_view donde, std::string_view mensaje) {
  std::string t = fmt::format("panicked at {}", donde);
  if (!mensaje.empty()) t += fmt::format(":\n{}", mensaje);
  return t;
}

bool relaunch_with_opengl(std::string_view error) {
  if (use_opengl()) return false;
  append_log(fmt::format("el dibujo por GPU falló; se intenta de nuevo con OpenGL: {}", error));
  (void)crear_carpeta_privada(config_folder());
  {
    // Ends its line, so that the text shown in a terminal does not run into what follows.
    std::ofstream f(opengl_marker_path(), std::ios::binary | std::ios::trunc);
    if (f) f << error << '\n';
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  std::vector<std::string> v;
  v.push_back(exe.string());
  const auto& a = args();
  for (std::size_t i = 1; i < a.size(); ++i) v.push_back(a[i]);
  v.emplace_back("--opengl");
  std::vector<char*> argv;
  for (auto& s : v) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

std::string mensaje_error_ventana(std::string_view error, const fs::path& log) {
  return fmt::format(
      "Kivotel no pudo abrir su ventana en este equipo.\n\n"
      "Causa: {}\n\n"
      "Suele pasar en servidores o máquinas virtuales sin aceleración de video. Instale o actualice el "
      "controlador de video (o habilite la aceleración 3D de la máquina virtual) y vuelva a abrirlo.\n\n"
      "Detalle guardado en: {}",
      error, log.string());
}

void show_window_error(std::string_view error) {
  append_log(fmt::format("no se pudo abrir la ventana: {}", error));
  const std::string texto = mensaje_error_ventana(error, log_path());
  // Also on standard error: without a display the box cannot show, and SDL does not always
  // say so when its helper program fails.
  std::fprintf(stderr, "%s\n", texto.c_str());
  if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Kivotel", texto.c_str(), nullptr) != 0)
    std::fprintf(stderr, "no se pudo mostrar el mensaje: %s\n", SDL_GetError());
}

std::string mensaje_sin_pantalla(std::string_view error) {
  return fmt::format(
      "Kivotel no puede abrir su ventana: no hay una pantalla disponible.\n\n"
      "Causa: {}\n\n"
      "Ábralo desde el escritorio del equipo; una conexión SSH o una consola sin entorno gráfico no tienen "
      "pantalla.",
      error);
}

void report_no_display(std::string_view error) {
  append_log(fmt::format("no hay una pantalla disponible: {}", error));
  std::fprintf(stderr, "%s\n", mensaje_sin_pantalla(error).c_str());
}

Salida fallo_de_ventana(std::string_view error) {
  static std::mutex unico;
  if (!unico.try_lock()) {
    // Another thread is already handling a failure; it ends the process.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (relaunch_with_opengl(error)) return Salida::Relanzado;
  show_window_error(error);
  return Salida::Mensaje;
}

void instalar_panic_hook(std::function<bool()> interfaz_iniciada) {
  auto previo = std::make_shared<GanchoPanico>();
  *previo =
      instalar_gancho_panico([previo, interfaz_iniciada](std::string_view donde, std::string_view mensaje) {
        const std::string texto = texto_panico(ubicacion_panico_actual(), mensaje);
        if (interfaz_iniciada()) {
          append_log(fmt::format("error: {}", texto));
          if (*previo) (*previo)(donde, mensaje);
          return;
        }
        const Salida s = fallo_de_ventana(texto);
        std::fflush(nullptr);
        std::_Exit(s == Salida::Relanzado ? 0 : 1);
      });
}

}  // namespace kv::arranque
