// The lower part of the terminal and assistant panel: the mode bar ("IA" / "Comando",
// "Enviar captura", "Detener"), the attached screenshot's row, the input row, and what a
// submitted text starts (a command on the assisted computer, or a request to the assistant).
// UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "asistente/agente.h"
#include "ui/texturas.h"

namespace kv::ui {

class Aplicacion;

// The screenshot attached to the next assistant request: the JPEG as captured, sent to the
// assistant, and its thumbnail, the texture "captura-adjunta".
struct Adjunto {
  std::string jpeg;
  ManejadorTextura miniatura;
};

inline constexpr const char* TEXTURA_ADJUNTO = "captura-adjunta";

// The thumbnail's size for a picture of `ancho` × `alto`: the picture scaled by
// min(160 / ancho, 100 / alto), each side rounded half away from zero and at least 1, so that
// it fits in 160 × 100 with the picture's proportions.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t ancho, std::uint32_t alto);

// The JPEG's picture (at most 1568 on a side) scaled to its thumbnail size with the screen's
// triangle filter; none when it does not decode.
std::optional<ImagenRgba> thumbnail_of(const std::string& jpeg);

// The hover text of "Enviar captura".
std::string_view attach_hint(bool es_deepseek, bool hay_imagen);

// Whether the input row asks for a submit this frame: a click on the send button, or Enter
// that took the focus from the field while the row is not busy.
bool submit_requested(bool clic, bool perdio_foco, bool intro, bool ocupado);

// What a submitted text starts, taken from the panel's fields.
struct ComandoManual {
  std::string texto;
};
struct PreguntaIA {
  std::string texto;
  std::optional<std::string> captura;  // the attached JPEG
  std::string clave;
};
using Envio = std::variant<std::monostate, ComandoManual, PreguntaIA>;

// Takes the submitted text out of the input (which becomes empty) and, in mode "IA", the
// attachment (its texture released) and a copy of the key. Mode "IA" without a key gives
// nothing. The text is trimmed; the caller has checked that it is not empty.
Envio take_submission(Aplicacion& app);

// Carries out a submission: the technician's command with its card, or the assistant's
// request with the context made on the first one.
void start_submission(Aplicacion& app, Envio envio);

// "Detener": the assistant's waiting and running cards stopped, the note, the run aborted and
// its open calls answered; an edit in progress is closed.
void stop_path(Aplicacion& app);

// Captures the assisted screen for the assistant and keeps it, with its thumbnail, as the
// attachment of the next request. Without a picture, or one that does not decode, nothing
// changes.
void attach_screenshot(Aplicacion& app);

// Drops the attachment and releases its texture.
void drop_attachment(Aplicacion& app);

// The assistant's context of the panel's runs.
EntornoAsistente assistant_environment(const Aplicacion& app);

// The widgets, in the panel's order.
void attachment_row(Aplicacion& app);
void assistant_mode_bar(bool hay_clave, Aplicacion& app, bool es_deepseek, bool en_marcha);
// True when a submit was asked for with a non-blank text. Without `control` (a view-only
// session) the field and its send button are disabled.
bool assistant_input_row(std::string& texto, bool modo_ia, bool en_marcha, bool control = true);
// The input field takes the keyboard focus at its next drawing (when enabled).
void focus_assistant_input();
// How much taller than its one-line 38 points the input row stands with `texto` in the field
// (one line more per line of the text, up to the field's limit) and, while a paste stands
// refused, with the line that says so under it. Called in the panel's window before the row.
float input_row_extra(std::string_view texto);

}  // namespace kv::ui
