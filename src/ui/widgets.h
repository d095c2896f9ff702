// The widget kit every screen draws with. UI thread only, inside an ImGui window.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/estilo.h"

struct ImGuiWindow;

namespace kv::ui {

// A text with its own size, colour and weight.
struct TextoRico {
  std::string texto;
  float tamano = tam::kCuerpo;
  ImU32 color = rgb(color::kTexto);
  bool negrita = false;
  float espaciado = 0;  // extra space after each letter, in points (negative tightens)
};

struct RespuestaCampo {
  bool cambiado = false;          // the text changed this frame
  bool enfocado = false;          // the field has the keyboard focus
  bool perdio_foco = false;       // the focus left it this frame
  bool intro = false;             // Enter was pressed in it
  bool pegado_rechazado = false;  // its last paste was refused, and nothing was typed since
};

// The hover text of the last item; none for a null or empty one.
void hover_help(const char* ayuda);
// Dark 46-point button with a green arrow block on the right; false while disabled.
bool primary_button(const char* etiqueta, float ancho);
// Outlined choice; dark fill when selected.
bool choice_button(const char* etiqueta, bool elegido);
// The fill of a glyph button on `fondo` while hovered (`paso` 1) or pressed (2): its own
// colour, a little stronger; a button without fill takes the style's light hover.
ImU32 fondo_glifo_activo(ImU32 fondo, int paso);
// 38 × 38 icon button with a hover text; `plano` for dark surfaces.
bool icon_button(const char* glifo, ImU32 color_glifo, const char* ayuda, bool plano);
// A `lado` × `lado` button with `glifo` of the icon family at `tam_glifo` points centred on
// `fondo`, corner radius 4, an optional 1-point border, and a hover text.
bool glyph_button(const char* glifo, ImU32 color_glifo, const char* ayuda, float lado, float tam_glifo,
                  ImU32 fondo, bool borde);
// 30 × 30 icon button with a hover text.
bool square_icon_button(const char* glifo, const char* ayuda);
// A label and, 10 points after it, a flat icon button; true when the button was clicked.
bool value_with_button(const TextoRico& texto, const char* glifo, ImU32 color_glifo, const char* ayuda);
// Single-line field as wide as the available width; with `largo`, a short code's field of at
// most that many bytes (see `short_text_input`).
RespuestaCampo styled_text_field(const char* id, std::string& texto, const char* pista,
                                 std::size_t largo = 0);
// 10 × 10 cell with a filled dot.
void status_dot(ImU32 color);
// Secondary 13-point label; `atenuado` for the dark card.
bool caption_label(std::string_view texto, bool atenuado);
// A full-width block whose content, `ancho_contenido` wide, is aligned right when `propio`.
bool inline_row(const char* id, bool propio, float ancho_contenido, const std::function<void()>& contenido);
// The common height of the home cards kept in temporary memory ("alto-cajas"), 0 when absent.
float card_height();
// Temporary memory shared by the widgets (not saved).
ImGuiStorage& memoria_temporal();
// The toolkit drops what was typed in the frame in which a text field takes the keyboard
// focus, though no other item gets it either. `give_back_typed`, called right before the
// field, hands it what was kept for it and returns the characters it is about to read;
// `keep_typed_on_activation`, right after it, keeps them for its next frame when it was just
// activated and took none (`editado` false).
ImVector<ImWchar> give_back_typed();
void keep_typed_on_activation(const ImVector<ImWchar>& tecleado, bool editado);
// Opens `ruta` with the desktop's file manager; returns at once, failures ignored.
void open_in_explorer(const std::filesystem::path& ruta);

// Narrows the current window's content region to [x0, x1] (screen coordinates) while it
// lives, so that full-width items (fields, buttons, wrapped text) stop at x1.
class Columna {
 public:
  Columna(float x0, float x1);
  ~Columna();
  Columna(const Columna&) = delete;
  Columna& operator=(const Columna&) = delete;

 private:
  ImGuiWindow* w_;
  ImVec2 region_[2], trabajo_[2];
};

// How `recuadro` frames its content.
struct EstiloRecuadro {
  ImU32 fondo = rgb(color::kBlanco);
  ImU32 borde = rgb(color::kBorde);  // 0: no border
  float grosor = 1.0f;
  float radio = 4.0f;
  ImVec2 margen{12, 8};  // inner margins: sides, top and bottom
  float ancho = 0;       // 0: the available width; below 0: the content's width
};

// Draws `contenido` inside a filled, bordered frame (nesting is allowed); returns the
// frame's size.
ImVec2 recuadro(const EstiloRecuadro& e, const std::function<void()>& contenido);

// A label in a given font family and size.
void etiqueta(std::string_view texto, Familia familia, float tamano, ImU32 color);
// The same with `espaciado` points added after each letter (the toolkit has no letter spacing).
void etiqueta_espaciada(std::string_view texto, Familia familia, float tamano, ImU32 color, float espaciado);
// The size of `texto` as `etiqueta_espaciada` lays it out.
ImVec2 medir_texto(std::string_view texto, Familia familia, float tamano, float espaciado = 0);
// The longest start of `texto` that fits `ancho` points at `tamano`, with "…" when cut.
std::string cut_to_width(std::string_view texto, float tamano, float ancho,
                         Familia familia = Familia::Proporcional);

// The rows of `texto` wrapped at `ancho` points by the font `f` at `tamano` (the toolkit's
// word wrapping): each line on its own, cut after the last word that fits (anywhere in a word
// longer than the row), the blanks at a cut left out; a final line break opens no row, and an
// empty text is one empty row. The rows point into `texto`.
std::vector<std::string_view> wrap_rows(std::string_view texto, const ImFont& f, float tamano, float ancho);

// The rows of a paragraph that one frame drew, and the rectangle they fill (screen points).
struct FilasDibujadas {
  std::vector<std::string_view> filas;
  ImVec2 a, b;
};

// A paragraph wrapped at `ancho` points from the cursor (0: at the content region's edge).
// Only its rows inside the clipping rectangle are drawn, so a text of any length shows whole.
FilasDibujadas texto_envuelto(std::string_view texto, float tamano, ImU32 color, float ancho = 0);

// Moves the layout cursor `alto` points down, on top of the item spacing.
void espacio(float alto);
// A ring of `tamano` points turning with the toolkit's clock.
void spinner(float tamano, ImU32 color);
// A link label: underlined while hovered, with the pointing hand; true when clicked.
bool enlace(std::string_view texto, float tamano, ImU32 color);
// A button without a frame: `texto` at `tamano` points in `color`, a pale fill while hovered;
// `texto` may carry an "##id" suffix.
bool flat_button(const char* texto, float tamano, ImU32 color, Familia familia = Familia::Proporcional);
// Opens `url` with the desktop's browser (`xdg-open`, the URL as one argument, no shell);
// returns at once, failures ignored.
void open_url(std::string_view url);

}  // namespace kv::ui
