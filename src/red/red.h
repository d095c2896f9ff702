// The peer network and sessions: network start-up, the technician's connect and session, the
// incoming handshake and the assisted session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cerrojo.h"
#include "base/error.h"
#include "consola/proceso.h"
#include "estado/estado.h"
#include "estado/llave.h"
#include "proto/marco.h"
#include "red/plazas.h"
#include "red/servicios.h"
#include "transporte/transporte.h"

namespace kv {

using EntradaQuic = proto::EntradaDe<net::RecvStream>;
using SalidaQuic = proto::SalidaDe<net::SendStream>;

inline constexpr std::string_view TEXTO_LISTO = "Listo para recibir asistencia";
inline constexpr std::string_view TEXTO_SIN_INTERNET = "Sin internet: sólo equipos de la misma red";
// The connect attempt's first phase, and what it becomes when nothing has answered in 10 s:
// the server cannot be reached, or the computer does not answer through it.
inline constexpr std::string_view TEXTO_BUSCANDO = "Buscando el equipo…";
inline constexpr std::string_view TEXTO_SIN_SERVIDOR =
    "Sin conexión con el servidor de Kivotel; se sigue intentando…";
inline constexpr std::string_view TEXTO_SIN_RESPUESTA = "El equipo no responde todavía; se sigue intentando…";
// The end of a dial that ran out of time: the other computer was not found, or this one could
// not reach the server to look for it.
inline constexpr std::string_view TEXTO_NO_ENCONTRADO =
    "No se encontró el equipo. ¿Tiene el programa abierto y conexión a internet?";
inline constexpr std::string_view TEXTO_SERVIDOR_INALCANZABLE =
    "No se pudo conectar con el servidor de Kivotel; el otro equipo puede estar bien. Compruebe la "
    "conexión a internet de este equipo.";

// Before a technician is let in, what a stranger can make this computer hold is small: the
// greeting (name, key, version, code: a few hundred bytes) is read under a limit of its own,
// and only so many incoming handshakes run at once. A running session holds one of those
// places too. A connection that has not greeted within `PLAZO_SALUDO` gives its place back.
// The places are shared between sources (the direct address, or the key when only the relay
// carries the connection): one source holds a few at most, and when all are taken a few
// newcomers of other sources wait in line, served by whose source holds fewest, and take the
// places of silent connections of sources holding more (see `Plazas`). The others are told,
// with places of their own, that the computer is busy; beyond those, closed at once.
inline constexpr std::uint32_t LIMITE_SALUDO = 64 * 1024;
inline constexpr int MAX_ENTRANTES_A_LA_VEZ = 16;
inline constexpr int MAX_ENTRANTES_POR_ORIGEN = 4;
inline constexpr int MAX_ENTRANTES_EN_FILA = 32;
inline constexpr auto ESPERA_EN_FILA = std::chrono::seconds(10);
// The technician waits up to 4 s for a direct path before greeting; the rest is for the
// handshake over a slow relay.
inline constexpr auto PLAZO_SALUDO = std::chrono::seconds(7);
// While newcomers wait for a place, a silent connection of a source holding no more than theirs
// keeps its own this long: enough to greet behind that 4-s wait over a relay of up to 0.5 s.
inline constexpr auto GRACIA_SALUDO = std::chrono::seconds(5);
inline constexpr int MAX_RECHAZOS_A_LA_VEZ = 16;
inline constexpr int MAX_RECHAZOS_POR_ORIGEN = 2;
inline constexpr std::string_view TEXTO_SATURADO =
    "El equipo está ocupado con otras conexiones. Intente de nuevo en unos segundos.";
// The system name in the welcome: the one whose shell rules match the console's shell.
inline constexpr std::string_view SISTEMA_PROPIO = SISTEMA_CONSOLA;

// ---- Network start-up -----------------------------------------------------------------------

// What strangers may hold of this computer at once: handshakes before and after the greeting
// (and the running session), and refusals telling that there is no room.
struct Admision {
  Plazas plazas{{MAX_ENTRANTES_A_LA_VEZ, MAX_ENTRANTES_POR_ORIGEN, MAX_ENTRANTES_EN_FILA, ESPERA_EN_FILA,
                 GRACIA_SALUDO}};
  Plazas rechazos{{MAX_RECHAZOS_A_LA_VEZ, MAX_RECHAZOS_POR_ORIGEN, 0, {}}};
};

struct OpcionesRed {
  std::optional<LlaveEquipo> llave;         // the device key; loaded from the data folder when absent
  std::string relevo;                       // relay URL; KIVOTEL_RELEVO or the built-in default when empty
  std::uint16_t puerto_descubrimiento = 0;  // 0: the built-in port
  asio::ip::udp::endpoint enlace{asio::ip::address_v6::any(), 0};
  // The places of incoming handshakes and refusals; made by `start_network` when empty (tests
  // pass their own to watch them).
  std::shared_ptr<Admision> admision;
};

// The relay URL the program uses: KIVOTEL_RELEVO when set, else the built-in one.
std::string relay_url();

// Builds the endpoint, publishes identity and status, starts key renewal, directory
// registration and the online wait, then accepts connections until the endpoint closes.
// In capture mode no connection is ever accepted.
Tarea<void> start_network(std::string base, ContextoRed ctx, OpcionesRed op = {});

// Waits at most 20 s for the endpoint to be online and sets `en_linea` and the status line;
// from then on keeps them following the relay as the transport gains or loses it. Ends when
// the endpoint closes.
Tarea<void> wait_online(std::shared_ptr<net::Endpoint> nodo, ContextoRed ctx);

// What is learned later of this computer's reach keeps `en_linea` (the header's pill) and the
// status line true, so that they never contradict the code's mark or the connect dialog. Both
// take the state lock held; neither writes anything before `wait_online` has decided.
// The home relay answers (true) or has stopped answering (false), as the transport tells.
void note_relay_contact(Estado& e, bool en_linea);
// A request to the directory got an answer (true) or none (false). Silence means the server
// is out of reach; an answer, whatever it says, leaves the relay's word.
void note_directory_contact(Estado& e, bool contestada);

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

// Ends `s` from this computer (the caller holds the state lock): notes that it ended here,
// queues `Fin` (a closed queue drops it) and starts on `ex` the close of its connection 300 ms
// later. Returns at once; the session loop removes the session once the connection closed.
void end_session_here(Sesion& s, const asio::any_io_executor& ex);

// How a session ended, as each side tells its person.
enum class FinSesion {
  Aqui,     // the person at this computer ended it
  DelOtro,  // the other computer ended it: its `Fin` was read, or it closed the connection itself
  Perdida,  // the connection was lost: silence, a transport failure, a message that does not read
};

// Whether `s` is the session of `conexion` and the person here ended it (`terminada_aqui`).
bool ended_here(const std::optional<Sesion>& s, const std::shared_ptr<net::Connection>& conexion);

// `aqui`: the session was ended here (`ended_here`); `fin_leido`: the peer's `Fin`
// was read; `razon`: the connection's close reason when the session loop stopped reading (none
// while it is open, as after a message that does not read).
FinSesion how_session_ended(bool aqui, bool fin_leido, const std::optional<net::CloseReason>& razon);

// The end notice of the technician's side (`Saliente`) or of the assisted side (`Entrante`).
std::string_view session_end_text(LadoSesion lado, FinSesion fin);

// ---- Assisted side --------------------------------------------------------------------------

// "llave:<hex>" and, on a selected direct path, "ip:<address>" (IPv4 never in mapped form).
std::vector<std::string> lockout_identities(const net::Connection& conexion);
std::vector<std::string> lockout_identities(const LlavePublica& llave, const net::PathSnapshot& caminos);

// Writes one `Rechazo`, finishes the stream and waits at most 3 s for the peer to close.
Tarea<void> reject_and_close(std::shared_ptr<net::Connection> conexion, proto::FlujoSalida& salida,
                             std::string motivo);

// Whom a connection counts as for the places: "ip:<address>" on a selected direct path, else
// "llave:<hex>".
std::string incoming_source(const LlavePublica& llave, const net::PathSnapshot& caminos);

// The incoming handshake of one connection holding `plaza`; ends by refusing it or after its
// session. Without a greeting within `PLAZO_SALUDO` it ends with no answer.
Tarea<void> accept_incoming(std::shared_ptr<net::Incoming> entrante, std::shared_ptr<net::Endpoint> nodo,
                            ContextoRed ctx, std::shared_ptr<CerrojoAsincrono> cerrojo_claves,
                            std::shared_ptr<Admision> admision, Plazas::Plaza plaza);

// Tells a connection that found no place that the computer is busy: `TEXTO_SATURADO` as the
// `Rechazo` on the control stream it opens before `limite` (its greeting is not read), while
// holding the refusal place `rechazo`.
Tarea<void> reject_busy(std::shared_ptr<net::Connection> conexion, Plazas::Plaza rechazo,
                        Reloj::time_point limite);

// Runs one accepted session on the assisted computer until it ends.
Tarea<void> run_assisted_session(std::shared_ptr<net::Connection> conexion,
                                 std::unique_ptr<EntradaQuic> entrada, std::unique_ptr<SalidaQuic> salida,
                                 std::string tecnico, ContextoRed ctx, std::uint32_t textura_max,
                                 Permisos permisos, bool recordado);

// A text from the peer as it may be shown: control characters removed.
std::string texto_mostrable(std::string_view s);

// The most characters of a command that its chat notice shows: its start and its end.
inline constexpr std::size_t MAX_AVISO_COMANDO = 400;

// The chat notice for a command the technician runs on this computer: "Comando ejecutado por
// el técnico: " and the command, or, for a command of several lines, "Comando ejecutado por el
// técnico:" and the command from the next line on, line by line: each run of white space made
// one line break when it holds one and one space otherwise, and any other control character
// and any format character shown as U+FFFD. A longer command than MAX_AVISO_COMANDO characters
// shows its start and its end with the number of characters left out between them, so the
// notice is never silently cut.
std::string aviso_de_comando(std::string_view comando);

}  // namespace kv
