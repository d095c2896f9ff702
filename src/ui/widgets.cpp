/*
 * Drawing helpers on the immediate-mode toolkit. They measure and draw text (with optional letter
 * spacing, an ellipsis cut and wrapped rows of which only the visible ones are drawn), and draw
 * framed boxes whose background goes behind content laid out first. They also provide buttons and
 * a text field that push styles and pop the same counts, and open paths or links through
 * `xdg-open`. Two pieces of state live outside the toolkit context: a storage object read by
 * `card_height`, and a buffer of characters. `keep_typed_on_activation` fills that buffer in one
 * frame and `give_back_typed` returns it to the input queue in the next.
 */
#include "ui/widgets.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/hilos.h"
#include "base/texto.h"
#include "ui/campos.h"

// Passed to `posix_spawnp` so the child gets this process's environment.
extern char** environ;

namespace kv::ui {
namespace {

// True inside a disabled block, judged from the current item flags.
bool deshabilitado() { return (ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }

// Draws straight into the draw list: no item is added and the cursor does not move.
void texto_en(ImDrawList* dl, Familia familia, float tamano, ImVec2 pos, ImU32 col, std::string_view t) {
  dl->AddText(fuente(familia, tamano), tamano, pos, col, t.data(), t.data() + t.size());
}

}  // namespace

// Null or empty help shows nothing. Hovering applies to the last item submitted.
void hover_help(const char* ayuda) {
  if (ayuda && *ayuda && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", ayuda);
}

void etiqueta(std::string_view texto, Familia familia, float tamano, ImU32 col) {
  ImGui::PushFont(fuente(familia, tamano));
  ImGui::PushStyleColor(ImGuiCol_Text, col);
  ImGui::TextUnformatted(texto.data(), texto.data() + texto.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// Without spacing, the toolkit measures with a huge wrap width, so nothing wraps. With spacing, it
// sums each code point's advance plus the spacing and drops the trailing gap: three letters of
// advance 8 with spacing 2 give 8·3 + 2·3 − 2 = 28. The height is then `tamano`, a single row.
ImVec2 medir_texto(std::string_view texto, Familia familia, float tamano, float espaciado) {
  ImFont* f = fuente(familia, tamano);
  if (espaciado == 0) return f->CalcTextSizeA(tamano, 1e9f, 0.0f, texto.data(), texto.data() + texto.size());
  // Advances are stored at the font's own size and rescaled to `tamano`.
  const float escala = tamano / f->FontSize;
  float x = 0;
  int letras = 0;
  for (const char* c = texto.data(); c < texto.data() + texto.size();) {
    unsigned int punto = 0;
    c += ImTextCharFromUtf8(&punto, c, texto.data() + texto.size());
    // A decoded zero ends the text early.
    if (punto == 0) break;
    x += f->GetCharAdvance(ImWchar(punto)) * escala + espaciado;
    ++letras;
  }
  return ImVec2(letras ? x - espaciado : 0, tamano);
}

// Text that fits is returned whole. Otherwise it returns the longest prefix, cut on a scalar
// boundary, that fits with "…" appended. When not even one scalar fits, the result is "…" alone.
std::string cut_to_width(std::string_view texto, float tamano, float ancho, Familia familia) {
  auto medir = [&](std::string_view t) { return medir_texto(t, familia, tamano).x; };
  if (medir(texto) <= ancho) return std::string(texto);
  // Scalar boundaries, then the longest start that fits with the ellipsis.
  std::vector<std::size_t> cortes{0};
  for (std::size_t i = 0; i < texto.size();) {
    siguiente_escalar(texto, i);
    cortes.push_back(i);
  }
  std::size_t lo = 0, hi = cortes.size() - 1;
  while (lo < hi) {
    // Rounding the midpoint up makes `lo = m` always advance. With lo 0 and hi 1, m is 1, so the
    // loop cannot stall.
    const std::size_t m = (lo + hi + 1) / 2;
    if (medir(std::string(texto.substr(0, cortes[m])) + "\u2026") <= ancho)
      lo = m;
    else
      hi = m - 1;
  }
  return std::string(texto.substr(0, cortes[lo])) + "\u2026";
}

// Draws glyph by glyph at whole-pixel x, then reserves the measured size with one `Dummy`, so the
// glyphs count as one item for layout and hit tests.
void etiqueta_espaciada(std::string_view texto, Familia familia, float tamano, ImU32 col, float espaciado) {
  if (espaciado == 0) return etiqueta(texto, familia, tamano, col);
  ImFont* f = fuente(familia, tamano);
  const float escala = tamano / f->FontSize;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float x = 0;
  for (const char* c = texto.data(); c < texto.data() + texto.size();) {
    unsigned int punto = 0;
    c += ImTextCharFromUtf8(&punto, c, texto.data() + texto.size());
    if (punto == 0) break;
    f->RenderChar(dl, tamano, ImVec2(std::floor(p.x + x), p.y), col, ImWchar(punto));
    x += f->GetCharAdvance(ImWchar(punto)) * escala + espaciado;
  }
  ImGui::Dummy(medir_texto(texto, familia, tamano, espaciado));
}

// Narrows the window's content region and work rectangle to x0…x1, so items placed inside wrap and
// align to that span. The destructor puts both back. Nested objects must be destroyed in reverse
// order, within the same window.
Columna::Columna(float x0, float x1) : w_(ImGui::GetCurrentWindow()) {
  region_[0] = w_->ContentRegionRect.Min, region_[1] = w_->ContentRegionRect.Max;
  trabajo_[0] = w_->WorkRect.Min, trabajo_[1] = w_->WorkRect.Max;
  w_->ContentRegionRect.Min.x = w_->WorkRect.Min.x = x0;
  w_->ContentRegionRect.Max.x = w_->WorkRect.Max.x = x1;
}

Columna::~Columna() {
  w_->ContentRegionRect = ImRect(region_[0], region_[1]);
  w_->WorkRect = ImRect(trabajo_[0], trabajo_[1]);
}

// A negative `ancho` fits the box to its content, zero takes the available width, and a positive
// value is used as given. Content goes to channel 1 first, then the background and border to
// channel 0 once the size is known. Merging puts the background behind. The cursor then returns to
// the start and one `Dummy` makes the whole box one item of the returned size.
ImVec2 recuadro(const EstiloRecuadro& e, const std::function<void()>& contenido) {
  const bool ajustar = e.ancho < 0;
  const float ancho_dado = e.ancho > 0 ? e.ancho : ImGui::GetContentRegionAvail().x;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 inicio = ImGui::GetCursorPos();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  // A splitter of its own, so that frames can nest.
  ImDrawListSplitter capas;
  capas.Split(dl, 2);
  capas.SetCurrentChannel(dl, 1);
  ImGui::SetCursorPos(ImVec2(inicio.x + e.margen.x, inicio.y + e.margen.y));
  ImVec2 dentro;
  {
    // Scoped so the narrowed region is restored before the background is drawn.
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

// Splits at '\n' and word-wraps each line at `ancho`. An empty line gives an empty row, spaces and
// tabs after a break are skipped, and a final '\n' adds no row. So "a\n\nb" gives "a", "", "b",
// while "a\n" gives only "a" and "" gives one empty row. Rows are views into `texto`, which must
// outlive them.
std::vector<std::string_view> wrap_rows(std::string_view texto, const ImFont& f, float tamano, float ancho) {
  std::vector<std::string_view> filas;
  const float escala = tamano / f.FontSize;
  const char* s = texto.data();
  const char* const fin = s + texto.size();
  for (;;) {
    const std::size_t salto = texto.find('\n', std::size_t(s - texto.data()));
    const char* fin_linea = salto == std::string_view::npos ? fin : texto.data() + salto;
    if (s == fin_linea) filas.emplace_back(s, 0);
    while (s < fin_linea) {
      const char* corte = f.CalcWordWrapPositionA(escala, s, fin_linea, ancho);
      // Not even one character fits: it takes the row alone.
      if (corte == s) {
        unsigned int c = 0;
        // At least one byte, so the loop advances even when decoding reports zero.
        corte = s + std::max(1, ImTextCharFromUtf8(&c, s, fin_linea));
      }
      filas.emplace_back(s, std::size_t(corte - s));
      s = corte;
      while (s < fin_linea && (*s == ' ' || *s == '\t')) ++s;
    }
    if (fin_linea == fin || fin_linea + 1 == fin) break;
    s = fin_linea + 1;
  }
  return filas;
}

// Reserves the size of every row but draws only the rows the clip rectangle crosses. It returns
// those rows and their bounds. A positive `ancho` (at least 1) sets the wrap width; otherwise the
// toolkit's wrap width at the cursor is used. A skipped window or a fully clipped item returns an
// empty result.
FilasDibujadas texto_envuelto(std::string_view texto, float tamano, ImU32 col, float ancho) {
  FilasDibujadas r;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->SkipItems) return r;
  ImGui::PushFont(fuente(Familia::Proporcional, tamano));
  ImGui::PushStyleColor(ImGuiCol_Text, col);
  ImFont* f = ImGui::GetFont();
  const float alto_fila = ImGui::GetFontSize();
  const float envoltura =
      ancho > 0 ? std::max(ancho, 1.0f) : ImGui::CalcWrapWidthForPos(w->DC.CursorPos, 0.0f);
  const std::vector<std::string_view> filas = wrap_rows(texto, *f, alto_fila, envoltura);
  float ancho_max = 0;
  for (const auto& fila : filas)
    ancho_max = std::max(ancho_max,
                         f->CalcTextSizeA(alto_fila, FLT_MAX, 0, fila.data(), fila.data() + fila.size()).x);
  // Laid out as the toolkit lays out a wrapped text item.
  const ImVec2 pos(w->DC.CursorPos.x, w->DC.CursorPos.y + w->DC.CurrLineTextBaseOffset);
  // The width is rounded up with floor(x + 0.95), and the height is one font size per row.
  const ImVec2 tam(std::floor(ancho_max + 0.95f), alto_fila * float(filas.size()));
  const ImRect caja(pos, ImVec2(pos.x + tam.x, pos.y + tam.y));
  // Space is taken before `ItemAdd`, so layout stays the same whether or not anything is drawn.
  ImGui::ItemSize(tam, 0.0f);
  if (ImGui::ItemAdd(caja, 0)) {
    // Only the rows in sight, each drawn alone: the toolkit draws a wrapped text whole, from
    // its first glyph, and past some 16,000 glyphs the 16-bit indices of one draw call wrap
    // around and the rest of the text is not drawn.
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float y0 = std::floor(pos.y);
    const float arriba = dl->GetClipRectMin().y, abajo = dl->GetClipRectMax().y;
    const auto n = std::ptrdiff_t(filas.size());
    // With y0 100, row height 20 and clip 130…190: `primera` is floor(30/20) = 1 and `tras` is
    // ceil(90/20) = 5, so rows 1 to 4 are drawn. `tras` is exclusive and never below `primera`.
    const std::ptrdiff_t primera =
        std::clamp(std::ptrdiff_t(std::floor((arriba - y0) / alto_fila)), std::ptrdiff_t(0), n);
    const std::ptrdiff_t tras = std::clamp(std::ptrdiff_t(std::ceil((abajo - y0) / alto_fila)), primera, n);
    // The colour pushed above as the text style, i.e. `col`.
    const ImU32 tinta = ImGui::GetColorU32(ImGuiCol_Text);
    for (std::ptrdiff_t i = primera; i < tras; ++i) {
      const std::string_view fila = filas[std::size_t(i)];
      dl->AddText(f, alto_fila, ImVec2(pos.x, y0 + alto_fila * float(i)), tinta, fila.data(),
                  fila.data() + fila.size());
      r.filas.push_back(fila);
    }
    // The bounds cover only the drawn rows, not the whole item.
    r.a = ImVec2(pos.x, y0 + alto_fila * float(primera));
    r.b = ImVec2(pos.x + tam.x, y0 + alto_fila * float(tras));
  }
  ImGui::PopStyleColor();
  ImGui::PopFont();
  return r;
}

// Moves the cursor only; no item is added.
void espacio(float alto) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + alto); }

// The arc's start turns at 6 radians per second of toolkit time and spans 4.2 radians, so it
// animates only while it is drawn every frame. The stroke is at least 2 wide.
void spinner(float tamano, ImU32 col) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(tamano, tamano));
  const float radio = tamano / 2 - 2;
  const ImVec2 centro(p.x + tamano / 2, p.y + tamano / 2);
  const float inicio = float(ImGui::GetTime()) * 6.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(centro, radio, inicio, inicio + 4.2f, 24);
  dl->PathStroke(col, 0, std::max(2.0f, tamano / 9));
}

// Underlines and shows the hand cursor while hovered. It returns true on a left click of the
// label.
bool enlace(std::string_view texto, float tamano, ImU32 col) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  etiqueta(texto, Familia::Proporcional, tamano, col);
  const bool encima = ImGui::IsItemHovered();
  if (encima) {
    const ImVec2 fin = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, fin.y), fin, col);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  return ImGui::IsItemClicked(ImGuiMouseButton_Left);
}

// A fixed 46-point-tall button: an invisible button handles input, then the fill, a green square
// at the right with an arrow, and the label are drawn. When disabled it is drawn grey and returns
// false even if clicked.
bool primary_button(const char* etiqueta_boton, float ancho) {
  constexpr float kAlto = 46.0f;
  const bool apagado = deshabilitado();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const ImVec2 tamano(ancho, kAlto);
  const bool clic = ImGui::InvisibleButton(etiqueta_boton, tamano);
  const bool encima = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 fin(p.x + ancho, p.y + kAlto);
  const ImU32 fondo = apagado ? rgb(0x9AA19D) : encima ? rgb(0x1C221E) : rgb(0x000000);
  dl->AddRectFilled(p, fin, fondo, 4.0f);
  const ImVec2 bloque(fin.x - kAlto, p.y);
  dl->AddRectFilled(bloque, fin, apagado ? rgb(0x7FB893) : rgb(color::kVerde), 4.0f,
                    ImDrawFlags_RoundCornersRight);
  const ImVec2 g = medir_texto(icono::kFlecha, Familia::Iconos, 20.0f);
  texto_en(dl, Familia::Iconos, 20.0f, ImVec2(bloque.x + (kAlto - g.x) / 2, p.y + (kAlto - g.y) / 2),
           rgb(color::kBlanco), icono::kFlecha);
  // Stops at "##", so an id suffix on the label is not shown.
  const char* fin_visible = ImGui::FindRenderedTextEnd(etiqueta_boton);
  const std::string_view visible(etiqueta_boton, std::size_t(fin_visible - etiqueta_boton));
  const ImVec2 t = medir_texto(visible, Familia::Proporcional, 16.0f);
  texto_en(dl, Familia::Proporcional, 16.0f, ImVec2(p.x + 22, p.y + (kAlto - t.y) / 2), rgb(color::kBlanco),
           visible);
  if (encima && !apagado) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clic && !apagado;
}

// Five colours pushed and popped together. The height is at least 28.
bool choice_button(const char* etiqueta_boton, bool elegido) {
  ImGui::PushFont(fuente(Familia::Proporcional, 13.0f));
  ImGui::PushStyleColor(ImGuiCol_Button, elegido ? rgb(color::kTexto) : rgb(color::kBlanco));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, elegido ? rgb(0x1C221E) : rgb(color::kHoverSuave));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, elegido ? rgb(color::kTexto) : rgb(color::kSeleccion));
  ImGui::PushStyleColor(ImGuiCol_Text, elegido ? rgb(color::kBlanco) : rgb(color::kTexto));
  ImGui::PushStyleColor(ImGuiCol_Border, elegido ? rgb(color::kTexto) : rgb(color::kBorde));
  const float alto = std::max(28.0f, ImGui::GetFontSize() + ImGui::GetStyle().FramePadding.y * 2);
  const bool r = ImGui::Button(etiqueta_boton, ImVec2(0, alto));
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
  return r;
}

// `paso` 1 is hover and 2 is pressed. A translucent fill keeps its colour and multiplies its alpha
// by 1 + paso, capped at 255: alpha 18 becomes 36, then 54. An opaque fill darkens each channel by
// 10 % per step, so 200 becomes 180, then 160, with alpha kept.
ImU32 fondo_glifo_activo(ImU32 fondo, int paso) {
  const ImU32 alfa = fondo >> IM_COL32_A_SHIFT;
  // No fill of its own: the light hover of the surface it sits on.
  if (alfa == 0) return paso == 1 ? rgb(color::kHoverSuave) : rgb(color::kSeleccion);
  // A veil (white at 7 % on a dark surface): the same colour, a little denser.
  if (alfa < 255)
    return (fondo & ~IM_COL32_A_MASK) | (std::min<ImU32>(255, alfa * (1 + paso)) << IM_COL32_A_SHIFT);
  // An opaque fill: the same colour, a little darker (white turns the style's pale green).
  if ((fondo & ~IM_COL32_A_MASK) == (rgb(color::kBlanco) & ~IM_COL32_A_MASK))
    return paso == 1 ? rgb(color::kHoverSuave) : rgb(color::kSeleccion);
  const float f = 1.0f - 0.1f * float(paso);
  auto canal = [&](int desplazamiento) {
    return ImU32(float((fondo >> desplazamiento) & 0xFF) * f) << desplazamiento;
  };
  return canal(IM_COL32_R_SHIFT) | canal(IM_COL32_G_SHIFT) | canal(IM_COL32_B_SHIFT) |
         (fondo & IM_COL32_A_MASK);
}

// The ids pushed from `ayuda` and `glifo` keep buttons with the same glyph apart, since the
// button's own label is always "##b". The glyph is drawn after the button, so it sits on top. The
// pops match the four colours and two variables pushed.
bool glyph_button(const char* glifo, ImU32 col, const char* ayuda, float lado, float tam_glifo, ImU32 fondo,
                  bool borde) {
  ImGui::PushID(ayuda);
  ImGui::PushID(glifo);
  // Hovered and pressed keep the button's own colours, so that its glyph stays readable.
  ImGui::PushStyleColor(ImGuiCol_Button, fondo);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fondo_glifo_activo(fondo, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, fondo_glifo_activo(fondo, 2));
  ImGui::PushStyleColor(ImGuiCol_Border, borde ? rgb(color::kBorde) : 0);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, borde ? 1.0f : 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const bool r = ImGui::Button("##b", ImVec2(lado, lado));
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(4);
  const ImVec2 g = medir_texto(glifo, Familia::Iconos, tam_glifo);
  texto_en(ImGui::GetWindowDrawList(), Familia::Iconos, tam_glifo,
           ImVec2(p.x + (lado - g.x) / 2, p.y + (lado - g.y) / 2), col, glifo);
  hover_help(ayuda);
  ImGui::PopID();
  ImGui::PopID();
  return r;
}

// A 38-point square with a 20-point glyph. A flat one has a translucent white fill and no border;
// otherwise it is opaque white with a border.
bool icon_button(const char* glifo, ImU32 color_glifo, const char* ayuda, bool plano) {
  return glyph_button(glifo, color_glifo, ayuda, 38.0f, 20.0f,
                      plano ? rgb(color::kBlanco, 18) : rgb(color::kBlanco), !plano);
}

bool square_icon_button(const char* glifo, const char* ayuda) {
  return glyph_button(glifo, rgb(color::kTexto), ayuda, 30.0f, 17.0f, rgb(color::kBlanco), true);
}

// The row is max(text height, 38) tall, with the text and the button centred in it. A 24-tall text
// gives a row of 38, the text 7 down and the button at 0. The cursor ends below the row plus item
// spacing.
bool value_with_button(const TextoRico& t, const char* glifo, ImU32 color_glifo, const char* ayuda) {
  const Familia fam = t.negrita ? Familia::Negrita : Familia::Proporcional;
  const ImVec2 tt = medir_texto(t.texto, fam, t.tamano, t.espaciado);
  const float alto = std::max(tt.y, 38.0f);
  const ImVec2 inicio = ImGui::GetCursorPos();
  ImGui::SetCursorPos(ImVec2(inicio.x, inicio.y + (alto - tt.y) / 2));
  etiqueta_espaciada(t.texto, fam, t.tamano, t.color, t.espaciado);
  ImGui::SameLine(0.0f, 10.0f);
  ImGui::SetCursorPosY(inicio.y + (alto - 38.0f) / 2);
  const bool r = icon_button(glifo, color_glifo, ayuda, true);
  ImGui::SetCursorPos(ImVec2(inicio.x, inicio.y + alto + ImGui::GetStyle().ItemSpacing.y));
  return r;
}

// A nonzero `largo` goes through `short_text_input`; otherwise Enter makes `intro` true. The other
// flags come from the field's item state, and a green outline is drawn while it is active.
RespuestaCampo styled_text_field(const char* id, std::string& texto, const char* pista, std::size_t largo) {
  RespuestaCampo r;
  ImGui::PushFont(fuente(Familia::Proporcional, 18.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(14, 10));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, rgb(color::kRelleno));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, rgb(color::kRelleno));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, rgb(color::kRelleno));
  ImGui::PushStyleColor(ImGuiCol_Border, rgb(color::kBorde));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, rgb(0x9AA49E));
  // Full available width.
  ImGui::SetNextItemWidth(-FLT_MIN);
  // Escape leaves the field keeping what was typed, as a click elsewhere does; the toolkit
  // would put the old text back. The field then reports the focus lost in this frame.
  if (ImGui::GetActiveID() == ImGui::GetID(id) &&
      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false))
    ImGui::ClearActiveID();
  r.intro = largo ? short_text_input(id, pista, texto, largo)
                  : ImGui::InputTextWithHint(id, pista, &texto, ImGuiInputTextFlags_EnterReturnsTrue);
  r.cambiado = ImGui::IsItemEdited();
  r.enfocado = ImGui::IsItemActive();
  r.perdio_foco = ImGui::IsItemDeactivated();
  if (r.enfocado) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), rgb(color::kVerde), 4.0f, 0, 1.5f);
  }
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  return r;
}

// A 10 × 10 item with a filled circle of radius 4 at its centre.
void status_dot(ImU32 col) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(10, 10));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(p.x + 5, p.y + 5), 4.0f, col, 16);
}

bool caption_label(std::string_view texto, bool atenuado) {
  etiqueta(texto, Familia::Proporcional, 13.0f,
           atenuado ? rgb(color::kBlanco, 153) : rgb(color::kSecundario));
  return ImGui::IsItemClicked();
}

// With `propio` and content narrower than the available width, the content is right-aligned. The
// outer group spans from the left edge, so the returned click covers the whole row.
// `ancho_contenido` must match the content's real width for the alignment to hold.
bool inline_row(const char* id, bool propio, float ancho_contenido, const std::function<void()>& contenido) {
  const float disponible = ImGui::GetContentRegionAvail().x;
  ImGui::PushID(id);
  ImGui::BeginGroup();
  if (propio && ancho_contenido < disponible)
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + disponible - ancho_contenido);
  ImGui::BeginGroup();
  contenido();
  ImGui::EndGroup();
  ImGui::EndGroup();
  ImGui::PopID();
  return ImGui::IsItemClicked();
}

// Transparent until hovered or pressed, with no border and small padding.
bool flat_button(const char* texto, float tamano, ImU32 col, Familia familia) {
  ImGui::PushFont(fuente(familia, tamano));
  ImGui::PushStyleColor(ImGuiCol_Button, 0);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(color::kHoverSuave));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgb(color::kHoverSuave));
  ImGui::PushStyleColor(ImGuiCol_Text, col);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 2));
  const bool r = ImGui::Button(texto);
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(4);
  ImGui::PopFont();
  return r;
}

// A process-wide storage separate from the toolkit context. `card_height` reads "alto-cajas" from
// it and gets 0 until something stores that key.
ImGuiStorage& memoria_temporal() {
  static ImGuiStorage memoria;
  return memoria;
}

namespace {
// Characters kept at a field's activation until `give_back_typed` puts them back.
ImVector<ImWchar> tecleado_al_activar;
}  // namespace

// Puts the kept characters ahead of this frame's queue (kept "ab", queued "c" gives "abc"),
// empties the buffer and returns a copy of the queue.
ImVector<ImWchar> give_back_typed() {
  ImGuiIO& io = ImGui::GetIO();
  if (!tecleado_al_activar.empty()) {
    // Before this frame's own characters, which came later.
    for (ImWchar c : io.InputQueueCharacters) tecleado_al_activar.push_back(c);
    io.InputQueueCharacters.swap(tecleado_al_activar);
    tecleado_al_activar.clear();
  }
  return io.InputQueueCharacters;
}

// Keeps `tecleado` only when the last item became active this frame, is still active and took no
// edit, so characters typed on the activating frame can reach it next frame. It must be called
// right after that item.
void keep_typed_on_activation(const ImVector<ImWchar>& tecleado, bool editado) {
  if (ImGui::IsItemActivated() && ImGui::IsItemActive() && !editado) tecleado_al_activar = tecleado;
}

float card_height() { return memoria_temporal().GetFloat(ImHashStr("alto-cajas"), 0.0f); }

namespace {
// `xdg-open` with `arg` as its only argument, never through a shell.
void xdg_open(std::string arg) {
  char prog[] = "xdg-open";
  char* argv[] = {prog, arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return;
  // Reap it in the background so that no zombie is left behind. At exit the wait stops and
  // a child still running is left to init with the rest of the process.
  iniciar_hilo("xdg-open", [pid](std::stop_token t) {
    // The process descriptor becomes readable when the child exits, and the eventfd, written by
    // the stop callback, wakes `poll` when the thread is asked to stop.
    const int hijo = int(::syscall(SYS_pidfd_open, pid, 0));
    const int parar = ::eventfd(0, EFD_CLOEXEC);
    std::stop_callback aviso(t, [parar] {
      const std::uint64_t uno = 1;
      if (parar >= 0) (void)!::write(parar, &uno, sizeof uno);
    });
    // `waitpid` with WNOHANG gives 0 while the child runs. Either reaping it or an error ends the
    // loop.
    while (!t.stop_requested() && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      pollfd fds[] = {{hijo, POLLIN, 0}, {parar, POLLIN, 0}};
      // Without either descriptor (an old kernel), look again every 200 ms.
      ::poll(fds, 2, hijo >= 0 && parar >= 0 ? -1 : 200);
    }
    if (hijo >= 0) ::close(hijo);
    if (parar >= 0) ::close(parar);
  });
}
}  // namespace

// Opens the path with whatever `xdg-open` picks for it.
void open_in_explorer(const std::filesystem::path& ruta) { xdg_open(ruta.string()); }

void open_url(std::string_view url) { xdg_open(std::string(url)); }

}  // namespace kv::ui
