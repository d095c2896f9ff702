// The connecting dialog that covers the home view while a connection attempt runs, with its
// "Cancelar". UI thread only.
#pragma once

#include <string_view>

namespace kv::ui {

class Aplicacion;

// The modal "conectando": spinner, phase text and "Cancelar"; true when "Cancelar" was
// clicked in this frame.
bool connecting_dialog(std::string_view texto);

// "Cancelar": aborts the connect task, drops any outgoing session it installed (closing its
// connection at once with code 0 and "fin", so the other computer ends its side too), puts
// `remoto` back to its initial value and asks for a repaint.
void cancelar_conexion(Aplicacion& app);

// The frame's step: shows the dialog while the phase is `Conectando` and carries out
// "Cancelar".
void connecting_step(Aplicacion& app);

}  // namespace kv::ui
