// The connect form of the card "Dar soporte": code-or-address and key fields, "Conectar",
// the inline error and the four most recent computers. UI thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "estado/ajustes.h"

namespace kv::ui {

class Aplicacion;

inline constexpr std::string_view TEXTO_FALTA_CODIGO = "Escriba el c\u00f3digo del otro equipo.";

// What a press of "Conectar" (or Enter in the key field) does.
struct AccionConectar {
  enum Tipo { Nada, FaltaCodigo, PedirClave, Iniciar } tipo = Nada;
  // Iniciar:
  std::string destino;                          // the hint id, else the trimmed text
  std::optional<std::string> codigo_intentado;  // the trimmed text as a short code, if it is one
  std::string clave;                            // the trimmed key (empty for a remembered computer)
};

// "Conectar" is enabled only with an endpoint and no attempt in progress.
bool conectar_habilitado(bool hay_nodo, bool conectando);

// True when a remembered history entry matches the target: its `id` equals `pista` or the
// trimmed text, or its code without "-" equals the text without "-" and spaces (exact case).
bool destino_recordado(const std::vector<Conexion>& historial, const std::optional<std::string>& pista,
                       std::string_view texto);

// The decision of "Conectar" from the form's fields, the picked recent entry (code text,
// entry id) and the history; `habilitado` as `conectar_habilitado`.
AccionConectar decidir_conectar(std::string_view campo_codigo, std::string_view campo_clave,
                                const std::optional<std::pair<std::string, std::string>>& destino_elegido,
                                const std::vector<Conexion>& historial, bool habilitado);

// Fills the form from a recent entry: the code text, the picked entry, an empty key field
// that takes the focus on the next frame, no error.
void set_connect_target(Aplicacion& app, std::string codigo, std::string id);

// The card body; the two flags were read under one lock by the caller.
void connect_form(Aplicacion& app, bool hay_nodo, bool conectando);

// The name a recent row shows: the trimmed alias, else the computer name (control
// characters removed).
std::string nombre_reciente(const Conexion& c);

}  // namespace kv::ui
