// The program's one visual style: palette, text sizes, and the fonts the widgets draw with.
#pragma once

#include <imgui.h>

#include <cstdint>

#include "ui/fuentes.h"

namespace kv::ui {

// #RRGGBB plus alpha as an ImGui packed colour.
constexpr ImU32 rgb(std::uint32_t hex, std::uint8_t alfa = 255) {
  return (ImU32(alfa) << 24) | ((hex & 0xFF) << 16) | (hex & 0xFF00) | ((hex >> 16) & 0xFF);
}
inline ImVec4 rgb4(std::uint32_t hex, float alfa = 1.0f) {
  return ImVec4(((hex >> 16) & 0xFF) / 255.0f, ((hex >> 8) & 0xFF) / 255.0f, (hex & 0xFF) / 255.0f, alfa);
}

namespace color {
inline constexpr std::uint32_t kTexto = 0x0A0D0B;
inline constexpr std::uint32_t kSecundario = 0x5C6660;
inline constexpr std::uint32_t kVerde = 0x16A34A;
inline constexpr std::uint32_t kVerdeClaro = 0x4ADE80;
inline constexpr std::uint32_t kVerdeOscuro = 0x0B5D29;
inline constexpr std::uint32_t kBorde = 0xD5DAD7;
inline constexpr std::uint32_t kRelleno = 0xF2F3F2;
inline constexpr std::uint32_t kPanel = 0xFAFBFA;
inline constexpr std::uint32_t kError = 0xB91C1C;
inline constexpr std::uint32_t kAmbar = 0xA16207;
inline constexpr std::uint32_t kAmbarVivo = 0xFBBF24;
inline constexpr std::uint32_t kAmbarPalido = 0xFEF3C7;
inline constexpr std::uint32_t kSeleccion = 0xD3F9DE;
inline constexpr std::uint32_t kHoverSuave = 0xEEF6F0;
inline constexpr std::uint32_t kBlanco = 0xFFFFFF;
}  // namespace color

// Text styles, in points.
namespace tam {
inline constexpr float kPequeno = 11.5f;
inline constexpr float kCuerpo = 13.5f;
inline constexpr float kBoton = 13.5f;
inline constexpr float kMono = 13.5f;
inline constexpr float kTitulo = 15.0f;  // in the family "negrita"
}  // namespace tam

// Applies the program's style values to `estilo` in place.
void apply_visual_style(ImGuiStyle& estilo);

// A soft shadow under the rectangle [a, b] of corner radius `radio`: `abajo` points lower,
// blurred over `difuminado` points, black at `alfa` (0..255) where it is densest.
void sombra(ImDrawList* dl, ImVec2 a, ImVec2 b, float radio, float abajo, float difuminado, int alfa);
// The windows' shadow (dialogs): 4 points down, 16 of blur, black at 35/255.
void sombra_ventana(ImDrawList* dl, ImVec2 a, ImVec2 b, float radio);

// The fonts the widgets use; set once by `create_app`. UI thread only.
void usar_fuentes(const Fuentes* f);
// The font of `familia` nearest `tamano`, or ImGui's current font before fonts exist.
ImFont* fuente(Familia familia, float tamano);

}  // namespace kv::ui
