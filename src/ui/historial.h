// The history page: every computer this program has served as a technician, with a search
// box, and per row: connect (fills the connect form), give it a name, or remove it. The page
// changes nothing itself; it hands its outcomes to `apply_history_outcomes`. UI thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "estado/ajustes.h"

namespace kv::ui {

class Aplicacion;

// What the page asked for in one frame; each slot empty at the start of the frame.
struct SalidasHistorial {
  std::optional<std::pair<std::string, std::string>> conectar;   // (code text, id)
  std::optional<std::pair<std::string, std::string>> renombrar;  // (id, text); empty id: cancelled
  std::optional<std::string> quitar;                             // id; empty: answered "No"
};

// The search text as the page uses it: trimmed and lower-cased.
std::string normalizar_busqueda(std::string_view busqueda);

// True when the shown name, `equipo` or `codigo` contains `busqueda` (already normalised), or
// the code without "-" contains the search without "-".
bool history_matches_search(const Conexion& c, std::string_view busqueda);

// The count line: "{} de {}" with a search, else "{} equipos. Pulse uno para conectarse." (with
// "equipo" after 1).
std::string linea_conteo(std::size_t coinciden, std::size_t total, bool con_busqueda);

// Line 2 of a row: "{equipo} · {code}" when the alias names it otherwise, else the code.
std::string linea_equipo(const Conexion& c);

// Line 3 of a row: "Última: {date} · {n} vez/veces[ · acceso recordado]".
std::string linea_ultima(const Conexion& c);

// Draws the page content, `ancho_pagina` − 12 points wide. `renombrando` and `por_quitar`
// are set by the rows' buttons (starting one clears the other).
void history_page(float ancho_pagina, const std::vector<Conexion>& historial, std::string& busqueda,
                  std::optional<std::pair<std::string, std::string>>& renombrando,
                  std::optional<std::string>& por_quitar, SalidasHistorial& salidas);

// Carries out the outcomes in order: rename (saved), remove (every entry with the id,
// saved), connect (fills the connect form and closes the dialog).
void apply_history_outcomes(Aplicacion& app, SalidasHistorial salidas);

// The frame's history dialog "historial": drawn while `historial_abierto`, with its closing
// rules (Escape only while no editor or confirmation is open) and its outcomes applied.
void history_dialog(Aplicacion& app);

}  // namespace kv::ui
