// What the scene windows of the screenshot tests share: they run as
// `<programa> <png> <escena> [--opengl]` and ask for one capture once the scene has settled.
#pragma once

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "ui/ventana.h"

namespace kv::ui {

// Counts the frames and asks for the window's one capture once 1.5 seconds and 10 frames have
// passed (fonts, textures and layout have settled by then); frames keep coming until it is
// written and the window closes.
class PedidoCaptura {
 public:
  explicit PedidoCaptura(std::string ruta) : ruta_(std::move(ruta)) {}
  // Called at the end of each frame.
  void after_frame(ContextoUi& ui) {
    ++cuadros_;
    if (ui.tiempo() > 1.5 && cuadros_ >= 10 && !pedido_) {
      pedido_ = true;
      ui.ventana().enviar(CmdCaptura{ruta_});
    }
    ui.repintar_en(std::chrono::milliseconds(50));
  }
  int cuadros() const { return cuadros_; }

 private:
  std::string ruta_;
  int cuadros_ = 0;
  bool pedido_ = false;
};

// Runs the scene window `V(ui, png, escena)` with `op` and the renderer the arguments name:
// 0 once the capture is written and the window closed, 1 when the window fails, 2 on missing
// arguments.
template <class V>
int run_scene_window(int argc, char** argv, OpcionesVentana op) {
  if (argc < 3) return 2;
  op.renderer = argc > 3 && std::strcmp(argv[3], "--opengl") == 0 ? Renderer::OpenGL : Renderer::Gpu;
  const std::string ruta = argv[1], escena = argv[2];
  const std::string nombre = op.titulo;
  auto r = run_window(nombre, std::move(op),
                      [&](ContextoUi& ui) { return std::make_unique<V>(ui, ruta, escena); });
  return r ? 0 : 1;
}

}  // namespace kv::ui
