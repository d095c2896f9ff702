// Draws every widget of the kit in a real window and writes a screenshot to argv[1]
// ("--opengl" as argv[2] picks OpenGL). Used by the widget-kit screenshot test.
#include <imgui.h>

#include <cstring>
#include <thread>

#include "base/runtime.h"
#include "ui/app.h"
#include "ui/captura.h"
#include "ui/dialogos.h"
#include "ui/estilo.h"
#include "ui/fuentes.h"
#include "ui/marco.h"
#include "ui/recursos.h"
#include "ui/texturas.h"
#include "ui/widgets.h"

namespace {
using namespace kv::ui;

// Builds a window that draws each widget of the kit, then asks the window for a screenshot. The
// constructor loads fonts and the light style. It also loads the logo texture from a worker thread
// and overwrites part of it there. Each frame lays out a bold title bar and a central panel of
// widgets, and shows the logo once its texture has an id. After more than a second and at least
// three frames with the logo, it sends one capture command for the saved path.
class Galeria final : public AppVentana {
 public:
  Galeria(ContextoUi& ui, std::string ruta) : ruta_(std::move(ruta)) {
    ui.fuentes().cargar(*ImGui::GetIO().Fonts, elegir_caras(candidatos_arial(std::nullopt)));
    usar_fuentes(&ui.fuentes());
    ImGui::StyleColorsLight();
    apply_visual_style(ImGui::GetStyle());
    // A texture made on another thread, then a red 16 × 16 corner written into it from there.
    std::thread([&ui] {
      auto logo = decodificar_png(recursos::logo().data(), recursos::logo().size());
      ui.texturas().cargar("logo", std::move(*logo));
      Imagen rojo{16, 16, {}};
      // Each of the 256 pixels appends four RGBA bytes, 1024 in all.
      for (int i = 0; i < 16 * 16; ++i) rojo.pixeles.insert(rojo.pixeles.end(), {255, 0, 0, 255});
      // Offset (0, 0) puts the red square over the logo's top-left corner.
      ui.texturas().actualizar("logo", 0, 0, std::move(rojo));
      ui.repintador()->pedir_repintado();
    }).join();
  }
  void update(ContextoUi& ui) override {
    empezar_dialogos();
    Disposicion d(ImGui::GetIO().DisplaySize);
    d.superior("arriba", 58, rgb(color::kRelleno), {24, 24, 14, 4}, [] {
      etiqueta("Título en negrita — ¿sí? ñ · → ▾ …", Familia::Negrita, tam::kTitulo, rgb(color::kTexto));
    });
    d.central("centro", rgb(color::kRelleno), {24, 24, 8, 4}, [&] {
      primary_button("Conectar", 260);
      ImGui::BeginDisabled();
      primary_button("Aceptar", 260);
      ImGui::EndDisabled();
      choice_button("Elegido", true);
      ImGui::SameLine();
      choice_button("Sin elegir", false);
      icon_button(icono::kAjustes, rgb(color::kTexto), "Ajustes", false);
      ImGui::SameLine();
      square_icon_button(icono::kCarpeta, "Carpeta");
      ImGui::SameLine();
      square_icon_button(icono::kLimpiar, "Limpiar");
      value_with_button({"482-KQ7-ZP3-M9T", 28, rgb(color::kTexto), true}, icono::kCopiar, rgb(color::kVerde),
                        "Copiar");
      styled_text_field("##campo", texto_, "Código del equipo");
      status_dot(rgb(color::kVerde));
      ImGui::SameLine();
      caption_label("En línea", false);
    });
    // The logo is drawn only once the texture has an id; each such frame counts toward the
    // capture.
    if (auto t = ui.texturas().buscar("logo"); t && t->id()) {
      ImGui::SetNextWindowPos(ImVec2(600, 80));
      ImGui::Begin(
          "imagen", nullptr,
          ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_AlwaysAutoResize);
      ImGui::Image(t->id(), ImVec2(128, 128));
      ImGui::End();
      ++cuadros_con_logo_;
    }
    // Counted in frames, not only time: on a loaded machine the first frames can come late.
    if (ui.tiempo() > 1.0 && cuadros_con_logo_ >= 3 && !pedido_) {
      // pedido_ keeps the capture to a single request.
      pedido_ = true;
      ui.ventana().enviar(CmdCaptura{ruta_});
    }
    // Repainting every 50 ms keeps time and the frame count advancing without any input.
    ui.repintar_en(std::chrono::milliseconds(50));
  }
  void on_exit() override {}

 private:
  std::string ruta_;
  std::string texto_;
  bool pedido_ = false;
  int cuadros_con_logo_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 without a path; 1 when run_window fails.
  if (argc < 2) return 2;
  OpcionesVentana op;
  op.titulo = "Galería";
  op.renderer = argc > 2 && std::strcmp(argv[2], "--opengl") == 0 ? Renderer::OpenGL : Renderer::Gpu;
  std::string ruta = argv[1];
  auto r = run_window("Galeria", op, [&](ContextoUi& ui) { return std::make_unique<Galeria>(ui, ruta); });
  return r ? 0 : 1;
}
