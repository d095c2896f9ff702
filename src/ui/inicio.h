// The home view: the two cards "Recibir soporte" (this computer's code, access key and
// address, all copyable) and "Dar soporte" (the connect form), and the transferred-files box
// below them. UI thread only.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime.h"
#include "estado/estado.h"

namespace kv::ui {

class Aplicacion;
class ContextoUi;

// The home content's vertical scroll area: the height of its content and its visible height.
struct MedidasInicio {
  float contenido = 0;
  float visible = 0;
};

// Draws the home view into the current area.
MedidasInicio home_view(Aplicacion& app, ContextoUi& ui);

// How long a copy button shows its check mark.
inline constexpr auto kVidaCopiado = std::chrono::milliseconds(1500);

// True when `copiado` holds `clave` and was set less than 1.5 s before `ahora`.
bool was_just_copied(const std::optional<std::pair<std::string, Instante>>& copiado, std::string_view clave,
                     Instante ahora);

// The number of "Clave · cambia en {} min": whole seconds left divided by 60 rounded up,
// at least 1.
std::uint64_t minutos_clave(Reloj::duration restante);

// The status row of the short code for `registrado` (2 pending, 1 registered, 0 failed).
struct EstadoRegistro {
  std::string_view etiqueta;
  ImU32 color;
  std::string_view ayuda;
};
EstadoRegistro directory_code_state(std::uint8_t registrado);

// One shape of the dark card's pattern.
struct FormaPatron {
  ImVec2 min, max;
  ImU32 color;   // with its opacity as alpha
  bool relleno;  // filled square with corner radius 1; else a 1-point outline
};

// The dark card's animated pixel pattern for the card rectangle [min, max] at time `t`
// (seconds): squares weighted towards the bottom-right corner, lit at random every 0.9 s,
// and a cursor blinking at 1.6 Hz.
std::vector<FormaPatron> card_pattern(ImVec2 min, ImVec2 max, double t);

}  // namespace kv::ui
