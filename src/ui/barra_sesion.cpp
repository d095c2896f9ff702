/*
 * Draws the technician session's top bar and holds the small pure helpers behind it: zoom steps
 * and label, the panel switches' labels, transfer progress and the microphone level bars.
 * `top_bar_panel` places its controls from the right edge leftwards with `FilaDerecha`, so the
 * order of the calls fixes their order on screen, and the title strip takes whatever width is
 * left. Shared state is read under short locks that are released before drawing, except in
 * `disconnect` and `toggle_microphone`, which act on the session while holding the lock.
 */
#include "ui/barra_sesion.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "base/texto.h"
#include "red/red.h"
#include "ui/app.h"
#include "ui/estilo.h"
#include "ui/volcado.h"
#include "ui/widgets.h"
#include "voz/voz.h"

namespace kv::ui {

float effective_scale(const ModoVista& modo, float escala) {
  // A fixed zoom uses its own factor; any other mode uses the scale of the last drawn picture.
  return modo.tipo == ModoVista::Zoom ? modo.factor : escala;
}

ModoVista zoom_in(float e) {
  // Takes the first step clearly above the current scale; the 0.01 margin skips a step the scale
  // already equals, so pressing "+" at a step moves on to the next one. Above every step it
  // settles on 3.
  for (float p : kPasosZoom)
    if (p > e + 0.01f) return ModoVista::zoom(p);
  return ModoVista::zoom(3.0f);
}

ModoVista zoom_out(float e) {
  // The mirror of `zoom_in`: walks the steps from the largest down and takes the first one clearly
  // below the scale, else 0.5.
  for (auto it = kPasosZoom.rbegin(); it != kPasosZoom.rend(); ++it)
    if (*it < e - 0.01f) return ModoVista::zoom(*it);
  return ModoVista::zoom(0.5f);
}

std::string zoom_label(const ModoVista& modo, float escala) {
  const double pct = double(effective_scale(modo, escala)) * 100.0;
  // Fit-to-window mode names itself and shows the scale it works out to; a fixed zoom shows only
  // the percentage.
  if (modo.tipo == ModoVista::AjustarVentana) return fmt::format("Ajustar \u00b7 {:.0f} %", pct);
  return fmt::format("{:.0f} %", pct);
}

void toggle_terminal(bool& terminal, bool& chat) {
  terminal = !terminal;
  // Opening one side panel closes the other, so the terminal and the chat are never open together.
  if (terminal) chat = false;
}

void toggle_chat(bool& terminal, bool& chat) {
  chat = !chat;
  if (chat) terminal = false;
}

Interruptor terminal_switch(std::size_t n, bool abierta) {
  // The count of pending approvals appears only while the panel is closed; the switch stays
  // highlighted while approvals wait or the panel is open.
  return {n > 0 && !abierta ? fmt::format("Terminal \u00b7 IA ({})", n) : std::string("Terminal \u00b7 IA"),
          n > 0 || abierta};
}

Interruptor chat_switch(std::uint32_t u, bool abierto) {
  // As with the terminal switch, unread messages are counted in the label only while the chat is
  // closed.
  return {u > 0 && !abierto ? fmt::format("{}  Chat ({})", icono::kChat, u)
                            : fmt::format("{}  Chat", icono::kChat),
          u > 0 || abierto};
}

std::string ProgresoArchivos::texto() const {
  return fmt::format("{} {:.0f}%", contar(n, "archivo", "archivos"), p * 100.0);
}

// Sums only unfinished transfers. Example: one at 100 of 400 bytes and one finished gives n = 1, p
// = 0.25. With no unfinished transfer it returns nothing and the bar is not drawn; a total of 0
// gives p = 0 rather than dividing by zero.
std::optional<ProgresoArchivos> file_progress(const std::vector<Transferencia>& ts) {
  ProgresoArchivos r;
  std::uint64_t hecho = 0, total = 0;
  for (const auto& t : ts) {
    if (t.terminado) continue;
    ++r.n;
    hecho += t.hecho;
    total += t.total;
  }
  if (r.n == 0) return std::nullopt;
  r.p = total == 0 ? 0.0 : double(hecho) / double(total);
  return r;
}

std::array<float, 3> level_bars(std::uint32_t v) {
  // The level is capped at 40 and mapped to 0–13 points over a 3-point base. Example: v = 20 gives
  // l = 6.5 and bars 6.9, 9.5 and 7.875 high; v ≥ 40 gives 10.8, 16 and 12.75, so the tallest just
  // fills the 16-point meter.
  const float l = std::min(1.0f, float(v) / 40.0f) * 13.0f;
  return {3 + 0.6f * l, 3 + l, 3 + 0.75f * l};
}

namespace {
template <class E>
auto* sesion_de_la_voz(E& e) {
  // The outgoing session wins when both exist; with neither the callers do nothing.
  return e.sesion_saliente ? &*e.sesion_saliente : e.sesion_entrante ? &*e.sesion_entrante : nullptr;
}
}  // namespace

EstadoVoz microphone_state(const ManejadorEstado& h) {
  GuardaEstado g = lock_state(h);
  const Sesion* s = sesion_de_la_voz(*g);
  // With no session or no voice the default state is returned: microphone closed, level 0, no
  // failure.
  if (!s || !s->voz) return {};
  Voz& v = *s->voz;
  // The failure first: the voice thread stores the button's state before it.
  std::optional<std::string> fallo = v.fallo_micro ? v.take_microphone_failure() : std::nullopt;
  return {v.micro_abierto && v.micro_abierto->load(), v.nivel_micro ? v.nivel_micro->load() : 0u,
          std::move(fallo)};
}

void toggle_microphone(const ManejadorEstado& h, bool mostrado) {
  GuardaEstado g = lock_state(h);
  Sesion* s = sesion_de_la_voz(*g);
  // The requested state is the opposite of what the button showed this frame, not of the live
  // value, so a change made meanwhile by the voice thread does not flip the request.
  if (s && s->voz) s->voz->drive_microphone(!mostrado);
}

void disconnect(Aplicacion& app) {
  if (!app.ejecutor) return;
  // The lock is held while the session is ended on the runtime's executor; with no runtime,
  // nothing happens.
  GuardaEstado g = lock_state(app.estado_compartido);
  if (g->sesion_saliente) end_session_here(*g->sesion_saliente, app.ejecutor->ejecutor());
}

namespace {

constexpr float kAltoBarra = 44.0f;
constexpr float kHueco = 8.0f;

// Lays the bar's controls out from its right edge leftwards.
class FilaDerecha {
 public:
  // The cursor starts at the bar's right edge; every item placed moves it left by its width.
  explicit FilaDerecha(float derecha) : x_(derecha) {}
  // Puts the cursor where an item `ancho` × `alto` goes, vertically centred.
  void colocar(float ancho, float alto) {
    // The width is subtracted before the cursor is set, so the item's right edge lands on the
    // previous position. Vertical centring example: a 30-point item gets a top of round((44 − 30)
    // / 2) = 7.
    x_ -= ancho;
    ImGui::SetCursorPos(ImVec2(x_, std::round((kAltoBarra - alto) / 2)));
  }
  void hueco(float g = kHueco) { x_ -= g; }
  float x() const { return x_; }

 private:
  float x_;
};

// A button with its own fill, text colour and border; `alto_min` points high at least.
bool boton(FilaDerecha& fila, const char* id, std::string_view texto, float tam, ImU32 fondo,
           ImU32 fondo_encima, ImU32 color_texto, std::optional<ImU32> borde, float alto_min) {
  ImGui::PushFont(fuente(Familia::Proporcional, tam));
  const ImVec2 t = ImGui::CalcTextSize(texto.data(), texto.data() + texto.size());
  // The button is the text plus 24 points wide and at least `alto_min` high, so short labels still
  // meet the row height.
  const ImVec2 tam_boton(t.x + 24, std::max(alto_min, t.y + 10));
  fila.colocar(tam_boton.x, tam_boton.y);
  ImGui::PushStyleColor(ImGuiCol_Button, fondo);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fondo_encima);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, fondo_encima);
  ImGui::PushStyleColor(ImGuiCol_Text, color_texto);
  ImGui::PushStyleColor(ImGuiCol_Border, borde.value_or(0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, borde ? 1.0f : 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
  // The text after "##" fixes the ImGui id, so a button whose label changes, such as the zoom
  // percentage, keeps its identity and its clicks.
  const std::string etiqueta = fmt::format("{}##{}", texto, id);
  const bool r = ImGui::Button(etiqueta.c_str(), tam_boton);
  // These pop counts must match the pushes above: two style variables, five colours.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
  return r;
}

bool interruptor(FilaDerecha& fila, const char* id, const Interruptor& s, const char* texto_ayuda) {
  const bool r = s.resaltado ? boton(fila, id, s.texto, 13.5f, rgb(color::kVerde), rgb(0x15803D),
                                     rgb(color::kBlanco), rgb(color::kVerde), 30)
                             : boton(fila, id, s.texto, 13.5f, rgb(color::kBlanco), rgb(color::kHoverSuave),
                                     rgb(color::kTexto), rgb(color::kBorde), 30);
  hover_help(texto_ayuda);
  return r;
}

bool eleccion(FilaDerecha& fila, const char* texto, const char* texto_ayuda) {
  ImGui::PushFont(fuente(Familia::Proporcional, 13.0f));
  const float ancho = ImGui::CalcTextSize(texto).x + 2 * ImGui::GetStyle().FramePadding.x;
  // At least 28 points high so the "+" and minus buttons line up with the other 28-point controls.
  const float alto = std::max(28.0f, ImGui::GetFontSize() + ImGui::GetStyle().FramePadding.y * 2);
  ImGui::PopFont();
  fila.colocar(ancho, alto);
  const bool r = choice_button(texto, false);
  hover_help(texto_ayuda);
  return r;
}

void medidor(FilaDerecha& fila, std::uint32_t nivel, ContextoUi& ui) {
  fila.colocar(16, 16);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(16, 16));
  const std::array<float, 3> altos = level_bars(nivel);
  // Below level 4 the bars are drawn in a fainter green and the meter stops asking for repaints.
  const ImU32 c = nivel >= 4 ? rgb(color::kVerde) : rgb(color::kVerde, 89);
  const float izquierdas[3] = {1.0f, 6.5f, 12.0f};
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (int i = 0; i < 3; ++i)
    dl->AddRectFilled(ImVec2(p.x + izquierdas[i], p.y + 16 - altos[std::size_t(i)]),
                      ImVec2(p.x + izquierdas[i] + 3.5f, p.y + 16), c, 1.0f);
  // While sound is heard, a repaint is asked for within 60 ms so the bars follow the voice.
  if (nivel >= 4) ui.repintar_en(std::chrono::milliseconds(60));
}

}  // namespace

void top_bar_panel(Aplicacion& app, ContextoUi& ui, const CopiaSesion& sesion) {
  const ManejadorEstado& h = app.estado_compartido;
  const float ancho = ImGui::GetContentRegionAvail().x;

  // The logo at the left.
  ImGui::SetCursorPos(ImVec2(0, (kAltoBarra - 24) / 2));
  // Without a loaded logo texture, an empty box of the same size keeps the title's start fixed.
  if (app.textura_logo && app.textura_logo->id())
    ImGui::Image(app.textura_logo->id(), ImVec2(24, 24));
  else
    ImGui::Dummy(ImVec2(24, 24));
  // The title starts after the logo and one gap; its width is worked out at the end from what the
  // right-hand controls leave.
  const float inicio_titulo = 24 + kHueco;

  FilaDerecha fila(ancho);
  // 1. "Desconectar".
  if (boton(fila, "desconectar", TEXTO_DESCONECTAR, 14.0f, rgb(color::kError), rgb(0x991B1B),
            rgb(color::kBlanco), std::nullopt, 40))
    disconnect(app);
  anotar_zona("desconectar");
  fila.hueco();

  // 2-4. Zoom: "+", the label, the minus sign.
  const float e = effective_scale(app.modo_vista, app.escala);
  // Zoom steps are taken from the effective scale, so the first step out of fit-to-window starts
  // from the scale actually shown.
  if (eleccion(fila, "+", "Acercar")) app.modo_vista = zoom_in(e);
  anotar_zona("acercar");
  fila.hueco();
  if (boton(fila, "zoom", zoom_label(app.modo_vista, app.escala), 12.5f, 0, rgb(color::kHoverSuave),
            rgb(color::kTexto), std::nullopt, 28))
    app.modo_vista = ModoVista{};
  hover_help("Volver a ajustar a la ventana");
  anotar_zona("zoom");
  fila.hueco();
  if (eleccion(fila, "\u2212", "Alejar")) app.modo_vista = zoom_out(e);
  anotar_zona("alejar");
  fila.hueco();

  // 5. The tools menu.
  const bool abrir_menu = boton(fila, "herramientas", "Herramientas \u25be", 13.5f, 0,
                                rgb(color::kHoverSuave), rgb(color::kTexto), std::nullopt, 28);
  hover_help("Enviar archivos, pantalla, resoluci\u00f3n y escala");
  anotar_zona("herramientas");
  // The popup is placed under the button only when it appears, so it does not follow the button if
  // the bar relays out while it is open.
  const ImVec2 bajo_menu(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y + 4);
  if (abrir_menu) ImGui::OpenPopup("herramientas");
  ImGui::SetNextWindowPos(bajo_menu, ImGuiCond_Appearing);
  if (ImGui::BeginPopup("herramientas")) {
    tools_menu(app, sesion);
    ImGui::EndPopup();
  }
  fila.hueco();

  // 6-7. The panel switches.
  std::size_t aprobaciones;
  std::uint32_t sin_leer;
  {
    // Both counts are copied under one short lock that is released before the switches are drawn.
    GuardaEstado g = lock_state(h);
    aprobaciones = g->consola.aprobaciones.size();
    sin_leer = g->chat_sin_leer;
  }
  if (interruptor(fila, "terminal", terminal_switch(aprobaciones, app.terminal_abierta),
                  sesion.permisos.control ? "Terminal del equipo y asistente de IA"
                                          : "Sin permiso de control: el equipo no ejecutar\u00e1 comandos"))
    toggle_terminal(app.terminal_abierta, app.chat_abierto);
  anotar_zona("terminal");
  fila.hueco();
  if (interruptor(fila, "chat", chat_switch(sin_leer, app.chat_abierto), nullptr))
    toggle_chat(app.terminal_abierta, app.chat_abierto);
  anotar_zona("chat");
  fila.hueco();

  // 8-9. The level meter and the microphone of the outgoing session, else the incoming one.
  const EstadoVoz voz = microphone_state(h);
  // The failure was taken out of the voice state by `microphone_state`, so each one becomes a
  // single notice.
  if (voz.fallo) push_notice(h, *app.repintador, *voz.fallo, AVISO_ADVERTENCIA);
  medidor(fila, voz.nivel, ui);
  fila.hueco();
  fila.colocar(38, 38);
  const char* ayuda_micro = voz.abierto
                                ? "Cerrar el micr\u00f3fono"
                                : "Abrir el micr\u00f3fono para hablar (use aud\u00edfonos para evitar eco)";
  const bool pulsar_micro = voz.abierto ? glyph_button(icono::kMicroAbierto, rgb(color::kBlanco), ayuda_micro,
                                                       38, 19, rgb(color::kVerde), false)
                                        : glyph_button(icono::kMicroCerrado, rgb(color::kTexto), ayuda_micro,
                                                       38, 19, rgb(color::kBlanco), true);
  anotar_zona("microfono");
  anotar_texto("microfono", ayuda_micro);
  // The toggle uses the state this frame's button showed, so one press changes the microphone
  // once.
  if (pulsar_micro) toggle_microphone(h, voz.abierto);
  fila.hueco();

  // 10. The progress of unfinished transfers.
  std::optional<ProgresoArchivos> progreso;
  {
    GuardaEstado g = lock_state(h);
    progreso = file_progress(g->transferencias);
  }
  // The progress bar and its trailing gap are added only while some transfer is unfinished;
  // otherwise the controls to its left shift right.
  if (progreso) {
    const float alto = ImGui::GetFrameHeight();
    fila.colocar(110, alto);
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, rgb(color::kVerde));
    // The ratio is capped at 1 so a transfer reporting more done than its total cannot overfill
    // the bar.
    ImGui::ProgressBar(float(std::min(progreso->p, 1.0)), ImVec2(110, alto), progreso->texto().c_str());
    ImGui::PopStyleColor();
    fila.hueco();
  }

  // 11. A separator.
  fila.colocar(1, 24);
  const ImVec2 s = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(s, ImVec2(s.x, s.y + 24), rgb(color::kBorde));
  ImGui::Dummy(ImVec2(1, 24));
  fila.hueco();

  // 12. The title strip in what is left.
  const float ancho_titulo = fila.x() - inicio_titulo;
  // On a narrow window the right-hand controls can use up the row; the title is then skipped
  // rather than drawn with zero or negative width.
  if (ancho_titulo > 1) {
    ImGui::SetCursorPos(ImVec2(inicio_titulo, 0));
    ImGui::BeginChild(
        "##titulo", ImVec2(ancho_titulo, kAltoBarra), false,
        ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    session_title(app, sesion);
    ImGui::EndChild();
  }
}

}  // namespace kv::ui
