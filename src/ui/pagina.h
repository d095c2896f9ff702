// The page frame shared by the three large dialogs (help, settings, history): a kicker line
// with a close button, a large title and a scrolling content area. UI thread only.
#pragma once

#include <functional>
#include <string_view>

#include "ui/dialogos.h"

namespace kv::ui {

// The page width for a screen `ancho_pantalla` points wide: min(W − 96, `maximo`).
float ancho_pagina(float ancho_pantalla, float maximo);

// The scroll area's height limit for a page `alto` points high: max(alto − 80, 120).
float alto_desplazable(float alto);

// The modal frame of a page dialog: white, corner radius 12, margins 24 and 20, backdrop
// alpha 120; the page `ancho` × at most `alto` inside (the height limit is the content's).
MarcoDialogo marco_pagina(float ancho, float alto);

// The modal page dialog `id`: a page min(W − 96, `maximo`) wide and H − 88 high holding
// `contenido(page width)`. True when it should close: its close button, a click outside it,
// or Escape while it is on top (when `escape`).
bool page_dialog(const char* id, float maximo, std::string_view kicker, std::string_view titulo, bool escape,
                 const std::function<void(float ancho)>& contenido);

// Draws one page `ancho` wide and at least `alto` high; `cerrar` is set when its close
// button is pressed.
void page_frame(float ancho, float alto, std::string_view kicker, std::string_view titulo, bool& cerrar,
                const std::function<void()>& contenido);

// The kicker in green at the left and the close button at the right end.
void page_kicker_row(std::string_view kicker, bool& cerrar);

// The close glyph with the hover text "Cerrar"; sets `cerrar` on a click.
void close_page_button(bool& cerrar);

// A vertical scroll area `ancho` wide that shrinks to its content up to `alto_maximo`
// (the content's height is taken from the previous frame).
void area_desplazable(const char* id, float ancho, float alto_maximo, const std::function<void()>& contenido);

}  // namespace kv::ui
