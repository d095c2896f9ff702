// The program's built-in files, embedded at build time: the logo (also the window icon),
// the two assistant-provider logos, the fallback faces and the icon font.
#pragma once

#include <span>

namespace kv::ui::recursos {

std::span<const unsigned char> logo();            // PNG, 256 × 256 RGBA
std::span<const unsigned char> logo_claude();     // PNG
std::span<const unsigned char> logo_deepseek();   // PNG
std::span<const unsigned char> fuente_normal();   // Liberation Sans Regular
std::span<const unsigned char> fuente_negrita();  // Liberation Sans Bold
std::span<const unsigned char> fuente_iconos();   // icon subset, family "iconos"

}  // namespace kv::ui::recursos
