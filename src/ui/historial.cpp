/*
 * Draws the history of recent connections as a searchable list and turns clicks into outputs that
 * are applied only after drawing. `history_page` filters the entries with the normalised search
 * and draws each match in one of three forms, chosen by the ids in `renombrando` and `por_quitar`:
 * the normal row with its buttons, the rename editor, or the removal question. The row helpers
 * only fill `SalidasHistorial`, where an empty id or string means "cancel".
 * `apply_history_outcomes` then renames, removes and saves, or picks a connect target.
 * `history_dialog` wraps the page in a dialog and closes it on Escape only when no edit was in
 * progress.
 */
#include "ui/historial.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "base/codigo.h"
#include "base/texto.h"
#include "ui/app.h"
#include "ui/conectar.h"
#include "ui/dialogos.h"
#include "ui/estilo.h"
#include "ui/formatos.h"
#include "ui/pagina.h"
#include "ui/volcado.h"
#include "ui/widgets.h"

namespace kv::ui {

namespace {

// Used so that a code can be found with or without its dashes: "123-456" becomes "123456".
std::string sin_guiones(std::string_view s) {
  std::string r;
  for (char c : s)
    if (c != '-') r.push_back(c);
  return r;
}

bool contiene(std::string_view texto, std::string_view busqueda) {
  // Only the searched text is cleaned and lower-cased here; the search must already be normalised,
  // which `history_page` does before filtering.
  return a_minusculas(texto_limpio(texto)).find(busqueda) != std::string::npos;
}

// True when the alias has visible characters and names the computer otherwise.
bool alias_distinto(const Conexion& c) {
  // An alias made only of spaces counts as no alias.
  const std::string_view alias = recortar(c.alias);
  return !alias.empty() && c.alias != c.equipo;
}

}  // namespace

std::string normalizar_busqueda(std::string_view busqueda) {
  // Invalid UTF-8 is replaced, then the text is trimmed and lower-cased: "  PC-Casa " becomes
  // "pc-casa".
  return a_minusculas(std::string(recortar(utf8_con_reemplazo(busqueda))));
}

bool history_matches_search(const Conexion& c, std::string_view busqueda) {
  if (contiene(nombre_reciente(c), busqueda) || contiene(c.equipo, busqueda) || contiene(c.codigo, busqueda))
    return true;
  // A last try with the dashes removed on both sides: code "123-456-789" and search "3456" fail
  // the plain tests but match "123456789".
  return a_minusculas(texto_limpio(sin_guiones(c.codigo))).find(sin_guiones(busqueda)) != std::string::npos;
}

std::string linea_conteo(std::size_t coinciden, std::size_t total, bool con_busqueda) {
  // While searching, the line shows matches against the total, such as "3 de 10".
  if (con_busqueda) return fmt::format("{} de {}", coinciden, total);
  return fmt::format("{}. Pulse uno para conectarse.", contar(total, "equipo", "equipos"));
}

std::string linea_equipo(const Conexion& c) {
  const std::string codigo = entry_code_text(c.codigo, c.id);
  // When an alias differs, the computer's name goes before the code; otherwise the line shows only
  // the code.
  if (alias_distinto(c)) return fmt::format("{} \u00b7 {}", texto_limpio(c.equipo), codigo);
  return codigo;
}

std::string linea_ultima(const Conexion& c) {
  // Example output: "Última: <local date> · 3 veces · acceso recordado"; a count of 1 gives "vez".
  return fmt::format("\u00daltima: {} \u00b7 {} {}{}", format_local_date(std::int64_t(c.ultima)), c.veces,
                     c.veces == 1 ? "vez" : "veces", c.recordado ? " \u00b7 acceso recordado" : "");
}

namespace {

// The height of every row in each of its three forms; 30-point buttons are centred by (62 - 30) /
// 2 = 16 points.
constexpr float kAltoFila = 62.0f;

void texto_en(ImDrawList* dl, float tamano, ImVec2 pos, ImU32 col, std::string_view t) {
  dl->AddText(fuente(Familia::Proporcional, tamano), tamano, pos, col, t.data(), t.data() + t.size());
}

// A button with the given fill, text colour and border, at least 30 points high.
bool boton(const char* texto, ImU32 fondo, ImU32 letra, ImU32 borde) {
  ImGui::PushFont(fuente(Familia::Proporcional, 13.0f));
  ImGui::PushStyleColor(ImGuiCol_Button, fondo);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered,
                        fondo == rgb(color::kBlanco) ? rgb(color::kHoverSuave) : fondo);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, fondo == rgb(color::kBlanco) ? rgb(color::kSeleccion) : fondo);
  ImGui::PushStyleColor(ImGuiCol_Text, letra);
  ImGui::PushStyleColor(ImGuiCol_Border, borde);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, borde ? 1.0f : 0.0f);
  const bool r = ImGui::Button(texto, ImVec2(0, 30));
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
  return r;
}

float ancho_boton(const char* texto) {
  return medir_texto(texto, Familia::Proporcional, 13.0f).x + 2 * ImGui::GetStyle().FramePadding.x;
}

void history_row(const Conexion& c, std::size_t i, SalidasHistorial& salidas) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // Leaves 150 points on the right for the Nombrar and close buttons; at least 1 point, since an
  // invisible button cannot have zero size.
  const ImVec2 tam(std::max(1.0f, ImGui::GetContentRegionAvail().x - 150), kAltoFila);
  const bool clic = ImGui::InvisibleButton("##fila", tam);
  const bool encima = ImGui::IsItemHovered();
  anotar_zona("fila_historial" + std::to_string(i));
  if (encima) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Clips the three lines to the button's rectangle so long names cannot run under the buttons.
  dl->PushClipRect(p, ImVec2(p.x + tam.x, p.y + tam.y), true);
  texto_en(dl, 15.0f, ImVec2(p.x, p.y + 4), encima ? rgb(color::kVerde) : rgb(color::kTexto),
           nombre_reciente(c));
  const std::string l2 = linea_equipo(c);
  const float h2 = medir_texto(l2, Familia::Proporcional, 12.5f).y;
  // The second line is centred 5 points below the middle: with a text height of 15 its top is at
  // p.y + 31 + 5 - 7.5 = p.y + 28.5.
  texto_en(dl, 12.5f, ImVec2(p.x, p.y + tam.y / 2 + 5 - h2 / 2), rgb(color::kSecundario), l2);
  const std::string l3 = linea_ultima(c);
  const float h3 = medir_texto(l3, Familia::Proporcional, 12.5f).y;
  texto_en(dl, 12.5f, ImVec2(p.x, p.y + tam.y - 4 - h3), rgb(color::kSecundario), l3);
  dl->PopClipRect();
  // Only an output; the connection target is set later, in `apply_history_outcomes`.
  if (clic) salidas.conectar = std::pair{entry_code_text(c.codigo, c.id), c.id};
}

void history_row_actions(const Conexion& c, std::size_t i, float y, float derecha,
                         std::optional<std::pair<std::string, std::string>>& renombrando,
                         std::optional<std::string>& por_quitar) {
  const float x_cerrar = derecha - 30;
  // The close button sits 30 points from the right edge, and Nombrar sits 8 points to its left,
  // both centred vertically in the row.
  ImGui::SetCursorPos(ImVec2(x_cerrar - 8 - ancho_boton("Nombrar"), y + (kAltoFila - 30) / 2));
  if (boton("Nombrar", rgb(color::kBlanco), rgb(color::kTexto), rgb(color::kBorde))) {
    // Opening the editor cancels any removal question and the reverse below, so at most one row
    // leaves its normal form.
    renombrando = std::pair{c.id, c.alias};
    por_quitar.reset();
  }
  anotar_zona("nombrar" + std::to_string(i));
  ImGui::SetCursorPos(ImVec2(x_cerrar, y + (kAltoFila - 30) / 2));
  if (square_icon_button(icono::kCerrar, "Quitar del historial")) {
    por_quitar = c.id;
    renombrando.reset();
  }
  anotar_zona("quitar" + std::to_string(i));
}

void history_remove_confirm(const Conexion& c, float y, float derecha, SalidasHistorial& salidas) {
  const std::string pregunta = fmt::format("\u00bfQuitar \u00ab{}\u00bb del historial?", nombre_reciente(c));
  const float x0 = ImGui::GetCursorPosX();
  const float h = medir_texto(pregunta, Familia::Proporcional, 14.0f).y;
  ImGui::SetCursorPos(ImVec2(x0, y + (kAltoFila - h) / 2));
  const float x_no = derecha - ancho_boton("No");
  const float x_quitar = x_no - 8 - ancho_boton("Quitar");
  ImGui::PushClipRect(ImGui::GetCursorScreenPos(),
                      ImVec2(ImGui::GetCursorScreenPos().x + std::max(0.0f, x_quitar - 8 - x0), 1e6f), true);
  etiqueta(pregunta, Familia::Proporcional, 14.0f, rgb(color::kTexto));
  ImGui::PopClipRect();
  ImGui::SetCursorPos(ImVec2(x_quitar, y + (kAltoFila - 30) / 2));
  if (boton("Quitar", rgb(color::kError), rgb(color::kBlanco), 0)) salidas.quitar = c.id;
  anotar_zona("confirmar_quitar");
  ImGui::SetCursorPos(ImVec2(x_no, y + (kAltoFila - 30) / 2));
  if (boton("No", rgb(color::kBlanco), rgb(color::kTexto), rgb(color::kBorde)))
    salidas.quitar = std::string();
  anotar_zona("no_quitar");
}

void history_rename_editor(const Conexion& c, std::pair<std::string, std::string>& editado, float y,
                           float derecha, SalidasHistorial& salidas) {
  const float x0 = ImGui::GetCursorPosX();
  const float ancho = std::max(40.0f, ImGui::GetContentRegionAvail().x - 170);
  ImGuiStorage* mem = ImGui::GetStateStorage();
  // A flag kept in ImGui's per-window storage under the row's id scope, carried from one frame to
  // the next.
  const ImGuiID perdio = ImGui::GetID("##perdio_alias");
  ImGui::PushFont(fuente(Familia::Proporcional, 14.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 6));
  const float alto_campo = ImGui::GetFrameHeight();
  ImGui::SetCursorPos(ImVec2(x0, y + (kAltoFila - alto_campo) / 2));
  // The field takes the focus unless it has it, just lost it, or another item is being used.
  if (ImGui::GetActiveID() == 0 && !mem->GetBool(perdio, false)) ImGui::SetKeyboardFocusHere();
  ImGui::SetNextItemWidth(ancho);
  const std::string pista = texto_limpio(c.equipo);
  const bool intro = ImGui::InputTextWithHint("##alias", pista.c_str(), &editado.second,
                                              ImGuiInputTextFlags_EnterReturnsTrue);
  // `IsItemDeactivated` is true only on the frame the field stops being edited, and that is what
  // the flag holds for the next frame.
  mem->SetBool(perdio, ImGui::IsItemDeactivated());
  anotar_zona("campo_alias");
  ImGui::PopStyleVar();
  ImGui::PopFont();
  // Cancelar sits flush with the right edge and Guardar 8 points to its left.
  const float x_cancelar = derecha - ancho_boton("Cancelar");
  const float x_guardar = x_cancelar - 8 - ancho_boton("Guardar");
  ImGui::SetCursorPos(ImVec2(x_guardar, y + (kAltoFila - 30) / 2));
  const bool guardar = boton("Guardar", rgb(color::kTexto), rgb(color::kBlanco), 0);
  anotar_zona("guardar_alias");
  ImGui::SetCursorPos(ImVec2(x_cancelar, y + (kAltoFila - 30) / 2));
  const bool cancelar = boton("Cancelar", rgb(color::kBlanco), rgb(color::kTexto), rgb(color::kBorde));
  anotar_zona("cancelar_alias");
  // Enter in the field counts like Guardar; when no save is requested, Cancelar sends an empty
  // pair, which the apply step treats as "close the editor".
  if (guardar || intro)
    salidas.renombrar = std::pair{c.id, editado.second};
  else if (cancelar)
    salidas.renombrar = std::pair{std::string(), std::string()};
}

}  // namespace

void history_page(float ancho_pagina, const std::vector<Conexion>& historial, std::string& busqueda,
                  std::optional<std::pair<std::string, std::string>>& renombrando,
                  std::optional<std::string>& por_quitar, SalidasHistorial& salidas) {
  const float ancho = ancho_pagina - 12;
  const float x0 = ImGui::GetCursorScreenPos().x;
  Columna columna(x0, x0 + ancho);
  ImGui::BeginGroup();
  styled_text_field("##busqueda", busqueda, "Buscar por nombre o c\u00f3digo");
  anotar_zona("buscar");
  const std::string b = normalizar_busqueda(busqueda);
  std::vector<std::size_t> coinciden;
  for (std::size_t i = 0; i < historial.size(); ++i)
    if (b.empty() || history_matches_search(historial[i], b)) coinciden.push_back(i);
  etiqueta(linea_conteo(coinciden.size(), historial.size(), !b.empty()), Familia::Proporcional, 12.5f,
           rgb(color::kSecundario));
  for (std::size_t i : coinciden) {
    const Conexion& c = historial[i];
    ImGui::PushID(int(i));
    espacio(2);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y + 0.5f), ImVec2(p.x + ancho, p.y + 0.5f),
                                        rgb(color::kBorde));
    ImGui::Dummy(ImVec2(ancho, 1));
    const float y = ImGui::GetCursorPosY();
    const float derecha = ImGui::GetCursorPosX() + ancho;
    // Rows are matched to the edit states by id, not by position, so the filter does not shift
    // which row is being edited.
    if (renombrando && renombrando->first == c.id) {
      history_rename_editor(c, *renombrando, y, derecha, salidas);
    } else if (por_quitar && *por_quitar == c.id) {
      history_remove_confirm(c, y, derecha, salidas);
    } else {
      history_row(c, i, salidas);
      history_row_actions(c, i, y, derecha, renombrando, por_quitar);
    }
    // Every form places its widgets with SetCursorPos, so the cursor goes back to the row's top
    // and a full-height Dummy reserves exactly one row.
    ImGui::SetCursorPosY(y);
    ImGui::Dummy(ImVec2(ancho, kAltoFila));
    ImGui::PopID();
  }
  // Also shown when the history itself is empty.
  if (coinciden.empty()) {
    espacio(8);
    etiqueta("Nada coincide con la b\u00fasqueda.", Familia::Proporcional, 13.5f, rgb(color::kSecundario));
  }
  ImGui::EndGroup();
}

void apply_history_outcomes(Aplicacion& app, SalidasHistorial s) {
  if (s.renombrar) {
    // An empty id is a cancel: the editor closes without renaming anything.
    if (!s.renombrar->first.empty())
      rename_history_entry(app.ajustes, s.renombrar->first, s.renombrar->second);
    app.renombrando.reset();
  }
  if (s.quitar) {
    if (!s.quitar->empty()) {
      // Removes every entry with that id, then writes the settings.
      std::erase_if(app.ajustes.historial, [&](const Conexion& c) { return c.id == *s.quitar; });
      save_settings(app.ajustes);
    }
    app.por_quitar.reset();
  }
  if (s.conectar) {
    set_connect_target(app, std::move(s.conectar->first), std::move(s.conectar->second));
    // Choosing a row to connect to also closes the dialog.
    app.historial_abierto = false;
  }
}

void history_dialog(Aplicacion& app) {
  if (!app.historial_abierto) return;
  // Escape closes the dialog only if no rename or removal question was open when the frame began,
  // so Escape during an edit leaves the dialog open.
  const bool ocupado = app.renombrando || app.por_quitar;  // as the frame found it
  SalidasHistorial salidas;
  // Escape is the page's own rule below.
  const bool cerrar =
      page_dialog("historial", 560, "Recientes", "Historial de conexiones", false, [&](float ancho) {
        history_page(ancho, app.ajustes.historial, app.busqueda_historial, app.renombrando, app.por_quitar,
                     salidas);
      });
  const bool conecta = salidas.conectar.has_value();
  apply_history_outcomes(app, std::move(salidas));
  // The dialog is already closed by the connect choice, so Escape is not checked on this frame.
  if (conecta) return;
  const bool escape = escape_pulsado();
  if (cerrar || (escape && !ocupado)) {
    app.historial_abierto = false;
    app.renombrando.reset();
    app.por_quitar.reset();
  }
}

}  // namespace kv::ui
