// The terminal and assistant panel of the technician's session window: one conversation with
// the assisted computer and with the AI assistant, drawn each frame from a copy of the console
// record taken in one short hold of the state lock, with the command cards (ui/tarjetas.h)
// and the input, mode bar and attachment (ui/entrada_ia.h) below it. UI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "estado/estado.h"
#include "ui/vista_remota.h"

namespace kv::ui {

class Aplicacion;

// What the panel draws of the console in one frame.
struct CopiaConsola {
  std::vector<EntradaConsola> entradas;
  bool ocupado = false;
  bool en_marcha = false;  // an assistant task exists and has not finished
  std::uint64_t reinicios = 0;
};
// Copies the console under one hold of the state lock.
CopiaConsola copy_console(const ManejadorEstado& estado);

// The height of the conversation area for `disponible` points of the panel left below the
// heading: what the mode bar and the input row need (and the attachment row while a
// screenshot is attached, and `extra_entrada` while the input row stands taller than one line)
// is kept free, but the area is never lower than 120 points.
float conversation_height(float disponible, bool con_adjunto, float extra_entrada = 0);

std::string panel_heading(std::string_view nombre_equipo);
std::string shell_line(bool unix);
std::string_view empty_hint(bool hay_clave);
// The caption of the assistant's replies; it names the provider configured now.
std::string_view assistant_caption(bool es_deepseek);

inline constexpr std::string_view AVISO_SIN_CONTROL =
    "La persona no autoriz\u00f3 el control: el equipo no ejecutar\u00e1 comandos.";

// Card ids restart at 1 after a reset of the console: an edit in progress and the expanded
// outputs made before it are forgotten, so that they never meet a new card with an old id.
void forget_after_reset(Aplicacion& app, std::uint64_t reinicios);

// Draws the panel in the current area and handles a submitted text.
void assistant_panel(Aplicacion& app, std::string_view nombre_equipo, bool unix, bool control);

// The technician session's panel with the frame's copy of the session; whether the assisted
// computer's system is not "windows" is read in a short hold of the lock (false once the
// session has gone).
void terminal_panel_closure(Aplicacion& app, const CopiaSesion& sesion);

// Capture mode's demonstration panel: "CAJA1-CENTRO", PowerShell, control granted.
void demo_terminal_panel(Aplicacion& app);

}  // namespace kv::ui
