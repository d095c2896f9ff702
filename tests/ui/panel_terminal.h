// The terminal panel driven headless through the real per-frame update: mouse clicks and key
// presses as toolkit events on items found by name in the test dump that the frame writes (see
// volcado_cuadro.h), with a few more frames after each so that the panel settles.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <memory>
#include <optional>
#include <string>

#include "volcado_cuadro.h"

namespace kv::ui {

class PanelTerminal : public CuadroVolcado {
 protected:
  static constexpr int kFin = 35;

  void SetUp() override {
    CuadroVolcado::SetUp();
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_End] = kFin;
    io.KeyMap[ImGuiKey_V] = kV;
    // The clipboard of these tests: what `pegar` puts there.
    io.GetClipboardTextFn = [](void*) { return portapapeles().c_str(); };
    io.SetClipboardTextFn = [](void*, const char* t) { portapapeles() = t; };
  }
  void TearDown() override {
    if (app) {
      GuardaEstado g = lock_state(app->estado_compartido);
      reset_assistant_state(g->consola);
    }
    app.reset();
    CuadroVolcado::TearDown();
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
  bool hay(const std::string& zona) { return zonas().contains(zona); }
  float alto(const std::string& zona) { return zonas()[zona][3].get<float>(); }
  std::optional<ImVec2> centro(const std::string& zona) {
    if (!zonas()[zona].is_array()) return std::nullopt;
    return CuadroVolcado::centro(zona);
  }
  void mover(const std::string& zona) {
    const auto c = centro(zona);
    ASSERT_TRUE(c) << zona << "\n" << zonas().dump(1);
    ImGui::GetIO().MousePos = *c;
    cuadro(*app);
  }
  // Presses and releases the left button on the middle of `zona` once the item stands still (a
  // list that grew scrolls to its bottom in the next frame).
  void clic(const std::string& zona) {
    for (int i = 0; i < 20; ++i) {
      const auto antes = centro(zona);
      cuadro(*app);
      const auto despues = centro(zona);
      if (antes && despues && antes->x == despues->x && antes->y == despues->y) break;
    }
    ASSERT_TRUE(CuadroVolcado::clic(*app, zona)) << zona << "\n" << zonas().dump(1);
    cuadro(*app);
  }
  void escribir(const std::string& texto) { CuadroVolcado::escribir(*app, texto.c_str()); }
  void tecla(int k) {
    CuadroVolcado::tecla(*app, k);
    cuadro(*app);
  }
  // Ctrl+V with `texto` on the clipboard, into the field that has the keyboard focus.
  void pegar(const std::string& texto) { CuadroVolcado::pegar(*app, texto); }
  // Types `texto` into the panel's input and presses Enter.
  void enviar(const std::string& texto) {
    clic("campo_terminal");
    escribir(texto);
    tecla(kIntro);
  }

  std::unique_ptr<Aplicacion> app;
};

}  // namespace kv::ui
