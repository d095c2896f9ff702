// The settings page: the technician's name, start at login, the remembered technicians and
// the AI assistant section. Every change is saved when it is made. UI thread only.
#pragma once

#include <string>
#include <string_view>

#include "base/compartidos.h"

namespace kv::ui {

class Aplicacion;
class ContextoUi;

inline constexpr std::string_view TEXTO_ACCESO_QUITADO = "Se quit\u00f3 el acceso recordado.";

// "sólo ver", "ver y {}", or "ver, {} y {}" with the granted names among "control",
// "archivos" and "portapapeles", in that order.
std::string frase_permisos(const Permisos& p);

// The variant-0 short code of a remembered technician's address in groups of three; empty
// when the address does not parse.
std::string codigo_de_acceso(std::string_view llave);

// The warning posted when start at login cannot be changed.
std::string aviso_inicio_automatico(std::string_view error);

// Draws the page content, `ancho_pagina` − 12 points wide.
void settings_page(Aplicacion& app, ContextoUi& ui, float ancho_pagina);

// The frame's settings dialog "ajustes", drawn while `ajustes_abierto`; closing it ("Cerrar",
// a click outside, Escape) saves the settings.
void settings_dialog(Aplicacion& app, ContextoUi& ui);

}  // namespace kv::ui
