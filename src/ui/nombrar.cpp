/*
 * Runs the "name this connection" prompt shown after a session ends. Each frame the pending (id,
 * text) pair is taken out of the application and drawn in a modal. It is put back only while the
 * outcome stays Seguir, so skipping or saving ends the prompt. The choice of outcome and its
 * effect on the settings are plain functions apart from the drawing.
 */
#include "ui/nombrar.h"

#include <imgui.h>
#include <imgui_internal.h>

#include "base/texto.h"
#include "ui/app.h"
#include "ui/dialogos.h"
#include "ui/estilo.h"
#include "ui/volcado.h"
#include "ui/widgets.h"

namespace kv::ui {

// Later checks win: Escape beats save or Enter, which beat skip. Guardar clicked together with
// Escape gives Omitir.
ResultadoNombrar decidir_nombrar(bool omitir, bool guardar, bool intro, bool escape) {
  ResultadoNombrar r = ResultadoNombrar::Seguir;
  if (omitir) r = ResultadoNombrar::Omitir;
  if (guardar || intro) r = ResultadoNombrar::Guardar;
  if (escape) r = ResultadoNombrar::Omitir;
  return r;
}

std::string pista_nombrar(const std::vector<Conexion>& historial, std::string_view id) {
  const Conexion* c = find_history_entry(historial, id);
  // The hint is the stored computer name with controls removed and invalid UTF-8 replaced; without
  // one it reads "Nombre".
  if (c && !c->equipo.empty()) return sin_controles(utf8_con_reemplazo(c->equipo));
  return "Nombre";
}

namespace {

bool boton_ancho(const char* texto, float ancho, ImU32 fondo, ImU32 hover, ImU32 letra, ImU32 borde) {
  ImGui::PushFont(fuente(Familia::Proporcional, 14.5f));
  ImGui::PushStyleColor(ImGuiCol_Button, fondo);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, hover);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, hover);
  ImGui::PushStyleColor(ImGuiCol_Text, letra);
  ImGui::PushStyleColor(ImGuiCol_Border, borde);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, borde ? 1.0f : 0.0f);
  const bool r = ImGui::Button(texto, ImVec2(ancho, 38));
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
  return r;
}

}  // namespace

void name_dialog_buttons(ResultadoNombrar& salida) {
  const float ancho = (ImGui::GetContentRegionAvail().x - 8) / 2;
  const bool omitir = boton_ancho("Omitir", ancho, rgb(color::kBlanco), rgb(color::kHoverSuave),
                                  rgb(color::kTexto), rgb(color::kBorde));
  anotar_zona("omitir");
  ImGui::SameLine(0, 8);
  const bool guardar =
      boton_ancho("Guardar", ancho, rgb(color::kTexto), rgb(0x1C221E), rgb(color::kBlanco), 0);
  anotar_zona("guardar_nombre");
  if (omitir) salida = ResultadoNombrar::Omitir;
  if (guardar) salida = ResultadoNombrar::Guardar;
}

void name_connection_dialog(std::string& texto, std::string_view pista, ResultadoNombrar& salida) {
  const float x0 = ImGui::GetCursorScreenPos().x;
  Columna columna(x0, x0 + 380);
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(380, 0));
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
  etiqueta("Sesi\u00f3n terminada", Familia::Proporcional, 14.0f, rgb(color::kVerde));
  etiqueta_espaciada("Nombrar esta conexi\u00f3n", Familia::Negrita, 22.0f, rgb(color::kTexto), -0.5f);
  etiqueta("As\u00ed la encontrar\u00e1 en Recientes la pr\u00f3xima vez.", Familia::Proporcional, 13.5f,
           rgb(color::kSecundario));
  // The field takes the focus unless it has it, just lost it, or another item is being used.
  ImGuiStorage* mem = ImGui::GetStateStorage();
  const ImGuiID perdio = ImGui::GetID("##perdio_nombre");
  // The flag stored under "##perdio_nombre" remembers a focus loss from the previous frame, so
  // clicking away from the field is not undone by taking the focus back at once.
  if (ImGui::GetActiveID() == 0 && !mem->GetBool(perdio, false)) ImGui::SetKeyboardFocusHere();
  const std::string hint(pista);
  const RespuestaCampo r = styled_text_field("##nombre", texto, hint.c_str());
  mem->SetBool(perdio, r.perdio_foco);
  anotar_zona("campo_nombre");
  espacio(4);
  name_dialog_buttons(salida);
  // Enter saves even if a button reported something else this frame.
  if (r.intro) salida = ResultadoNombrar::Guardar;
  ImGui::EndGroup();
}

void apply_naming_outcome(Ajustes& ajustes, std::optional<std::pair<std::string, std::string>>& pendiente,
                          std::pair<std::string, std::string> prompt, ResultadoNombrar r) {
  switch (r) {
    case ResultadoNombrar::Seguir:
      pendiente = std::move(prompt);
      return;
    case ResultadoNombrar::Omitir:
      return;
    case ResultadoNombrar::Guardar: {
      const Conexion* c = find_history_entry(ajustes.historial, prompt.first);
      const std::string equipo = c ? c->equipo : std::string();
      const std::string_view n = recortar(prompt.second);
      // A trimmed name equal to the stored computer name is passed as an empty name rather than as
      // a copy of it.
      rename_history_entry(ajustes, prompt.first, n == equipo ? std::string_view() : n);
      return;
    }
  }
}

void name_dialog_step(Aplicacion& app) {
  if (!app.nombrar_conexion) return;
  // The prompt is moved out and cleared, so it ends unless apply_naming_outcome puts it back on
  // Seguir.
  std::pair<std::string, std::string> prompt = std::move(*app.nombrar_conexion);
  app.nombrar_conexion.reset();
  const std::string pista = pista_nombrar(app.ajustes.historial, prompt.first);
  ResultadoNombrar salida = ResultadoNombrar::Seguir;
  MarcoDialogo m{380 + 48, std::nullopt, 120, {24, 24, 20, 20}, 12};
  m.escape = false;  // Escape is the dialog's own outcome; a click outside does nothing
  dialogo_modal("nombrar", m, [&] { name_connection_dialog(prompt.second, pista, salida); });
  const bool escape = escape_pulsado();
  // The dialog's result is fed back with Enter already folded in, so Escape, read after the modal,
  // still overrides it.
  salida =
      decidir_nombrar(salida == ResultadoNombrar::Omitir, salida == ResultadoNombrar::Guardar, false, escape);
  apply_naming_outcome(app.ajustes, app.nombrar_conexion, std::move(prompt), salida);
}

}  // namespace kv::ui
