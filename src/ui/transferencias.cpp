#include "ui/transferencias.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/texto.h"
#include "plataforma/carpetas.h"
#include "ui/estilo.h"
#include "ui/formatos.h"
#include "ui/pagina.h"
#include "ui/volcado.h"
#include "ui/widgets.h"

namespace kv::ui {

void clear_finished_transfers(std::vector<Transferencia>& transferencias) {
  std::erase_if(transferencias, [](const Transferencia& t) { return t.terminado; });
}

float transfer_fraction(std::uint64_t hecho, std::uint64_t total) {
  if (total == 0) return 0.0f;
  return float(std::min(1.0, double(hecho) / double(total)));
}

std::string transfer_progress_text(std::uint64_t hecho, std::uint64_t total) {
  return fmt::format("{} de {}", format_byte_size(hecho), format_byte_size(total));
}

namespace {

constexpr float kAltoFila = 22.0f;

// Centres the next item of height `alto` on the row that starts at `y`.
void en_fila(float y, float alto) { ImGui::SetCursorPosY(y + (kAltoFila - alto) / 2); }

void barra_progreso(float fraccion) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const ImVec2 fin(p.x + 200, p.y + 10);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, fin, rgb(color::kRelleno), 5.0f);
  if (fraccion > 0) dl->AddRectFilled(p, ImVec2(p.x + 200 * fraccion, fin.y), rgb(color::kVerde), 5.0f);
  dl->AddRect(p, fin, rgb(color::kBorde), 5.0f);
  ImGui::Dummy(ImVec2(200, 10));
}

}  // namespace

std::string FilaTransferencia::texto() const {
  std::string r = fmt::format("{} \u00b7 {} \u00b7 {}", tipo, nombre, detalle);
  if (abrir) r += " \u00b7 Abrir";
  return r;
}

FilaTransferencia transfer_row_view(const Transferencia& t) {
  FilaTransferencia f;
  f.tipo = t.recibido ? "Recibido" : "Enviado";
  // The name came from the peer: shown without control characters.
  f.nombre = sin_controles(utf8_con_reemplazo(t.nombre));
  if (t.error) {
    f.fase = FilaTransferencia::ConError;
    f.detalle = sin_controles(utf8_con_reemplazo(*t.error));
  } else if (t.terminado) {
    f.fase = FilaTransferencia::Terminada;
    f.detalle = format_byte_size(t.total);
    f.abrir = t.recibido && t.ruta;
  } else {
    f.detalle = transfer_progress_text(t.hecho, t.total);
  }
  return f;
}

void transfer_row(const Transferencia& t, std::optional<AbrirTransferencia>& abrir, std::string_view zona) {
  const FilaTransferencia f = transfer_row_view(t);
  const float y = ImGui::GetCursorPosY();
  const ImVec2 esquina = ImGui::GetCursorScreenPos();
  const float alto_texto = medir_texto("Ag", Familia::Proporcional, tam::kCuerpo).y;
  // A long name or reason is cut to the room the row has and read whole on hover, so that a
  // refusal's reason is never clipped out of sight at the list's edge.
  const float ancho = ImGui::GetContentRegionAvail().x;
  auto cabe = [&](const std::string& texto, Familia familia, float sitio, ImU32 col) {
    const std::string corto = cut_to_width(texto, tam::kCuerpo, std::max(sitio, 0.0f), familia);
    etiqueta(corto, familia, tam::kCuerpo, col);
    if (corto != texto && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", texto.c_str());
  };
  en_fila(y, alto_texto);
  etiqueta(f.tipo, Familia::Proporcional, tam::kCuerpo, rgb(color::kTexto));
  ImGui::SameLine();
  en_fila(y, alto_texto);
  cabe(f.nombre, Familia::Negrita, ancho * 0.4f, rgb(color::kTexto));
  ImGui::SameLine();
  switch (f.fase) {
    case FilaTransferencia::ConError:
      en_fila(y, alto_texto);
      cabe(f.detalle, Familia::Proporcional, ImGui::GetContentRegionAvail().x, rgb(color::kError));
      break;
    case FilaTransferencia::Terminada:
      en_fila(y, alto_texto);
      etiqueta(f.detalle, Familia::Proporcional, tam::kCuerpo, rgb(color::kSecundario));
      if (f.abrir) {
        ImGui::SameLine();
        en_fila(y, kAltoFila);
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 0));
        if (ImGui::Button("Abrir", ImVec2(0, kAltoFila)))
          abrir = AbrirTransferencia{AbrirTransferencia::Archivo, *t.ruta};
        ImGui::PopStyleVar();
      }
      break;
    case FilaTransferencia::EnCurso:
      en_fila(y, 10);
      barra_progreso(transfer_fraction(t.hecho, t.total));
      ImGui::SameLine();
      en_fila(y, alto_texto);
      etiqueta(f.detalle, Familia::Proporcional, tam::kCuerpo, rgb(color::kSecundario));
      break;
  }
  anotar_zona(zona, esquina, ImVec2(ImGui::GetItemRectMax().x, esquina.y + kAltoFila));
  ImGui::SetCursorPosY(y);
  ImGui::Dummy(ImVec2(1, kAltoFila));
}

void transfer_list(const Estado& e, std::optional<AbrirTransferencia>& abrir) {
  // Rows of one height, of which only those in view are laid out: after a session that moved
  // thousands of files, a frame still costs a few rows.
  const int n = int(e.transferencias.size());
  ImGuiListClipper filas;
  filas.Begin(n, kAltoFila + ImGui::GetStyle().ItemSpacing.y);
  while (filas.Step()) {
    for (int i = filas.DisplayStart; i < filas.DisplayEnd; ++i) {
      const Transferencia& t = e.transferencias[std::size_t(n - 1 - i)];
      ImGui::PushID(i);
      // What a test reads as the person does: row 0 is the newest.
      const std::string zona = fmt::format("fila_archivo_{}", i);
      transfer_row(t, abrir, zona);
      ImGui::PopID();
      anotar_texto(zona, transfer_row_view(t).texto());
    }
  }
}

void transfer_list_actions(Estado& e, std::optional<AbrirTransferencia>& abrir) {
  // From the right: clearing at the right end, the folder to its left.
  if (square_icon_button(icono::kCarpeta, "Abrir la carpeta de recibidos"))
    abrir = AbrirTransferencia{AbrirTransferencia::CarpetaRecibidos, {}};
  anotar_zona("carpeta_recibidos");
  ImGui::SameLine(0, 6);
  if (square_icon_button(icono::kLimpiar, "Limpiar la lista (los archivos no se borran)"))
    clear_finished_transfers(e.transferencias);
  anotar_zona("limpiar_archivos");
}

void open_transfer_target(const AbrirTransferencia& a) {
  std::error_code ec;
  if (a.que == AbrirTransferencia::Archivo) {
    // The saved file itself, as one absolute argument (never through a shell).
    const std::filesystem::path absoluta = std::filesystem::absolute(a.ruta, ec);
    if (!ec) open_in_explorer(absoluta);
    return;
  }
  const std::filesystem::path carpeta = received_files_folder();
  std::filesystem::create_directories(carpeta, ec);  // a failure is ignored
  open_in_explorer(carpeta);
}

void transfer_box(Estado& e, std::optional<AbrirTransferencia>& abrir) {
  const ImVec2 inicio = ImGui::GetCursorPos();
  const float ancho = ImGui::GetContentRegionAvail().x;
  const float alto_titulo = medir_texto("Archivos", Familia::Negrita, tam::kCuerpo).y;
  ImGui::SetCursorPos(ImVec2(inicio.x, inicio.y + (30 - alto_titulo) / 2));
  etiqueta("Archivos", Familia::Negrita, tam::kCuerpo, rgb(color::kTexto));
  // The two 30-point buttons, 6 points apart, end at the right edge.
  ImGui::SetCursorPos(ImVec2(inicio.x + ancho - 66, inicio.y));
  transfer_list_actions(e, abrir);
  ImGui::SetCursorPos(ImVec2(inicio.x, inicio.y + 30 + ImGui::GetStyle().ItemSpacing.y));
}

std::optional<AbrirTransferencia> transfer_box_closure(Estado& e) {
  std::optional<AbrirTransferencia> abrir;
  const float ancho = ImGui::GetContentRegionAvail().x;
  transfer_box(e, abrir);
  area_desplazable("##lista_archivos", ancho, 110.0f, [&] { transfer_list(e, abrir); });
  return abrir;
}

}  // namespace kv::ui
