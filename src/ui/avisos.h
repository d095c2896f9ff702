// The notice stack in the bottom-right corner. UI thread only.
#pragma once

#include <string_view>

#include "estado/estado.h"

namespace kv::ui {

// Removes the notices 4 seconds old or more and draws the rest in the area "avisos", newest
// on top; true while any is shown (the caller then repaints within 200 ms).
bool notice_stack(const ManejadorEstado& h);

// Keeps this frame's notices above the screen height `y`: a view calls it with the top of a
// control that notices must not cover (the compact view's message field). Forgotten once
// the stack is drawn.
void notices_above(float y);

// One notice's text, wrapped at 320 points.
void notice_label(std::string_view texto);

}  // namespace kv::ui
