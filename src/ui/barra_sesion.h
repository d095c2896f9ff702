// The bar across the top of the technician's session window: "Desconectar", zoom, the tools
// menu, the chat and terminal switches, the microphone with its level meter, the progress of
// file transfers and the session title. UI thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "estado/estado.h"
#include "ui/vista_remota.h"

namespace kv::ui {

class Aplicacion;
class ContextoUi;

inline constexpr const char* TEXTO_DESCONECTAR = "Desconectar";

// The scale the zoom controls start from: the zoom's own factor, else the drawn scale.
float effective_scale(const ModoVista& modo, float escala);
// "+": the first step above e + 0.01, else 3.
ModoVista zoom_in(float e);
// "−": the last step below e − 0.01, else 0.5.
ModoVista zoom_out(float e);
// "Ajustar · 62 %" while the picture is fitted, else "125 %".
std::string zoom_label(const ModoVista& modo, float escala);

// The panel switches: opening one closes the other.
void toggle_terminal(bool& terminal_abierta, bool& chat_abierto);
void toggle_chat(bool& terminal_abierta, bool& chat_abierto);

// A switch's text and whether it is highlighted.
struct Interruptor {
  std::string texto;
  bool resaltado = false;
};
Interruptor terminal_switch(std::size_t aprobaciones, bool abierta);
Interruptor chat_switch(std::uint32_t sin_leer, bool abierto);

// The unfinished transfers: how many, and the share done; none when every one has finished.
struct ProgresoArchivos {
  std::size_t n = 0;
  double p = 0;
  std::string texto() const;  // "1 archivo 40%", "3 archivos 40%"
};
std::optional<ProgresoArchivos> file_progress(const std::vector<Transferencia>& transferencias);

// The microphone of the outgoing session, else the incoming one: open, and its level 0..100;
// closed and 0 without a session or without voice. `fallo`: why an open order left it closed,
// taken from the voice to be told once.
struct EstadoVoz {
  bool abierto = false;
  std::uint32_t nivel = 0;
  std::optional<std::string> fallo;
};
EstadoVoz microphone_state(const ManejadorEstado& h);
// The microphone button: the same session's microphone set to the opposite of `mostrado`,
// the state this frame showed. The order never waits for the voice thread, so it is given
// under the state lock. Without a session or voice, nothing.
void toggle_microphone(const ManejadorEstado& h, bool mostrado);

// The level meter's three bar heights for a microphone level 0..100.
std::array<float, 3> level_bars(std::uint32_t nivel);

// "Desconectar": `end_session` on the technician session, on the program's runtime.
void disconnect(Aplicacion& app);

// The content of the panel "barra".
void top_bar_panel(Aplicacion& app, ContextoUi& ui, const CopiaSesion& sesion);

// Drawn by the bar in their places, from their own files: the tools menu's content while it
// is open, and the session's title strip in the space left of the bar's controls.
void tools_menu(Aplicacion& app, const CopiaSesion& sesion);
void session_title(Aplicacion& app, const CopiaSesion& sesion);

}  // namespace kv::ui
