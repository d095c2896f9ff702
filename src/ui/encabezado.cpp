#include "ui/encabezado.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "base/version.h"
#include "ui/app.h"
#include "ui/estilo.h"
#include "ui/volcado.h"
#include "ui/widgets.h"

namespace kv::ui {

std::string_view maker_host() { return KIVOTEL_WEB_FABRICANTE; }

namespace {

std::string url_fabricante(std::string_view pagina) {
  return "https://" + std::string(maker_host()) + "/" + std::string(pagina);
}

// Places the next item so that an item of height `alto` is centred in a row of `fila`.
void centrar_en_fila(float y0, float fila, float alto) {
  ImGui::SetCursorPosY(y0 + std::floor((fila - alto) / 2));
}

void network_pill(float x, float y0, float fila, const Pildora& p) {
  const float alto_texto = 14.0f;
  const ImVec2 t = medir_texto(p.texto, Familia::Proporcional, alto_texto);
  const float ancho = 14 + 10 + 8 + t.x + 14;
  const float alto = 7 + std::max(10.0f, t.y) + 7;
  const float y = y0 + std::floor((fila - alto) / 2);
  ImGui::SetCursorPos(ImVec2(x - ancho, y));
  const ImVec2 a = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(ancho, alto));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRect(a, ImVec2(a.x + ancho, a.y + alto), rgb(color::kTexto), alto / 2, 0, 1.0f);
  const float centro = a.y + alto / 2;
  dl->AddCircleFilled(ImVec2(a.x + 14 + 5, centro), 4.0f, rgb(p.color), 16);
  dl->AddText(fuente(Familia::Proporcional, alto_texto), alto_texto,
              ImVec2(a.x + 14 + 10 + 8, centro - t.y / 2), rgb(color::kTexto), p.texto.data(),
              p.texto.data() + p.texto.size());
}

}  // namespace

Pildora network_pill_state(bool hay_nodo, std::uint8_t en_linea) {
  if (!hay_nodo || en_linea == 2) return {"Preparando\u2026", color::kAmbar};
  if (en_linea == 1) return {"En l\u00ednea", color::kVerde};
  return {"S\u00f3lo red local", color::kAmbar};
}

void header_bar(Aplicacion& app, bool hay_nodo, std::uint8_t en_linea) {
  const float fila = ImGui::GetContentRegionAvail().y;
  const float ancho = ImGui::GetContentRegionAvail().x;
  const float y0 = ImGui::GetCursorPosY();

  // Title: logo and name.
  centrar_en_fila(y0, fila, 30);
  if (app.textura_logo && app.textura_logo->id())
    ImGui::Image(app.textura_logo->id(), ImVec2(30, 30));
  else
    ImGui::Dummy(ImVec2(30, 30));
  ImGui::SameLine(0, 2);
  centrar_en_fila(y0, fila, 19);
  etiqueta_espaciada("Kivotel", Familia::Negrita, 19.0f, rgb(color::kTexto), -0.6f);

  // Actions, from the right: settings, help, a 6-point gap, the pill.
  float x = ancho - 38;
  ImGui::SetCursorPos(ImVec2(x, y0 + std::floor((fila - 38) / 2)));
  if (icon_button(icono::kAjustes, rgb(color::kTexto), "Ajustes", false))
    app.ajustes_abierto = !app.ajustes_abierto;
  anotar_zona("ajustes");
  x -= 10 + 38;
  ImGui::SetCursorPos(ImVec2(x, y0 + std::floor((fila - 38) / 2)));
  if (icon_button(icono::kAyuda, rgb(color::kTexto), "Ayuda", false)) app.ayuda_abierta = !app.ayuda_abierta;
  anotar_zona("ayuda");
  x -= 10 + 6;
  network_pill(x, y0, fila, network_pill_state(hay_nodo, en_linea));
}

void footer_bar() {
  const float fila = ImGui::GetContentRegionAvail().y;
  const float ancho = ImGui::GetContentRegionAvail().x;
  const float y0 = ImGui::GetCursorPosY();
  centrar_en_fila(y0, fila, 12.5f);
  etiqueta(kFabricante, Familia::Proporcional, 12.5f, rgb(color::kSecundario));
  const ImVec2 t = medir_texto(maker_host(), Familia::Proporcional, 12.5f);
  ImGui::SetCursorPos(ImVec2(ancho - t.x, y0 + std::floor((fila - 12.5f) / 2)));
  if (enlace(maker_host(), 12.5f, rgb(color::kTexto))) open_url(url_fabricante(""));
  anotar_zona("web");
}

bool firewall_bloquea(const Aplicacion& app) {
  return app.ganchos.firewall_bloquea && app.ganchos.firewall_bloquea();
}

namespace {

constexpr float kTamBotonFirewall = 12.5f;

ImVec2 tamano_boton_firewall(bool ocupado) {
  const ImVec2 t = medir_texto(ocupado ? "Esperando a Windows\u2026" : "Permitir en el firewall",
                               Familia::Proporcional, kTamBotonFirewall);
  const ImVec2 relleno = ImGui::GetStyle().FramePadding;
  return ImVec2(t.x + relleno.x * 2, t.y + relleno.y * 2);
}

// Height of a wrapping row holding `texto` (13 points, or `tam`) and, when `boton`, the button.
float alto_fila_con_boton(std::string_view texto, float tam, float ancho, bool boton, bool ocupado) {
  const ImVec2 t = medir_texto(texto, Familia::Proporcional, tam);
  if (!boton) {
    return fuente(Familia::Proporcional, tam)
        ->CalcTextSizeA(tam, 1e9f, ancho, texto.data(), texto.data() + texto.size())
        .y;
  }
  const ImVec2 b = tamano_boton_firewall(ocupado);
  const float hueco = ImGui::GetStyle().ItemSpacing.x;
  if (t.x + hueco + b.x <= ancho) return std::max(t.y, b.y);
  const float envuelto = fuente(Familia::Proporcional, tam)
                             ->CalcTextSizeA(tam, 1e9f, ancho, texto.data(), texto.data() + texto.size())
                             .y;
  return envuelto + ImGui::GetStyle().ItemSpacing.y + b.y;
}

// The text and, when `boton`, the firewall button after it or on the next line.
void fila_con_boton(Aplicacion& app, std::string_view texto, float tam, ImU32 col, bool boton) {
  const float ancho = ImGui::GetContentRegionAvail().x;
  const bool ocupado = app.firewall_ocupado->load();
  const ImVec2 t = medir_texto(texto, Familia::Proporcional, tam);
  const ImVec2 b = tamano_boton_firewall(ocupado);
  const bool una_linea = boton && t.x + ImGui::GetStyle().ItemSpacing.x + b.x <= ancho;
  const float y0 = ImGui::GetCursorPosY();
  if (una_linea) ImGui::SetCursorPosY(y0 + std::floor((b.y - t.y) / 2));
  texto_envuelto(texto, tam, col, ancho);
  if (!boton) return;
  if (una_linea) {
    ImGui::SameLine();
    ImGui::SetCursorPosY(y0);
  }
  firewall_button(app);
}

}  // namespace

void network_strip(Disposicion& d, Aplicacion& app, std::string_view texto) {
  const bool boton = firewall_bloquea(app);
  const float ancho = d.max().x - d.min().x - 48;
  const float contenido = alto_fila_con_boton(texto, 13.0f, ancho, boton, app.firewall_ocupado->load());
  const float alto = std::ceil(std::max(20.0f, contenido)) + 12;
  d.superior("franja_red", alto, rgb(color::kAmbarPalido), {24, 24, 6, 6},
             [&] { fila_con_boton(app, texto, 13.0f, rgb(color::kTexto), boton); });
}

void firewall_button(Aplicacion& app) {
  const bool ocupado = app.firewall_ocupado->load();
  ImGui::PushFont(fuente(Familia::Proporcional, kTamBotonFirewall));
  ImGui::PushStyleColor(ImGuiCol_Button, rgb(color::kTexto));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(0x1C221E));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgb(color::kTexto));
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(color::kBlanco));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::BeginDisabled(ocupado);
  const bool clic =
      ImGui::Button(ocupado ? "Esperando a Windows\u2026###firewall" : "Permitir en el firewall###firewall");
  ImGui::EndDisabled();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(4);
  ImGui::PopFont();
  anotar_zona("firewall");
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("Windows pedir\u00e1 confirmar como administrador.");
  if (!clic || ocupado) return;

  app.firewall_ocupado->store(true);
  ContextoEstado ctx{app.estado_compartido, app.repintador};
  if (app.ganchos.permitir_firewall && app.ejecutor) {
    asio::post(app.ejecutor->bloqueo(),
               [hook = app.ganchos.permitir_firewall, ocupado = app.firewall_ocupado, ctx = std::move(ctx)] {
                 con_captura("firewall", [&] { hook(ocupado, ctx); });
               });
  } else {
    // No firewall layer in this build: nothing was changed, and the notice says so.
    app.firewall_ocupado->store(false);
    push_notice_text(ctx.estado, *ctx.gui, TEXTO_FIREWALL_SIN_CAMBIO, AVISO_ADVERTENCIA);
  }
}

void firewall_note(Aplicacion& app) {
  fila_con_boton(app, "El Firewall de Windows bloquea a Kivotel.", 12.5f, rgb(color::kAmbar), true);
}

float centrado(float disponible, float total) {
  return std::round(std::max(0.0f, (disponible - total) / 2) * 32.0f) / 32.0f;
}

void about_block(const ManejadorTextura& logo) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4));
  const float ancho = ImGui::GetContentRegionAvail().x;
  const float x0 = ImGui::GetCursorPosX();
  auto centrar = [&](float w) { ImGui::SetCursorPosX(x0 + centrado(ancho, w)); };

  centrar(40);
  if (logo && logo->id())
    ImGui::Image(logo->id(), ImVec2(40, 40));
  else
    ImGui::Dummy(ImVec2(40, 40));
  const std::string nombre(NOMBRE_Y_VERSION);
  centrar(medir_texto(nombre, Familia::Negrita, tam::kCuerpo).x);
  etiqueta(nombre, Familia::Negrita, tam::kCuerpo, rgb(color::kTexto));
  centrar(medir_texto(kFabricante, Familia::Proporcional, 12.5f).x);
  etiqueta(kFabricante, Familia::Proporcional, 12.5f, rgb(color::kSecundario));

  // The three links, centred as one row.
  const std::string_view textos[] = {maker_host(), "T\u00e9rminos", "Privacidad"};
  const std::string urls[] = {url_fabricante(""), url_fabricante("terminos"), url_fabricante("privacidad")};
  const float hueco = ImGui::GetStyle().ItemSpacing.x;
  float total = 2 * hueco;
  for (auto t : textos) total += medir_texto(t, Familia::Proporcional, 12.5f).x;
  ImGui::SetCursorPosX(x0 + centrado(ancho, total));
  for (std::size_t i = 0; i < 3; ++i) {
    if (i) ImGui::SameLine(0, hueco);
    if (enlace(textos[i], 12.5f, rgb(color::kVerde))) open_url(urls[i]);
  }
  ImGui::PopStyleVar();
}

}  // namespace kv::ui
