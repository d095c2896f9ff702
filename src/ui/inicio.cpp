/*
 * Draws the home view inside a scroll child. Two equal columns hold a dark receive card with the
 * code, key and address, and a white card with the connect form. The transfer box follows when any
 * transfer exists. Shared state is copied under the lock before the cards are drawn. Each card
 * writes its content height into "alto-cajas-nuevo"; after both are drawn, the tallest becomes
 * "alto-cajas" for the next frame, so the two cards reach a common height one frame later.
 */
#include "ui/inicio.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "base/codigo.h"
#include "red/clave.h"
#include "ui/app.h"
#include "ui/conectar.h"
#include "ui/estilo.h"
#include "ui/transferencias.h"
#include "ui/volcado.h"
#include "ui/widgets.h"

namespace kv::ui {

bool was_just_copied(const std::optional<std::pair<std::string, Instante>>& copiado, std::string_view clave,
                     Instante ahora) {
  // Needs a stored copy with the same key and strictly less than kVidaCopiado elapsed: a copy at 0
  // s still shows the mark at 1.499 s but not at 1.5 s. The keys "id" and "codigo" keep each
  // button's mark separate.
  return copiado && copiado->first == clave && ahora - copiado->second < kVidaCopiado;
}

std::uint64_t minutos_clave(Reloj::duration restante) {
  const auto s =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(restante).count());
  // duration_cast truncates and negative remainders count as 0 s. Minutes then round up with a
  // floor of 1: 61 s gives (61 + 59) / 60 = 2, 60 s gives 1 and 0 s gives 1, so the line never
  // reads 0 min.
  return std::max<std::uint64_t>(1, std::uint64_t(s + 59) / 60);
}

// Only 1 and 2 have their own state; 0 and any other value show the failed one.
EstadoRegistro directory_code_state(std::uint8_t registrado) {
  switch (registrado) {
    case 2:
      return {"activando\u2026", rgb(color::kBlanco, 153), "Anot\u00e1ndolo en el directorio de Kivotel."};
    case 1:
      return {"activo", rgb(color::kVerdeClaro),
              "El directorio de Kivotel ya lo tiene: la otra persona puede escribirlo para encontrar este "
              "equipo."};
    default:
      return {"no disponible ahora", rgb(color::kAmbarVivo),
              "No se pudo anotar en el directorio de Kivotel (sin internet o fuera de servicio). Mientras "
              "tanto use "
              "la direcci\u00f3n completa, que funciona siempre."};
  }
}

// Builds a grid of 7-point squares on an 11-point pitch whose last square ends 10 points inside
// the bottom-right corner, covering from the horizontal middle and from 42% down. With a.x = 0 and
// b.x = 400: xr = 390, n = floor(194 / 11) = 17, xs = 390 − 183 = 207, and the last column spans
// 383 to 390. A tiny area gives n or m of 0 and at most the cursor.
std::vector<FormaPatron> card_pattern(ImVec2 a, ImVec2 b, double t) {
  std::vector<FormaPatron> formas;
  const float xr = b.x - 10, yb = b.y - 10;
  const int n = std::max(0, int(std::floor(((xr - (a.x + b.x) / 2) + 4) / 11)));
  const int m = std::max(0, int(std::floor(((yb - (a.y + 0.42f * (b.y - a.y))) + 4) / 11)));
  if (n > 0 && m > 0) {
    const float xs = xr - (11.0f * n - 4), ys = yb - (11.0f * m - 4);
    const std::uint32_t semilla = std::uint32_t(std::floor(t / 0.9));
    for (int j = 0; j < m; ++j) {
      for (int i = 0; i < n; ++i) {
        const float x = xs + 11.0f * i, y = ys + 11.0f * j;
        const float dx = (xr - x) / (xr - xs), dy = (yb - y) / (yb - ys);
        const float f = std::clamp(1.0f - std::sqrt(dx * dx + dy * dy), 0.0f, 1.0f);
        if (f < 0.05f) continue;
        // Each cell's hash depends only on its column and row (unsigned products wrap), so its
        // chance to light is fixed at floor(34·f²)%, e.g. 8% at f = 0.5. Adding semilla, which
        // changes every 0.9 s, darkens the cells whose sum is a multiple of 9.
        const std::uint32_t hc = std::uint32_t(i) * 19349663u, hr = std::uint32_t(j) * 73856093u;
        const std::uint32_t h = (hc ^ hr) * 2654435761u;
        const bool encendido =
            (h >> 8) % 100 < std::uint32_t(std::floor(34 * f * f)) && (h + semilla) % 9 != 0;
        ImU32 col;
        if (encendido) {
          // Lit alpha is 255·(0.65f + 0.35): 255 at f = 1, 172 at f = 0.5; unlit cells are white
          // at alpha 5 to 19.
          const float g = 0.65f * f + 0.35f;
          col = rgb(color::kVerde, std::uint8_t(std::lround(255 * g)));
        } else {
          col = rgb(color::kBlanco, std::uint8_t(14 * f + 5));
        }
        formas.push_back({ImVec2(x, y), ImVec2(x + 7, y + 7), col, true});
      }
    }
  }
  // The cursor outline shows while floor(1.6·t) is even, so it is on for 0.625 s and then off for
  // 0.625 s.
  if (std::int64_t(std::floor(1.6 * t)) % 2 == 0)
    formas.push_back({ImVec2(xr - 44, yb - 55), ImVec2(xr - 37, yb - 48), rgb(color::kVerdeClaro), false});
  return formas;
}

namespace {

const ImGuiID kAltoCajas = ImHashStr("alto-cajas");
const ImGuiID kAltoCajasNuevo = ImHashStr("alto-cajas-nuevo");

// What the receive card shows, copied under one lock.
struct DatosRecibir {
  std::optional<std::string> mi_id;
  std::optional<std::string> mi_codigo;
  std::uint8_t registrado = 2;
  std::string clave;
  Reloj::duration restante{};
};

void card_header(std::string_view kicker, std::string_view titulo, bool oscura) {
  etiqueta(kicker, Familia::Proporcional, 13.0f, rgb(oscura ? color::kVerdeClaro : color::kVerde));
  etiqueta_espaciada(titulo, Familia::Negrita, 22.0f, rgb(oscura ? color::kBlanco : color::kTexto), -0.5f);
  espacio(8);
}

void directory_code_status(std::uint8_t registrado) {
  const EstadoRegistro e = directory_code_state(registrado);
  caption_label("C\u00f3digo \u00b7 para dictar por tel\u00e9fono", true);
  ImGui::SameLine(0, 8);
  ImGui::BeginGroup();
  const float y = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(y + (13.0f - 10.0f) / 2);
  status_dot(e.color);
  ImGui::SameLine(0, 5);
  ImGui::SetCursorPosY(y);
  etiqueta(e.etiqueta, Familia::Proporcional, 13.0f, e.color);
  ImGui::EndGroup();
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%.*s", int(e.ayuda.size()), e.ayuda.data());
}

void address_copy_button(Aplicacion& app, const std::string& mi_id, Instante ahora) {
  const bool copiada = was_just_copied(app.copiado, "id", ahora);
  // The text after ### is the button's ID, so the label can switch between Copiar and Copiada
  // without the button losing its state.
  const std::string etiqueta_boton =
      fmt::format("{}  {}###direccion", copiada ? icono::kMarca : icono::kCopiar,
                  copiada ? "Copiada" : "Copiar direcci\u00f3n");
  ImGui::PushStyleColor(ImGuiCol_Button, rgb(color::kBlanco, 18));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(color::kBlanco, 36));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgb(color::kBlanco, 54));
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(color::kBlanco));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
  const bool clic = ImGui::Button(etiqueta_boton.c_str(), ImVec2(0, 32));
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(4);
  anotar_zona("copiar_direccion");
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", mi_id.c_str());
  if (clic) {
    ImGui::SetClipboardText(mi_id.c_str());
    app.copiado = std::pair{std::string("id"), ahora};
  }
}

void receive_card(Aplicacion& app, const DatosRecibir& d) {
  const Instante ahora = Reloj::now();
  directory_code_status(d.registrado);

  // Until the short code is known, a spinner stands in its place and there is no copy button.
  if (!d.mi_codigo) {
    spinner(34, rgb(color::kVerdeClaro));
  } else {
    const std::string codigo = format_code(*d.mi_codigo);
    const bool copiado = was_just_copied(app.copiado, "codigo", ahora);
    const TextoRico texto{codigo, 34.0f, d.registrado == 0 ? rgb(color::kBlanco, 153) : rgb(color::kBlanco),
                          true, -0.5f};
    if (value_with_button(texto, copiado ? icono::kMarca : icono::kCopiar,
                          copiado ? rgb(color::kVerdeClaro) : rgb(color::kBlanco), "Copiar c\u00f3digo")) {
      ImGui::SetClipboardText(codigo.c_str());
      app.copiado = std::pair{std::string("codigo"), ahora};
    }
    anotar_zona("copiar_codigo");
  }

  caption_label(fmt::format("Clave \u00b7 cambia en {} min", minutos_clave(d.restante)), true);
  if (value_with_button({d.clave, 34.0f, rgb(color::kVerdeClaro), true, 1.5f}, icono::kRenovar,
                        rgb(color::kBlanco), "Generar otra clave")) {
    // The new key goes straight into shared state. This frame still shows the snapshot's old key;
    // the repaint request brings the frame that reads the new one.
    new_access_key(*lock_state(app.estado_compartido), Reloj::now());
    if (app.repintador) app.repintador->pedir_repintado();
  }
  anotar_zona("otra_clave");

  espacio(2);
  caption_label("Direcci\u00f3n completa \u00b7 funciona siempre", true);
  if (d.mi_id) {
    address_copy_button(app, *d.mi_id, ahora);
    const float ancho = ImGui::GetContentRegionAvail().x * 0.62f;
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + ancho);
    ImGui::PushFont(fuente(Familia::Proporcional, 12.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(color::kBlanco, 153));
    ImGui::TextWrapped("Para enviarla por mensaje. Sirve aunque el c\u00f3digo no est\u00e9 disponible.");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::PopTextWrapPos();
  }
}

// One card: a rounded frame filled `fondo` whose content is at least "alto-cajas" high; its
// content height goes into "alto-cajas-nuevo". `patron` fills the slot between the card's
// fill and its content.
void tarjeta(float ancho, ImU32 fondo, bool patron, const std::function<void()>& cuerpo) {
  constexpr float kMx = 26, kMy = 22;
  ImGuiStorage& mem = memoria_temporal();
  const float minimo = card_height();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 inicio = ImGui::GetCursorPos();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  // The content is drawn first on channel 1 because the fill's height is only known afterwards.
  // The fill and pattern then go on channel 0, and ChannelsMerge puts channel 0 underneath.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorPos(ImVec2(inicio.x + kMx, inicio.y + kMy));
  float alto_contenido;
  {
    const ImVec2 c = ImGui::GetCursorScreenPos();
    Columna col(c.x, c.x + ancho - 2 * kMx);
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6));
    cuerpo();
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    alto_contenido = ImGui::GetItemRectSize().y;
  }
  mem.SetFloat(kAltoCajasNuevo, std::max(mem.GetFloat(kAltoCajasNuevo, 0.0f), alto_contenido));
  // E.g. a content of 200 against a minimum of 230 gives 230 + 44 = 274 points.
  const float alto = std::max(alto_contenido, minimo) + 2 * kMy;
  const ImVec2 b(a.x + ancho, a.y + alto);
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(a, b, fondo, 12);
  if (patron) {
    for (const auto& f : card_pattern(a, b, ImGui::GetTime())) {
      if (f.relleno)
        dl->AddRectFilled(f.min, f.max, f.color, 1);
      else
        dl->AddRect(f.min, f.max, f.color, 0, 0, 1.0f);
    }
  }
  dl->ChannelsMerge();
  // The cursor goes back to the card's corner and a Dummy of the full card size takes its place,
  // so the next item follows the card wherever the body left the cursor.
  ImGui::SetCursorPos(inicio);
  ImGui::Dummy(ImVec2(ancho, alto));
}

void home_cards(Aplicacion& app, ContextoUi& ui, float ancho_columna) {
  DatosRecibir d;
  {
    // The lock is released before the receive card is drawn; its key button takes the lock on its
    // own.
    GuardaEstado g = lock_state(app.estado_compartido);
    d.mi_id = g->mi_id;
    d.mi_codigo = g->mi_codigo;
    d.registrado = g->registrado;
    d.clave = g->clave;
    d.restante = access_key_time_left(g->clave_desde, Reloj::now());
  }
  bool hay_nodo, conectando;
  {
    GuardaEstado g = lock_state(app.estado_compartido);
    hay_nodo = g->nodo != nullptr;
    conectando = std::holds_alternative<Conectando>(g->remoto.fase);
  }
  // The second card is placed by position rather than on the same line, so that the first
  // card's height does not leak into its content's line height.
  const ImVec2 inicio = ImGui::GetCursorPos();
  tarjeta(ancho_columna, rgb(0x030604), true, [&] {
    card_header("Recibir soporte", "Este equipo", true);
    receive_card(app, d);
  });
  const float despues = ImGui::GetCursorPosY();
  ImGui::SetCursorPos(ImVec2(inicio.x + ancho_columna + 16, inicio.y));
  tarjeta(ancho_columna, rgb(color::kBlanco), false, [&] {
    card_header("Dar soporte", "Conectar a otro equipo", false);
    connect_form(app, hay_nodo, conectando);
  });
  // The second card leaves the cursor below itself; if the first card ended lower, its bottom
  // wins.
  if (despues > ImGui::GetCursorPosY()) ImGui::SetCursorPosY(despues);
  // The pattern moves while the home view is shown.
  ui.repintar_en(std::chrono::milliseconds(300));
}

void home_columns(Aplicacion& app, ContextoUi& ui) {
  const float ancho = (ImGui::GetContentRegionAvail().x - 16) / 2;
  home_cards(app, ui, ancho);
  ImGuiStorage& mem = memoria_temporal();
  // Runs after both cards: this frame's tallest content becomes the next minimum, and the
  // collector restarts at 0.
  mem.SetFloat(kAltoCajas, mem.GetFloat(kAltoCajasNuevo, 0.0f));
  mem.SetFloat(kAltoCajasNuevo, 0.0f);

  std::optional<AbrirTransferencia> abrir;
  {
    GuardaEstado g = lock_state(app.estado_compartido);
    // Returning here releases the guard, and the target is opened only after that release.
    if (g->transferencias.empty()) return;
    // The box is drawn while the lock is held: it reads the records in place.
    espacio(12);
    recuadro({.margen = {12, 12}}, [&] { abrir = transfer_box_closure(*g); });
  }
  if (abrir) open_transfer_target(*abrir);
}

}  // namespace

MedidasInicio home_view(Aplicacion& app, ContextoUi& ui) {
  MedidasInicio m;
  ImGui::BeginChild("desplazable", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  m.visible = ImGui::GetWindowHeight();
  home_columns(app, ui);
  m.contenido = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
  ImGui::EndChild();
  return m;
}

}  // namespace kv::ui
