/*
 * Draws the chat panel: a heading with a close button, the scrolled list of lines and notices, and
 * the input row. The list is a copy read under the state lock, and that read also clears the
 * unread count, so drawing never holds the lock. Sending trims the text and gives it to the
 * outgoing session's channel, else the incoming one's. It then appends the text to the state as an
 * own line. A focus request kept in the window's state storage carries from a send, or from the
 * panel opening, to the field's next drawing.
 */
#include "ui/chat.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <cfloat>

#include "base/texto.h"
#include "estado/local.h"
#include "proto/mensaje.h"
#include "ui/app.h"
#include "ui/campos.h"
#include "ui/envios_sesion.h"
#include "ui/estilo.h"
#include "ui/volcado.h"
#include "ui/widgets.h"

namespace kv::ui {

namespace {

// The height of the message field and of the send button beside it.
constexpr float kAltoEntrada = 38.0f;

}  // namespace

std::vector<MensajeChat> read_chat(const ManejadorEstado& h) {
  GuardaEstado g = lock_state(h);
  // Reading the lines is what marks them read, so drawing the chat clears the unread count.
  g->chat_sin_leer = 0;
  return g->chat;
}

bool submit_chat(const ManejadorEstado& h, Repintador& gui, std::string& texto_chat) {
  std::string t(recortar(texto_chat));
  // A blank text sends nothing and stays in the field.
  if (t.empty()) return false;
  texto_chat.clear();
  {
    GuardaEstado g = lock_state(h);
    const Sesion* s = g->sesion_saliente   ? &*g->sesion_saliente
                      : g->sesion_entrante ? &*g->sesion_entrante
                                           : nullptr;
    // With no session the message goes nowhere, yet it is still added below as an own line.
    if (s) send_on_session_channel(s->salida, Mensaje(proto::Chat{t}));
  }
  std::string hora = local_time_hhmm();
  change_state(h, gui, [&](Estado& e) { agregar_chat(e, MensajeChat{std::move(t), std::move(hora), true}); });
  return true;
}

void close_panel_button(const char* id, bool& abierto) {
  // The part after "##" makes the ID unique per panel while only the icon shows.
  const std::string texto = std::string(icono::kCerrar) + "##" + id;
  if (flat_button(texto.c_str(), 16.0f, rgb(color::kSecundario), Familia::Iconos)) abierto = false;
  anotar_zona(id);
}

void chat_panel_heading(bool& chat_abierto) {
  const float x0 = ImGui::GetCursorPosX();
  const float ancho = ImGui::GetContentRegionAvail().x;
  const float y = ImGui::GetCursorPosY();
  etiqueta("Chat", Familia::Negrita, 16.0f, rgb(color::kTexto));
  ImGui::SameLine();
  const float boton = medir_texto(icono::kCerrar, Familia::Iconos, 16.0f).x + 8;
  // Places the button at the right edge; its width is the icon plus 8, raised 2 px to line up with
  // the heading.
  ImGui::SetCursorPos(ImVec2(x0 + ancho - boton, y - 2));
  close_panel_button("cerrar_chat", chat_abierto);
}

namespace {

// What a line shows of its text.
std::string texto_de_linea(const MensajeChat& m) { return sin_controles(utf8_con_reemplazo(m.texto)); }

// What a notice shows: written by this program, its lines stay lines (a command's notice shows
// the command line by line); anything else that would not show is left out as for a line.
std::string texto_de_aviso(const MensajeChat& m) {
  const std::string valido = utf8_con_reemplazo(m.texto);
  std::string r;
  // Splits at each line feed, strips controls from each piece and joins the pieces with line
  // feeds. So "a\nb" keeps its break while other controls go.
  for (std::size_t i = 0;;) {
    const std::size_t fin = valido.find('\n', i);
    r += sin_controles(std::string_view(valido).substr(i, fin == std::string::npos ? fin : fin - i));
    if (fin == std::string::npos) return r;
    r += '\n';
    i = fin + 1;
  }
}

// One line: its bubble, right-aligned and green when own, and its time under it.
void chat_bubble(const MensajeChat& m, float ancho_lista, std::string_view zona) {
  const std::string texto = texto_de_linea(m);
  ImFont* f = fuente(Familia::Proporcional, 14.0f);
  const float ancho_texto = ancho_lista * 0.8f;
  const ImVec2 t = f->CalcTextSizeA(14.0f, FLT_MAX, ancho_texto, texto.data(), texto.data() + texto.size());
  // The box adds 10 px on each side and 6 above and below the text. An own bubble is pushed right
  // by the width left over. In a 300-wide list, a 100-wide text gives a 120-wide box at offset
  // 180; the offset is clamped to 0 when the box is wider.
  const ImVec2 caja(t.x + 20, t.y + 12);
  const float x0 = ImGui::GetCursorPosX();
  ImGui::SetCursorPosX(x0 + (m.propio ? std::max(0.0f, ancho_lista - caja.x) : 0.0f));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + caja.x, p.y + caja.y), rgb(m.propio ? color::kVerde : color::kRelleno),
                    8.0f);
  dl->AddText(f, 14.0f, ImVec2(p.x + 10, p.y + 6), rgb(m.propio ? color::kBlanco : color::kTexto),
              texto.data(), texto.data() + texto.size(), ancho_texto);
  // The draw list does not move the cursor, so a dummy of the box's size reserves its place.
  ImGui::Dummy(caja);
  anotar_zona(zona);
  const std::string hora = sin_controles(m.hora);
  const float ancho_hora = medir_texto(hora, Familia::Proporcional, 11.0f).x;
  ImGui::SetCursorPosX(x0 + (m.propio ? std::max(0.0f, ancho_lista - ancho_hora) : 0.0f));
  etiqueta(hora, Familia::Proporcional, 11.0f, rgb(color::kSecundario));
}

// A notice of this program: across the whole list, pale amber with an amber bar at its left
// and bold text, where a person's line is a bubble of at most 80 % of the width; its time
// under it.
void chat_notice(const MensajeChat& m, float ancho_lista, std::string_view zona) {
  const std::string texto = texto_de_aviso(m);
  ImFont* f = fuente(Familia::Negrita, 13.0f);
  // 14 px on the left cover the bar and a gap, and 10 on the right. The floor of 1 keeps wrapping
  // defined in a very narrow list.
  const float ancho_texto = std::max(1.0f, ancho_lista - 24);
  const ImVec2 t = f->CalcTextSizeA(13.0f, FLT_MAX, ancho_texto, texto.data(), texto.data() + texto.size());
  const ImVec2 caja(ancho_lista, t.y + 12);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + caja.x, p.y + caja.y), rgb(color::kAmbarPalido), 4.0f);
  dl->AddRectFilled(p, ImVec2(p.x + 4, p.y + caja.y), rgb(color::kAmbar));
  dl->AddText(f, 13.0f, ImVec2(p.x + 14, p.y + 6), rgb(color::kTexto), texto.data(),
              texto.data() + texto.size(), ancho_texto);
  ImGui::Dummy(caja);
  anotar_zona(zona);
  etiqueta(sin_controles(m.hora), Familia::Proporcional, 11.0f, rgb(color::kSecundario));
}

void chat_message_list(const std::vector<MensajeChat>& lineas) {
  const float ancho = ImGui::GetContentRegionAvail().x;
  if (lineas.empty()) {
    texto_envuelto(TEXTO_CHAT_VACIO, 13.0f, rgb(color::kSecundario));
    return;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
  for (std::size_t i = 0; i < lineas.size(); ++i) {
    // The index ID keeps the widgets of identical lines apart; the zone names carry the same
    // index.
    ImGui::PushID(int(i));
    if (lineas[i].aviso)
      chat_notice(lineas[i], ancho, fmt::format("chat_aviso_{}", i));
    else
      chat_bubble(lineas[i], ancho, fmt::format("chat_linea_{}", i));
    espacio(6);
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
}

// The chat field takes the keyboard focus at its next drawing.
void focus_chat_input() { ImGui::GetStateStorage()->SetBool(ImGui::GetID("##enfocar_chat"), true); }

void chat_input_row(Aplicacion& app) {
  ImGuiStorage* mem = ImGui::GetStateStorage();
  const ImGuiID enfocar = ImGui::GetID("##enfocar_chat");
  // Leaves 46 px for the 38 px button and its 8 px gap, and never goes under 40.
  const float ancho = std::max(40.0f, ImGui::GetContentRegionAvail().x - 46);
  ImGui::PushFont(fuente(Familia::Proporcional, tam::kCuerpo));
  // Vertical padding brings the field to kAltoEntrada, the button's height.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, (kAltoEntrada - ImGui::GetFontSize()) / 2));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, rgb(color::kRelleno));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, rgb(color::kRelleno));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, rgb(color::kRelleno));
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(color::kTexto));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, rgb(color::kSecundario));
  // The request is used up at once, so the focus is set a single time.
  if (mem->GetBool(enfocar, false)) {
    ImGui::SetKeyboardFocusHere();
    mem->SetBool(enfocar, false);
  }
  ImGui::SetNextItemWidth(ancho);
  const ImVector<ImWchar> tecleado = give_back_typed();
  bool intro = false;
  {
    // The field is single-line, so only its pastes go through paste_on_one_line.
    FiltroPegado una_linea(paste_on_one_line);
    intro = ImGui::InputTextWithHint("##mensaje", "Mensaje", &app.texto_chat,
                                     ImGuiInputTextFlags_EnterReturnsTrue);
  }
  keep_typed_on_activation(tecleado, ImGui::IsItemEdited());
  const bool perdio = ImGui::IsItemDeactivated();
  anotar_zona("campo_chat");
  // These pops mirror the five colours, two style variables and the font pushed above.
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  ImGui::SameLine(0, 8);
  const bool boton = glyph_button(icono::kEnviar, rgb(color::kBlanco), "Enviar", kAltoEntrada, 18.0f,
                                  rgb(color::kVerde), false);
  anotar_zona("enviar_chat");
  // Enter submits only when it also deactivated the field.
  if (boton || (intro && perdio)) {
    submit_chat(app.estado_compartido, *app.repintador, app.texto_chat);
    focus_chat_input();  // the next line can be typed at once
  }
}

}  // namespace

void chat_messages_area(Aplicacion& app, float alto) {
  const std::vector<MensajeChat> lineas = read_chat(app.estado_compartido);
  // A height of zero would let the child fill the window, so at least 1 is used.
  ImGui::BeginChild("##lineas_chat", ImVec2(0, std::max(1.0f, alto)), false);
  chat_message_list(lineas);
  // Follows the newest line while the end is in view.
  if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
  chat_input_row(app);
}

void chat_panel(Aplicacion& app) {
  // Opened: what is typed next goes into its field, not to the other computer.
  if (ImGui::IsWindowAppearing()) focus_chat_input();
  chat_panel_heading(app.chat_abierto);
  // The 52 px left below hold the input row.
  chat_messages_area(app, ImGui::GetContentRegionAvail().y - 52);
}

}  // namespace kv::ui
