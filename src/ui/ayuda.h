// The help page "Cómo funciona": six short sections and the about block. UI thread only.
#pragma once

#include <array>
#include <string_view>

#include "ui/texturas.h"

namespace kv::ui {

struct SeccionAyuda {
  std::string_view titulo;
  std::string_view cuerpo;
};

// The sections in order; the fourth has a second paragraph.
extern const std::array<SeccionAyuda, 6> kSeccionesAyuda;
inline constexpr std::string_view kAyudaAccesoQuitar = "El acceso se quita en Ajustes en cualquier momento.";

class Aplicacion;

// The frame's help dialog "ayuda", drawn while `ayuda_abierta`; closing it saves nothing.
void help_dialog(Aplicacion& app);

// Draws the help content, `ancho_pagina` − 12 points wide, ending with the about block.
void help_page(float ancho_pagina, const ManejadorTextura& logo);

}  // namespace kv::ui
