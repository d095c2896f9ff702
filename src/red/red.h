// The peer network and sessions: network start-up, the technician's connect and session, the
// incoming handshake and the assisted session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "consola/proceso.h"
#include "estado/estado.h"
#include "estado/llave.h"
#include "proto/marco.h"
#include "base/cerrojo.h"
#include "red/servicios.h"
#include "transporte/transporte.h"

namespace kv {

using EntradaQuic = proto::EntradaDe<net::RecvStream>;
using SalidaQuic = proto::SalidaDe<net::SendStream>;

inline constexpr std::string_view TEXTO_LISTO = "Listo para recibir asistencia";

// Before a technician is let in, what a stranger can make this computer hold is small: the
// greeting (name, key, version, code: a few hundred bytes) is read under a limit of its own,
// and only so many incoming handshakes run at once; further connections are closed at once.
// A running session holds one of those places too.
inline constexpr std::uint32_t LIMITE_SALUDO = 64 * 1024;
inline constexpr int MAX_ENTRANTES_A_LA_VEZ = 16;
// The system name in the welcome: the one whose shell rules match the console's shell.
inline constexpr std::string_view SISTEMA_PROPIO = SISTEMA_CONSOLA;

// ---- Network start-up -----------------------------------------------------------------------

struct OpcionesRed {
  std::optional<LlaveEquipo> llave;  // the device key; loaded from the data folder when absent
  std::string relevo;                // relay URL; KIVOTEL_RELEVO or the built-in default when empty
  std::uint16_t puerto_descubrimiento = 0;  // 0: the built-in port
  asio::ip::udp::endpoint enlace{asio::ip::address_v6::any(), 0};
};

// The relay URL the program uses: KIVOTEL_RELEVO when set, else the built-in one.
std::string relay_url();

// Builds the endpoint, publishes identity and status, starts key renewal, directory
// registration and the online wait, then accepts connections until the endpoint closes.
// In capture mode no connection is ever accepted.
Tarea<void> start_network(std::string base, ContextoRed ctx, OpcionesRed op = {});

// Waits at most 20 s for the endpoint to be online and sets `en_linea` and the status line.
Tarea<void> wait_online(std::shared_ptr<net::Endpoint> nodo, ContextoRed ctx);

// ---- Technician side ------------------------------------------------------------------------

// Gives a new connection at most 4 s to find a direct path.
Tarea<void> wait_direct_path(std::shared_ptr<net::Connection> conexion);

// "No se pudo conectar con el equipo" with `causa` behind it.
Error connect_error_context(const Error& causa);

// Dials the peer, greets it, waits for the answer and runs the technician session. Returns the
// text that ends the session, or the error that stopped the attempt.
Tarea<Resultado<std::string>> connect_to_peer(std::string tecnico, std::string clave,
                                              std::shared_ptr<net::Endpoint> nodo, ContextoRed ctx,
                                              LlavePublica otro);

// The whole connect attempt from the typed code or address to the end notice.
Tarea<void> connect_by_code(std::string destino, std::string tecnico, std::string clave, std::string base,
                            std::shared_ptr<net::Endpoint> nodo, ContextoRed ctx);

// ---- Both sides -----------------------------------------------------------------------------

// Sleeps 300 ms, then closes the connection with code 0 and reason "fin".
Tarea<void> close_after_delay(std::shared_ptr<net::Connection> conexion);

// ---- Assisted side --------------------------------------------------------------------------

// "llave:<hex>" and, on a selected direct path, "ip:<address>" (IPv4 never in mapped form).
std::vector<std::string> lockout_identities(const net::Connection& conexion);
std::vector<std::string> lockout_identities(const LlavePublica& llave, const net::PathSnapshot& caminos);

// Writes one `Rechazo`, finishes the stream and waits at most 3 s for the peer to close.
Tarea<void> reject_and_close(std::shared_ptr<net::Connection> conexion, proto::FlujoSalida& salida,
                             std::string motivo);

// The incoming handshake of one connection; ends by refusing it or after its session.
Tarea<void> accept_incoming(std::shared_ptr<net::Incoming> entrante, std::shared_ptr<net::Endpoint> nodo,
                            ContextoRed ctx, std::shared_ptr<CerrojoAsincrono> cerrojo_claves);

// Runs one accepted session on the assisted computer until it ends.
Tarea<void> run_assisted_session(std::shared_ptr<net::Connection> conexion, std::unique_ptr<EntradaQuic> entrada,
                                 std::unique_ptr<SalidaQuic> salida, std::string tecnico, ContextoRed ctx,
                                 std::uint32_t textura_max, Permisos permisos, bool recordado);

// A text from the peer as it may be shown: control characters removed.
std::string texto_mostrable(std::string_view s);

}  // namespace kv
