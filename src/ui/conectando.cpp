/*
 * Shows the modal "conectando" while the shared phase is `Conectando`, using the step text copied
 * out under the state lock, and turns a click on "Cancelar" into cancelar_conexion. Cancelling
 * first stops the connect task. It then takes any session the task already installed out of the
 * shared state and resets `remoto`, which ends the `Conectando` phase, so the dialog is gone on
 * the next frame.
 */
#include "ui/conectando.h"

#include <imgui.h>

#include <optional>
#include <string>

#include "ui/app.h"
#include "ui/dialogos.h"
#include "ui/estilo.h"
#include "ui/red_arranque.h"
#include "ui/volcado.h"
#include "ui/widgets.h"

namespace kv::ui {

namespace {
constexpr float kAncho = 340;
constexpr float kMargen = 32;
}  // namespace

bool connecting_dialog(std::string_view texto) {
  ImGui::PushItemWidth(kAncho);
  const float x0 = ImGui::GetCursorPosX();
  const float y0 = ImGui::GetCursorPosY();
  spinner(22, rgb(color::kVerde));
  ImGui::SameLine();
  ImGui::SetCursorPosY(y0 + 4);
  ImGui::PushTextWrapPos(x0 + kAncho);
  ImGui::PushFont(fuente(Familia::Proporcional, 14.0f));
  // A string_view need not end in a null character, so its length is passed through the "%.*s"
  // format.
  ImGui::TextWrapped("%.*s", int(texto.size()), texto.data());
  ImGui::PopFont();
  ImGui::PopTextWrapPos();
  espacio(8);
  const float ancho_boton = ImGui::CalcTextSize("Cancelar").x + ImGui::GetStyle().FramePadding.x * 2;
  // Right-aligns "Cancelar" with the 340-point text column by subtracting the label width plus the
  // frame padding on both sides.
  ImGui::SetCursorPosX(x0 + kAncho - ancho_boton);
  const bool cancelar = ImGui::Button("Cancelar");
  anotar_zona("cancelar");
  ImGui::PopItemWidth();
  return cancelar;
}

void cancelar_conexion(Aplicacion& app) {
  if (app.tarea_conectar) {
    app.tarea_conectar->abortar();
    app.tarea_conectar.reset();
  }
  std::optional<Sesion> sesion;
  {
    GuardaEstado g = lock_state(app.estado_compartido);
    sesion = std::move(g->sesion_saliente);
    // Moving out of an optional leaves it engaged, so this reset is needed for the state to hold
    // no outgoing session.
    g->sesion_saliente.reset();
    g->remoto = Remoto{};
  }
  // A session installed just before the click: the other computer must not keep its side
  // open until the transport gives up.
  if (sesion) cerrar_enlace(sesion->enlace, "fin");
  sesion.reset();
  if (app.repintador) app.repintador->pedir_repintado();
}

void connecting_step(Aplicacion& app) {
  std::optional<std::string> texto;
  {
    GuardaEstado g = lock_state(app.estado_compartido);
    // Only the `Conectando` phase yields text; any other phase skips the dialog for this frame.
    if (const auto* c = std::get_if<Conectando>(&g->remoto.fase)) texto = c->paso;
  }
  if (!texto) return;
  bool cancelar = false;
  const MarcoDialogo marco{kAncho + 2 * kMargen, std::nullopt, 120, {kMargen, kMargen, kMargen, kMargen}, 12};
  // Neither the backdrop nor Escape closes it: only "Cancelar" stops the attempt.
  dialogo_modal("conectando", marco, [&] { cancelar = connecting_dialog(*texto); });
  if (cancelar) cancelar_conexion(app);
}

}  // namespace kv::ui
