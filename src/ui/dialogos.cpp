#include "ui/dialogos.h"

#include <imgui_internal.h>

#include <string>

#include "ui/estilo.h"

namespace kv::ui {
namespace {

constexpr ImGuiWindowFlags kFijo = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoResize;

enum class Borde { Ninguno, Abajo, Arriba, Izquierda };

void panel(const char* id, ImVec2 a, ImVec2 b, ImU32 fondo, Margen m, const std::function<void()>& contenido,
           Borde borde) {
  ImGui::SetNextWindowPos(a);
  ImGui::SetNextWindowSize(ImVec2(b.x - a.x, b.y - a.y));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, fondo);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::Begin(id, nullptr, kFijo | ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 c = rgb(color::kBorde);
  switch (borde) {
    case Borde::Abajo:
      dl->AddLine(ImVec2(a.x, b.y - 0.5f), ImVec2(b.x, b.y - 0.5f), c);
      break;
    case Borde::Arriba:
      dl->AddLine(ImVec2(a.x, a.y + 0.5f), ImVec2(b.x, a.y + 0.5f), c);
      break;
    case Borde::Izquierda:
      dl->AddLine(ImVec2(a.x + 0.5f, a.y), ImVec2(a.x + 0.5f, b.y), c);
      break;
    case Borde::Ninguno:
      break;
  }
  ImGui::SetCursorPos(ImVec2(m.izquierda, m.arriba));
  ImGui::BeginChild("##contenido",
                    ImVec2(b.x - a.x - m.izquierda - m.derecha, b.y - a.y - m.arriba - m.abajo), false,
                    ImGuiWindowFlags_NoBackground);
  if (contenido) contenido();
  ImGui::EndChild();
  ImGui::End();
}

std::string tope_anterior;
std::string tope_actual;
bool abierto_al_empezar = false;  // a menu or dialog was on the screen when this frame began
bool escape_de_menu = false;      // this frame's Escape closed a menu
// Where the pointer was when Escape closed a menu. Until it moves or clicks, resting on an entry
// does not open that entry's submenu again (the toolkit re-enables hovering every frame).
std::optional<ImVec2> raton_al_cerrar;

// The open popups that are on the screen: a popup whose owner is no longer drawn stays in the
// toolkit's list, unseen.
int menu_visible_mas_alto(const ImGuiContext& g) {
  for (int i = g.OpenPopupStack.Size - 1; i >= 0; --i) {
    const ImGuiWindow* w = g.OpenPopupStack[i].Window;
    if (w && (w->Active || w->WasActive)) return i;
  }
  return -1;
}

}  // namespace

void Disposicion::superior(const char* id, float alto, ImU32 fondo, Margen m,
                           const std::function<void()>& c) {
  const ImVec2 b(max_.x, min_.y + alto);
  panel(id, min_, b, fondo, m, c, Borde::Abajo);
  min_.y = b.y;
}

void Disposicion::inferior(const char* id, float alto, ImU32 fondo, Margen m,
                           const std::function<void()>& c) {
  const ImVec2 a(min_.x, max_.y - alto);
  panel(id, a, max_, fondo, m, c, Borde::Arriba);
  max_.y = a.y;
}

void Disposicion::derecha(const char* id, float ancho, ImU32 fondo, Margen m,
                          const std::function<void()>& c) {
  const ImVec2 a(max_.x - ancho, min_.y);
  panel(id, a, max_, fondo, m, c, Borde::Izquierda);
  max_.x = a.x;
}

void Disposicion::central(const char* id, ImU32 fondo, Margen m, const std::function<void()>& c) {
  panel(id, min_, max_, fondo, m, c, Borde::Ninguno);
}

void empezar_dialogos() {
  tope_anterior = std::move(tope_actual);
  tope_actual.clear();
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImGuiIO& io = ImGui::GetIO();
  if (raton_al_cerrar) {
    if (io.MousePos.x == raton_al_cerrar->x && io.MousePos.y == raton_al_cerrar->y &&
        !ImGui::IsAnyMouseDown())
      g.NavDisableMouseHover = true;
    else
      raton_al_cerrar.reset();
  }
  const int menu = menu_visible_mas_alto(g);
  abierto_al_empezar = menu >= 0 || !tope_anterior.empty();
  escape_de_menu = false;
  if (menu >= 0 && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
    ImGui::ClosePopupToLevel(menu, true);
    g.NavDisableMouseHover = true;
    raton_al_cerrar = io.MousePos;
    escape_de_menu = true;
  }
}

bool escape_pulsado() {
  return !escape_de_menu && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
}

bool teclas_locales() {
  return abierto_al_empezar || !tope_actual.empty() ||
         menu_visible_mas_alto(*ImGui::GetCurrentContext()) >= 0;
}

bool dialogo_modal(const char* id, const MarcoDialogo& marco, const std::function<void()>& contenido) {
  const ImVec2 pantalla = ImGui::GetIO().DisplaySize;
  bool cerrar = false;
  const bool arriba = tope_anterior == id;
  tope_actual = id;

  // Backdrop: a full-screen window above everything drawn so far.
  const std::string id_fondo = std::string(id) + "##fondo";
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(pantalla);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(0x000000, std::uint8_t(marco.alfa_fondo)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::Begin(id_fondo.c_str(), nullptr, kFijo | ImGuiWindowFlags_NoFocusOnAppearing);
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  ImGuiWindow* fondo = ImGui::GetCurrentWindow();
  ImGui::BringWindowToDisplayFront(fondo);
  if (ImGui::IsWindowHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) cerrar = true;
  ImGui::End();

  // The dialog, centred, as tall as its content up to the limit.
  ImGui::SetNextWindowPos(ImVec2(pantalla.x / 2, pantalla.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(marco.ancho, 0),
                                      ImVec2(marco.ancho, marco.alto_maximo.value_or(pantalla.y)));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(color::kBlanco));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, marco.radio);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(marco.margen.izquierda, marco.margen.arriba));
  ImGui::Begin(id, nullptr, kFijo | ImGuiWindowFlags_AlwaysAutoResize);
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  ImGuiWindow* dialogo = ImGui::GetCurrentWindow();
  ImGui::BringWindowToDisplayFront(dialogo);
  // The window's shadow, on the backdrop just beneath the dialog.
  fondo->DrawList->PushClipRectFullScreen();
  sombra_ventana(fondo->DrawList, dialogo->Pos,
                 ImVec2(dialogo->Pos.x + dialogo->Size.x, dialogo->Pos.y + dialogo->Size.y), marco.radio);
  fondo->DrawList->PopClipRect();
  if (ImGui::IsWindowAppearing()) ImGui::SetWindowFocus();
  if (contenido) contenido();
  if (marco.escape && arriba && escape_pulsado()) cerrar = true;
  ImGui::End();
  return cerrar;
}

}  // namespace kv::ui
