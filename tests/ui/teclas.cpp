// Counts, in a real window, the presses of a key the toolkit sees when the key goes down, up,
// down and up again between two frames: `kv_teclas [--opengl]` prints the count and ends.
#include <SDL.h>
#include <imgui.h>

#include <cstdio>
#include <cstring>

#include "ui/ventana.h"

namespace {
using namespace kv::ui;

SDL_Event tecla(Uint32 tipo) {
  SDL_Event e{};
  e.type = tipo;
  e.key.state = tipo == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = SDL_SCANCODE_A;
  e.key.keysym.sym = SDLK_a;
  return e;
}

class Teclas final : public AppVentana {
 public:
  void update(ContextoUi& ui) override {
    ++cuadros_;
    if (ImGui::IsKeyPressed(SDL_SCANCODE_A, false)) ++pulsaciones_;
    ImGui::Begin("teclas");
    ImGui::End();
    if (cuadros_ == 5) {
      // Two taps queued at once, as a fast typist or automation on a slow frame sends them.
      for (Uint32 t : {SDL_KEYDOWN, SDL_KEYUP, SDL_KEYDOWN, SDL_KEYUP}) {
        SDL_Event e = tecla(t);
        SDL_PushEvent(&e);
      }
    }
    if (cuadros_ == 30) {
      SDL_Event e{};
      e.type = SDL_QUIT;
      SDL_PushEvent(&e);
    }
    ui.repintar_ya();
  }
  void on_exit() override { std::printf("%d\n", pulsaciones_); }

 private:
  int cuadros_ = 0;
  int pulsaciones_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  OpcionesVentana op;
  op.titulo = "Teclas";
  op.renderer = argc > 1 && std::strcmp(argv[1], "--opengl") == 0 ? Renderer::OpenGL : Renderer::Gpu;
  auto r = run_window("Teclas", op, [](ContextoUi&) { return std::make_unique<Teclas>(); });
  return r ? 0 : 1;
}
