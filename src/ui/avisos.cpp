#include "ui/avisos.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/estilo.h"
#include "ui/marco.h"

namespace kv::ui {
namespace {

constexpr float kAnchoTexto = 320;
const ImVec2 kMargen(12, 8);

// The highest top of the controls the notices must stay above in this frame.
std::optional<float> tope_libre;

}  // namespace

void notice_label(std::string_view texto) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kAnchoTexto);
  ImGui::TextWrapped("%.*s", int(texto.size()), texto.data());
  ImGui::PopTextWrapPos();
}

void notices_above(float y) { tope_libre = std::min(y, tope_libre.value_or(y)); }

bool notice_stack(const ManejadorEstado& h) {
  const std::optional<float> tope = std::exchange(tope_libre, std::nullopt);
  std::vector<std::pair<std::string, std::int32_t>> copia;
  {
    GuardaEstado g = lock_state(h);
    if (!purgar_avisos(g->avisos, Reloj::now())) return false;
    for (const auto& a : g->avisos) copia.emplace_back(a.texto, a.tipo);
  }
  const ImVec2 pantalla = ImGui::GetIO().DisplaySize;
  // The area's padding leaves room for the shadows; the frames end 14 points from the right
  // edge and 38 from the bottom, or 8 points above a control they must not cover.
  constexpr float kRelleno = 8;
  const float fin = tope ? std::min(pantalla.y - 38, *tope - 8) : pantalla.y - 38;
  ImGui::SetNextWindowPos(ImVec2(pantalla.x - 14 + kRelleno, fin + kRelleno), ImGuiCond_Always, ImVec2(1, 1));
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
    // A small shadow: offset 2 down, 8 points of blur (the area's padding holds it).
    sombra(dl, a, b, 4, 2, 8, 25);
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
