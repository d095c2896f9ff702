// The assisted side's compact session window: who is connected and for how long, the
// remembered access that can be withdrawn, the firewall note, the chat, and "Terminar
// sesión". UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "estado/estado.h"

namespace kv::ui {

class Aplicacion;

inline constexpr const char* TEXTO_TERMINAR_SESION = "Terminar sesi\u00f3n";
inline constexpr const char* TEXTO_TIENE_ACCESO = "Tiene acceso recordado.";
inline constexpr const char* TEXTO_QUITAR_ACCESO = "Quitar acceso recordado";
inline constexpr const char* TEXTO_AYUDA_QUITAR_ACCESO =
    "La pr\u00f3xima vez tendr\u00e1 que pedir clave y su aprobaci\u00f3n.";
inline constexpr const char* TEXTO_ACCESO_TECNICO_QUITADO =
    "Se quit\u00f3 el acceso recordado de este t\u00e9cnico.";

// What the view shows of the assisted session: the technician's name, the start, and the
// technician's address (none for the demonstration session).
struct CopiaEntrante {
  std::string nombre;
  Instante inicio{};
  std::optional<std::string> llave;
};
// The incoming session, else the demonstration one; none without either.
std::optional<CopiaEntrante> copy_incoming_session(const Aplicacion& app);

// "Sesión en curso · 00:07:45".
std::string assisted_elapsed_text(std::uint64_t segundos);

// The chat area's height for `disponible` points left: at least 80.
float assisted_chat_height(float disponible);

// True when a remembered technician has the address `llave`.
bool has_remembered_access(const ManejadorEstado& h, const std::string& llave);
// Removes every remembered technician with `llave` (the list written under the lock) and
// posts the success notice; the running session goes on.
void remove_technician_access(const ManejadorEstado& h, Repintador& gui, const std::string& llave);

// "Terminar sesión": ends the incoming session, if any, on the program's runtime.
void end_incoming_session(Aplicacion& app);

// The content of the central panel "compacta".
void assisted_session_view(Aplicacion& app);

}  // namespace kv::ui
