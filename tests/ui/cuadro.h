// The per-frame update driven headless: a real ImGui context, a fake window and clock, and
// the test fixture that creates the application object in a private home.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "apoyo_ui.h"
#include "proceso.h"
#include "ui/app.h"
#include "ui/fuentes.h"
#include "ui/marco.h"
#include "ui/texturas.h"

namespace kv::ui {

using prueba::RepintadorFalso;

class ContextoFalso : public ContextoUi, public AdaptadorVentana {
 public:
  std::shared_ptr<Repintador> repintador() override { return rep; }
  void repintar_en(Reloj::duration d) override {
    if (!limite || d < *limite) limite = d;
  }
  AdaptadorVentana& ventana() override { return *this; }
  GestorTexturas& texturas() override { return tex; }
  Fuentes& fuentes() override { return fuentes_; }
  double tiempo() const override { return t; }
  const HechosVentana& hechos() const override { return h; }
  void enviar(ComandoVentana c) override { enviados.push_back(std::move(c)); }
  const EntradaCuadro& entrada() const override { return en; }
  void cursor_cruz() override { cruz = true; }
  void teclado_remoto() override { remoto = true; }

  std::shared_ptr<RepintadorFalso> rep = std::make_shared<RepintadorFalso>();
  EntradaCuadro en;
  bool cruz = false;    // the frame asked for the crosshair
  bool remoto = false;  // the frame's keys went to the remote computer
  GestorTexturas tex;
  Fuentes fuentes_;
  double t = 0;
  HechosVentana h;
  std::vector<ComandoVentana> enviados;
  std::optional<Reloj::duration> limite;
};

// The commands without the home height's inner-size command (the home content decides it).
inline std::vector<ComandoVentana> sin_tamano(const std::vector<ComandoVentana>& v) {
  std::vector<ComandoVentana> r;
  for (const auto& c : v)
    if (!std::holds_alternative<CmdTamano>(c)) r.push_back(c);
  return r;
}

class Cuadro : public ::testing::Test {
 protected:
  void SetUp() override {
    prueba::usar_entorno(dir_.entorno());
    ImGui::CreateContext();
    ImGui::GetIO().DisplaySize = ImVec2(880, 500);
    ImGui::GetIO().IniFilename = nullptr;
    captura_pedida = false;
  }
  void TearDown() override { ImGui::DestroyContext(); }

  std::unique_ptr<Aplicacion> crear(OpcionesApp op) {
    auto app = create_app(ui, rt, std::move(op));
    ImGui::GetIO().Fonts->Build();
    return app;
  }
  void cuadro(Aplicacion& app) {
    ui.limite.reset();
    ui.cruz = ui.remoto = false;
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    app.update(ui);
    ImGui::Render();
  }

  prueba::CarpetaTemporal dir_;
  Runtime rt{1, 1};
  ContextoFalso ui;
};

}  // namespace kv::ui
