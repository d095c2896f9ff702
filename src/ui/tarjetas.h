// The command cards of the terminal and assistant panel: the technician's own commands, the
// assistant's proposals and its requests to see the screen, each with its state, the
// assistant's reason, the command, its output, and on a waiting proposal the buttons that
// decide it. A card only reads the console record; the one thing it changes is the proposal's
// entry in `aprobaciones`, whose channel carries the decision to the assistant's task, which
// then moves the card on. UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "estado/estado.h"

namespace kv::ui {

// The proposal being edited and the text in its editor; no text means nothing is edited.
struct Edicion {
  std::uint64_t id = 0;
  std::optional<std::string> texto;
  friend bool operator==(const Edicion&, const Edicion&) = default;
};

// A card's output as lines: a line ends at "\n", a "\r" right before it is not part of the
// line, and a final line break opens no further line. The views point into `salida`.
std::vector<std::string_view> split_output_lines(std::string_view salida);

// Outputs of this many lines or more are shown cut, with a button for the rest.
inline constexpr std::size_t LINEAS_LARGA = 15;

// What the output block shows: the whole output when `completa` or when it has fewer than
// 15 lines, else its first 14 lines joined by "\n"; `lineas` is the line count and `boton`
// whether the "Ver todo" / "Ver menos" button goes under the block.
struct SalidaVisible {
  std::string texto;
  std::size_t lineas = 0;
  bool boton = false;
  friend bool operator==(const SalidaVisible&, const SalidaVisible&) = default;
};
SalidaVisible visible_output(std::string_view salida, bool completa);

// The title of a card: "La IA pide ver la pantalla", "La IA propone" or "Usted".
std::string_view card_title(const ComandoConsola& c);

// The status at the right end of a card's header: its text, its colour (#RRGGBB) and whether
// a spinner stands at its right.
struct EstadoVisible {
  std::string texto;
  std::uint32_t color = 0;
  bool spinner = false;
  friend bool operator==(const EstadoVisible&, const EstadoVisible&) = default;
};
EstadoVisible command_status(const ComandoConsola& c);

// The decision slot of one card in one frame, filled by at most one button: run (with the
// text to run; empty for a screenshot request), refuse, or leave the editor.
struct EjecutarPropuesta {
  std::uint64_t id = 0;
  std::string texto;
};
struct RechazarPropuesta {
  std::uint64_t id = 0;
};
struct DejarDeEditar {};
using Ranura = std::variant<std::monostate, EjecutarPropuesta, RechazarPropuesta, DejarDeEditar>;

// The decision a filled slot delivers, after the edit in progress has been closed (whatever
// the slot holds); none for an empty slot or the leave-editing mark.
std::optional<std::pair<std::uint64_t, Decision>> close_edit_for_slot(const Ranura& ranura, Edicion& edicion);

// Carries out a filled slot: closes the edit, takes the proposal's channel out of
// `aprobaciones` under the lock and sends the decision after releasing it. A proposal that no
// longer waits (decided, stopped or reset meanwhile) gets nothing.
void carry_out_slot(const Ranura& ranura, Edicion& edicion, const ContextoEstado& ctx);

// Why a proposal of the assistant waits although it may only read: on a computer that reports
// Windows nothing runs by itself. None for every other card.
std::optional<std::string_view> approval_note(const ComandoConsola& tarjeta, bool unix);

// Draws one card (a copy taken this frame) inside the card frame the conversation list makes,
// and carries out what its buttons decided. `unix`: the session's computer is no Windows one.
void command_entry(const ComandoConsola& tarjeta, const ContextoEstado& ctx, Edicion& edicion,
                   std::set<std::uint64_t>& salidas_completas, bool unix);

}  // namespace kv::ui
