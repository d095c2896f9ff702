#include "ui/avisos.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ui/estilo.h"
#include "ui/marco.h"

namespace kv::ui {
namespace {

constexpr float kAnchoTexto = 320;
const ImVec2 kMargen(12, 8);

// A soft shadow under the rectangle [a, b]: offset 2 down, about 8 points of blur.
void sombra(ImDrawList* dl, ImVec2 a, ImVec2 b) {
  for (int i = 1; i <= 4; ++i) {
    const float e = 2.0f * float(i);
    dl->AddRectFilled(ImVec2(a.x - e, a.y + 2 - e), ImVec2(b.x + e, b.y + 2 + e), rgb(0x000000, 7), 4 + e);
  }
}

}  // namespace

void notice_label(std::string_view texto) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kAnchoTexto);
  ImGui::TextWrapped("%.*s", int(texto.size()), texto.data());
  ImGui::PopTextWrapPos();
}

bool notice_stack(const ManejadorEstado& h) {
  std::vector<std::pair<std::string, std::int32_t>> copia;
  {
    GuardaEstado g = lock_state(h);
    if (!purgar_avisos(g->avisos, Reloj::now())) return false;
    for (const auto& a : g->avisos) copia.emplace_back(a.texto, a.tipo);
  }
  const ImVec2 pantalla = ImGui::GetIO().DisplaySize;
  // The area's padding leaves room for the shadows; the frames end 14 points from the right
  // edge and 38 from the bottom.
  constexpr float kRelleno = 8;
  ImGui::SetNextWindowPos(ImVec2(pantalla.x - 14 + kRelleno, pantalla.y - 38 + kRelleno), ImGuiCond_Always,
                          ImVec2(1, 1));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kRelleno, kRelleno));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 6));
  ImGui::Begin("avisos", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (auto it = copia.rbegin(); it != copia.rend(); ++it) {
    const auto& [texto, tipo] = *it;
    const ImVec2 t = ImGui::CalcTextSize(texto.data(), texto.data() + texto.size(), false, kAnchoTexto);
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const ImVec2 b(a.x + t.x + 2 * kMargen.x, a.y + t.y + 2 * kMargen.y);
    sombra(dl, a, b);
    dl->AddRectFilled(a, b, rgb(color::kBlanco), 4);
    dl->AddRect(a, b, rgb(tipo == AVISO_EXITO ? color::kVerde : color::kAmbar), 4, 0, 1.0f);
    const ImVec2 inicio = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(inicio.x + kMargen.x, inicio.y + kMargen.y));
    notice_label(texto);
    ImGui::SetCursorPos(inicio);
    ImGui::Dummy(ImVec2(b.x - a.x, b.y - a.y));
  }
  ImGui::End();
  ImGui::PopStyleVar(2);
  return true;
}

}  // namespace kv::ui
