#include "ui/ajustes_ia.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "asistente/claves.h"
#include "base/texto.h"
#include "ui/app.h"
#include "ui/estilo.h"
#include "ui/volcado.h"
#include "ui/widgets.h"

namespace kv::ui {

Proveedor proveedor_mostrado(Proveedor p) noexcept {
  return p == Proveedor::DeepSeek ? p : Proveedor::Claude;
}

std::string_view pista_clave(Proveedor p) noexcept {
  return proveedor_mostrado(p) == Proveedor::DeepSeek ? "sk-\u2026" : "sk-ant-\u2026";
}

std::string clave_enmascarada(std::string_view clave) {
  std::size_t n = contar_escalares(clave), i = 0;
  for (std::size_t saltar = n > 4 ? n - 4 : 0; saltar > 0; --saltar) siguiente_escalar(clave, i);
  return "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022" + std::string(clave.substr(i));
}

std::string model_count_text(std::size_t n) {
  return fmt::format("{} en su cuenta.", contar(n, "modelo disponible", "modelos disponibles"));
}

std::string_view aviso_clave(std::string_view escrita) {
  const std::size_t n = recortar(escrita).size();
  if (n == 0) return "Escriba su API key.";
  if (n < 10) return "La API key es demasiado corta: c\u00f3piela completa.";
  return {};
}

bool puede_validar(std::string_view escrita, bool cargando) {
  return !cargando && aviso_clave(escrita).empty();
}

namespace {

std::optional<std::vector<ModeloIA>>& lista_de(ModelosIA& m, Proveedor p) {
  return proveedor_mostrado(p) == Proveedor::DeepSeek ? m.lista_deepseek : m.lista_claude;
}

void poner_estado(Aplicacion& app, EstadoModelos e) {
  std::lock_guard l(app.modelos_ia->m);
  app.modelos_ia->estado_modelos = std::move(e);
}

// The next request to the assistant builds a new client with the new settings.
void soltar_cliente(Aplicacion& app) {
  {
    GuardaEstado g = lock_state(app.estado_compartido);
    g->consola.cliente.reset();
  }
  if (app.repintador) app.repintador->pedir_repintado();
}

std::optional<std::string> clave_de(const Aplicacion& app, Proveedor p) {
  if (app.captura) return std::nullopt;  // capture mode reads no key file
  return load_api_key(p);
}

}  // namespace

void change_ai_provider(Aplicacion& app, Proveedor p, std::optional<std::string> clave) {
  Config& ia = app.ajustes.ia;
  if (proveedor_mostrado(ia.proveedor) != p) {
    ia.modelo.clear();
    ia.proveedor = p;
  }
  {
    std::lock_guard l(app.modelos_ia->m);
    if (const auto& lista = lista_de(*app.modelos_ia, p)) ia.modelo = pick_model(p, *lista, ia.modelo);
  }
  save_settings(app.ajustes);
  app.modo_ia = clave.has_value();
  app.clave_api = std::move(clave);
  app.proveedor_pendiente.reset();
  soltar_cliente(app);
}

void start_model_fetch(Aplicacion& app, Proveedor p, std::string clave, bool validar) {
  app.aviso_clave.clear();
  poner_estado(app, {EstadoModelos::Tipo::Cargando, {}});
  if (!app.ejecutor) return;
  // Detached: the outcome comes back through `modelos_ia`.
  lanzar(app.ejecutor->ejecutor(), "lista de modelos",
         fetch_model_list(std::move(clave), app.modelos_ia, app.repintador, validar, p,
                          app.ejecutor->bloqueo(), app.destinos_ia));
}

void choose_ai_provider(Aplicacion& app, Proveedor p) {
  app.clave_escrita.clear();
  app.aviso_clave.clear();
  app.cambiando_clave = false;
  poner_estado(app, {});
  if (auto clave = clave_de(app, p))
    change_ai_provider(app, p, std::move(clave));
  else
    app.proveedor_pendiente = p;
}

void remove_ai_key(Aplicacion& app, Proveedor p) {
  (void)remove_api_key(p);  // a failure is ignored: the key is no longer held either way
  {
    std::lock_guard l(app.modelos_ia->m);
    lista_de(*app.modelos_ia, p).reset();
    app.modelos_ia->estado_modelos = {};
  }
  if (proveedor_mostrado(app.ajustes.ia.proveedor) == p) {
    app.clave_api.reset();
    app.modo_ia = false;
    soltar_cliente(app);
  }
}

void change_ai_key(Aplicacion& app) {
  app.cambiando_clave = true;
  app.clave_escrita.clear();
  app.aviso_clave.clear();
  poner_estado(app, {});
}

void keep_saved_ai_key(Aplicacion& app) {
  app.cambiando_clave = false;
  app.clave_escrita.clear();
  app.aviso_clave.clear();
}

ValoresIA prepare_ai_section(Aplicacion& app) {
  ValoresIA v;
  v.captura = app.captura.has_value();
  const Proveedor configurado = proveedor_mostrado(app.ajustes.ia.proveedor);
  v.mostrado = app.proveedor_pendiente ? proveedor_mostrado(*app.proveedor_pendiente) : configurado;
  v.deepseek = v.mostrado == Proveedor::DeepSeek;
  if (app.proveedor_pendiente && v.mostrado != configurado)
    v.clave = clave_de(app, v.mostrado);
  else
    v.clave = app.clave_api;

  // A key that passed validation is stored now, sealed for this user.
  std::optional<std::pair<Proveedor, std::string>> validada;
  {
    std::lock_guard l(app.modelos_ia->m);
    validada = std::exchange(app.modelos_ia->validada, std::nullopt);
  }
  if (validada) {
    const Proveedor p = proveedor_mostrado(validada->first);
    const std::string clave(recortar(validada->second));
    if (auto r = save_api_key(p, clave); !r) {
      poner_estado(app, {EstadoModelos::Tipo::Error, r.error().completo()});
    } else {
      app.clave_escrita.clear();
      app.cambiando_clave = false;
      app.validar_pulsado = false;  // the stored key's row shows where the field was
      change_ai_provider(app, p, clave);
      if (p == v.mostrado) v.clave = clave;
    }
  }
  v.clave_guardada = app.clave_api.has_value();

  {
    std::lock_guard l(app.modelos_ia->m);
    v.estado = app.modelos_ia->estado_modelos;
    v.lista = lista_de(*app.modelos_ia, v.mostrado);
  }
  v.cargando = v.estado.tipo == EstadoModelos::Tipo::Cargando;

  // A stored key gets its model list the first time the page shows it.
  const bool en_reposo =
      v.estado.tipo == EstadoModelos::Tipo::Inactivo || v.estado.tipo == EstadoModelos::Tipo::Cargado;
  if (en_reposo && !v.captura && v.clave && !v.lista) {
    start_model_fetch(app, v.mostrado, *v.clave, false);
    v.estado = {EstadoModelos::Tipo::Cargando, {}};
    v.cargando = true;
  }
  if (v.captura && !v.lista && v.clave)
    v.lista = std::vector<ModeloIA>{{"claude-opus-5", "Claude Opus 5"},
                                    {"claude-sonnet-5", "Claude Sonnet 5"},
                                    {"claude-haiku-4-5", "Claude Haiku 4.5"}};
  return v;
}

namespace {

constexpr std::string_view kUrlClaveAnthropic = "https://console.anthropic.com/settings/keys";
constexpr std::string_view kUrlClaveDeepSeek = "https://platform.deepseek.com/api_keys";

std::string_view nombre_largo(Proveedor p) {
  return proveedor_mostrado(p) == Proveedor::DeepSeek ? "DeepSeek" : "Claude (Anthropic)";
}

const ManejadorTextura& logo(const Aplicacion& app, Proveedor p) {
  return app.logos_ia[proveedor_mostrado(p) == Proveedor::DeepSeek ? 1 : 0];
}

void imagen(const ManejadorTextura& t, float lado) {
  if (t && t->id())
    ImGui::Image(t->id(), ImVec2(lado, lado));
  else
    ImGui::Dummy(ImVec2(lado, lado));
}

void ai_status_pill(const Aplicacion& app, bool con_clave) {
  const std::string texto =
      con_clave ? fmt::format("Activo \u00b7 {}", nombre_largo(app.ajustes.ia.proveedor)) : "Sin configurar";
  const float alto_texto = medir_texto(texto, Familia::Proporcional, 12.0f).y;
  recuadro({.radio = 100.0f, .margen = {10, 3}, .ancho = -1}, [&] {
    const float y = ImGui::GetCursorPosY();
    const float fila = std::max(alto_texto, con_clave ? 14.0f : 10.0f);
    ImGui::SetCursorPosY(y + (fila - 10) / 2);
    status_dot(con_clave ? rgb(color::kVerde) : rgb(color::kBorde));
    if (con_clave) {
      ImGui::SameLine(0, 6);
      ImGui::SetCursorPosY(y + (fila - 14) / 2);
      imagen(logo(app, app.ajustes.ia.proveedor), 14);
    }
    ImGui::SameLine(0, 6);
    ImGui::SetCursorPosY(y + (fila - alto_texto) / 2);
    etiqueta(texto, Familia::Proporcional, 12.0f, rgb(color::kTexto));
  });
}

void ai_section_heading(const Aplicacion& app, const ValoresIA& v) {
  const ImVec2 inicio = ImGui::GetCursorPos();
  const float ancho = ImGui::GetContentRegionAvail().x;
  const float alto_titulo = medir_texto("Asistente de IA", Familia::Negrita, 16.0f).y;
  etiqueta("Asistente de IA", Familia::Negrita, 16.0f, rgb(color::kTexto));
  ImGui::SameLine(0, 8);
  const float alto_op = medir_texto("opcional", Familia::Proporcional, 11.5f).y;
  ImGui::SetCursorPosY(inicio.y + alto_titulo - alto_op - 1);
  etiqueta("opcional", Familia::Proporcional, 11.5f, rgb(color::kSecundario));
  const float fin = inicio.y + alto_titulo;
  // The pill at the right end: measured first, then drawn there.
  const std::string texto = v.clave_guardada
                                ? fmt::format("Activo \u00b7 {}", nombre_largo(app.ajustes.ia.proveedor))
                                : std::string("Sin configurar");
  const float ancho_pildora =
      20 + 10 + 6 + (v.clave_guardada ? 14 + 6 : 0) + medir_texto(texto, Familia::Proporcional, 12.0f).x;
  const float alto_pildora = 6 + std::max(medir_texto(texto, Familia::Proporcional, 12.0f).y, 14.0f);
  ImGui::SetCursorPos(ImVec2(inicio.x + ancho - ancho_pildora, inicio.y + (alto_titulo - alto_pildora) / 2));
  ai_status_pill(app, v.clave_guardada);
  ImGui::SetCursorPos(
      ImVec2(inicio.x, std::max(fin, ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y) +
                           ImGui::GetStyle().ItemSpacing.y));
}

// Two tiles; true and the provider when the other tile was clicked.
std::optional<Proveedor> provider_tiles(const Aplicacion& app, const ValoresIA& v) {
  std::optional<Proveedor> elegido;
  const float ancho = (ImGui::GetContentRegionAvail().x - 10) / 2;
  const ImVec2 inicio = ImGui::GetCursorPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Proveedor ps[2] = {Proveedor::Claude, Proveedor::DeepSeek};
  for (int i = 0; i < 2; ++i) {
    const Proveedor p = ps[i];
    const bool activo = v.mostrado == p;
    ImGui::SetCursorPos(ImVec2(inicio.x + i * (ancho + 10), inicio.y));
    const ImVec2 a = ImGui::GetCursorScreenPos();
    ImGui::PushID(i);
    const bool clic = ImGui::InvisibleButton("##proveedor", ImVec2(ancho, 58));
    ImGui::PopID();
    anotar_zona(p == Proveedor::Claude ? "proveedor_claude" : "proveedor_deepseek");
    const bool encima = ImGui::IsItemHovered();
    if (encima && !activo && !v.cargando) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const ImVec2 b(a.x + ancho, a.y + 58);
    dl->AddRectFilled(a, b, rgb(color::kBlanco), 6);
    if (activo)
      dl->AddRect(a, b, rgb(color::kTexto), 6, 0, 1.5f);
    else
      dl->AddRect(a, b, encima ? rgb(color::kSecundario) : rgb(color::kBorde), 6, 0, 1.0f);
    const ManejadorTextura& t = logo(app, p);
    if (t && t->id()) dl->AddImage(t->id(), ImVec2(a.x + 12, a.y + 14), ImVec2(a.x + 42, a.y + 44));
    const std::string_view titulo = p == Proveedor::Claude ? "Claude" : "DeepSeek";
    const std::string_view sub = p == Proveedor::Claude ? "Texto y capturas" : "S\u00f3lo texto";
    const float h1 = medir_texto(titulo, Familia::Negrita, 15.0f).y,
                h2 = medir_texto(sub, Familia::Proporcional, 12.0f).y;
    const float y0 = a.y + (58 - h1 - h2 - 2) / 2;
    dl->AddText(fuente(Familia::Negrita, 15.0f), 15.0f, ImVec2(a.x + 54, y0), rgb(color::kTexto),
                titulo.data(), titulo.data() + titulo.size());
    dl->AddText(fuente(Familia::Proporcional, 12.0f), 12.0f, ImVec2(a.x + 54, y0 + h1 + 2),
                rgb(color::kSecundario), sub.data(), sub.data() + sub.size());
    if (activo) {
      // The green badge: its top right corner 6 points in from the tile's.
      const ImVec2 ba(b.x - 6 - 20, a.y + 6), bb(b.x - 6, a.y + 26);
      dl->AddRectFilled(ba, bb, rgb(color::kVerde), 3);
      const ImVec2 g = medir_texto(icono::kMarca, Familia::Iconos, 13.0f);
      dl->AddText(fuente(Familia::Iconos, 13.0f), 13.0f, ImVec2(ba.x + (20 - g.x) / 2, ba.y + (20 - g.y) / 2),
                  rgb(color::kBlanco), icono::kMarca);
    }
    if (clic && !activo && !v.cargando) elegido = p;
  }
  ImGui::SetCursorPos(inicio);
  ImGui::Dummy(ImVec2(2 * ancho + 10, 58));
  return elegido;
}

// The dark button "Validar y guardar"; true when pressed, enabled or not (a press that cannot
// validate says why).
bool boton_validar(bool habilitado, bool cargando) {
  ImGui::PushFont(fuente(Familia::Proporcional, 13.5f));
  const ImU32 fondo = habilitado ? rgb(color::kTexto) : rgb(color::kSecundario);
  ImGui::PushStyleColor(ImGuiCol_Button, fondo);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, habilitado ? rgb(0x1C221E) : fondo);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, fondo);
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(color::kBlanco));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  const bool clic =
      ImGui::Button(cargando ? "Validando\u2026###validar" : "Validar y guardar###validar", ImVec2(160, 38));
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  ImGui::PopFont();
  anotar_zona("validar");
  return clic;
}

// True when it started a validation.
bool api_key_input_row(Aplicacion& app, const ValoresIA& v) {
  const bool habilitado = puede_validar(app.clave_escrita, v.cargando);
  const std::string pista(pista_clave(v.mostrado));
  ImGui::PushFont(fuente(Familia::Proporcional, 16.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 11));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, rgb(color::kRelleno));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, rgb(color::kRelleno));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, rgb(color::kRelleno));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, rgb(color::kSecundario));
  ImGui::BeginDisabled(v.cargando);
  ImGui::SetNextItemWidth(std::max(40.0f, ImGui::GetContentRegionAvail().x - 168));
  const bool intro =
      ImGui::InputTextWithHint("##clave_ia", pista.c_str(), &app.clave_escrita,
                               ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue);
  if (ImGui::IsItemActive())
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), rgb(color::kVerde),
                                        4.0f, 0, 1.5f);
  const bool editado = ImGui::IsItemEdited();
  ImGui::EndDisabled();
  anotar_zona("campo_clave_ia");
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  ImGui::SameLine(0, 8);
  const bool clic = boton_validar(habilitado, v.cargando);
  if (editado) app.aviso_clave.clear();
  if ((!clic && !intro) || v.cargando) return false;
  app.validar_pulsado = true;
  if (!habilitado) {
    app.aviso_clave = aviso_clave(app.clave_escrita);
    return false;
  }
  start_model_fetch(app, v.mostrado, std::string(recortar(app.clave_escrita)), true);
  return true;
}

// Under the key row, where the person who pressed "Validar y guardar" is looking: the
// validation at work, its error, or why nothing started. After a press the line is brought
// into view, since the page may end just below the button.
// `empezada`: a validation started this frame, after `v` was taken.
void key_status(Aplicacion& app, const ValoresIA& v, bool fila_de_clave, bool empezada = false) {
  std::string texto;
  // Only a validation that was asked for: "Cambiar" over a key whose list never came shows
  // the field while the automatic fetch runs.
  const bool validando = fila_de_clave && (empezada || (v.cargando && app.validar_pulsado));
  if (validando)
    texto = fmt::format("Validando su API key con {}\u2026", v.deepseek ? "DeepSeek" : "Anthropic");
  else if (fila_de_clave && !app.aviso_clave.empty())
    texto = app.aviso_clave;  // the latest press, over an earlier validation's error
  else if (v.estado.tipo == EstadoModelos::Tipo::Error)
    texto = v.estado.error;
  if (texto.empty()) return;
  if (validando) {
    ImGui::BeginGroup();
    const float y = ImGui::GetCursorPosY();
    spinner(14, rgb(color::kVerde));
    ImGui::SameLine(0, 8);
    ImGui::SetCursorPosY(y + (14 - medir_texto(texto, Familia::Proporcional, 13.0f).y) / 2);
    etiqueta(texto, Familia::Proporcional, 13.0f, rgb(color::kSecundario));
    ImGui::EndGroup();
  } else {
    texto_envuelto(texto, 13.0f, rgb(color::kError));
  }
  anotar_zona("estado_clave");
  anotar_texto("estado_clave", texto);
  if (!app.validar_pulsado) return;
  ImGui::ScrollToItem(ImGuiScrollFlags_KeepVisibleEdgeY);
  if (!validando) app.validar_pulsado = false;  // the outcome is in view: the person may scroll on
}

void api_key_links(Aplicacion& app, const ValoresIA& v) {
  const bool ds = v.deepseek;
  if (enlace(ds ? "Obtener una API key de DeepSeek" : "Obtener una API key de Anthropic", 12.5f,
             rgb(color::kVerde)))
    open_url(ds ? kUrlClaveDeepSeek : kUrlClaveAnthropic);
  if (!app.cambiando_clave || !v.clave) return;
  ImGui::SameLine(0, 8);
  ImGui::PushFont(fuente(Familia::Proporcional, 12.5f));
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(color::kSecundario));
  ImGui::PushStyleColor(ImGuiCol_Button, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2, 0));
  if (ImGui::SmallButton("\u00b7 Seguir usando la guardada")) keep_saved_ai_key(app);
  anotar_zona("seguir_guardada");
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
  ImGui::PopFont();
}

void saved_key_row(Aplicacion& app, const ValoresIA& v) {
  recuadro({.radio = 4.0f, .margen = {14, 8}}, [&] {
    const ImVec2 inicio = ImGui::GetCursorPos();
    const float ancho = ImGui::GetContentRegionAvail().x;
    const std::string enmascarada = clave_enmascarada(*v.clave);
    const float alto_texto = medir_texto(enmascarada, Familia::Monoespaciada, 15.0f).y;
    ImGui::SetCursorPosY(inicio.y + (28 - alto_texto) / 2);
    etiqueta(enmascarada, Familia::Monoespaciada, 15.0f, rgb(color::kTexto));
    const float w_quitar = medir_texto("Quitar", Familia::Proporcional, 13.0f).x + 24;
    const float w_cambiar = medir_texto("Cambiar", Familia::Proporcional, 13.0f).x + 24;
    ImGui::SetCursorPos(ImVec2(inicio.x + ancho - w_cambiar - 8 - w_quitar, inicio.y));
    ImGui::BeginDisabled(v.cargando);
    const bool quitar = choice_button("Quitar", false);
    anotar_zona("quitar_clave");
    ImGui::SameLine(0, 8);
    const bool cambiar = choice_button("Cambiar", false);
    anotar_zona("cambiar_clave");
    ImGui::EndDisabled();
    if (quitar) remove_ai_key(app, v.mostrado);
    if (cambiar) change_ai_key(app);
  });
}

void model_list_entries(const std::vector<ModeloIA>& lista, Proveedor p, std::string& actual) {
  ImGui::PushFont(fuente(Familia::Proporcional, 13.5f));
  for (std::size_t i = 0; i < lista.size(); ++i) {
    const auto& [id, nombre] = lista[i];
    const std::string texto =
        fmt::format("{}{}\n{}", sin_controles(nombre), id == default_model(p) ? "  \u00b7 recomendado" : "",
                    sin_controles(id));
    ImGui::PushID(int(i));
    if (ImGui::Selectable(texto.c_str(), id == actual)) actual = id;
    ImGui::PopID();
  }
  ImGui::PopFont();
}

void model_choice(Aplicacion& app, const ValoresIA& v) {
  const Proveedor p = v.mostrado;
  const std::vector<ModeloIA>& lista = *v.lista;
  std::string actual = pick_model(p, lista, app.ajustes.ia.modelo);
  auto it = std::find_if(lista.begin(), lista.end(), [&](const ModeloIA& m) { return m.first == actual; });
  const std::string vista =
      fmt::format("{}   {}", sin_controles(it == lista.end() ? actual : it->second), sin_controles(actual));
  ImGui::PushFont(fuente(Familia::Proporcional, 14.0f));
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 4);
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(FLT_MAX, 320));
  if (ImGui::BeginCombo("##modelo", vista.c_str(), ImGuiComboFlags_HeightLargest)) {
    model_list_entries(lista, p, actual);
    ImGui::EndCombo();
  }
  ImGui::PopFont();
  anotar_zona("modelo");
  if (actual != app.ajustes.ia.modelo) {
    app.ajustes.ia.modelo = actual;
    save_settings(app.ajustes);
    soltar_cliente(app);
  }
  etiqueta(model_count_text(lista.size()), Familia::Proporcional, 12.0f, rgb(color::kSecundario));
}

void model_placeholder(const ValoresIA& v) {
  recuadro({.fondo = rgb(color::kRelleno), .borde = 0, .margen = {14, 10}}, [&] {
    if (v.cargando) {
      const float y = ImGui::GetCursorPosY();
      spinner(14, rgb(color::kVerde));
      ImGui::SameLine(0, 8);
      ImGui::SetCursorPosY(y + (14 - medir_texto("C", Familia::Proporcional, 13.0f).y) / 2);
      etiqueta("Cargando los modelos de su cuenta\u2026", Familia::Proporcional, 13.0f,
               rgb(color::kSecundario));
    } else {
      texto_envuelto("Se elige de la lista del proveedor al validar su API key.", 13.0f,
                     rgb(color::kSecundario));
    }
  });
}

}  // namespace

void ai_settings_section(Aplicacion& app, const ValoresIA& v) {
  ai_section_heading(app, v);
  texto_envuelto(
      "Le acompa\u00f1a durante la sesi\u00f3n y maneja la terminal del equipo con su supervisi\u00f3n: las "
      "consultas "
      "corren solas y los cambios esperan su aprobaci\u00f3n.",
      13.0f, rgb(color::kSecundario));
  espacio(6);
  caption_label("Proveedor", false);
  if (auto p = provider_tiles(app, v)) choose_ai_provider(app, *p);
  espacio(4);
  caption_label(v.deepseek ? "API key de DeepSeek" : "API key de Anthropic", false);
  if (!v.clave || app.cambiando_clave) {
    const bool empezada = api_key_input_row(app, v);
    key_status(app, v, true, empezada);
    api_key_links(app, v);
  } else {
    saved_key_row(app, v);
    key_status(app, v, false);
  }
  espacio(4);
  caption_label("Modelo", false);
  const bool es_el_configurado = proveedor_mostrado(app.ajustes.ia.proveedor) == v.mostrado;
  if (es_el_configurado && v.lista && v.clave_guardada)
    model_choice(app, v);
  else
    model_placeholder(v);
  texto_envuelto(
      "La IA trabaja con texto (la terminal). S\u00f3lo ve la pantalla si usted le manda una captura o "
      "aprueba cuando "
      "la pida (s\u00f3lo con Claude). Las consultas van directo de este equipo al proveedor; Tarvessa no "
      "las recibe.",
      12.0f, rgb(color::kSecundario));
}

}  // namespace kv::ui
