// Panels that cut the window into strips, and modal dialogs that stack and close on a
// backdrop click (ImGui's own modal popups do neither). UI thread only.
#pragma once

#include <imgui.h>

#include <functional>
#include <optional>

namespace kv::ui {

struct Margen {
  float izquierda = 0, derecha = 0, arriba = 0, abajo = 0;
};

// The area left for panels in this frame; starts as the whole screen.
class Disposicion {
 public:
  explicit Disposicion(ImVec2 pantalla) : min_(0, 0), max_(pantalla) {}
  // Cuts a strip off one side and fills it with `contenido` inside the given frame.
  void superior(const char* id, float alto, ImU32 fondo, Margen m, const std::function<void()>& contenido);
  void inferior(const char* id, float alto, ImU32 fondo, Margen m, const std::function<void()>& contenido);
  void derecha(const char* id, float ancho, ImU32 fondo, Margen m, const std::function<void()>& contenido);
  // Fills what is left.
  void central(const char* id, ImU32 fondo, Margen m, const std::function<void()>& contenido);
  ImVec2 min() const { return min_; }
  ImVec2 max() const { return max_; }

 private:
  ImVec2 min_, max_;
};

struct MarcoDialogo {
  float ancho = 400;
  std::optional<float> alto_maximo;
  float alfa_fondo = 120;  // backdrop black at this alpha (0..255)
  Margen margen{24, 24, 20, 20};
  float radio = 12;
  bool escape = true;  // Escape closes it while it is the topmost dialog
};

// Draws a modal dialog above everything drawn before it in this frame. Returns true when it
// should close: a click on its backdrop, or Escape while it is the topmost dialog (unless
// `marco.escape` is off).
bool dialogo_modal(const char* id, const MarcoDialogo& marco, const std::function<void()>& contenido);

// Call once at the start of every frame: tracks which dialog is on top, and closes the topmost
// menu or popup when Escape was pressed.
void empezar_dialogos();

// Escape was pressed in this frame and no menu took it: for dialogs and pages that close on it.
bool escape_pulsado();

// A menu, popup or dialog of the program is open over the window, or was when the frame began:
// the keys are for it, not for the computer on the other side.
bool teclas_locales();

}  // namespace kv::ui
