// Frames driven headless with the program's test dump switched on, so that a test clicks an
// item where the frame drew it (its zone) and reads the texts it showed; plus a technician or
// an assisted session installed in the state with its outgoing queue kept here.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cuadro.h"
#include "proto/mensaje.h"
#include "ui/volcado.h"

namespace kv::ui {

class CuadroVolcado : public Cuadro {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    Cuadro::SetUp();
    volcar_en_for_testing((dir_.ruta() / "volcado.json").string());
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Enter] = kIntro;
    io.KeyMap[ImGuiKey_Escape] = kEscape;
  }
  void TearDown() override {
    volcar_en_for_testing(std::nullopt);
    Cuadro::TearDown();
  }

  // The application with a technician session granted `p`, named "Oficina", started now.
  std::unique_ptr<Aplicacion> tecnico(Permisos p) {
    auto app = crear({});
    auto [tx, rx] = cola<Mensaje>();
    rx_ = std::move(rx);
    instalar_tecnico(*lock_state(app->estado_compartido), tx, p).ruta = "Directa \u00b7 3 ms";
    return app;
  }
  // The application with an assisted session of the technician "Luis".
  std::unique_ptr<Aplicacion> asistido() {
    auto app = crear({});
    auto [tx, rx] = cola<Mensaje>();
    rx_ = std::move(rx);
    Sesion& s = lock_state(app->estado_compartido)->sesion_entrante.emplace();
    s.salida = tx;
    s.nombre = "Luis";
    s.inicio = Reloj::now();
    return app;
  }
  std::vector<Mensaje> enviados() { return prueba::vaciar(rx_); }

  // The last dump.
  json volcado() const {
    const std::string t = prueba::leer_archivo(dir_.ruta() / "volcado.json");
    return t.empty() ? json() : json::parse(t, nullptr, false);
  }
  json zonas() const { return volcado()["zonas"]; }
  std::string texto(const std::string& nombre) const {
    const json t = volcado()["textos"];
    return t.contains(nombre) ? t[nombre].get<std::string>() : std::string();
  }
  ImVec2 centro(const std::string& zona) const {
    const json z = zonas()[zona];
    return ImVec2(z[0].get<float>() + z[2].get<float>() / 2, z[1].get<float>() + z[3].get<float>() / 2);
  }
  // Rests the pointer on the zone for a frame.
  bool encima(Aplicacion& app, const std::string& zona) {
    if (!zonas().contains(zona)) return false;
    ImGui::GetIO().MousePos = centro(zona);
    cuadro(app);
    cuadro(app);
    return true;
  }
  // Presses and releases the left button over the zone.
  bool clic(Aplicacion& app, const std::string& zona) {
    if (!zonas().contains(zona)) return false;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = centro(zona);
    cuadro(app);
    io.MouseDown[0] = true;
    cuadro(app);
    io.MouseDown[0] = false;
    cuadro(app);
    return true;
  }
  // One frame with the key down, then one with it up.
  void tecla(Aplicacion& app, int k) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[k] = true;
    cuadro(app);
    io.KeysDown[k] = false;
    cuadro(app);
  }
  void escribir(Aplicacion& app, const char* texto) {
    ImGui::GetIO().AddInputCharactersUTF8(texto);
    cuadro(app);
  }
  // Ctrl+V with `texto` on the clipboard, into the field that has the keyboard focus. From the
  // first paste on, the frames' clipboard is the test's own (`portapapeles`), both ways.
  void pegar(Aplicacion& app, const std::string& texto) {
    portapapeles() = texto;
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_V] = kV;
    io.GetClipboardTextFn = [](void*) { return portapapeles().c_str(); };
    io.SetClipboardTextFn = [](void*, const char* t) { portapapeles() = t; };
    io.KeyCtrl = true;
    io.KeysDown[kV] = true;
    cuadro(app);
    io.KeysDown[kV] = false;
    io.KeyCtrl = false;
    cuadro(app);
  }
  static std::string& portapapeles() {
    static std::string t;
    return t;
  }

  static constexpr int kIntro = 40, kEscape = 41, kV = 36;
  Receptor<Mensaje> rx_;
};

}  // namespace kv::ui
