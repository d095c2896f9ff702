// The terminal panel driven headless through the real per-frame update: mouse clicks and key
// presses as toolkit events, one frame each, on items found by name in the test dump that the
// frame writes (see ui/volcado.h).
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cuadro.h"

namespace kv::ui {

class PanelTerminal : public Cuadro {
 protected:
  static constexpr int kIntro = 13, kFin = 35;

  // The dump of this process; one path for every test of the process, since the frame reads
  // it once.
  static const std::string& ruta_volcado() {
    struct Ruta {
      std::string r =
          (std::filesystem::temp_directory_path() / ("kv-terminal-" + std::to_string(::getpid()) + ".json")).string();
      ~Ruta() {
        std::error_code ec;
        std::filesystem::remove(r, ec);
      }
    };
    static const Ruta ruta;
    return ruta.r;
  }

  void SetUp() override {
    Cuadro::SetUp();
    ::setenv("KIVOTEL_VOLCADO_PRUEBAS", ruta_volcado().c_str(), 1);
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Enter] = kIntro;
    io.KeyMap[ImGuiKey_End] = kFin;
  }
  void TearDown() override {
    if (app) {
      GuardaEstado g = lock_state(app->estado_compartido);
      reset_assistant_state(g->consola);
    }
    app.reset();
    Cuadro::TearDown();
  }

  // The window size of a session and the panel open, with or without an API key.
  void abrir_panel(bool clave) {
    ImGui::GetIO().DisplaySize = ImVec2(1100, 760);
    if (clave) app->clave_api = "sk-prueba";
    app->modo_ia = clave;
    app->terminal_abierta = true;
  }
  template <class F>
  auto con_estado(F f) {
    GuardaEstado g = lock_state(app->estado_compartido);
    return f(*g);
  }
  void cuadros(int n = 2) {
    for (int i = 0; i < n; ++i) cuadro(*app);
  }
  nlohmann::json volcado() {
    const nlohmann::json j = nlohmann::json::parse(prueba::leer_archivo(ruta_volcado()), nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  }
  nlohmann::json zonas() { return volcado().value("zonas", nlohmann::json::object()); }
  bool hay(const std::string& zona) { return zonas().contains(zona); }
  float alto(const std::string& zona) { return zonas()[zona][3].get<float>(); }
  std::optional<ImVec2> centro(const std::string& zona) {
    const nlohmann::json z = zonas()[zona];
    if (!z.is_array()) return std::nullopt;
    return ImVec2(z[0].get<float>() + z[2].get<float>() / 2, z[1].get<float>() + z[3].get<float>() / 2);
  }
  void mover(const std::string& zona) {
    auto c = centro(zona);
    ASSERT_TRUE(c) << zona << "\n" << zonas().dump(1);
    ImGui::GetIO().MousePos = *c;
    cuadro(*app);
  }
  // Moves to the middle of `zona`, presses and releases the left button, one frame each, once
  // the item stands still (a list that grew scrolls to its bottom in the next frame).
  void clic(const std::string& zona) {
    for (int i = 0; i < 20; ++i) {
      const auto antes = centro(zona);
      cuadro(*app);
      const auto despues = centro(zona);
      if (antes && despues && antes->x == despues->x && antes->y == despues->y) break;
    }
    mover(zona);
    ImGui::GetIO().MouseDown[0] = true;
    cuadro(*app);
    ImGui::GetIO().MouseDown[0] = false;
    cuadros();
  }
  void escribir(const std::string& texto) {
    ImGui::GetIO().AddInputCharactersUTF8(texto.c_str());
    cuadro(*app);
  }
  void tecla(int k) {
    ImGui::GetIO().KeysDown[k] = true;
    cuadro(*app);
    ImGui::GetIO().KeysDown[k] = false;
    cuadros();
  }
  // Types `texto` into the panel's input and presses Enter.
  void enviar(const std::string& texto) {
    clic("campo_terminal");
    escribir(texto);
    tecla(kIntro);
  }

  std::unique_ptr<Aplicacion> app;
};

}  // namespace kv::ui
