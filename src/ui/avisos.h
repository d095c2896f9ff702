// The notice stack in the bottom-right corner. UI thread only.
#pragma once

#include <string_view>

#include "estado/estado.h"

namespace kv::ui {

// Removes the notices 4 seconds old or more and draws the rest in the area "avisos", newest
// on top; true while any is shown (the caller then repaints within 200 ms).
bool notice_stack(const ManejadorEstado& h);

// One notice's text, wrapped at 320 points.
void notice_label(std::string_view texto);

}  // namespace kv::ui
