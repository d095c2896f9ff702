/*
 * Turns the connect form's fields into a connection request, and draws the form with its four
 * newest history entries. decidir_conectar makes the whole decision without ImGui or shared state:
 * from the fields, the picked recent entry and the history, it returns nothing, a missing-code
 * error, a request for the key, or a start. conectar copies the endpoint out under the lock,
 * applies that decision to the form and passes the request to the `conectar` hook. A click on a
 * recent row fills the form, and the next press reads that pick back as a hint.
 */
#include "ui/conectar.h"

#include <imgui.h>

#include <algorithm>

#include "base/codigo.h"
#include "base/texto.h"
#include "estado/local.h"
#include "red/clave.h"
#include "ui/app.h"
#include "ui/estilo.h"
#include "ui/volcado.h"
#include "ui/widgets.h"

namespace kv::ui {

namespace {

// Copies `s` without any character found in `quitar`; for example, sin("12 3-4", "- ") gives
// "1234".
std::string sin(std::string_view s, std::string_view quitar) {
  std::string r;
  for (char c : s)
    if (quitar.find(c) == std::string_view::npos) r.push_back(c);
  return r;
}

}  // namespace

bool conectar_habilitado(bool hay_nodo, bool conectando) { return hay_nodo && !conectando; }

bool destino_recordado(const std::vector<Conexion>& historial, const std::optional<std::string>& pista,
                       std::string_view texto) {
  // For example, a typed "123 456-789" becomes "123456789" and matches an entry whose code is
  // "123-456-789".
  const std::string compacto = sin(texto, "- ");
  for (const auto& c : historial) {
    // Only remembered entries count. An entry that is not remembered still requires a key, even
    // when its code matches.
    if (!c.recordado) continue;
    if ((pista && c.id == *pista) || c.id == texto) return true;
    // An entry without a code never matches a text made only of separators.
    if (!c.codigo.empty() && sin(c.codigo, "-") == compacto) return true;
  }
  return false;
}

AccionConectar decidir_conectar(std::string_view campo_codigo, std::string_view campo_clave,
                                const std::optional<std::pair<std::string, std::string>>& destino_elegido,
                                const std::vector<Conexion>& historial, bool habilitado) {
  AccionConectar a;
  if (!habilitado) return a;
  const std::string_view texto = recortar(campo_codigo);
  if (texto.empty()) {
    a.tipo = AccionConectar::FaltaCodigo;
    return a;
  }
  std::optional<std::string> pista;
  // The picked entry's id is used only while the field shows exactly that entry's code text, so
  // editing the field after picking drops the hint.
  if (destino_elegido && destino_elegido->first == texto) pista = destino_elegido->second;
  const std::string_view clave = recortar(campo_clave);
  // An empty key is accepted only for a target the history marks as remembered.
  if (clave.empty() && !destino_recordado(historial, pista, texto)) {
    a.tipo = AccionConectar::PedirClave;
    return a;
  }
  a.tipo = AccionConectar::Iniciar;
  a.destino = pista ? *pista : std::string(texto);
  a.codigo_intentado = normalize_code(texto);
  a.clave = std::string(clave);
  return a;
}

void set_connect_target(Aplicacion& app, std::string codigo, std::string id) {
  // The code is copied into the field before it is moved into the pair; the reverse order would
  // leave the field holding a moved-from string.
  app.campo_codigo = codigo;
  app.destino_elegido = std::pair{std::move(codigo), std::move(id)};
  app.campo_clave.clear();
  app.enfocar_clave = true;
  app.error_conectar.reset();
}

std::string nombre_reciente(const Conexion& c) {
  const std::string_view alias = recortar(c.alias);
  return sin_controles(utf8_con_reemplazo(alias.empty() ? std::string_view(c.equipo) : alias));
}

namespace {

// Carries out "Conectar".
void conectar(Aplicacion& app, bool habilitado) {
  std::shared_ptr<net::Endpoint> nodo;
  {
    GuardaEstado g = lock_state(app.estado_compartido);
    // Only the endpoint handle is copied under the lock; the decision and the request are built
    // after the lock is released.
    nodo = g->nodo;
  }
  const AccionConectar a = decidir_conectar(app.campo_codigo, app.campo_clave, app.destino_elegido,
                                            app.ajustes.historial, habilitado && nodo);
  switch (a.tipo) {
    case AccionConectar::Nada:
      return;
    case AccionConectar::FaltaCodigo:
      app.error_conectar = std::string(TEXTO_FALTA_CODIGO);
      return;
    case AccionConectar::PedirClave:
      app.error_conectar.reset();
      app.enfocar_clave = true;
      return;
    case AccionConectar::Iniciar:
      break;
  }
  app.error_conectar.reset();
  app.codigo_intentado = a.codigo_intentado;
  // Cleared so that first_connection_step records the session this attempt opens.
  app.conexion_registrada = false;
  PeticionConexion p;
  p.destino = a.destino;
  const std::string_view tecnico = recortar(app.ajustes.tecnico);
  // A blank technician name in the settings falls back to the local user's name.
  p.tecnico = tecnico.empty() ? local_user_name() : std::string(tecnico);
  p.clave = a.clave;
  p.directorio = directory_base_url(app.ajustes.directorio);
  p.nodo = std::move(nodo);
  // A new start replaces the handle; the previous task (if any) is left to finish.
  if (app.ganchos.conectar) app.tarea_conectar = app.ganchos.conectar(std::move(p));
}

// The heading of the recent entries: "Recientes" and the button that opens the history.
void recent_list(Aplicacion& app) {
  const ImVec2 inicio = ImGui::GetCursorPos();
  const float ancho = ImGui::GetContentRegionAvail().x;
  const ImVec2 t = medir_texto("Recientes", Familia::Proporcional, 13.0f);
  ImGui::SetCursorPos(ImVec2(inicio.x, inicio.y + (22 - t.y) / 2));
  caption_label("Recientes", false);
  ImGui::SetCursorPos(ImVec2(inicio.x + ancho - 22, inicio.y));
  ImGui::PushFont(fuente(Familia::Proporcional, 16.0f));
  ImGui::PushStyleColor(ImGuiCol_Button, rgb(color::kBlanco));
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(color::kTexto));
  ImGui::PushStyleColor(ImGuiCol_Border, rgb(color::kBorde));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  if (ImGui::Button("+##historial", ImVec2(22, 22))) {
    // Opening the history starts from a clean page: no search text, no rename in progress and no
    // pending removal.
    app.busqueda_historial.clear();
    app.renombrando.reset();
    app.por_quitar.reset();
    app.historial_abierto = true;
  }
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(3);
  ImGui::PopFont();
  // Checked after the pops, while the button is still the last item, so the tooltip belongs to the
  // button.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Ver todo el historial");
  anotar_zona("historial");
}

}  // namespace

void connect_form(Aplicacion& app, bool hay_nodo, bool conectando) {
  const bool habilitado = conectar_habilitado(hay_nodo, conectando);
  espacio(8);

  // Enter in the code field moves to the key field; it never connects.
  if (styled_text_field("##codigo", app.campo_codigo, "C\u00f3digo o direcci\u00f3n del equipo").intro)
    app.enfocar_clave = true;
  anotar_zona("campo_codigo");
  if (app.enfocar_clave) {
    app.enfocar_clave = false;
    // The flag is consumed first, so the focus moves only once. SetKeyboardFocusHere applies to
    // the next widget, which is the key field.
    ImGui::SetKeyboardFocusHere();
  }
  // The key's six signs at most: a new key typed or pasted replaces the old one, never joins it.
  const bool intro = styled_text_field("##clave", app.campo_clave,
                                       "Clave (vac\u00eda si el equipo le record\u00f3)", LARGO_CLAVE)
                         .intro;
  anotar_zona("campo_clave");

  espacio(4);
  ImGui::BeginDisabled(!habilitado);
  const bool clic = primary_button("Conectar", ImGui::GetContentRegionAvail().x);
  ImGui::EndDisabled();
  anotar_zona("conectar");
  // Enter in the key field connects only when the form is enabled; a click cannot happen while the
  // button is disabled.
  if (clic || (intro && habilitado)) conectar(app, habilitado);

  if (app.error_conectar) etiqueta(*app.error_conectar, Familia::Proporcional, 13.0f, rgb(color::kError));

  if (app.ajustes.historial.empty()) return;
  espacio(4);
  recent_list(app);

  // The four newest entries.
  const std::size_t n = std::min<std::size_t>(4, app.ajustes.historial.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Conexion& e = app.ajustes.historial[i];
    const std::string codigo = entry_code_text(e.codigo, e.id);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 tam(ImGui::GetContentRegionAvail().x, 30);
    // The index gives each row its own ID, since every row uses the same label.
    ImGui::PushID(int(i));
    const bool elegido = ImGui::InvisibleButton("##reciente", tam);
    ImGui::PopID();
    const bool encima = ImGui::IsItemHovered();
    anotar_zona("reciente" + std::to_string(i));
    if (encima) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const ImU32 c = encima ? rgb(color::kVerde) : rgb(color::kTexto);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float centro = p.y + tam.y / 2;
    dl->AddLine(ImVec2(p.x, p.y + 0.5f), ImVec2(p.x + tam.x, p.y + 0.5f), rgb(color::kBorde));
    auto escribir = [&](Familia fam, float t, float x, ImU32 col, std::string_view s) {
      const ImVec2 m = medir_texto(s, fam, t);
      dl->AddText(fuente(fam, t), t, ImVec2(x, centro - m.y / 2), col, s.data(), s.data() + s.size());
      return m.x;
    };
    const ImVec2 flecha = medir_texto(icono::kFlecha, Familia::Iconos, 15.0f);
    // Rows are laid out from the right: the arrow sits flush right, the code ends 26 points from
    // the edge, the remembered mark sits 10 points left of the code with its dot 7 points further
    // left, and the name fills what is left.
    escribir(Familia::Iconos, 15.0f, p.x + tam.x - flecha.x, c, icono::kFlecha);
    const float fin_codigo = p.x + tam.x - 26;
    const float x_codigo = fin_codigo - medir_texto(codigo, Familia::Proporcional, 14.0f).x;
    escribir(Familia::Proporcional, 14.0f, x_codigo, rgb(color::kSecundario), codigo);
    float limite_nombre = x_codigo - 10;
    if (e.recordado) {
      const std::string_view marca = "acceso recordado";
      const float x = x_codigo - 10 - medir_texto(marca, Familia::Proporcional, 11.5f).x;
      escribir(Familia::Proporcional, 11.5f, x, rgb(color::kVerdeOscuro), marca);
      dl->AddCircleFilled(ImVec2(x - 7, centro), 3, rgb(color::kVerde), 12);
      // The dot spans x-10 to x-4, so ending the name at x-14 leaves a 4-point gap.
      limite_nombre = x - 14;
    }
    // The name is clipped before whatever stands to its right.
    dl->PushClipRect(p, ImVec2(std::max(p.x, limite_nombre), p.y + tam.y), true);
    escribir(Familia::Proporcional, 15.0f, p.x, c, nombre_reciente(e));
    dl->PopClipRect();
    // The pick is applied after the row is drawn, so this frame still shows the old field values.
    if (elegido) set_connect_target(app, codigo, e.id);
  }
}

}  // namespace kv::ui
