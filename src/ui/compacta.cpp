/*
 * Draws the assisted person's compact session window each frame from a copy of the incoming
 * session, taken under the state lock so that nothing is drawn while the lock is held. From top to
 * bottom the window shows the elapsed time, the technician's name, a card to withdraw remembered
 * access (only when the technician's address is in the remembered list), the firewall note, the
 * chat and the end-session button. Each helper takes the lock briefly on its own. A click is acted
 * on only after its control has been laid out.
 */
#include "ui/compacta.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>

#include "base/codigo.h"
#include "base/texto.h"
#include "red/red.h"
#include "ui/app.h"
#include "ui/avisos.h"
#include "ui/chat.h"
#include "ui/encabezado.h"
#include "ui/estilo.h"
#include "ui/formatos.h"
#include "ui/red_arranque.h"
#include "ui/volcado.h"
#include "ui/widgets.h"

namespace kv::ui {

// A real incoming session wins over the demonstration one. Only a real session can carry an
// address, so the demonstration session never shows the access card.
std::optional<CopiaEntrante> copy_incoming_session(const Aplicacion& app) {
  GuardaEstado g = lock_state(app.estado_compartido);
  if (const auto& s = g->sesion_entrante) {
    CopiaEntrante c{s->nombre, s->inicio, std::nullopt};
    if (auto k = llave_del_otro(s->enlace)) c.llave = address_text(*k);
    return c;
  }
  if (app.demo_sesion) return CopiaEntrante{app.demo_sesion->first, app.demo_sesion->second, std::nullopt};
  return std::nullopt;
}

std::string assisted_elapsed_text(std::uint64_t segundos) {
  return "Sesi\u00f3n en curso \u00b7 " + format_hms(segundos);
}

// Leaves 50 points below for the end-session row, with a floor of 80. For example, 300 available
// gives 250, but 100 available gives 80 rather than 50.
float assisted_chat_height(float disponible) { return std::max(disponible - 50.0f, 80.0f); }

bool has_remembered_access(const ManejadorEstado& h, const std::string& llave) {
  GuardaEstado g = lock_state(h);
  return std::any_of(g->accesos.begin(), g->accesos.end(), [&](const Acceso& a) { return a.llave == llave; });
}

void remove_technician_access(const ManejadorEstado& h, Repintador& gui, const std::string& llave) {
  {
    // The list is written while the lock is held, so a handshake never sees a stale file.
    GuardaEstado g = lock_state(h);
    remove_remembered_access(g->accesos, llave);
  }
  gui.pedir_repintado();
  push_notice_text(h, gui, TEXTO_ACCESO_TECNICO_QUITADO, AVISO_EXITO);
}

void end_incoming_session(Aplicacion& app) {
  if (!app.ejecutor) return;
  GuardaEstado g = lock_state(app.estado_compartido);
  // The session is ended while the lock is still held, so it cannot be cleared between the check
  // and the call.
  if (g->sesion_entrante) end_session_here(*g->sesion_entrante, app.ejecutor->ejecutor());
}

namespace {

// Exactly `alto` points between the last item and the next, in place of the item spacing.
void hueco(float alto) {
  // ImGui adds ItemSpacing.y before the next item anyway, so it is subtracted first. With a
  // spacing of 8, hueco(6) puts the next item 2 points higher than it would otherwise be.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + alto);
}

void assisted_elapsed_label(const Aplicacion& app, Instante inicio) {
  const float y = ImGui::GetCursorPosY();
  if (app.textura_logo && app.textura_logo->id())
    ImGui::Image(app.textura_logo->id(), ImVec2(22, 22));
  else
    ImGui::Dummy(ImVec2(22, 22));
  ImGui::SameLine();
  // A start time in the future gives a negative count, which is clamped to 0 before the unsigned
  // conversion.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(Reloj::now() - inicio).count();
  const std::string texto = assisted_elapsed_text(std::uint64_t(std::max<long long>(s, 0)));
  // Centres the text on the 22-point icon row: a 16-point-high text starts 3 points below the top
  // of the row.
  ImGui::SetCursorPosY(y + (22 - medir_texto(texto, Familia::Proporcional, 12.5f).y) / 2);
  etiqueta(texto, Familia::Proporcional, 12.5f, rgb(color::kVerde));
  anotar_texto("compacta_tiempo", texto);
}

void remembered_access_card(const ManejadorEstado& h, Repintador& gui, const std::string& llave) {
  const float y = ImGui::GetCursorPosY();
  const float alto = medir_texto("Ag", Familia::Proporcional, 12.5f).y + 4;
  ImGui::SetCursorPosY(y + 2);
  etiqueta(TEXTO_TIENE_ACCESO, Familia::Proporcional, 12.5f, rgb(color::kSecundario));
  ImGui::SameLine();
  ImGui::SetCursorPosY(y);
  const bool quitar = flat_button(TEXTO_QUITAR_ACCESO, 12.5f, rgb(color::kError));
  hover_help(TEXTO_AYUDA_QUITAR_ACCESO);
  anotar_zona("quitar_acceso");
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), y + alto + ImGui::GetStyle().ItemSpacing.y));
  // The removal runs after the layout is done. The card disappears on the next frame, once the
  // address is gone from the list.
  if (quitar) remove_technician_access(h, gui, llave);
}

}  // namespace

void assisted_session_view(Aplicacion& app) {
  const std::optional<CopiaEntrante> s = copy_incoming_session(app);
  if (!s) return;
  const float ancho = ImGui::GetContentRegionAvail().x;

  assisted_elapsed_label(app, s->inicio);
  const std::string nombre = sin_controles(utf8_con_reemplazo(s->nombre));
  etiqueta_espaciada(nombre, Familia::Negrita, 18.0f, rgb(color::kTexto), -0.4f);
  anotar_texto("compacta_nombre", nombre);

  if (s->llave && has_remembered_access(app.estado_compartido, *s->llave))
    remembered_access_card(app.estado_compartido, *app.repintador, *s->llave);

  if (firewall_bloquea(app)) firewall_note(app);

  hueco(6);
  const float h = assisted_chat_height(ImGui::GetContentRegionAvail().y);
  ImGui::BeginChild("##chat_asistido", ImVec2(ancho, h), false, ImGuiWindowFlags_NoScrollbar);
  // The bottom 46 points of the child are left for the input row below the message lines.
  chat_messages_area(app, h - 46);
  ImGui::EndChild();
  anotar_zona("chat_asistido");
  // Notices stand over the messages, never over the message field or the buttons below.
  notices_above(ImGui::GetItemRectMax().y - 46);
  hueco(6);

  // Four colours, two style variables and one font are pushed here, and the same counts are popped
  // after the button. Both sides must change together, or ImGui's stacks go out of balance.
  ImGui::PushFont(fuente(Familia::Proporcional, 14.5f));
  ImGui::PushStyleColor(ImGuiCol_Button, rgb(color::kError));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(0x991B1B));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgb(0x991B1B));
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(color::kBlanco));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  const bool terminar = ImGui::Button(TEXTO_TERMINAR_SESION, ImVec2(ancho, 40));
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(4);
  ImGui::PopFont();
  anotar_zona("terminar_sesion");
  if (terminar) end_incoming_session(app);
}

}  // namespace kv::ui
