// One real program under X with its own home, driven from outside: its test dump (see
// src/ui/volcado.h) says what it shows and where, xdotool clicks and types.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "proceso.h"

namespace kv::prueba {

using json = nlohmann::json;
using namespace std::chrono_literals;

inline Entorno con(Entorno e,
                   std::initializer_list<std::pair<const std::string, std::optional<std::string>>> mas) {
  for (const auto& [k, v] : mas) e[k] = v;
  return e;
}

// One running program with its own home.
class Instancia {
 public:
  // `preparar` runs in the new home before the program starts (to seed its files).
  Instancia(const std::string& display, Entorno extra,
            const std::function<void(const CarpetaTemporal&)>& preparar = {}) {
    if (preparar) preparar(dir_);
    env_ = con(dir_.entorno(), {{"DISPLAY", display},
                                {"KIVOTEL_VOLCADO_PRUEBAS", (dir_.ruta() / "volcado.json").string()},
                                {"KIVOTEL_CAPTURA", std::nullopt}});
    for (auto& [k, v] : extra) env_[k] = v;
    pid_ = lanzar({KIVOTEL_BINARIO, "--opengl"}, env_, dir_.ruta() / "salida.txt");
  }
  ~Instancia() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!esperar(pid_, 30s)) ADD_FAILURE() << "el programa no terminó";
    }
  }
  // Sends the signal `s` to the program (SIGSTOP freezes it, SIGCONT lets it go on).
  void senal(int s) {
    if (pid_ > 0) kill(pid_, s);
  }
  // Waits at most `limite` for the program to end by itself.
  bool esperar_salida(std::chrono::seconds limite) {
    if (pid_ <= 0 || !esperar(pid_, limite)) return false;
    pid_ = -1;
    return true;
  }

  // The last dump, or null before the first one.
  json volcado() const {
    const std::string t = leer_archivo(dir_.ruta() / "volcado.json");
    return t.empty() ? json() : json::parse(t, nullptr, false);
  }
  // Waits until `listo(dump)`; false after `limite`.
  template <class F>
  bool esperar_volcado(F listo, std::chrono::seconds limite = 30s) const {
    return esperar_que(
        [&] {
          const json j = volcado();
          return j.is_object() && listo(j);
        },
        limite);
  }
  // The X window of the program.
  const std::string& ventana() {
    if (id_.empty()) {
      esperar_que(
          [&] {
            id_ = leer_salida({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid_)}, env_);
            return !id_.empty();
          },
          60s);
      if (auto n = id_.find('\n'); n != std::string::npos) id_.resize(n);
    }
    return id_;
  }
  // Activates the window and clicks the middle of the item the dump calls `zona`, once the
  // program shows it (a dialog's items are noted from its second frame on).
  bool clic(const std::string& zona) {
    if (!esperar_volcado([&](const json& v) { return v["zonas"].contains(zona); }, 20s)) return false;
    const json z = volcado()["zonas"][zona];
    if (!z.is_array()) return false;
    const int x = int(z[0].get<double>() + z[2].get<double>() / 2);
    const int y = int(z[1].get<double>() + z[3].get<double>() / 2);
    // Every program window opens centred, so two programs on one display lie exactly on top of
    // each other: the press goes only once this window is the one under the pointer.
    const bool encima = esperar_que(
        [&] {
          xdotool({"windowactivate", "--sync", ventana()});
          xdotool({"mousemove", "--window", ventana(), std::to_string(x), std::to_string(y)});
          return bajo_el_puntero();
        },
        20s);
    if (!encima) {
      ADD_FAILURE() << "otra ventana tapa " << zona;
      return false;
    }
    xdotool({"click", "1"});
    return true;
  }
  // Whether the pointer is over this program's window (or the frame the window manager put it in).
  bool bajo_el_puntero() {
    const std::string raton = leer_salida({"xdotool", "getmouselocation", "--shell"}, env_);
    const auto w = raton.find("WINDOW=");
    if (w == std::string::npos) return false;
    const std::string debajo = raton.substr(w + 7, raton.find('\n', w) - w - 7);
    if (debajo == ventana()) return true;
    if (marco_.empty()) {
      // "Parent window id: 0x200261 (has no name)"
      const std::string arbol = leer_salida({"xwininfo", "-children", "-id", ventana()}, env_);
      const auto p = arbol.find("Parent window id: ");
      if (p != std::string::npos) marco_ = std::to_string(std::stoul(arbol.substr(p + 18), nullptr, 16));
    }
    return debajo == marco_;
  }
  // Clicks the text field `zona` and waits until the program reports it active.
  bool enfocar(const std::string& zona) {
    return clic(zona) && esperar_volcado([&](const json& v) { return v["activa"] == zona; }, 20s);
  }
  void escribir(const std::string& texto) { xdotool({"type", "--delay", "30", texto}); }
  // Types the code and the key into the connect form, each once its field is active, and
  // waits until the program has both.
  bool escribir_codigo_y_clave(const std::string& codigo, const std::string& clave) {
    if (!enfocar("campo_codigo")) return false;
    escribir(codigo);
    if (!esperar_volcado([&](const json& v) { return v["campo_codigo"] == codigo; })) return false;
    if (!enfocar("campo_clave")) return false;
    escribir(clave);
    return esperar_volcado([&](const json& v) { return v["largo_clave"] == clave.size(); });
  }
  void tecla(const std::string& k) { xdotool({"key", k}); }
  std::string xprop(const char* prop) { return leer_salida({"xprop", "-id", ventana(), prop}, env_); }
  std::string portapapeles() { return leer_salida({"xclip", "-o", "-selection", "clipboard"}, env_); }
  // Puts `texto` on the clipboard of the program's display, served by xclip from the background
  // until another client takes it.
  bool copiar(const std::string& texto) {
    const auto archivo = dir_.ruta() / ("copia-" + std::to_string(++copias_));
    std::ofstream(archivo, std::ios::binary) << texto;
    return esperar(lanzar({"xclip", "-selection", "clipboard", "-i", archivo.string()}, env_,
                          std::filesystem::path("/dev/null")),
                   20s) == 0;
  }
  bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    leer_salida(args, env_);
    return true;
  }
  std::string salida() const { return leer_archivo(dir_.ruta() / "salida.txt"); }
  const CarpetaTemporal& carpeta() const { return dir_; }

 private:
  CarpetaTemporal dir_;
  Entorno env_;
  pid_t pid_ = -1;
  std::string id_;
  std::string marco_;
  int copias_ = 0;
};

}  // namespace kv::prueba
