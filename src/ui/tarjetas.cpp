/*
 * Draws the command cards of the conversation and turns their buttons into decisions on the
 * assistant's proposals. command_entry lays out one card from a copy of its record: header and
 * status, reason, Windows note, command text or editor, approval buttons, then the output. Its
 * buttons fill a per-frame Ranura, and after drawing, carry_out_slot closes any edit and passes a
 * run or refuse decision to decide_proposal. The edited proposal and the set of fully shown
 * outputs belong to the caller and last across frames. There is a single Edicion, so opening the
 * editor on one card moves it off any other.
 */
#include "ui/tarjetas.h"

#include <fmt/format.h>
#include <imgui.h>

#include "asistente/agente.h"
#include "base/texto.h"
#include "ui/campos.h"
#include "ui/estilo.h"
#include "ui/fuentes.h"
#include "ui/volcado.h"
#include "ui/widgets.h"

namespace kv::ui {

// For example, "a\r\nb\n" yields "a" and "b": the "\r" is dropped, and the loop ends at the final
// break without adding an empty line. An empty string yields no lines, and "\n" yields one empty
// line.
std::vector<std::string_view> split_output_lines(std::string_view salida) {
  std::vector<std::string_view> lineas;
  std::size_t i = 0;
  while (i < salida.size()) {
    const std::size_t fin = salida.find('\n', i);
    if (fin == std::string_view::npos) {
      lineas.push_back(salida.substr(i));
      break;
    }
    std::size_t largo = fin - i;
    // Only a "\r" right before the break is dropped; a "\r" anywhere else stays in the line.
    if (largo > 0 && salida[fin - 1] == '\r') --largo;
    lineas.push_back(salida.substr(i, largo));
    i = fin + 1;
  }
  return lineas;
}

SalidaVisible visible_output(std::string_view salida, bool completa) {
  const auto lineas = split_output_lines(salida);
  SalidaVisible v;
  v.lineas = lineas.size();
  // An output of 15 lines or more gets the button, whether or not it is shown whole.
  v.boton = lineas.size() >= LINEAS_LARGA;
  if (completa || !v.boton) {
    v.texto = std::string(salida);
    return v;
  }
  for (std::size_t k = 0; k + 1 < LINEAS_LARGA; ++k) {
    if (k) v.texto += '\n';
    v.texto += lineas[k];
  }
  return v;
}

std::string_view card_title(const ComandoConsola& c) {
  // A screenshot request is checked first, so its title wins over "La IA propone".
  if (c.pide_captura) return "La IA pide ver la pantalla";
  if (c.propuesto_por_ia) return "La IA propone";
  return "Usted";
}

EstadoVisible command_status(const ComandoConsola& c) {
  switch (c.estado) {
    case EstadoComando::EsperandoAprobacion:
      return {"Esperando su aprobaci\u00f3n", color::kAmbar, false};
    case EstadoComando::Ejecutando:
      return {"Ejecutando\u2026", color::kSecundario, true};
    case EstadoComando::Hecho:
      // With no exit code the status is a neutral "Hecho", and 0 gives green. Any other code, such
      // as 2, shows as "Código 2" in the error colour.
      if (!c.codigo_salida) return {"Hecho", color::kSecundario, false};
      if (*c.codigo_salida == 0) return {"Hecho", color::kVerdeOscuro, false};
      return {fmt::format("C\u00f3digo {}", *c.codigo_salida), color::kError, false};
    case EstadoComando::Rechazado:
      return {"Rechazado", color::kError, false};
    case EstadoComando::Detenido:
      return {"Detenido", color::kSecundario, false};
  }
  // Reached only for a value outside the listed states: an empty status with no spinner.
  return {};
}

std::optional<std::pair<std::uint64_t, Decision>> close_edit_for_slot(const Ranura& ranura,
                                                                      Edicion& edicion) {
  // An empty slot leaves the editor as it was.
  if (std::holds_alternative<std::monostate>(ranura)) return std::nullopt;
  // Any filled slot, DejarDeEditar included, closes the editor by dropping its text; the id stays,
  // but without text nothing counts as edited.
  edicion.texto.reset();
  if (const auto* e = std::get_if<EjecutarPropuesta>(&ranura))
    return std::pair{e->id, Decision{Decision::Tipo::Ejecutar, e->texto}};
  if (const auto* r = std::get_if<RechazarPropuesta>(&ranura))
    return std::pair{r->id, Decision{Decision::Tipo::Rechazar, {}}};
  return std::nullopt;
}

void carry_out_slot(const Ranura& ranura, Edicion& edicion, const ContextoEstado& ctx) {
  if (auto d = close_edit_for_slot(ranura, edicion))
    decide_proposal(ctx.estado, *ctx.gui, d->first, std::move(d->second));
}

namespace {

constexpr float kEspacioFilas = 6;

// The name under which a card's control is noted for the test dump.
std::string zona(const ComandoConsola& c, std::string_view que) {
  // For example, card 7 and "ejecutar" give "tarjeta_7_ejecutar".
  return fmt::format("tarjeta_{}_{}", c.id, que);
}

void command_status_label(const EstadoVisible& e, float derecha) {
  constexpr float kTam = 12.5f, kSpinner = 12.0f, kHueco = 6.0f;
  // The spinner and its gap add 18 points to the text's width.
  const float ancho =
      medir_texto(e.texto, Familia::Proporcional, kTam).x + (e.spinner ? kSpinner + kHueco : 0);
  // SameLine's own offset counts from the enclosing group's start; the cursor does not.
  ImGui::SameLine();
  // Moved right so that the status ends at `derecha`, but never left of where SameLine put it, so
  // a long title is not overlapped.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), derecha - ancho));
  ImGui::BeginGroup();
  etiqueta(e.texto, Familia::Proporcional, kTam, rgb(e.color));
  if (e.spinner) {
    ImGui::SameLine(0, kHueco);
    spinner(kSpinner, rgb(color::kVerde));
  }
  ImGui::EndGroup();
}

void command_entry_header(const ComandoConsola& c) {
  // The right edge is taken before the title moves the cursor.
  const float derecha = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  etiqueta(card_title(c), Familia::Negrita, 13.0f, rgb(color::kTexto));
  command_status_label(command_status(c), derecha);
}

void command_text_label(const ComandoConsola& c) {
  EstiloRecuadro e;
  e.fondo = rgb(0x030604);
  e.borde = 0;
  e.margen = ImVec2(10, 8);
  // Nothing of the command is invisible: a control or format character shows as the mark.
  const std::string visto = marcar_invisibles(c.editado ? *c.editado : c.texto);
  recuadro(e, [&] { texto_envuelto(visto, tam::kMono, rgb(color::kVerdeClaro)); });
  anotar_texto(zona(c, "comando"), visto);
  if (c.editado) etiqueta("Editado por usted", Familia::Proporcional, 12.0f, rgb(color::kSecundario));
}

bool boton(const ComandoConsola& c, const char* texto, bool elegido, std::string_view nombre,
           const char* ayuda = nullptr) {
  const bool r = choice_button(texto, elegido);
  hover_help(ayuda);
  anotar_zona(zona(c, nombre));
  return r;
}

void approval_buttons(const ComandoConsola& c, Ranura& ranura, Edicion& edicion) {
  if (c.pide_captura) {
    if (boton(c, "Enviar captura", true, "enviar_captura", "La IA ver\u00e1 la pantalla actual del equipo"))
      ranura = EjecutarPropuesta{c.id, {}};
    ImGui::SameLine();
    if (boton(c, "Rechazar", false, "rechazar")) ranura = RechazarPropuesta{c.id};
    return;
  }
  // Runs the recorded text, while the editor below starts from the marked version that the card
  // shows.
  if (boton(c, "Ejecutar", true, "ejecutar")) ranura = EjecutarPropuesta{c.id, c.texto};
  ImGui::SameLine();
  // The editor holds the command as the card shows it, so that what runs is what it shows.
  if (boton(c, "Editar", false, "editar")) {
    edicion = Edicion{c.id, marcar_invisibles(c.texto)};
    forget_paste_refusal("##editor");
  }
  ImGui::SameLine();
  if (boton(c, "Rechazar", false, "rechazar")) ranura = RechazarPropuesta{c.id};
}

void edit_command_buttons(const ComandoConsola& c, Ranura& ranura, Edicion& edicion) {
  ImGui::PushFont(fuente(Familia::Proporcional, tam::kMono));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, rgb(color::kRelleno));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  // At least two lines, and as many as the command has up to the field's limit.
  OpcionesComando op;
  // -FLT_MIN stretches the field to the right edge of the region.
  op.ancho = -FLT_MIN;
  op.min_lineas = 2;
  op.margen_y = ImGui::GetStyle().FramePadding.y;
  const bool rechazado = command_text_field("##editor", *edicion.texto, op).pegado_rechazado;
  anotar_zona(zona(c, "editor"));
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  if (rechazado) paste_refusal_line(zona(c, "pegado_rechazado"));
  // Runs the editor's text under the edited proposal's id.
  if (boton(c, "Ejecutar", true, "ejecutar_editado")) ranura = EjecutarPropuesta{edicion.id, *edicion.texto};
  ImGui::SameLine();
  if (boton(c, "Cancelar", false, "cancelar")) ranura = DejarDeEditar{};
}

void command_output_label(const ComandoConsola& c, std::set<std::uint64_t>& salidas_completas) {
  const bool completa = salidas_completas.contains(c.id);
  const SalidaVisible v = visible_output(c.salida, completa);
  EstiloRecuadro e;
  e.fondo = rgb(color::kRelleno);
  e.borde = 0;
  e.margen = ImVec2(10, 8);
  const ImVec2 a = ImGui::GetCursorScreenPos();
  FilasDibujadas vistas;
  const ImVec2 tam = recuadro(e, [&] { vistas = texto_envuelto(v.texto, 12.5f, rgb(color::kTexto)); });
  anotar_zona(zona(c, "salida"));
  // The rows of the output in sight, and where: what a long output shows after scrolling.
  if (!vistas.filas.empty()) {
    std::string filas;
    // Each row gets a trailing "\n", and the last one is popped, which leaves the rows joined by
    // single breaks.
    for (const auto& f : vistas.filas) (filas += f) += '\n';
    filas.pop_back();
    anotar_texto(zona(c, "salida_vista"), filas);
    anotar_zona(zona(c, "salida_vista"), vistas.a, vistas.b);
  }
  // The whole output can be copied from a button that shows while the block is hovered.
  if (ImGui::IsMouseHoveringRect(a, ImVec2(a.x + tam.x, a.y + tam.y)) &&
      ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
    // The cursor is saved and restored, so the overlaid button does not move the layout that
    // follows.
    const ImVec2 antes = ImGui::GetCursorPos();
    ImGui::SetCursorScreenPos(ImVec2(a.x + tam.x - 26, a.y + 2));
    if (glyph_button(icono::kCopiar, rgb(color::kSecundario), "Copiar la salida", 24, 13,
                     rgb(color::kRelleno), false))
      ImGui::SetClipboardText(c.salida.c_str());
    anotar_zona(zona(c, "copiar"));
    ImGui::SetCursorPos(antes);
  }
  if (v.boton) {
    const std::string texto =
        completa ? std::string("Ver menos") : fmt::format("Ver todo ({} l\u00edneas)", v.lineas);
    if (enlace(texto, 12.5f, rgb(color::kVerdeOscuro))) {
      // Toggles the card's id in the set, which lives across frames and decides `completa` on the
      // next one.
      if (completa)
        salidas_completas.erase(c.id);
      else
        salidas_completas.insert(c.id);
    }
    anotar_zona(zona(c, "ver_todo"));
  }
}

}  // namespace

std::optional<std::string_view> approval_note(const ComandoConsola& c, bool unix) {
  // A note appears only for an assistant proposal of a command, not a screenshot request, that
  // waits for approval on a computer that is not unix.
  if (unix || !c.propuesto_por_ia || c.pide_captura || c.estado != EstadoComando::EsperandoAprobacion)
    return std::nullopt;
  return "En un equipo con Windows ning\u00fan comando corre solo: todos esperan su aprobaci\u00f3n.";
}

void command_entry(const ComandoConsola& c, const ContextoEstado& ctx, Edicion& edicion,
                   std::set<std::uint64_t>& salidas_completas, bool unix) {
  // The low and high 32 bits are pushed as two IDs, so ids that differ only above bit 31 still get
  // separate widget IDs.
  ImGui::PushID(static_cast<int>(c.id));
  ImGui::PushID(static_cast<int>(c.id >> 32));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, kEspacioFilas));
  Ranura ranura;
  // Editing this card needs both an open editor and a matching id.
  const bool editando = edicion.texto && edicion.id == c.id;

  command_entry_header(c);
  if (!c.motivo.empty()) texto_envuelto(c.motivo, 13.0f, rgb(color::kSecundario));
  if (const auto nota = approval_note(c, unix)) texto_envuelto(*nota, 12.5f, rgb(color::kAmbar));
  // The command box is hidden for screenshot requests and while the editor shows the command.
  if (!c.pide_captura && !editando) command_text_label(c);
  // Buttons and editor appear only while the card waits for approval; in any other state an open
  // edit of this card is not drawn.
  if (c.estado == EstadoComando::EsperandoAprobacion) {
    if (editando)
      edit_command_buttons(c, ranura, edicion);
    else
      approval_buttons(c, ranura, edicion);
  }
  if (!c.salida.empty()) command_output_label(c, salidas_completas);

  ImGui::PopStyleVar();
  ImGui::PopID();
  ImGui::PopID();
  // Runs after the pops, once the whole card is drawn, so a decision never cuts a card short in
  // mid-frame.
  carry_out_slot(ranura, edicion, ctx);
}

}  // namespace kv::ui
