/*
 * Draws the session title strip, centring each item in the strip's height, and runs its in-place
 * rename. `app.renombrando` holds the history id being renamed and the edited text. `start_rename`
 * fills it, `session_title` draws the editor over it each frame, and `rename_step` then saves or
 * drops it. `title_name` and `session_line` are pure helpers that build the shown texts.
 */
#include "ui/titulo_sesion.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/texto.h"
#include "ui/app.h"
#include "ui/barra_sesion.h"
#include "ui/estilo.h"
#include "ui/formatos.h"
#include "ui/volcado.h"
#include "ui/widgets.h"

namespace kv::ui {

// Example: an entry whose alias is only spaces shows its cleaned `equipo`; with no entry, the
// cleaned session name is shown.
std::string title_name(const std::vector<Conexion>& historial, std::string_view id, std::string_view nombre) {
  const Conexion* c = find_history_entry(historial, id);
  if (!c) return texto_limpio(nombre);
  const std::string alias = texto_limpio(c->alias);
  return recortar(alias).empty() ? texto_limpio(c->equipo) : alias;
}

// Example: 3725 seconds with `recordado` gives the route, the time as hh:mm:ss, then the
// remembered-access note.
std::string session_line(std::string_view ruta, std::uint64_t segundos, bool recordado) {
  return fmt::format("{} \u00b7 {}{}", ruta, format_hms(segundos),
                     recordado ? " \u00b7 acceso recordado" : "");
}

void start_rename(const std::vector<Conexion>& historial, const std::string& id,
                  std::optional<std::pair<std::string, std::string>>& renombrando) {
  const Conexion* c = find_history_entry(historial, id);
  // Rename mode starts even without a history entry, from empty text.
  renombrando = std::pair{id, c ? c->alias : std::string()};
}

void rename_step(Ajustes& ajustes, std::optional<std::pair<std::string, std::string>>& renombrando,
                 const EventosNombre& ev) {
  // When Enter or Guardar comes together with Escape, saving wins.
  if (!renombrando) return;
  if (ev.intro || ev.guardar) {
    rename_history_entry(ajustes, renombrando->first, renombrando->second);
    renombrando.reset();
  } else if (ev.escape) {
    renombrando.reset();
  }
}

void session_title(Aplicacion& app, const CopiaSesion& s) {
  const float alto = ImGui::GetContentRegionAvail().y;
  // Rounded to whole points so that text does not land between pixels.
  auto centrar = [&](float h) { ImGui::SetCursorPosY(std::round((alto - h) / 2)); };
  ImGui::SetCursorPos(ImVec2(0, 0));
  const ImU32 gris = rgb(color::kSecundario);

  // 1. The name, or its editor.
  const bool renombrando =
      app.ultima_conexion && app.renombrando && app.renombrando->first == *app.ultima_conexion;
  // Whether the editor's field lost the focus in the last frame; a new rename starts afresh.
  ImGuiStorage* mem = ImGui::GetStateStorage();
  // The flag is cleared in every frame that is not renaming, so a new rename grabs the focus
  // again.
  const ImGuiID perdio = ImGui::GetID("##perdio_nombre");
  if (!renombrando) mem->SetBool(perdio, false);
  if (renombrando) {
    ImGui::PushFont(fuente(Familia::Proporcional, tam::kCuerpo));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 5));
    centrar(ImGui::GetFrameHeight());
    // The field takes the focus back unless it has it, has just lost it, or another item is
    // being pressed (a click on "Guardar" must reach the button). The toolkit hands the focus
    // over at the next frame, which is asked for at once.
    if (ImGui::GetActiveID() == 0 && !mem->GetBool(perdio, false)) {
      ImGui::SetKeyboardFocusHere();
      app.repintador->pedir_repintado();
    }
    ImGui::SetNextItemWidth(200);
    const std::string pista = texto_limpio(s.nombre);
    // Typing edits `app.renombrando->second` directly; the session name is only the hint.
    const bool intro = ImGui::InputTextWithHint("##nombre", pista.c_str(), &app.renombrando->second,
                                                ImGuiInputTextFlags_EnterReturnsTrue);
    const bool perdio_foco = ImGui::IsItemDeactivated();
    mem->SetBool(perdio, perdio_foco);
    anotar_zona("campo_titulo");
    ImGui::PopStyleVar();
    EventosNombre ev;
    // Enter counts only as the field also gives up the focus. In that frame "Guardar" is not
    // drawn.
    if (intro && perdio_foco) {
      ev.intro = true;
    } else {
      ImGui::SameLine();
      centrar(28);
      ev.guardar = ImGui::Button("Guardar##nombre", ImVec2(0, 28));
      anotar_zona("guardar_titulo");
      // Key repeat is off, so a held Escape gives one event.
      ev.escape = !ev.guardar && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
    }
    ImGui::PopFont();
    // This may reset `app.renombrando`; nothing below reads it.
    rename_step(app.ajustes, app.renombrando, ev);
  } else if (app.ultima_conexion) {
    const std::string nombre = title_name(app.ajustes.historial, *app.ultima_conexion, s.nombre);
    centrar(medir_texto("Ag", Familia::Negrita, tam::kCuerpo).y);
    etiqueta(nombre, Familia::Negrita, tam::kCuerpo, rgb(color::kTexto));
    const bool hover = ImGui::IsItemHovered();
    if (hover) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      ImGui::SetTooltip("%s", TEXTO_AYUDA_NOMBRE);
    }
    // A click on the name or on "Nombrar" both start renaming the last connection.
    bool empezar = hover && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    anotar_zona("nombre_sesion");
    anotar_texto("nombre_sesion", nombre);
    ImGui::SameLine();
    centrar(medir_texto("Ag", Familia::Proporcional, 12.0f).y + 4);
    empezar = flat_button("Nombrar", 12.0f, gris) || empezar;
    anotar_zona("nombrar_sesion");
    if (empezar) start_rename(app.ajustes.historial, *app.ultima_conexion, app.renombrando);
  } else {
    const std::string nombre = texto_limpio(s.nombre);
    centrar(medir_texto("Ag", Familia::Negrita, tam::kCuerpo).y);
    etiqueta(nombre, Familia::Negrita, tam::kCuerpo, rgb(color::kTexto));
    anotar_texto("nombre_sesion", nombre);
  }

  // 2. Direct (green), or through the relay or not answering (amber).
  ImGui::SameLine();
  centrar(10);
  // Green only with no relay hint (`consejo` empty) and a peer that answers.
  status_dot(s.consejo.empty() && !s.sin_respuesta ? rgb(color::kVerde) : rgb(color::kAmbar));

  // 3. View only.
  if (!s.permisos.control) {
    ImGui::SameLine();
    centrar(medir_texto(TEXTO_SOLO_VER, Familia::Proporcional, 12.0f).y);
    etiqueta(TEXTO_SOLO_VER, Familia::Proporcional, 12.0f, rgb(color::kAmbar));
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", TEXTO_AYUDA_SOLO_VER);
    anotar_zona("solo_ver");
  }

  // 4. Route and time, cut to the room left.
  bool recordado;
  {
    // The state lock is held only to read one flag, and is released before any drawing.
    GuardaEstado g = lock_state(app.estado_compartido);
    recordado = g->sesion_saliente && g->sesion_saliente->recordado;
  }
  const auto segundos = std::chrono::duration_cast<std::chrono::seconds>(Reloj::now() - s.inicio).count();
  // A start time later than now counts as 0 seconds.
  const std::string linea = session_line(s.ruta, std::uint64_t(std::max<long long>(segundos, 0)), recordado);
  ImGui::SameLine();
  centrar(medir_texto(linea, Familia::Proporcional, 12.0f).y);
  // The line is cut to the width left on the strip, shown whole on hover and recorded whole.
  const float sitio = std::max(0.0f, ImGui::GetContentRegionAvail().x);
  etiqueta(cut_to_width(linea, 12.0f, sitio), Familia::Proporcional, 12.0f, gris);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", linea.c_str());
  anotar_texto("linea_sesion", linea);
}

}  // namespace kv::ui
