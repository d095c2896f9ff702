/*
 * Builds the help dialog from a fixed table of six titled sections, each drawn as a bold title
 * over wrapped secondary text, followed by a divider line and the about block with the program's
 * logo. `help_dialog` shows the page only while `ayuda_abierta` is set and clears that flag when
 * `page_dialog` reports the dialog closed; `help_page` does the drawing inside the width the
 * dialog passes in.
 */
#include "ui/ayuda.h"

#include <imgui.h>

#include <string>

#include "ui/app.h"
#include "ui/dialogos.h"
#include "ui/encabezado.h"
#include "ui/estilo.h"
#include "ui/pagina.h"
#include "ui/widgets.h"

namespace kv::ui {

// The section texts in display order. The fourth entry's body is not complete on its own:
// `help_page` appends `kAyudaAccesoQuitar` to it when drawing.
const std::array<SeccionAyuda, 6> kSeccionesAyuda = {{
    {"Para recibir soporte",
     "D\u00e9 a la persona que le ayudar\u00e1 el c\u00f3digo y la clave de la tarjeta negra. Cuando intente "
     "entrar "
     "ver\u00e1 un aviso: usted decide qu\u00e9 le permite y puede terminar cuando quiera."},
    {"Para dar soporte",
     "Escriba el c\u00f3digo y la clave del otro equipo y pulse Conectar. Su rat\u00f3n y teclado "
     "manejar\u00e1n ese "
     "equipo; lo que copie se puede pegar del otro lado, y los archivos se env\u00edan arrastr\u00e1ndolos "
     "sobre la "
     "pantalla remota."},
    {"C\u00f3digo o direcci\u00f3n",
     "El c\u00f3digo (12 signos) es corto, para dictarlo por tel\u00e9fono; el directorio de Kivotel "
     "s\u00f3lo dice a "
     "qu\u00e9 equipo corresponde. La direcci\u00f3n completa (52 signos) es la llave del equipo: funciona "
     "siempre, "
     "aunque el c\u00f3digo no est\u00e9 disponible, y se env\u00eda copi\u00e1ndola en un mensaje. Las dos "
     "llevan al "
     "mismo equipo."},
    {"Acceso recordado",
     "Al aceptar una conexi\u00f3n, quien recibe ayuda puede marcar \u00abRecordar acceso\u00bb: ese "
     "t\u00e9cnico "
     "podr\u00e1 volver a entrar sin clave ni aprobaci\u00f3n, con los mismos permisos, mientras Kivotel "
     "est\u00e9 "
     "abierto en el equipo."},
    {"Asistente de IA y terminal",
     "Opcional, con su propia API key de Claude o DeepSeek (Ajustes \u2192 Asistente de IA). En la "
     "sesi\u00f3n, el "
     "bot\u00f3n Terminal abre la terminal del equipo asistido: usted corre comandos o le pide a la IA que "
     "diagnostique y los proponga. Los de s\u00f3lo consulta corren solos; los que cambian algo esperan su "
     "aprobaci\u00f3n y puede editarlos o rechazarlos. La IA trabaja con texto (terminal): s\u00f3lo ve la "
     "pantalla si "
     "usted le manda una captura o aprueba cuando la pida (s\u00f3lo con Claude). La conversaci\u00f3n con "
     "la IA "
     "s\u00f3lo la ve usted; la persona asistida ve en su chat cada comando que se ejecuta. Va dentro del "
     "permiso de "
     "control."},
    {"Privacidad",
     "La sesi\u00f3n va cifrada de extremo a extremo: nadie m\u00e1s ve la pantalla ni los datos. Va directa "
     "entre los "
     "dos equipos siempre que se puede; si la red no lo permite, pasa por un relevo cifrado que no puede "
     "leerla y "
     "cambia a directa en cuanto se abre."},
}};

void help_page(float ancho_pagina, const ManejadorTextura& logo) {
  // The 12 points trimmed from the page width keep the wrapped text clear of the dialog's right
  // edge; the same width is used for the wrap, the column and the divider.
  const float ancho = ancho_pagina - 12;
  const float x0 = ImGui::GetCursorScreenPos().x;
  // The column spans the text width from the current cursor, so every section wraps at the same
  // right edge.
  Columna columna(x0, x0 + ancho);
  ImGui::BeginGroup();
  for (std::size_t i = 0; i < kSeccionesAyuda.size(); ++i) {
    const SeccionAyuda& s = kSeccionesAyuda[i];
    espacio(4);
    etiqueta(s.titulo, Familia::Negrita, 15.0f, rgb(color::kTexto));
    // Index 3 is the remembered-access section; its body and the removal sentence are joined with
    // a space into one paragraph, so they wrap together rather than as two blocks.
    if (i == 3)
      texto_envuelto(std::string(s.cuerpo) + " " + std::string(kAyudaAccesoQuitar), 13.5f,
                     rgb(color::kSecundario), ancho);
    else
      texto_envuelto(s.cuerpo, 13.5f, rgb(color::kSecundario), ancho);
  }
  espacio(10);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // The draw list does not move the cursor, so the Dummy below reserves the line's one-point row;
  // without it the about block would be drawn over the line.
  ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y + 0.5f), ImVec2(p.x + ancho, p.y + 0.5f),
                                      rgb(color::kBorde));
  ImGui::Dummy(ImVec2(ancho, 1));
  espacio(6);
  about_block(logo);
  ImGui::EndGroup();
}

void help_dialog(Aplicacion& app) {
  if (!app.ayuda_abierta) return;
  // `page_dialog` returns true once the dialog is closed; only then is the flag cleared, and
  // nothing else is saved.
  if (page_dialog("ayuda", 500, "Ayuda", "C\u00f3mo funciona", true,
                  [&](float ancho) { help_page(ancho, app.textura_logo); }))
    app.ayuda_abierta = false;
}

}  // namespace kv::ui
