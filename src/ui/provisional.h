// Stand-ins for widget-kit pieces that are landing from other branches (frames, columns,
// wrapped paragraphs, glyph buttons). Removed once they are on main.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <optional>
#include <string_view>

#include "ui/estilo.h"
#include "ui/widgets.h"

namespace kv::ui {

class Columna {
 public:
  Columna(float x0, float x1) : w_(ImGui::GetCurrentWindow()) {
    region_[0] = w_->ContentRegionRect.Min, region_[1] = w_->ContentRegionRect.Max;
    trabajo_[0] = w_->WorkRect.Min, trabajo_[1] = w_->WorkRect.Max;
    w_->ContentRegionRect.Min.x = w_->WorkRect.Min.x = x0;
    w_->ContentRegionRect.Max.x = w_->WorkRect.Max.x = x1;
  }
  ~Columna() {
    w_->ContentRegionRect = ImRect(region_[0], region_[1]);
    w_->WorkRect = ImRect(trabajo_[0], trabajo_[1]);
  }
  Columna(const Columna&) = delete;
  Columna& operator=(const Columna&) = delete;

 private:
  ImGuiWindow* w_;
  ImVec2 region_[2], trabajo_[2];
};

struct EstiloRecuadro {
  ImU32 fondo = rgb(color::kBlanco);
  ImU32 borde = rgb(color::kBorde);  // 0: no border
  float grosor = 1.0f;
  float radio = 4.0f;
  ImVec2 margen{12, 8};
  float ancho = 0;  // 0: the available width; below 0: the content's width
};

inline ImVec2 recuadro(const EstiloRecuadro& e, const std::function<void()>& contenido) {
  const bool ajustar = e.ancho < 0;
  const float ancho_dado = e.ancho > 0 ? e.ancho : ImGui::GetContentRegionAvail().x;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 inicio = ImGui::GetCursorPos();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  ImDrawListSplitter capas;
  capas.Split(dl, 2);
  capas.SetCurrentChannel(dl, 1);
  ImGui::SetCursorPos(ImVec2(inicio.x + e.margen.x, inicio.y + e.margen.y));
  ImVec2 dentro;
  {
    std::optional<Columna> columna;
    if (!ajustar) columna.emplace(a.x + e.margen.x, a.x + ancho_dado - e.margen.x);
    ImGui::BeginGroup();
    if (contenido) contenido();
    ImGui::EndGroup();
    dentro = ImGui::GetItemRectSize();
  }
  const ImVec2 tam(ajustar ? dentro.x + 2 * e.margen.x : ancho_dado, dentro.y + 2 * e.margen.y);
  const ImVec2 b(a.x + tam.x, a.y + tam.y);
  capas.SetCurrentChannel(dl, 0);
  dl->AddRectFilled(a, b, e.fondo, e.radio);
  if (e.borde) dl->AddRect(a, b, e.borde, e.radio, 0, e.grosor);
  capas.Merge(dl);
  ImGui::SetCursorPos(inicio);
  ImGui::Dummy(tam);
  return tam;
}

inline void texto_envuelto(std::string_view texto, float tamano, ImU32 col, float ancho = 0) {
  ImGui::PushTextWrapPos(ancho > 0 ? ImGui::GetCursorPosX() + ancho : 0.0f);
  ImGui::PushFont(fuente(Familia::Proporcional, tamano));
  ImGui::PushStyleColor(ImGuiCol_Text, col);
  ImGui::TextUnformatted(texto.data(), texto.data() + texto.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::PopTextWrapPos();
}

inline bool glyph_button(const char* glifo, ImU32 col, const char* ayuda, float lado, float tam_glifo, ImU32 fondo,
                         bool borde) {
  ImGui::PushID(ayuda);
  ImGui::PushID(glifo);
  ImGui::PushStyleColor(ImGuiCol_Button, fondo);
  ImGui::PushStyleColor(ImGuiCol_Border, borde ? rgb(color::kBorde) : 0);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, borde ? 1.0f : 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const bool r = ImGui::Button("##b", ImVec2(lado, lado));
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
  const ImVec2 g = medir_texto(glifo, Familia::Iconos, tam_glifo);
  ImGui::GetWindowDrawList()->AddText(fuente(Familia::Iconos, tam_glifo), tam_glifo,
                                      ImVec2(p.x + (lado - g.x) / 2, p.y + (lado - g.y) / 2), col, glifo);
  if (ayuda && *ayuda && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", ayuda);
  ImGui::PopID();
  ImGui::PopID();
  return r;
}

}  // namespace kv::ui
