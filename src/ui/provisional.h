// A stand-in for a widget-kit piece that is landing from another branch (glyph buttons).
// Removed once it is on main.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/estilo.h"
#include "ui/widgets.h"

namespace kv::ui {

// Draws a lado × lado button with the glyph centred on it in the icon font and returns true on the
// frame it is clicked. The ID scope is pushed from both ayuda and glifo, so the inner id "##b"
// differs between buttons that share a glyph but have different help text.
inline bool glyph_button(const char* glifo, ImU32 col, const char* ayuda, float lado, float tam_glifo, ImU32 fondo,
                         bool borde) {
  ImGui::PushID(ayuda);
  ImGui::PushID(glifo);
  ImGui::PushStyleColor(ImGuiCol_Button, fondo);
  ImGui::PushStyleColor(ImGuiCol_Border, borde ? rgb(color::kBorde) : 0);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, borde ? 1.0f : 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
  // The position is taken before Button so that the glyph, drawn afterwards on the window draw
  // list, lands on top of the button; the colours and border style are popped right after Button
  // and so affect only its frame.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const bool r = ImGui::Button("##b", ImVec2(lado, lado));
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
  const ImVec2 g = medir_texto(glifo, Familia::Iconos, tam_glifo);
  ImGui::GetWindowDrawList()->AddText(fuente(Familia::Iconos, tam_glifo), tam_glifo,
                                      ImVec2(p.x + (lado - g.x) / 2, p.y + (lado - g.y) / 2), col, glifo);
  // A tooltip appears only for a non-empty help text while the button is hovered.
  if (ayuda && *ayuda && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", ayuda);
  ImGui::PopID();
  ImGui::PopID();
  return r;
}

}  // namespace kv::ui
