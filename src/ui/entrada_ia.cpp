#include "ui/entrada_ia.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>

#include "asistente/captura_ia.h"
#include "base/texto.h"
#include "captura/escala.h"
#include "captura/jpeg.h"
#include "ui/app.h"
#include "ui/campos.h"
#include "ui/estilo.h"
#include "ui/fuentes.h"
#include "ui/terminal.h"
#include "ui/volcado.h"
#include "ui/widgets.h"

namespace kv::ui {

namespace {

constexpr float kAltoCampo = 38;
constexpr const char* kCampo = "##terminal";

// Asks the input field for the keyboard focus at its next drawing.
constexpr const char* kEnfocarCampo = "enfocar-terminal";

// The input field: one line of body text in 38 points, growing with the lines of its text.
OpcionesComando opciones_campo(bool modo_ia, float ancho) {
  OpcionesComando op;
  op.pista = modo_ia ? "Pregunte o pida algo a la IA" : "Comando para el equipo";
  op.ancho = ancho;
  op.margen_y = (kAltoCampo - tam::kCuerpo) / 2;
  op.intro_sale = true;
  return op;
}

// A hover text that shows also over a disabled item.
void ayuda(const char* texto) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", texto);
}

// Whether the technician side holds a picture of the assisted screen. Runs every frame: the
// picture's lock is taken only after the state lock is released, since the decoder holds it
// through a whole frame's tiles.
bool hay_imagen_remota(const ManejadorEstado& estado) {
  std::shared_ptr<ImagenRemota> imagen;
  {
    GuardaEstado g = lock_state(estado);
    imagen = g->remoto.imagen;
  }
  if (!imagen) return false;
  std::lock_guard l(imagen->m);
  return imagen->imagen.has_value();
}

bool boton_detener() {
  ImGui::PushFont(fuente(Familia::Proporcional, 13.0f));
  ImGui::PushStyleColor(ImGuiCol_Button, rgb(color::kError));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(0x991B1B));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgb(0x7F1D1D));
  ImGui::PushStyleColor(ImGuiCol_Border, rgb(color::kError));
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(color::kBlanco));
  const bool r = ImGui::Button("Detener", ImVec2(0, 28));
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
  ayuda("Detener al asistente");
  anotar_zona("detener");
  return r;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t ancho, std::uint32_t alto) {
  const double rw = 160.0 / ancho;
  const double rh = 100.0 / alto;
  const double r = std::isnan(rh) ? rw : std::min(rw, rh);
  auto lado = [r](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(v) * r)));
  };
  return {lado(ancho), lado(alto)};
}

std::optional<ImagenRgba> thumbnail_of(const std::string& jpeg) {
  ImagenRgba completa;
  captura::DecodificadorJpeg d;
  if (!d.decodificar(std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()),
                     LADO_MAXIMO_IA, LADO_MAXIMO_IA, completa))
    return std::nullopt;
  const auto [w, h] = thumbnail_size(completa.ancho, completa.alto);
  ImagenRgba mini;
  captura::redimensionar_triangulo(completa, w, h, mini);
  return mini;
}

std::string_view attach_hint(bool es_deepseek, bool hay_imagen) {
  if (es_deepseek) return "DeepSeek no acepta im\u00e1genes";
  if (!hay_imagen) return "Todav\u00eda no hay imagen de la pantalla";
  return "Adjuntar la pantalla actual al siguiente mensaje (s\u00f3lo la ve la IA)";
}

bool submit_requested(bool clic, bool perdio_foco, bool intro, bool ocupado) {
  return clic || (perdio_foco && intro && !ocupado);
}

EntornoAsistente assistant_environment(const Aplicacion& app) {
  return EntornoAsistente{app.estado_compartido, app.repintador, &app.ejecutor->bloqueo(),
                          app.ejecutor->ejecutor()};
}

void drop_attachment(Aplicacion& app) {
  if (!app.adjunto) return;
  app.adjunto.reset();
  if (app.contexto_ui) app.contexto_ui->texturas().quitar(TEXTURA_ADJUNTO);
}

Envio take_submission(Aplicacion& app) {
  const std::string escrito = std::exchange(app.texto_terminal, {});
  std::string t(recortar(escrito));
  if (!app.modo_ia) return ComandoManual{std::move(t)};
  if (!app.clave_api) return {};
  PreguntaIA p{std::move(t), std::nullopt, *app.clave_api};
  if (app.adjunto) {
    p.captura = std::move(app.adjunto->jpeg);
    drop_attachment(app);
  }
  return p;
}

void start_submission(Aplicacion& app, Envio envio) {
  const EntornoAsistente en = assistant_environment(app);
  if (auto* c = std::get_if<ComandoManual>(&envio)) {
    submit_manual_command(en, std::move(c->texto));
  } else if (auto* p = std::get_if<PreguntaIA>(&envio)) {
    submit_assistant_request(en, std::move(p->texto), std::move(p->captura), app.ajustes.ia, p->clave,
                             app.destinos_ia);
  }
}

void stop_path(Aplicacion& app) {
  press_stop_assistant(assistant_environment(app));
  // The stopped proposal no longer waits: its editor would meet nothing.
  app.edicion.texto.reset();
}

void attach_screenshot(Aplicacion& app) {
  if (!app.contexto_ui) return;
  std::optional<std::string> jpeg = capture_for_assistant(app.estado_compartido);
  if (!jpeg) return;
  std::optional<ImagenRgba> mini = thumbnail_of(*jpeg);
  if (!mini) return;
  ManejadorTextura t = app.contexto_ui->texturas().cargar(TEXTURA_ADJUNTO, std::move(*mini));
  app.adjunto = Adjunto{std::move(*jpeg), std::move(t)};
}

void attachment_row(Aplicacion& app) {
  bool quitar = false;
  EstiloRecuadro e;
  e.fondo = rgb(color::kRelleno);
  e.borde = 0;
  e.margen = ImVec2(8, 4);
  recuadro(e, [&] {
    // Each item is placed on its own rather than with SameLine, whose shared line height
    // would grow the row by the offsets that centre the text and the icon.
    constexpr float kAlto = 30, kIcono = 24, kHueco = 8;
    const Textura& t = *app.adjunto->miniatura;
    const ImVec2 p = ImGui::GetCursorPos();
    const ImVec2 tam(t.alto() ? kAlto * float(t.ancho()) / float(t.alto()) : kAlto, kAlto);
    if (t.id())
      ImGui::Image(t.id(), tam);
    else
      ImGui::Dummy(tam);
    anotar_zona("miniatura");
    constexpr std::string_view kTexto = "Captura adjunta";
    const ImVec2 texto = medir_texto(kTexto, Familia::Proporcional, 13.0f);
    ImGui::SetCursorPos(ImVec2(p.x + tam.x + kHueco, p.y + (kAlto - texto.y) / 2));
    etiqueta(kTexto, Familia::Proporcional, 13.0f, rgb(color::kTexto));
    ImGui::SetCursorPos(ImVec2(p.x + tam.x + kHueco + texto.x + kHueco, p.y + (kAlto - kIcono) / 2));
    quitar = glyph_button(icono::kCerrar, rgb(color::kSecundario), "Quitar la captura", kIcono, 14,
                          rgb(color::kRelleno), false);
    anotar_zona("quitar_captura");
  });
  anotar_zona("adjunto");
  if (quitar) drop_attachment(app);
}

void assistant_mode_bar(bool hay_clave, Aplicacion& app, bool es_deepseek, bool en_marcha) {
  const float derecha = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  bool primero = true;
  auto junto = [&] {
    if (!primero) ImGui::SameLine();
    primero = false;
  };
  if (hay_clave) {
    junto();
    if (choice_button("IA", app.modo_ia)) app.modo_ia = true;
    ayuda("Preguntar a la IA");
    anotar_zona("modo_ia");
    junto();
    if (choice_button("Comando", !app.modo_ia)) app.modo_ia = false;
    ayuda("Correr un comando usted mismo");
    anotar_zona("modo_comando");
  }
  if (app.modo_ia) {
    const bool imagen = hay_imagen_remota(app.estado_compartido);
    junto();
    ImGui::BeginDisabled(!imagen || es_deepseek || app.adjunto.has_value());
    if (choice_button("Enviar captura", false)) attach_screenshot(app);
    ImGui::EndDisabled();
    ayuda(std::string(attach_hint(es_deepseek, imagen)).c_str());
    anotar_zona("enviar_captura");
  }
  if (en_marcha) {
    const float ancho =
        medir_texto("Detener", Familia::Proporcional, 13.0f).x + ImGui::GetStyle().FramePadding.x * 2;
    junto();
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), derecha - ancho));
    if (boton_detener()) stop_path(app);
  }
  // An empty bar still takes its row.
  if (primero) ImGui::Dummy(ImVec2(0, 28));
}

float input_row_extra(std::string_view texto) {
  ImGui::PushFont(fuente(Familia::Proporcional, tam::kCuerpo));
  float extra = command_field_height(texto, opciones_campo(false, 0)) - kAltoCampo;
  ImGui::PopFont();
  if (paste_refused(kCampo)) extra += ImGui::GetStyle().ItemSpacing.y + paste_refusal_height();
  return extra;
}

void focus_assistant_input() { memoria_temporal().SetBool(ImHashStr(kEnfocarCampo), true); }

bool assistant_input_row(std::string& texto, bool modo_ia, bool en_marcha, bool control) {
  const bool ocupado = modo_ia && en_marcha;
  const float ancho = ImGui::GetContentRegionAvail().x - 46;
  ImGuiStorage& memoria = memoria_temporal();
  const ImGuiID enfocar = ImHashStr(kEnfocarCampo);
  if (memoria.GetBool(enfocar)) {
    if (control) ImGui::SetKeyboardFocusHere();
    memoria.SetBool(enfocar, false);
  }
  // Without control nothing typed here can run: the row stays, disabled, under the panel's note.
  ImGui::BeginDisabled(!control);

  // The field: body text, padded to the send button's height for its first line. What is
  // pasted keeps its lines and tabs, all shown, so that what runs is what the field shows;
  // Enter sends, Ctrl+Enter starts a new line.
  ImFont* f = fuente(Familia::Proporcional, tam::kCuerpo);
  ImGui::PushFont(f);
  const OpcionesComando op = opciones_campo(modo_ia, ancho);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, op.margen_y));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, rgb(color::kRelleno));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, rgb(color::kRelleno));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, rgb(color::kRelleno));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, rgb(color::kSecundario));
  const ImVector<ImWchar> tecleado = give_back_typed();
  const RespuestaCampo campo = command_text_field(kCampo, texto, op);
  keep_typed_on_activation(tecleado, campo.cambiado);
  const bool perdio_foco = campo.perdio_foco;
  if (!control) ayuda(AVISO_SIN_CONTROL.data());
  if (ImGui::IsItemActive())
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), rgb(color::kVerde),
                                        4.0f, 0, 1.5f);
  anotar_zona("campo_terminal");
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar();
  ImGui::PopFont();
  const bool intro = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                     ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter));

  // The send button, with the field's padding still set: the row aligns its items' text
  // baselines, and a smaller padding would push the row's height past 38.
  ImGui::SameLine(0, 8);
  ImGui::BeginDisabled(ocupado);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(0x15803D));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgb(color::kVerdeOscuro));
  const char* pista = modo_ia ? "Enviar a la IA" : "Correr en el equipo";
  const bool clic =
      glyph_button(icono::kEnviar, rgb(color::kBlanco), pista, kAltoCampo, 18, rgb(color::kVerde), false);
  ImGui::PopStyleColor(2);
  ImGui::EndDisabled();
  ImGui::PopStyleVar();
  ImGui::EndDisabled();
  ayuda(control ? pista : AVISO_SIN_CONTROL.data());
  anotar_zona("enviar_terminal");
  if (campo.pegado_rechazado) paste_refusal_line("pegado_rechazado");

  if (!submit_requested(clic, perdio_foco, intro, ocupado) || recortar(texto).empty()) return false;
  memoria.SetBool(enfocar, true);
  forget_paste_refusal(kCampo);
  return true;
}

}  // namespace kv::ui
