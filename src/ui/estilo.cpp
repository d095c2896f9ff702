/*
 * Holds the font table the widgets draw with, applies the program's palette and metrics to an
 * ImGui style, and draws layered soft shadows. `usar_fuentes` must be called before `fuente` can
 * give anything but ImGui's current font. Only the pointer is kept, so the caller owns the table
 * and it must outlive every later call to `fuente`.
 */
#include "ui/estilo.h"

#include <algorithm>
#include <cmath>

namespace kv::ui {
namespace {
const Fuentes* g_fuentes = nullptr;
}

void usar_fuentes(const Fuentes* f) { g_fuentes = f; }

ImFont* fuente(Familia familia, float tamano) {
  // Two fallbacks to ImGui's current font: no table set yet, or the table finding none for this
  // family and size.
  ImFont* f = g_fuentes ? g_fuentes->fuente(familia, tamano) : nullptr;
  return f ? f : ImGui::GetFont();
}

void apply_visual_style(ImGuiStyle& s) {
  using namespace color;
  // Only the entries listed here change; every other colour keeps what `s` already held.
  ImVec4* c = s.Colors;
  c[ImGuiCol_Text] = rgb4(kTexto);
  c[ImGuiCol_TextDisabled] = rgb4(kSecundario);
  c[ImGuiCol_WindowBg] = rgb4(kPanel);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = rgb4(kBlanco);
  c[ImGuiCol_Border] = rgb4(kBorde);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = rgb4(kRelleno);
  c[ImGuiCol_FrameBgHovered] = rgb4(kHoverSuave);
  c[ImGuiCol_FrameBgActive] = rgb4(kRelleno);
  c[ImGuiCol_TitleBg] = rgb4(kRelleno);
  c[ImGuiCol_TitleBgActive] = rgb4(kRelleno);
  c[ImGuiCol_MenuBarBg] = rgb4(kBlanco);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = rgb4(kBorde);
  c[ImGuiCol_ScrollbarGrabHovered] = rgb4(kSecundario, 0.6f);
  c[ImGuiCol_ScrollbarGrabActive] = rgb4(kSecundario);
  c[ImGuiCol_CheckMark] = rgb4(kVerde);
  c[ImGuiCol_SliderGrab] = rgb4(kVerde);
  c[ImGuiCol_SliderGrabActive] = rgb4(kVerdeOscuro);
  c[ImGuiCol_Button] = rgb4(kBlanco);
  c[ImGuiCol_ButtonHovered] = rgb4(kHoverSuave);
  c[ImGuiCol_ButtonActive] = rgb4(kSeleccion);
  c[ImGuiCol_Header] = rgb4(kSeleccion);
  c[ImGuiCol_HeaderHovered] = rgb4(kHoverSuave);
  c[ImGuiCol_HeaderActive] = rgb4(kSeleccion);
  c[ImGuiCol_Separator] = rgb4(kBorde);
  c[ImGuiCol_SeparatorHovered] = rgb4(kVerde);
  c[ImGuiCol_SeparatorActive] = rgb4(kVerde);
  c[ImGuiCol_ResizeGrip] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_TextSelectedBg] = rgb4(kSeleccion);
  c[ImGuiCol_NavHighlight] = rgb4(kVerde);
  // Modal dialogs dim what lies behind them with black at 120/255.
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 120.0f / 255.0f);

  s.WindowBorderSize = 1.0f;
  s.WindowRounding = 6.0f;
  s.PopupRounding = 6.0f;
  s.PopupBorderSize = 1.0f;
  s.ChildRounding = 4.0f;
  s.FrameRounding = 4.0f;
  s.GrabRounding = 4.0f;
  s.ScrollbarRounding = 4.0f;
  s.TabRounding = 4.0f;
  s.FrameBorderSize = 1.0f;
  s.ItemSpacing = ImVec2(8, 8);
  s.FramePadding = ImVec2(12, 5);
  // The inner margin of menus and hover texts; panels and dialogs set their own.
  s.WindowPadding = ImVec2(10, 8);
  s.ScrollbarSize = 10.0f;
  s.WindowMinSize = ImVec2(1, 1);  // panels as thin as 30 points
  s.AntiAliasedLines = true;
  s.AntiAliasedFill = true;
}

void sombra(ImDrawList* dl, ImVec2 a, ImVec2 b, float radio, float abajo, float difuminado, int alfa) {
  // Layers 2 points apart, each wider and fainter-edged; their alphas add up to `alfa`.
  const int capas = std::max(1, int(difuminado / 2));
  for (int i = 1; i <= capas; ++i) {
    const float e = difuminado * float(i) / float(capas);
    // Each layer's alpha is the difference of rounded running shares, so the parts add up to
    // exactly `alfa`: for 35 over 8 layers the first two get 4 and 5.
    const int parte =
        int(std::lround(double(alfa) * i / capas)) - int(std::lround(double(alfa) * (i - 1) / capas));
    // Every layer sits `abajo` lower and is grown by `e` on each side, its corner radius grown by
    // the same amount.
    dl->AddRectFilled(ImVec2(a.x - e, a.y + abajo - e), ImVec2(b.x + e, b.y + abajo + e),
                      rgb(0x000000, std::uint8_t(std::clamp(parte, 0, 255))), radio + e);
  }
}

void sombra_ventana(ImDrawList* dl, ImVec2 a, ImVec2 b, float radio) { sombra(dl, a, b, radio, 4, 16, 35); }

}  // namespace kv::ui
