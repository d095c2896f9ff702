#include "ui/transferencias.h"

#include <fmt/format.h>
#include <imgui.h>

#include "base/texto.h"
#include "ui/estilo.h"
#include "ui/formatos.h"
#include "ui/widgets.h"

namespace kv::ui {

// A plain list for now: one line per file, newest first, with its progress, size or error.
void transfer_box_closure(Estado& e) {
  etiqueta("Archivos", Familia::Negrita, tam::kCuerpo, rgb(color::kTexto));
  for (auto it = e.transferencias.rbegin(); it != e.transferencias.rend(); ++it) {
    const Transferencia& t = *it;
    std::string estado;
    if (t.error) estado = *t.error;
    else if (!t.terminado) estado = fmt::format("{} %", t.total ? t.hecho * 100 / t.total : 0);
    else estado = format_byte_size(t.total);
    const std::string linea = fmt::format("{} \u00b7 {} \u00b7 {}", t.recibido ? "Recibido" : "Enviado",
                                          sin_controles(utf8_con_reemplazo(t.nombre)), estado);
    etiqueta(linea, Familia::Proporcional, tam::kCuerpo, t.error ? rgb(color::kError) : rgb(color::kTexto));
  }
}

}  // namespace kv::ui
