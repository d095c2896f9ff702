// Counts, in a real window, the presses of a key the toolkit sees when the key goes down, up,
// down and up again between two frames, and the Ctrl+V it sees when V goes down, Ctrl up and V
// up between two frames: `kv_teclas [--opengl]` prints both counts and ends.
#include <SDL.h>
#include <imgui.h>

#include <cstdio>
#include <cstring>

#include "ui/ventana.h"

namespace {
using namespace kv::ui;

SDL_Event tecla(Uint32 tipo, SDL_Scancode s = SDL_SCANCODE_A, Uint16 mod = KMOD_NONE) {
  SDL_Event e{};
  e.type = tipo;
  e.key.state = tipo == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = s;
  e.key.keysym.sym = SDL_GetKeyFromScancode(s);
  e.key.keysym.mod = mod;
  return e;
}

class Teclas final : public AppVentana {
 public:
  void update(ContextoUi& ui) override {
    ++cuadros_;
    if (ImGui::IsKeyPressed(SDL_SCANCODE_A, false)) ++pulsaciones_;
    if (ImGui::IsKeyPressed(SDL_SCANCODE_V, false) && ImGui::GetIO().KeyCtrl) ++pegados_;
    ImGui::Begin("teclas");
    ImGui::End();
    if (cuadros_ == 5) {
      // Two taps queued at once, as a fast typist or automation on a slow frame sends them.
      for (Uint32 t : {SDL_KEYDOWN, SDL_KEYUP, SDL_KEYDOWN, SDL_KEYUP}) {
        SDL_Event e = tecla(t);
        SDL_PushEvent(&e);
      }
    }
    // A quick Ctrl+V whose Ctrl, held since an earlier frame, is let go before the V, all of it
    // between two frames.
    if (cuadros_ == 15) {
      SDL_Event e = tecla(SDL_KEYDOWN, SDL_SCANCODE_LCTRL, KMOD_LCTRL);
      SDL_PushEvent(&e);
    }
    if (cuadros_ == 18) {
      for (SDL_Event e : {tecla(SDL_KEYDOWN, SDL_SCANCODE_V, KMOD_LCTRL),
                          tecla(SDL_KEYUP, SDL_SCANCODE_LCTRL), tecla(SDL_KEYUP, SDL_SCANCODE_V)})
        SDL_PushEvent(&e);
    }
    if (cuadros_ == 30) {
      SDL_Event e{};
      e.type = SDL_QUIT;
      SDL_PushEvent(&e);
    }
    ui.repintar_ya();
  }
  void on_exit() override { std::printf("%d %d\n", pulsaciones_, pegados_); }

 private:
  int cuadros_ = 0;
  int pulsaciones_ = 0;
  int pegados_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  OpcionesVentana op;
  op.titulo = "Teclas";
  op.renderer = argc > 1 && std::strcmp(argv[1], "--opengl") == 0 ? Renderer::OpenGL : Renderer::Gpu;
  auto r = run_window("Teclas", op, [](ContextoUi&) { return std::make_unique<Teclas>(); });
  return r ? 0 : 1;
}
