// The session's title strip at the right end of the top bar: the computer's name, whether
// the path is direct, and the route with the session's running time. Naming the connection
// in place comes with the title strip's editor.
#include <imgui.h>

#include <chrono>

#include "ui/app.h"
#include "ui/barra_sesion.h"
#include "ui/estilo.h"
#include "ui/formatos.h"
#include "ui/widgets.h"

namespace kv::ui {

void session_title(Aplicacion&, const CopiaSesion& s) {
  const float alto = ImGui::GetContentRegionAvail().y;
  const float y = (alto - ImGui::GetTextLineHeight()) / 2;
  ImGui::SetCursorPos(ImVec2(0, y));
  etiqueta(s.nombre, Familia::Negrita, tam::kCuerpo, rgb(color::kTexto));
  ImGui::SameLine();
  ImGui::SetCursorPosY((alto - 10) / 2);
  status_dot(s.consejo.empty() ? rgb(color::kVerde) : rgb(color::kAmbar));
  ImGui::SameLine();
  ImGui::SetCursorPosY(y);
  const auto segundos = std::chrono::duration_cast<std::chrono::seconds>(Reloj::now() - s.inicio).count();
  const std::string linea = s.ruta + " \u00b7 " + format_hms(std::uint64_t(std::max<long long>(segundos, 0)));
  etiqueta(linea, Familia::Proporcional, 12.0f, rgb(color::kSecundario));
}

}  // namespace kv::ui
