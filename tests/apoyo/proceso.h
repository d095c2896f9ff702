// Test support: child processes with their own environment, and a private X display with a
// window manager.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv::prueba {

using Entorno = std::map<std::string, std::optional<std::string>>;  // nullopt: unset

// Changes this process's own environment by `cambios`.
void usar_entorno(const Entorno& cambios);
// Starts `argv` with the current environment changed by `cambios`; stdout and stderr go to
// `salida` when given.
pid_t lanzar(const std::vector<std::string>& argv, const Entorno& cambios = {},
             const std::optional<std::filesystem::path>& salida = std::nullopt);
// The exit status, or none when it did not end within `limite` (it is then killed).
std::optional<int> esperar(pid_t pid, std::chrono::seconds limite);
// Runs `argv` to its end and returns its standard output.
std::string leer_salida(const std::vector<std::string>& argv, const Entorno& cambios = {});
// Waits until `listo()` or `limite`; returns listo().
template <class F>
bool esperar_que(F listo, std::chrono::seconds limite);
// A window manager runs on `display`: some client redirects the root's maps.
bool hay_gestor_de_ventanas(const std::string& display);
// Starts openbox on `display` (output to /dev/null) and waits up to `limite` until it runs: its
// --startup command marks the root once its event loop does. Its pid, or -1 when it did not start
// (it is then stopped).
pid_t lanzar_openbox(const std::string& display, std::chrono::seconds limite);
// The window manager on `display` manages windows: the root's maps are redirected, and a probe
// window it is asked to map shows within `limite`. A manager still starting may never answer.
bool gestor_maneja_ventanas(const std::string& display, std::chrono::seconds limite);

// A temporary folder used as HOME and XDG_CONFIG_HOME of the program under test.
class CarpetaTemporal {
 public:
  CarpetaTemporal();
  ~CarpetaTemporal();
  const std::filesystem::path& ruta() const { return ruta_; }
  std::filesystem::path config() const { return ruta_ / ".config" / "Tarvessa" / "Kivotel" / "config"; }
  Entorno entorno() const;

 private:
  std::filesystem::path ruta_;
};

// Xvfb on a free display plus openbox (unless `gestor` is false), both stopped at the end.
class PantallaConGestor {
 public:
  explicit PantallaConGestor(bool gestor = true);
  ~PantallaConGestor();
  bool lista() const { return lista_; }
  std::string display() const { return ":" + std::to_string(numero_); }
  pid_t xvfb() const { return xvfb_; }

 private:
  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
  int numero_ = -1;
  bool lista_ = false;
};

std::string leer_archivo(const std::filesystem::path& p);
// CPU seconds (user and system) that process `pid` has used so far; 0 when unknown.
double cpu_de_proceso(pid_t pid);

}  // namespace kv::prueba

#include <thread>

template <class F>
bool kv::prueba::esperar_que(F listo, std::chrono::seconds limite) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fin) {
    if (listo()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return listo();
}
