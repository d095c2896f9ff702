/*
 * Draws the terminal panel: a heading with a close button, the shell line, the conversation of
 * messages, notes and command cards, and below it the attachment row, mode bar and input row.
 * assistant_panel copies the console under the lock once per frame and forgets the per-card UI
 * state when the console's reset counter changes. It also sizes the conversation so the rows
 * beneath keep their room. terminal_panel_closure reads under the lock whether the session's
 * computer is Windows before drawing, and demo_terminal_panel draws the same panel with fixed
 * values.
 */
#include "ui/terminal.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "base/texto.h"
#include "ui/app.h"
#include "ui/entrada_ia.h"
#include "ui/estilo.h"
#include "ui/fuentes.h"
#include "ui/tarjetas.h"
#include "ui/volcado.h"
#include "ui/widgets.h"

namespace kv::ui {

namespace {

// Below the conversation: 6 + the mode bar (28) + 4 + the input row (38), each after the
// 8-point item spacing; the attachment row (30 + 4 + 4) adds its own spacing and 4.
constexpr float kAltoInferior = 8 + 6 + 28 + 8 + 4 + 38;
// The sums are 92 points for the rows below and 50 more when an attachment is shown.
constexpr float kAltoAdjunto = 38 + 8 + 4;

void terminal_panel_heading(Aplicacion& app, std::string_view nombre_equipo) {
  constexpr float kLado = 24, kTam = 16;
  // The close button's x is the right edge less its 24-point side.
  const float x_derecha = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - kLado;
  const float y = ImGui::GetCursorPosY();
  // Centres the 16-point title on the 24-point button by moving it down 4 points.
  ImGui::SetCursorPosY(y + (kLado - kTam) / 2);
  etiqueta(panel_heading(nombre_equipo), Familia::Negrita, kTam, rgb(color::kTexto));
  ImGui::SameLine();
  ImGui::SetCursorPos(ImVec2(x_derecha, y));
  if (glyph_button(icono::kCerrar, rgb(color::kSecundario), "", kLado, kTam, 0, false))
    app.terminal_abierta = false;
  anotar_zona("cerrar_terminal");
}

void message_row(std::string_view texto, bool propio, std::string_view leyenda) {
  constexpr float kTam = 13.5f;
  // A bubble's text wraps at 88 % of the width available.
  const float envolver = ImGui::GetContentRegionAvail().x * 0.88f;
  const ImVec2 t = fuente(Familia::Proporcional, kTam)
                       ->CalcTextSizeA(kTam, FLT_MAX, envolver, texto.data(), texto.data() + texto.size());
  // The bubble is the text's width, capped at the wrap width, plus 20 for the 10-point margins on
  // both sides.
  const float burbuja = std::min(t.x, envolver) + 20;
  // Widened when needed so that the caption above it also fits.
  const float ancho =
      std::max(burbuja, leyenda.empty() ? 0.0f : medir_texto(leyenda, Familia::Proporcional, 11.5f).x);
  inline_row("mensaje", propio, ancho, [&] {
    if (!leyenda.empty()) etiqueta(leyenda, Familia::Proporcional, 11.5f, rgb(color::kSecundario));
    EstiloRecuadro e;
    e.fondo = rgb(propio ? color::kVerde : color::kRelleno);
    e.borde = 0;
    e.radio = 8;
    e.margen = ImVec2(10, 6);
    e.ancho = burbuja;
    recuadro(e, [&] { texto_envuelto(texto, kTam, rgb(propio ? color::kBlanco : color::kTexto), envolver); });
  });
}

void assistant_conversation(Aplicacion& app, const CopiaConsola& copia, bool hay_clave, bool es_deepseek,
                            bool unix) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
  if (copia.entradas.empty()) texto_envuelto(empty_hint(hay_clave), 13.0f, rgb(color::kSecundario));
  const ContextoEstado ctx{app.estado_compartido, app.repintador};
  for (std::size_t i = 0; i < copia.entradas.size(); ++i) {
    // The entry's index is its ID, so equal entries still get separate widgets.
    ImGui::PushID(static_cast<int>(i));
    const EntradaConsola& entrada = copia.entradas[i];
    if (const auto* u = std::get_if<EntradaUsuario>(&entrada)) {
      message_row(u->texto, true, {});
    } else if (const auto* a = std::get_if<EntradaAsistente>(&entrada)) {
      message_row(a->texto, false, assistant_caption(es_deepseek));
    } else if (const auto* n = std::get_if<EntradaNota>(&entrada)) {
      texto_envuelto(n->texto, 12.5f, rgb(color::kAmbar));
    } else if (const auto* c = std::get_if<ComandoConsola>(&entrada)) {
      EstiloRecuadro e;
      e.fondo = 0;
      e.radio = 6;
      e.margen = ImVec2(10, 10);
      recuadro(e, [&] { command_entry(*c, ctx, app.edicion, app.salidas_completas, unix); });
    }
    ImGui::PopID();
  }
  // The spinner and "Pensando…" show while the console is busy, below the last entry.
  if (copia.ocupado) {
    spinner(14, rgb(color::kVerde));
    ImGui::SameLine();
    etiqueta("Pensando\u2026", Familia::Proporcional, 13.0f, rgb(color::kSecundario));
  }
  ImGui::PopStyleVar();
}

}  // namespace

CopiaConsola copy_console(const ManejadorEstado& estado) {
  GuardaEstado g = lock_state(estado);
  const Consola& c = g->consola;
  // `en_marcha` is true only when a task exists and has not finished.
  return CopiaConsola{c.entradas, c.ocupado, c.tarea && !c.tarea->terminada(), c.reinicios};
}

float conversation_height(float disponible, bool con_adjunto, float extra_entrada) {
  // For example, 500 points available with an attachment and no extra input height give 500 − 92 −
  // 50 = 358; the result never goes below 120.
  return std::max(disponible - kAltoInferior - (con_adjunto ? kAltoAdjunto : 0) - extra_entrada, 120.0f);
}

std::string panel_heading(std::string_view nombre_equipo) {
  return fmt::format("Terminal \u00b7 {}", sin_controles(nombre_equipo));
}

std::string shell_line(bool unix) {
  if (!unix) return "PowerShell (Windows) \u00b7 todos los comandos esperan su aprobaci\u00f3n.";
  return "sh (Linux/macOS) \u00b7 las consultas corren solas; los cambios esperan su aprobaci\u00f3n.";
}

std::string_view empty_hint(bool hay_clave) {
  if (hay_clave)
    return "P\u00eddale a la IA lo que necesita (por ejemplo, \u00abla impresora no imprime\u00bb) o cambie "
           "a "
           "\u00abComando\u00bb para correr uno usted.";
  return "Escriba un comando para correrlo en el equipo. Para que una IA le ayude, configure su API key en "
         "Ajustes "
         "\u2192 Asistente de IA.";
}

std::string_view assistant_caption(bool es_deepseek) {
  return es_deepseek ? "IA \u00b7 DeepSeek" : "IA \u00b7 Claude (Anthropic)";
}

void forget_after_reset(Aplicacion& app, std::uint64_t reinicios) {
  // Acts only when the counter changes, so the edit and the expanded outputs survive ordinary
  // frames.
  if (reinicios == app.reinicios_vistos) return;
  app.reinicios_vistos = reinicios;
  // Both are keyed by card ids, so they are cleared once the console has been reset.
  app.edicion = {};
  app.salidas_completas.clear();
}

void assistant_panel(Aplicacion& app, std::string_view nombre_equipo, bool unix, bool control) {
  const bool es_deepseek = app.ajustes.ia.proveedor == Proveedor::DeepSeek;
  const bool hay_clave = app.clave_api.has_value();
  // Without an API key the AI mode is switched off, whatever it was.
  if (!hay_clave) app.modo_ia = false;

  terminal_panel_heading(app, nombre_equipo);
  texto_envuelto(shell_line(unix), 12.5f, rgb(color::kSecundario));
  if (!control) texto_envuelto(AVISO_SIN_CONTROL, 12.5f, rgb(color::kAmbar));
  espacio(4);

  const CopiaConsola copia = copy_console(app.estado_compartido);
  forget_after_reset(app, copia.reinicios);

  const float alto = conversation_height(ImGui::GetContentRegionAvail().y, app.adjunto.has_value(),
                                         input_row_extra(app.texto_terminal));
  ImGui::BeginChild("terminal", ImVec2(ImGui::GetContentRegionAvail().x, alto));
  assistant_conversation(app, copia, hay_clave, es_deepseek, unix);
  // Kept at the bottom while it was there: new entries stay in view.
  if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
  anotar_zona("conversacion");
  espacio(6);

  if (app.adjunto) {
    attachment_row(app);
    espacio(4);
  }
  assistant_mode_bar(hay_clave, app, es_deepseek, copia.en_marcha);
  espacio(4);
  // A submission is started only on the frame in which the input row reports one.
  if (assistant_input_row(app.texto_terminal, app.modo_ia, copia.en_marcha, control))
    start_submission(app, take_submission(app));
}

void terminal_panel_closure(Aplicacion& app, const CopiaSesion& sesion) {
  bool unix = false;
  {
    GuardaEstado g = lock_state(app.estado_compartido);
    // `unix` is true only when an outgoing session exists and reports a system other than
    // "windows"; with no session it stays false, so the Windows wording and note apply.
    unix = g->sesion_saliente && g->sesion_saliente->sistema != "windows";
  }
  // Opened: what is typed next goes into its field, not to the other computer.
  if (ImGui::IsWindowAppearing()) focus_assistant_input();
  assistant_panel(app, sesion.nombre, unix, sesion.permisos.control);
}

// Fixed values: a Windows computer with control granted.
void demo_terminal_panel(Aplicacion& app) { assistant_panel(app, "CAJA1-CENTRO", false, true); }

}  // namespace kv::ui
