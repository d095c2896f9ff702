/*
 * Draws the settings page top to bottom: the technician's name field, the start-at-login tick box,
 * the remembered-access list, the AI assistant panel and a closing note on connections. The
 * remembered accesses are copied out of the shared state under its lock and drawn from that copy;
 * a removal takes the lock again to edit the live list. The AI values are gathered by
 * `prepare_ai_section` before its panel is drawn, then handed to `ai_settings_section`.
 * `settings_dialog` shows the page while `ajustes_abierto` is set and saves the settings once the
 * dialog reports it closed.
 */
#include "ui/ajustes_pagina.h"

#include <fmt/format.h>
#include <imgui.h>

#include <vector>

#include "base/codigo.h"
#include "base/texto.h"
#include "estado/accesos.h"
#include "plataforma/inicio.h"
#include "ui/ajustes_ia.h"
#include "ui/app.h"
#include "ui/dialogos.h"
#include "ui/estilo.h"
#include "ui/formatos.h"
#include "ui/pagina.h"
#include "ui/volcado.h"
#include "ui/widgets.h"

namespace kv::ui {

// Collects the granted names in a fixed order, then joins them. For example, control with
// portapapeles gives "ver, control y portapapeles", and archivos alone gives "ver y archivos".
std::string frase_permisos(const Permisos& p) {
  std::vector<std::string_view> nombres;
  if (p.control) nombres.push_back("control");
  if (p.archivos) nombres.push_back("archivos");
  if (p.portapapeles) nombres.push_back("portapapeles");
  if (nombres.empty()) return "s\u00f3lo ver";
  if (nombres.size() == 1) return fmt::format("ver y {}", nombres[0]);
  std::string primeros;
  // Stops before the last name, which is joined separately with "y" by the format below.
  for (std::size_t i = 0; i + 1 < nombres.size(); ++i) {
    if (i) primeros += ", ";
    primeros += nombres[i];
  }
  return fmt::format("ver, {} y {}", primeros, nombres.back());
}

std::string codigo_de_acceso(std::string_view llave) {
  // A failed parse yields an empty string, so the row shows an empty line instead of a code.
  auto k = parse_peer_address(llave);
  if (!k) return {};
  return format_code(derive_short_code(*k, 0));
}

std::string aviso_inicio_automatico(std::string_view error) {
  return fmt::format("No se pudo cambiar el inicio autom\u00e1tico: {}", error);
}

namespace {

void titulo(std::string_view texto) { etiqueta(texto, Familia::Negrita, 15.0f, rgb(color::kTexto)); }

void technician_name(Aplicacion& app) {
  texto_envuelto("Es el que ver\u00e1 la otra persona cuando usted se conecte a su equipo.", 13.5f,
                 rgb(color::kSecundario));
  // The field edits `app.ajustes.tecnico` in place, so the name in memory changes at every
  // keystroke; only writing it to disk waits for the conditions below.
  const RespuestaCampo r = styled_text_field("##tecnico", app.ajustes.tecnico, "Su nombre");
  anotar_zona("campo_tecnico");
  // Saved when the field is left (click elsewhere, Enter, Tab), not at every key. Tab is
  // taken here: with no other field to move to, the toolkit would keep the focus in place.
  const bool tab = r.enfocado && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Tab), false);
  if (r.perdio_foco || r.intro || tab) save_settings(app.ajustes);
}

// The tick box of start at login: a 34-point clickable row as wide as the page.
void autostart_row(Aplicacion& app) {
  titulo("Inicio autom\u00e1tico");
  // While `app.captura` is set, the box is drawn as off and the system setting is not queried.
  const bool activo = app.captura ? false : autostart_enabled();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float ancho = ImGui::GetContentRegionAvail().x;
  const bool clic = ImGui::InvisibleButton("##inicio_automatico", ImVec2(ancho, 34));
  anotar_zona("inicio_automatico");
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The 18-point box sits 8 points down, which centres it in the 34-point row: (34 − 18) / 2 = 8.
  const ImVec2 a(p.x + 1, p.y + 8), b(a.x + 18, a.y + 18);
  if (activo) {
    dl->AddRectFilled(a, b, rgb(color::kVerde), 3.0f);
    const ImVec2 g = medir_texto(icono::kMarca, Familia::Iconos, 13.0f);
    dl->AddText(fuente(Familia::Iconos, 13.0f), 13.0f, ImVec2(a.x + (18 - g.x) / 2, a.y + (18 - g.y) / 2),
                rgb(color::kBlanco), icono::kMarca);
  } else {
    // The outline is inset by half its 1.5-point stroke, so it covers the same 18-point square as
    // the filled box.
    dl->AddRect(ImVec2(a.x + 0.75f, a.y + 0.75f), ImVec2(b.x - 0.75f, b.y - 0.75f), rgb(color::kSecundario),
                3.0f, 0, 1.5f);
  }
  constexpr std::string_view kEtiqueta = "Abrir Kivotel al iniciar sesi\u00f3n en este equipo";
  const ImVec2 t = medir_texto(kEtiqueta, Familia::Proporcional, 14.5f);
  // The label starts 32 points in, past the box that ends at x + 19.
  dl->AddText(fuente(Familia::Proporcional, 14.5f), 14.5f, ImVec2(p.x + 32, p.y + (34 - t.y) / 2),
              rgb(color::kTexto), kEtiqueta.data(), kEtiqueta.data() + kEtiqueta.size());
  texto_envuelto(
      "Abre minimizado. As\u00ed un t\u00e9cnico con acceso recordado puede entrar aunque el equipo se haya "
      "reiniciado.",
      12.5f, rgb(color::kSecundario));
  if (!clic) return;
  // Requests the opposite of the state drawn this frame. On failure a warning is posted, and the
  // next frame's query shows the unchanged state.
  if (auto r = set_autostart(!activo); !r)
    push_notice(app.estado_compartido, *app.repintador, aviso_inicio_automatico(r.error().completo()),
                AVISO_ADVERTENCIA);
}

// One framed row; true when its "Quitar" was clicked.
bool access_row(const Acceso& a, std::size_t i) {
  bool quitar = false;
  // Pushing the index gives each row's "Quitar" its own ID, even when two rows show the same text.
  ImGui::PushID(int(i));
  recuadro({.margen = {12, 8}}, [&] {
    const ImVec2 inicio = ImGui::GetCursorPos();
    const float ancho = ImGui::GetContentRegionAvail().x;
    const ImVec2 s = ImGui::GetCursorScreenPos();
    float alto;
    {
      // The text column ends 84 points before the right edge, leaving room for the button.
      Columna columna(s.x, s.x + ancho - 84);
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
      ImGui::BeginGroup();
      etiqueta(sin_controles(utf8_con_reemplazo(a.tecnico)), Familia::Negrita, 14.5f, rgb(color::kTexto));
      etiqueta(codigo_de_acceso(a.llave), Familia::Proporcional, 12.5f, rgb(color::kSecundario));
      etiqueta("puede " + frase_permisos(a.permisos), Familia::Proporcional, 12.5f, rgb(color::kSecundario));
      etiqueta(fmt::format("Desde {} \u00b7 \u00faltimo acceso {}", format_local_date(std::int64_t(a.desde)),
                           format_local_date(std::int64_t(a.ultimo))),
               Familia::Proporcional, 12.0f, rgb(color::kSecundario));
      ImGui::EndGroup();
      ImGui::PopStyleVar();
      // The group's height centres the 28-point button. For example, a 70-point group places it
      // (70 − 28) / 2 = 21 points down.
      alto = ImGui::GetItemRectSize().y;
    }
    // Remembers where the text ended, so the cursor resumes below the group and not below the
    // button.
    const float fin = ImGui::GetCursorPosY();
    const ImVec2 boton = ImGui::CalcTextSize("Quitar");
    ImGui::SetCursorPos(ImVec2(inicio.x + ancho - (boton.x + 24), inicio.y + (alto - 28) / 2));
    quitar = choice_button("Quitar", false);
    anotar_zona("quitar_acceso" + std::to_string(i));
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("Desde ahora tendr\u00e1 que pedir clave y su aprobaci\u00f3n.");
    ImGui::SetCursorPosY(fin);
  });
  ImGui::PopID();
  return quitar;
}

void remembered_accesses(Aplicacion& app) {
  titulo("Acceso recordado");
  std::vector<Acceso> accesos;
  {
    // Copying under the lock lets the rows be drawn without holding it.
    GuardaEstado g = lock_state(app.estado_compartido);
    accesos = g->accesos;
  }
  if (accesos.empty()) {
    texto_envuelto("Ning\u00fan t\u00e9cnico tiene acceso recordado a este equipo.", 13.0f,
                   rgb(color::kSecundario));
    return;
  }
  texto_envuelto(
      "Estos t\u00e9cnicos pueden entrar sin clave ni aprobaci\u00f3n. Qu\u00edtelos cuando quiera.", 13.0f,
      rgb(color::kSecundario));
  std::optional<std::string> quitar;
  for (std::size_t i = 0; i < accesos.size(); ++i)
    if (access_row(accesos[i], i)) quitar = accesos[i].llave;
  if (!quitar) return;
  {
    // The list is written while the lock is held, so a handshake never sees a stale file.
    GuardaEstado g = lock_state(app.estado_compartido);
    remove_remembered_access(g->accesos, *quitar);
  }
  // The repaint makes the next frame show the shortened list.
  app.repintador->pedir_repintado();
  push_notice_text(app.estado_compartido, *app.repintador, TEXTO_ACCESO_QUITADO, AVISO_EXITO);
}

}  // namespace

void settings_page(Aplicacion& app, ContextoUi& ui, float ancho_pagina) {
  (void)ui;
  // The content is drawn 12 points narrower than the page width it is given.
  const float ancho = ancho_pagina - 12;
  const float x0 = ImGui::GetCursorScreenPos().x;
  Columna columna(x0, x0 + ancho);
  ImGui::BeginGroup();
  technician_name(app);
  espacio(14);
  autostart_row(app);
  espacio(14);
  remembered_accesses(app);
  espacio(14);
  const ValoresIA ia = prepare_ai_section(app);
  recuadro({.fondo = rgb(color::kPanel), .margen = {16, 16}}, [&] { ai_settings_section(app, ia); });
  espacio(10);
  texto_envuelto(
      "La conexi\u00f3n entre equipos es directa (P2P) siempre que la red lo permite, y siempre cifrada de "
      "extremo a "
      "extremo.",
      13.0f, rgb(color::kSecundario));
  ImGui::EndGroup();
}

void settings_dialog(Aplicacion& app, ContextoUi& ui) {
  if (!app.ajustes_abierto) return;
  // `page_dialog` returns true on the frame the dialog closes, and the settings are saved then.
  if (page_dialog("ajustes", 440, "Ajustes", "Su nombre", true,
                  [&](float ancho) { settings_page(app, ui, ancho); })) {
    save_settings(app.ajustes);
    app.ajustes_abierto = false;
  }
}

}  // namespace kv::ui
