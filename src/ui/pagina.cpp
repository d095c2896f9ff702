/*
 * Lays out the large page dialogs. page_dialog sizes a page from the display and hands it to
 * dialogo_modal. page_frame stacks the kicker row with its close button, the title and a scroll
 * area holding the caller's content. area_desplazable keeps each area's used height in ImGui's
 * state storage under its id, so every frame sizes the area from the previous frame's content. The
 * close button reports through a plain bool that is set while drawing and read by page_dialog
 * after the modal returns, so all of this must run inside one ImGui frame.
 */
#include "ui/pagina.h"

#include <imgui.h>

#include <algorithm>

#include "ui/estilo.h"
#include "ui/volcado.h"
#include "ui/widgets.h"

namespace kv::ui {

// Example: a 1280-point screen with maximo 900 gives min(1184, 900) = 900; an 800-point screen
// gives 704, so narrow screens keep 48 points free on each side.
float ancho_pagina(float ancho_pantalla, float maximo) { return std::min(ancho_pantalla - 96.0f, maximo); }

// The outer frame is the page plus the left and right margins across and the top and bottom
// margins down; the page itself is drawn inside by page_frame.
MarcoDialogo marco_pagina(float ancho, float alto) {
  const Margen m{24, 24, 20, 20};
  return {ancho + m.izquierda + m.derecha, alto + m.arriba + m.abajo, 120, m, 12};
}

// Example: a 712-point page leaves 632 for scrolling (kicker row, title and spacing take the
// rest); a 150-point page still gets 120, so the area never collapses on tiny windows.
float alto_desplazable(float alto) { return std::max(alto - 80.0f, 120.0f); }

// The invisible button reserves the 26 × 26 square and takes the click, while the hover fill and
// glyph are drawn by hand at the cursor position captured before it, so both line up with the hit
// area.
void close_page_button(bool& cerrar) {
  constexpr float kLado = 26.0f;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const bool clic = ImGui::InvisibleButton("##cerrar_pagina", ImVec2(kLado, kLado));
  const bool encima = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (encima) dl->AddRectFilled(p, ImVec2(p.x + kLado, p.y + kLado), rgb(color::kHoverSuave), 4.0f);
  // The glyph is measured at 18 points and centred in the square: offset (26 − g) / 2 on each
  // axis.
  const ImVec2 g = medir_texto(icono::kCerrar, Familia::Iconos, 18.0f);
  dl->AddText(fuente(Familia::Iconos, 18.0f), 18.0f, ImVec2(p.x + (kLado - g.x) / 2, p.y + (kLado - g.y) / 2),
              rgb(color::kSecundario), icono::kCerrar);
  anotar_zona("cerrar_pagina");
  if (encima) ImGui::SetTooltip("Cerrar");
  if (clic) cerrar = true;
}

// The kicker text is centred vertically in a 26-point row, and the close button is placed at x =
// start + available width − 26, so it sits flush with the right edge of the row.
void page_kicker_row(std::string_view kicker, bool& cerrar) {
  const ImVec2 inicio = ImGui::GetCursorPos();
  const float ancho = ImGui::GetContentRegionAvail().x;
  const float alto = 26.0f;
  const ImVec2 t = medir_texto(kicker, Familia::Proporcional, 14.0f);
  ImGui::SetCursorPos(ImVec2(inicio.x, inicio.y + (alto - t.y) / 2));
  etiqueta(kicker, Familia::Proporcional, 14.0f, rgb(color::kVerde));
  // The cursor goes back to the row's top, not below the kicker, so the button shares the row with
  // the text.
  ImGui::SetCursorPos(ImVec2(inicio.x + ancho - alto, inicio.y));
  close_page_button(cerrar);
}

// On the first frame no height is stored (-1), so the area opens at alto_maximo; afterwards the
// stored content height is clamped to [1, alto_maximo]. Example: 300 points of content last frame
// and a 632 limit give a 300-high area; 900 points give 632 and the area scrolls.
void area_desplazable(const char* id, float ancho, float alto_maximo,
                      const std::function<void()>& contenido) {
  ImGuiStorage* mem = ImGui::GetStateStorage();
  const ImGuiID clave = ImGui::GetID(id);
  const float previo = mem->GetFloat(clave, -1.0f);
  const float alto = previo < 0 ? alto_maximo : std::clamp(previo, 1.0f, alto_maximo);
  ImGui::BeginChild(id, ImVec2(ancho, alto), false, ImGuiWindowFlags_NoBackground);
  if (contenido) contenido();
  // Measured inside the child, before EndChild, because afterwards the cursor belongs to the
  // parent; the trailing item spacing is removed and empty content yields 0.
  const float usado = std::max(0.0f, ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
  ImGui::EndChild();
  anotar_zona(id);
  // Stored after drawing, so a change in content height shows one frame later.
  mem->SetFloat(clave, usado);
}

void page_frame(float ancho, float alto, std::string_view kicker, std::string_view titulo, bool& cerrar,
                const std::function<void()>& contenido) {
  const float y0 = ImGui::GetCursorPosY();
  // The 8-point vertical spacing applies to the whole page and is popped only after EndGroup.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 8));
  ImGui::BeginGroup();
  // The group's width is the page's: the kicker row measures it.
  ImGui::Dummy(ImVec2(ancho, 0));
  // The zero-height dummy still adds 8 points of spacing; moving back by 8 starts the kicker row
  // at the group's top.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 8);
  page_kicker_row(kicker, cerrar);
  etiqueta_espaciada(titulo, Familia::Negrita, 24.0f, rgb(color::kTexto), -0.6f);
  espacio(4);
  area_desplazable("##pagina", ancho, alto_desplazable(alto), contenido);
  ImGui::EndGroup();
  ImGui::PopStyleVar();
  // Height drawn since y0 without the trailing spacing; when the page is shorter than alto, the
  // spacing is undone and a dummy pads the rest. Example: alto 712 and 500 used give a 212-point
  // dummy, so the modal keeps its full height.
  const float usado = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y - y0;
  if (usado < alto) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
    ImGui::Dummy(ImVec2(ancho, alto - usado));
  }
}

// The page height is the display height less 88, e.g. 800 → 712. cerrar is captured by reference,
// so the close button's click during drawing is visible when dialogo_modal returns.
bool page_dialog(const char* id, float maximo, std::string_view kicker, std::string_view titulo, bool escape,
                 const std::function<void(float ancho)>& contenido) {
  const ImVec2 pantalla = ImGui::GetIO().DisplaySize;
  const float ancho = ancho_pagina(pantalla.x, maximo);
  const float alto = pantalla.y - 88;
  MarcoDialogo m = marco_pagina(ancho, alto);
  m.escape = escape;
  bool cerrar = false;
  // The inner lambda passes the page width on, so the content lays out to the same width the frame
  // reserved.
  const bool fuera = dialogo_modal(
      id, m, [&] { page_frame(ancho, alto, kicker, titulo, cerrar, [&] { contenido(ancho); }); });
  return cerrar || fuera;
}

}  // namespace kv::ui
