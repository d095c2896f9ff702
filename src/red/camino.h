// Path diagnosis and network facts: how the two computers of a session are connected (the
// route text), the five facts each side tells the other in `InfoRed`, and the advice shown
// when the path is not direct.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "estado/estado.h"
#include "red/servicios.h"
#include "transporte/transporte.h"

namespace kv {

// The subject of the advice texts when it is this computer.
inline constexpr std::string_view ESTE_EQUIPO = "Este equipo";

// True when the selected path is in the list and is direct.
bool is_direct(const net::PathSnapshot& caminos);

// "Directa P2P · {} ms", "Por relevo cifrado · {} ms (buscando directa)" with the selected
// path's round-trip time in whole milliseconds, or "Estableciendo ruta…" when no listed path
// is selected.
std::string describe_route(const net::PathSnapshot& caminos);
// The same for a connection's current paths; takes no lock of the program.
std::string describe_route(const net::Connection& conexion);

// After this long without a packet of the peer the session line says the other computer is not
// answering, until it is heard again: a few of the transport's keep-alives (one a second), so
// a quiet but live peer never passes for a silent one.
inline constexpr std::chrono::seconds SILENCIO_OTRO_CALLADO{4};
inline constexpr std::string_view TEXTO_OTRO_CALLADO = "El otro equipo no responde";

// Whether a peer unheard for `sin_oir` counts as not answering.
bool peer_silent(std::chrono::steady_clock::duration sin_oir);
// The route text for a session whose peer was last heard `sin_oir` ago: TEXTO_OTRO_CALLADO
// once it counts as not answering (no round-trip time is known then), else `describe_route`.
std::string session_route(const net::PathSnapshot& caminos, std::chrono::steady_clock::duration sin_oir);

// The five facts from a network report (none: no report) and the firewall flag.
InfoRed network_flags(const std::optional<net::NetReport>& informe, bool firewall);
// This computer's facts: the endpoint's latest report and `firewall_blocked`. Waits for
// nothing; may be called under the state lock.
InfoRed network_flags(const net::Endpoint& nodo);

// The advice for a session: empty on a direct path; else the first rule that applies among
// firewall, no UDP, strict NAT, routers. `otro` counts only when known (its first byte is not
// 2); `nombre_otro` is the peer's display name.
std::string choose_advice(bool directa, const InfoRed& propio, const InfoRed& otro,
                          std::string_view nombre_otro);

// Every second, from the first at once: rewrites `ruta`, `consejo` and `sin_respuesta` of the
// session that `lado` serves on `conexion` and asks for a repaint (also when there is none).
// Runs until aborted.
Tarea<void> diagnose_path(std::shared_ptr<net::Connection> conexion, ManejadorEstado estado,
                          std::shared_ptr<Repintador> gui, LadoSesion lado);

}  // namespace kv
