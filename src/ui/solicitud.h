// The incoming-request dialog: who asks to connect, which permissions to grant, whether to
// remember the technician, and the answer sent back on the request's one-shot channel.
// UI thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "estado/estado.h"

namespace kv::ui {

class Aplicacion;
class ContextoUi;

// How long the network side waits for the person's answer.
inline constexpr auto kEsperaSolicitud = std::chrono::seconds(60);

// The answer of one frame.
struct RespuestaSolicitud {
  enum Tipo : std::uint8_t { Ninguna, Rechazada, Aceptada } tipo = Ninguna;
  Permisos permisos;  // as ticked at the click (Aceptada)
};

// "Si no responde, se rechaza sola en {} s.": 60 minus the whole seconds since `cuando`,
// within [0, 60].
std::uint32_t segundos_para_rechazo(Instante cuando, Instante ahora);

// Carries out an answer: clears `mostrada`; on acceptance with `recordar` stores the
// technician as a remembered access (`ahora_unix` as both times) and saves the list; clears
// `recordar`; sends the answer once on a pending request's channel (a receiver that is gone
// drops it silently). Nothing happens for `Ninguna`.
void responder_solicitud(const RespuestaSolicitud& r, const ManejadorEstado& h, Repintador& gui,
                         bool& recordar, bool& mostrada, std::uint64_t ahora_unix);

// The frame's request step: resets the dialog's defaults while no request is held; else
// brings the window forward once per request, draws the modal "solicitud" and handles the
// answer. Returns, while a request is shown, the inner window height at which the whole
// dialog fits without scrolling.
std::optional<float> request_step(Aplicacion& app, ContextoUi& ui);

}  // namespace kv::ui
