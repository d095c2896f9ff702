// The tools menu of the session's top bar. Its entries (sending files, the screen, resolution
// and scale choices) come with the file dialog and the view menus; until then it is empty.
#include "ui/barra_sesion.h"

namespace kv::ui {

void tools_menu(Aplicacion&, const CopiaSesion&) {}

}  // namespace kv::ui
