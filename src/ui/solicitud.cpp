/*
 * Shows an incoming connection request as a modal dialog and turns the person's click into the
 * answer on the request's one-shot channel. request_step copies the technician, code and time
 * under the state lock, then draws without holding it. request_dialog lets permission_block and
 * request_buttons fill a per-frame RespuestaSolicitud, and responder_solicitud carries it out
 * under the lock again, storing a remembered access when asked. The ticked permissions, the
 * remember flag and the once-per-request flag live in Aplicacion across frames and go back to
 * their defaults while no request is held. The dialog's heights are measured each frame and kept
 * in ImGui's temporary storage for the next frame's layout.
 */
#include "ui/solicitud.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "base/texto.h"
#include "estado/local.h"
#include "ui/app.h"
#include "ui/dialogos.h"
#include "ui/estilo.h"
#include "ui/volcado.h"
#include "ui/widgets.h"

namespace kv::ui {

// Counts down from kEsperaSolicitud in whole seconds. A `cuando` later than `ahora` counts as no
// time passed, and the clamp keeps the result within [0, limite]. With a 60-second wait, 12.9 s
// after `cuando` truncates to 12 and gives 48, while 75 s gives −15, which is clamped to 0.
std::uint32_t segundos_para_rechazo(Instante cuando, Instante ahora) {
  const auto pasados =
      ahora > cuando ? std::chrono::duration_cast<std::chrono::seconds>(ahora - cuando).count() : 0;
  const auto limite = std::chrono::duration_cast<std::chrono::seconds>(kEsperaSolicitud).count();
  return std::uint32_t(std::clamp<std::int64_t>(limite - pasados, 0, limite));
}

void responder_solicitud(const RespuestaSolicitud& r, const ManejadorEstado& h, Repintador& gui,
                         bool& recordar, bool& mostrada, std::uint64_t ahora_unix) {
  if (r.tipo == RespuestaSolicitud::Ninguna) return;
  // Cleared for any real answer, even one that then finds the request gone, so request_step will
  // bring the window forward again for the request it next holds.
  mostrada = false;
  // The remember choice counts only on acceptance and is read before `recordar` is cleared, so a
  // refusal also drops a ticked box.
  const bool recordar_ahora = r.tipo == RespuestaSolicitud::Aceptada && recordar;
  recordar = false;
  {
    // One hold for the remembered access and the answer: the network side, which removes the
    // request once answered, sees both or neither. An answer to a request that is gone or
    // already answered changes nothing.
    GuardaEstado g = lock_state(h);
    // An empty `respuesta` means the request was already answered; this return also skips the
    // repaint request below.
    if (!g->solicitud || !g->solicitud->respuesta) return;
    if (recordar_ahora) {
      Acceso a;
      a.llave = address_text(g->solicitud->llave);
      a.tecnico = g->solicitud->tecnico;
      a.desde = ahora_unix;
      a.ultimo = ahora_unix;
      a.permisos = r.permisos;
      // Drops any earlier access with the same key text before appending. A technician who is
      // accepted again therefore keeps one entry, with fresh times and the new permissions.
      std::erase_if(g->accesos, [&](const Acceso& x) { return x.llave == a.llave; });
      g->accesos.push_back(std::move(a));
      save_accesses(g->accesos);
    }
    // The sender is moved out and the optional reset before sending. The request then counts as
    // answered under this same hold, and a second answer stops at the check above.
    EmisorUnico<std::optional<Permisos>> respuesta = std::move(*g->solicitud->respuesta);
    g->solicitud->respuesta.reset();
    // Aceptada carries the permissions ticked at the click; Rechazada sends nullopt.
    respuesta.enviar(r.tipo == RespuestaSolicitud::Aceptada ? std::optional<Permisos>(r.permisos)
                                                            : std::nullopt);
  }
  gui.pedir_repintado();
}

namespace {

// Width of the permission area and of its tiles' row; request_step makes the dialog frame 52
// points wider.
constexpr float kAncho = 470;

// The fields the dialog draws, copied out under the lock so that no frame draws while holding it.
struct CopiaSolicitud {
  std::string tecnico;
  std::string codigo;
  Instante cuando{};
};

// An 18 × 18 tick box centred on `c`.
void casilla(ImDrawList* dl, ImVec2 c, bool marcada, ImU32 relleno) {
  const ImVec2 a(c.x - 9, c.y - 9), b(c.x + 9, c.y + 9);
  if (!marcada) {
    dl->AddRect(a, b, rgb(color::kSecundario), 3, 0, 1.5f);
    return;
  }
  dl->AddRectFilled(a, b, relleno, 3);
  // The tick glyph is measured at 13 points and placed half its size up and left of `c`, which
  // centres it in the box.
  ImFont* f = fuente(Familia::Iconos, 13.0f);
  const ImVec2 g = f->CalcTextSizeA(13.0f, 1e9f, 0, icono::kMarca);
  dl->AddText(f, 13.0f, ImVec2(c.x - g.x / 2, c.y - g.y / 2), rgb(color::kBlanco), icono::kMarca);
}

void texto_en(ImDrawList* dl, Familia fam, float tam, ImVec2 p, ImU32 col, std::string_view t) {
  dl->AddText(fuente(fam, tam), tam, p, col, t.data(), t.data() + t.size());
}

// One permission tile. The member pointer picks the Permisos flag a click toggles.
struct Baldosa {
  std::string_view texto;
  bool Permisos::*bandera;  // null: the fixed "Ver la pantalla"
};

// permission_tiles lays these out two per row: row 0 takes entries 0 and 1, and row 1 takes
// entries 2 and 3.
constexpr Baldosa kBaldosas[] = {
    {"Ver la pantalla", nullptr},
    {"Usar el rat\u00f3n y el teclado", &Permisos::control},
    {"Enviar y recibir archivos", &Permisos::archivos},
    {"Copiar y pegar", &Permisos::portapapeles},
};

void baldosa(const Baldosa& b, Permisos& permisos, float ancho) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const ImVec2 tam(ancho, 40);
  const bool conmutable = b.bandera != nullptr;
  if (conmutable) {
    // All toggleable tiles share the button name "##baldosa", so the label text is pushed as the
    // ID that keeps them apart.
    ImGui::PushID(b.texto.data());
    if (ImGui::InvisibleButton("##baldosa", tam)) permisos.*b.bandera = !(permisos.*b.bandera);
    ImGui::PopID();
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    anotar_zona(b.texto);
  } else {
    // The fixed tile reserves the same 40-point space but takes no clicks.
    ImGui::Dummy(tam);
  }
  // The fixed tile always shows as ticked.
  const bool activa = conmutable ? permisos.*b.bandera : true;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 fin(p.x + tam.x, p.y + tam.y);
  // Only a toggleable tile that is ticked gets the tinted fill; the fixed tile stays white.
  dl->AddRectFilled(p, fin, conmutable && activa ? rgb(0xF0FDF4) : rgb(color::kBlanco), 4);
  dl->AddRect(p, fin, rgb(color::kBorde), 4, 0, 1.0f);
  casilla(dl, ImVec2(p.x + 20, p.y + 20), activa, conmutable ? rgb(color::kVerde) : rgb(color::kVerde, 128));
  const ImVec2 t = medir_texto(b.texto, Familia::Proporcional, tam::kCuerpo);
  // The label starts 40 points in, past the box centred 20 points in, and is centred vertically: a
  // 16-point text height gives (40 − 16) / 2 = 12.
  texto_en(dl, Familia::Proporcional, tam::kCuerpo, ImVec2(p.x + 40, p.y + (40 - t.y) / 2),
           rgb(color::kTexto), b.texto);
}

void permission_tiles(int fila, Permisos& permisos, float ancho) {
  baldosa(kBaldosas[2 * fila], permisos, ancho);
  ImGui::SameLine(0, 12);
  baldosa(kBaldosas[2 * fila + 1], permisos, ancho);
}

void nota(std::string_view texto) {
  ImGui::PushFont(fuente(Familia::Proporcional, 12.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(color::kSecundario));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextWrapped("%.*s", int(texto.size()), texto.data());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void permission_block(Permisos& permisos, bool& recordar) {
  caption_label("Permitir que pueda", false);
  // Half of what is left after the 12-point gap, so that two tiles fill the row. For example, 470
  // available gives 229 each.
  const float ancho = (ImGui::GetContentRegionAvail().x - 12) / 2;
  permission_tiles(0, permisos, ancho);
  permission_tiles(1, permisos, ancho);
  // The terminal note shows only while control is ticked.
  if (permisos.control)
    nota(
        "Con el control tambi\u00e9n podr\u00e1 usar la terminal; ver\u00e1 aqu\u00ed cada comando que se "
        "ejecute.");
  espacio(2);

  // "Recordar acceso de este técnico": the whole row flips it.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const ImVec2 tam(ImGui::GetContentRegionAvail().x, 34);
  if (ImGui::InvisibleButton("##recordar", tam)) recordar = !recordar;
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  anotar_zona("recordar");
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The box is centred 17 points down, half of the 34-point row.
  casilla(dl, ImVec2(p.x + 10, p.y + 17), recordar, rgb(color::kVerde));
  const std::string_view texto = "Recordar acceso de este t\u00e9cnico";
  const ImVec2 t = medir_texto(texto, Familia::Negrita, tam::kCuerpo);
  texto_en(dl, Familia::Negrita, tam::kCuerpo, ImVec2(p.x + 30, p.y + (34 - t.y) / 2), rgb(color::kTexto),
           texto);

  nota("Entrar\u00e1 sin clave ni aprobaci\u00f3n, con estos permisos. Se quita en Ajustes.");
}

void request_buttons(RespuestaSolicitud& r, const Permisos& permisos) {
  const float y0 = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(y0 + 3);  // the 46-point button centred on the 52-point one
  // The answer records the permissions as ticked in this frame.
  if (primary_button("Aceptar", 250)) r = {RespuestaSolicitud::Aceptada, permisos};
  anotar_zona("aceptar");
  ImGui::SameLine(0, 4);
  ImGui::SetCursorPosY(y0);
  ImGui::PushFont(fuente(Familia::Proporcional, 16.0f));
  ImGui::PushStyleColor(ImGuiCol_Button, rgb(color::kBlanco));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(color::kHoverSuave));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgb(color::kSeleccion));
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(color::kTexto));
  ImGui::PushStyleColor(ImGuiCol_Border, rgb(color::kTexto));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
  // Rechazar takes the rest of the row after Aceptar's 250 points and the 4-point gap.
  if (ImGui::Button("Rechazar", ImVec2(ImGui::GetContentRegionAvail().x, 52)))
    r = {RespuestaSolicitud::Rechazada, {}};
  // These pops match the pushes above: two style variables and five colours.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
  anotar_zona("rechazar");
}

// Besides filling `r` on a click, returns through `alto_entero` the height the dialog would need
// with the whole permission block in sight.
void request_dialog(float alto_maximo, const CopiaSolicitud& s, Permisos& permisos, bool& recordar,
                    RespuestaSolicitud& r, float& alto_entero) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4));
  etiqueta("Solicitud de conexi\u00f3n", Familia::Proporcional, 13.0f, rgb(color::kVerde));
  // The technician's name goes through character replacement and control stripping before it is
  // shown, as does the code below.
  etiqueta_espaciada(sin_controles(utf8_con_reemplazo(s.tecnico)), Familia::Negrita, 24.0f,
                     rgb(color::kTexto), -0.5f);
  const std::string desde =
      "quiere conectarse a este equipo \u00b7 desde el equipo " + sin_controles(utf8_con_reemplazo(s.codigo));
  ImGui::PushFont(fuente(Familia::Proporcional, 13.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(color::kSecundario));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextWrapped("%s", desde.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  espacio(8);

  // The permissions in a scroll area that shrinks to its content (measured last frame).
  // Its limit leaves room for the rest of the dialog, also measured last frame.
  const ImGuiID id_alto = ImHashStr("alto-permisos");
  const ImGuiID id_resto = ImHashStr("resto-solicitud");
  // Limit for the area: the maximum height less last frame's rest (230 before any measure), never
  // below 90. For example, alto_maximo 600 and a rest of 250 give 350, and 300 with the same rest
  // gives 90.
  const float limite = std::max(alto_maximo - memoria_temporal().GetFloat(id_resto, 230), 90.0f);
  // Before the first measure the block counts as filling the limit, so the first frame shows the
  // area at its largest.
  const float medido = memoria_temporal().GetFloat(id_alto, limite);
  const float alto_area = std::min(limite, medido);
  ImGui::BeginChild("permisos", ImVec2(kAncho, alto_area), false, ImGuiWindowFlags_NoBackground);
  permission_block(permisos, recordar);
  // Height of the block for the next frame: where the cursor ended, less the item spacing added
  // after the last item.
  memoria_temporal().SetFloat(id_alto, ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
  ImGui::EndChild();

  espacio(6);
  etiqueta(
      fmt::format("Si no responde, se rechaza sola en {} s.", segundos_para_rechazo(s.cuando, Reloj::now())),
      Familia::Proporcional, 12.0f, rgb(color::kSecundario));
  espacio(4);
  request_buttons(r, permisos);
  // The dialog's height with every permission in sight: its margins and the rest of its
  // content, plus the whole permission block.
  const float resto = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y +
                      ImGui::GetCurrentWindow()->WindowPadding.y - alto_area;
  memoria_temporal().SetFloat(id_resto, resto);
  // Uses this frame's `medido`, which is last frame's measure, so a change in the block shows up
  // in the needed height one frame later.
  alto_entero = resto + medido;
  ImGui::PopStyleVar();
}

}  // namespace

std::optional<float> request_step(Aplicacion& app, ContextoUi& ui) {
  std::optional<CopiaSolicitud> copia;
  {
    // The guard's scope ends with this block, before any drawing.
    GuardaEstado g = lock_state(app.estado_compartido);
    if (g->solicitud)
      copia = CopiaSolicitud{g->solicitud->tecnico, g->solicitud->codigo, g->solicitud->cuando};
  }
  if (!copia) {
    // Defaults for the next request, however the last one ended.
    app.permisos_solicitud = Permisos{true, true, true};
    app.recordar_solicitud = false;
    app.solicitud_mostrada = false;
    return std::nullopt;
  }
  if (!app.solicitud_mostrada) {
    // Once per request: back from the taskbar, focused, flashing until seen.
    app.solicitud_mostrada = true;
    // These three window commands are sent once per shown request, since the flag stays set until
    // an answer or the request's end clears it.
    ui.ventana().enviar(CmdMinimizar{false});
    ui.ventana().enviar(CmdEnfocar{});
    ui.ventana().enviar(CmdAtencion{});
  }
  // Keeps 24 points of the display free; the returned height adds them back.
  const float alto_maximo = ImGui::GetIO().DisplaySize.y - 24;
  RespuestaSolicitud r;
  const MarcoDialogo marco{kAncho + 52, alto_maximo, 140, {26, 26, 20, 20}, 12};
  // The answer is the only way out: neither the backdrop nor Escape closes it.
  float alto_entero = 0;
  dialogo_modal("solicitud", marco, [&] {
    request_dialog(alto_maximo, *copia, app.permisos_solicitud, app.recordar_solicitud, r, alto_entero);
  });
  // Runs every frame; with no click `r` stays Ninguna and nothing happens.
  responder_solicitud(r, app.estado_compartido, *app.repintador, app.recordar_solicitud,
                      app.solicitud_mostrada, unix_now());
  // The window needs the dialog's whole height plus the 24 points its limit keeps free.
  return alto_entero + 24;
}

}  // namespace kv::ui
