/*
 * Takes an incoming technician connection through its handshake and, if every check passes, into
 * the assisted session. The connection, the control stream and the greeting share one deadline.
 * The admission place is moved to the peer's source, and the greeting's protocol version is
 * checked. A remembered technician goes straight in. Any other technician needs the key, which is
 * checked one connection at a time against a lockout, and then the local person's answer. Shared
 * state is read and changed only under `lock_state`, and the `entrante_reservada` flag keeps a
 * second session out. Handshake failures travel as `FalloHandshake` up to `accept_incoming`, which
 * prints them.
 */
#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <cstdio>

#include "base/texto.h"
#include "estado/local.h"
#include "red/clave.h"
#include "red/intentos.h"
#include "red/red.h"

namespace kv {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view OCUPADO = "El equipo ya está atendiendo otra solicitud.";
constexpr std::string_view DEMASIADOS = "Demasiados intentos fallidos. Intente de nuevo en {} min.";

// Busy means a running incoming session, a pending request or a reservation, so a person still
// being asked also blocks a second connection.
bool ocupado(const Estado& e) { return e.sesion_entrante || e.solicitud || e.entrante_reservada; }

// The busy check and the reservation in one hold of the state lock.
bool reservar(const ManejadorEstado& h) {
  GuardaEstado g = lock_state(h);
  if (ocupado(*g)) return false;
  g->entrante_reservada = true;
  return true;
}

void liberar_reserva(const ManejadorEstado& h) { lock_state(h)->entrante_reservada = false; }

// Releases the reservation when the handshake leaves before its session took it over.
struct Reserva {
  ManejadorEstado h;
  // Set only once `reservar` has succeeded, and cleared just before the session starts, so any
  // `co_return` or exception in between releases the flag.
  bool activa = false;
  ~Reserva() {
    if (activa) liberar_reserva(h);
  }
};

struct FalloHandshake {
  Error error;
};

// Every handshake failure leaves as this type, so `accept_incoming` catches only these, and other
// exceptions pass through it unchanged.
[[noreturn]] void fallar(Error e) { throw FalloHandshake{std::move(e)}; }

// Sends the computer name, the screen list (only when that service is set), the granted
// permissions, the own system and whether access is remembered. `acotar_bienvenida` bounds the
// message first, and a failed write fails the handshake.
Tarea<void> escribir_bienvenida(SalidaQuic& salida, Permisos p, bool recordado, const ContextoRed& ctx) {
  proto::Bienvenida b;
  b.equipo = computer_name();
  if (ctx.servicios->listar_pantallas) b.pantallas = ctx.servicios->listar_pantallas();
  b.control = p.control;
  b.archivos = p.archivos;
  b.portapapeles = p.portapapeles;
  b.sistema = std::string(SISTEMA_PROPIO);
  b.recordado = recordado;
  proto::acotar_bienvenida(b);
  Mensaje m = std::move(b);
  auto w = co_await proto::write_message(salida, m);
  if (!w) fallar(w.error());
}

}  // namespace

std::vector<std::string> lockout_identities(const LlavePublica& llave, const net::PathSnapshot& caminos) {
  std::vector<std::string> ids{"llave:" + hex(llave)};
  if (caminos.selected) {
    for (const auto& c : caminos.paths) {
      if (c.id != *caminos.selected || c.kind != net::PathKind::Direct || !c.remote) continue;
      auto ip = c.remote->address();
      if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
      ids.push_back("ip:" + ip.to_string());
      break;
    }
  }
  return ids;
}

std::vector<std::string> lockout_identities(const net::Connection& conexion) {
  return lockout_identities(conexion.remote_key(), conexion.paths());
}

// The IP identity when there is one, otherwise the key identity.
std::string incoming_source(const LlavePublica& llave, const net::PathSnapshot& caminos) {
  return lockout_identities(llave, caminos).back();
}

// The result of writing the refusal is ignored, and the wait for the peer to close is bounded to 3
// s.
Tarea<void> reject_and_close(std::shared_ptr<net::Connection> conexion, proto::FlujoSalida& salida,
                             std::string motivo) {
  Mensaje m = proto::Rechazo{std::move(motivo)};
  (void)co_await proto::write_message(salida, m);
  // A failed finish or close changes nothing here; cancellation and panics go on.
  try {
    co_await salida.terminar();
  } catch (...) {
    (void)error_actual();
  }
  try {
    co_await con_limite(conexion->closed(), 3s);
  } catch (...) {
    (void)error_actual();
  }
}

// Waits, up to the handshake deadline, for the technician to open its control stream so the
// refusal has somewhere to go. With no stream by then it returns without a word. `rechazo` is a
// refusal place for the source, held for the whole frame.
Tarea<void> reject_busy(std::shared_ptr<net::Connection> conexion, Plazas::Plaza rechazo,
                        Reloj::time_point limite) {
  (void)rechazo;  // held until the refusal ends
  std::optional<std::pair<net::SendStream, net::RecvStream>> par;
  try {
    par =
        co_await con_limite(conexion->accept_bi(), std::max(limite - Reloj::now(), Reloj::duration::zero()));
  } catch (const Error&) {
  }
  if (!par) co_return;
  // The receiving side stays open and unread until the end: stopping it could fail the
  // technician's greeting before the answer is read.
  SalidaQuic salida(std::move(par->first));
  std::string motivo(TEXTO_SATURADO);
  co_await reject_and_close(conexion, salida, motivo);
}

namespace {

Tarea<void> handshake(std::shared_ptr<net::Incoming> entrante, ContextoRed ctx,
                      std::shared_ptr<CerrojoAsincrono> cerrojo_claves, std::shared_ptr<Admision> admision,
                      Plazas::Plaza& plaza) {
  const auto& h = ctx.estado;
  // 1–4: connection, control stream, greeting, all within one limit from here.
  const auto limite = Reloj::now() + PLAZO_SALUDO;
  // Never negative, so once the deadline has passed each later wait gets zero instead of a
  // negative duration.
  const auto resta = [&] { return std::max(limite - Reloj::now(), Reloj::duration::zero()); };
  std::shared_ptr<net::Connection> conexion;
  try {
    auto c = co_await con_limite(entrante->complete(), resta());
    if (!c) fallar(Error("el técnico no completó la conexión a tiempo"));
    conexion = std::move(*c);
  } catch (const FalloHandshake&) {
    throw;
  } catch (...) {
    fallar(error_actual());
  }
  (void)co_await con_limite(wait_direct_path(conexion), resta());
  // Counted from now on under the source the path shows; past its share, the place goes back.
  const std::string origen = incoming_source(conexion->remote_key(), conexion->paths());
  // When the source is past its share, the place is given up and a refusal place for that source
  // is sought. With none free, the connection is dropped without an answer.
  if (!plaza.mover_a(origen)) {
    plaza.soltar();
    auto rechazo = co_await admision->rechazos.tomar(origen);
    if (rechazo) co_await reject_busy(conexion, std::move(*rechazo), limite);
    co_return;
  }
  std::unique_ptr<EntradaQuic> entrada;
  std::unique_ptr<SalidaQuic> salida;
  try {
    auto par = co_await con_limite(conexion->accept_bi(), resta());
    if (!par) fallar(Error("el técnico no abrió el canal de control a tiempo"));
    salida = std::make_unique<SalidaQuic>(std::move(par->first));
    entrada = std::make_unique<EntradaQuic>(std::move(par->second));
  } catch (const FalloHandshake&) {
    throw;
  } catch (...) {
    fallar(error_actual());
  }
  // `leido` is empty on timeout and holds an error on a failed read. `LIMITE_SALUDO` bounds the
  // greeting's size.
  auto leido = co_await con_limite(proto::read_message(*entrada, LIMITE_SALUDO), resta());
  if (!leido) fallar(Error("el técnico no saludó a tiempo"));
  if (!*leido) fallar(leido->error());
  auto* saludo = std::get_if<proto::Saludo>(&**leido);
  if (!saludo) fallar(Error("saludo inválido"));
  // Greeted: the place is no longer taken back for the line (unless that already happened).
  if (!plaza.cumplir()) fallar(Error("la plaza pasó a otra conexión"));

  // Arguments of coroutines awaited in place are kept named: GCC 12 destroys temporaries
  // of such calls twice.
  auto rechazar = [&](const std::string& motivo) -> Tarea<void> {
    co_await reject_and_close(conexion, *salida, motivo);
  };
  std::string motivo;

  if (saludo->version != proto::VERSION_PROTOCOLO) {
    motivo = "El otro equipo tiene otra versión del programa; actualice ambos.";
    co_await rechazar(motivo);
    co_return;
  }
  // The technician's name is made displayable and cut to 60 scalars before it reaches notices and
  // the request.
  const std::string nombre = cortar_escalares(texto_mostrable(saludo->tecnico), 60);
  const LlavePublica llave = conexion->remote_key();

  // Remembered technician: no key, no lockout, no question.
  std::optional<Acceso> recordado;
  {
    GuardaEstado g = lock_state(h);
    recordado = find_remembered_access(g->accesos, llave);
  }
  if (recordado) {
    // Built before `reservar`, so the release is armed from the moment `activa` turns true.
    Reserva reserva{h};
    // The lookup above released the lock, so the busy check is done again here together with the
    // reservation.
    if (!reservar(h)) {
      motivo = OCUPADO;
      co_await rechazar(motivo);
      co_return;
    }
    reserva.activa = true;
    touch_remembered_access(h, *ctx.gui, recordado->llave);
    push_notice(h, *ctx.gui, rellenar("{} entró con acceso recordado", {nombre}), AVISO_EXITO);
    co_await escribir_bienvenida(*salida, recordado->permisos, true, ctx);
    reserva.activa = false;  // the session takes the reservation over
    co_await run_assisted_session(conexion, std::move(entrada), std::move(salida), nombre, ctx,
                                  saludo->textura_max, recordado->permisos, true);
    co_return;
  }

  // The key path.
  if (recortar(saludo->clave).empty()) {
    motivo = "Este equipo pide la clave.";
    co_await rechazar(motivo);
    co_return;
  }
  const auto ids = lockout_identities(*conexion);
  // Key checks of all connections run one at a time. The lockout check, the comparison and the
  // recording of a wrong key, after its 1.5 s pause, all happen while the permit is held, so
  // parallel guesses cannot all be compared before a lockout is recorded.
  auto permiso = co_await cerrojo_claves->tomar();
  std::optional<std::uint64_t> minutos;
  bool correcta = false;
  {
    GuardaEstado g = lock_state(h);
    // A locked identity is refused without the key being compared at all.
    if (auto resta = lockout_remaining(g->intentos, ids, Reloj::now())) {
      minutos = minutos_de_bloqueo(*resta);
    } else {
      correcta = keys_match(g->clave, saludo->clave);
    }
  }
  if (minutos) {
    motivo = fmt::format(fmt::runtime(DEMASIADOS), *minutos);
    co_await rechazar(motivo);
    co_return;
  }
  if (!correcta) {
    co_await dormir(1500ms);
    std::optional<Reloj::duration> bloqueo;
    change_state(h, *ctx.gui, [&](Estado& e) {
      const auto ahora = Reloj::now();
      // A duration comes back only when this attempt starts a lockout, and the access key is then
      // replaced in the same state change.
      bloqueo = record_wrong_key(e.intentos, ids, ahora);
      if (bloqueo) new_access_key(e, ahora);
    });
    if (bloqueo) {
      // Whole minutes by integer division: a 900 s lockout reads 15.
      const auto m = std::chrono::duration_cast<std::chrono::seconds>(*bloqueo).count() / 60;
      push_notice(
          h, *ctx.gui,
          fmt::format("Se bloqueó {} min a un equipo que probó claves equivocadas. La clave cambió.", m),
          AVISO_ADVERTENCIA);
      motivo = fmt::format(fmt::runtime(DEMASIADOS), m);
    } else {
      motivo = "Clave incorrecta.";
    }
    co_await rechazar(motivo);
    co_return;  // the key-check permit goes with this frame, after the refusal
  }

  // Right key.
  permiso.soltar();
  clear_failed_attempts(h, *ctx.gui, ids);
  std::string codigo;
  // Spaces and dashes are dropped before the code is compared with the key.
  for (char c : saludo->codigo) {
    if (c != ' ' && c != '-') codigo.push_back(c);
  }
  const std::string mostrado =
      format_code(code_matches_key(llave, codigo) ? codigo : derive_short_code(llave, 0));
  auto [tx, rx] = canal_unico<std::optional<Permisos>>();
  {
    // The busy check and the posting of the request in one hold.
    GuardaEstado g = lock_state(h);
    // Another connection may have become busy since the earlier checks. The lock is released
    // before the refusal is awaited, so it is never held across a suspension.
    if (ocupado(*g)) {
      g.soltar();
      motivo = OCUPADO;
      co_await rechazar(motivo);
      co_return;
    }
    Solicitud s;
    s.respuesta.emplace(std::move(tx));
    s.tecnico = nombre;
    s.codigo = mostrado;
    s.cuando = Reloj::now();
    s.llave = llave;
    g->solicitud.emplace(std::move(s));
  }
  ctx.gui->pedir_repintado();

  std::optional<Permisos> concedidos;
  {
    // Waits for the person's answer or for the connection to close, whichever comes first. Only
    // the answer arm (index 0) holding a set `Permisos` counts as granted, and a timeout or an
    // empty answer means refusal.
    auto espera = con_limite(rx.recibir(), ctx.limite_pregunta_for_testing);
    auto cierre = conexion->closed();
    auto r = co_await (std::move(espera) || std::move(cierre));
    if (r.index() == 0) {
      auto& v = std::get<0>(r);
      if (v && *v) concedidos = **v;
    }
  }
  Reserva reserva{h};
  bool ahora_recordado = false;
  {
    GuardaEstado g = lock_state(h);
    // The request is cleared in every case. When access is granted, the reservation is set in the
    // same hold, so no other connection can slip in between.
    g->solicitud.reset();
    if (concedidos) {
      g->entrante_reservada = true;
      reserva.activa = true;
      // Read again after the answer, since the access may have been remembered meanwhile.
      ahora_recordado = find_remembered_access(g->accesos, llave).has_value();
    }
  }
  ctx.gui->pedir_repintado();
  if (!concedidos) {
    motivo = "La persona del equipo no aceptó la conexión.";
    co_await rechazar(motivo);
    co_return;
  }
  co_await escribir_bienvenida(*salida, *concedidos, ahora_recordado, ctx);
  reserva.activa = false;
  co_await run_assisted_session(conexion, std::move(entrada), std::move(salida), nombre, ctx,
                                saludo->textura_max, *concedidos, ahora_recordado);
}

}  // namespace

// Only handshake failures are caught and printed to standard error. `plaza` lives in this frame
// and is passed down by reference, so it lasts as long as this frame.
Tarea<void> accept_incoming(std::shared_ptr<net::Incoming> entrante, std::shared_ptr<net::Endpoint> nodo,
                            ContextoRed ctx, std::shared_ptr<CerrojoAsincrono> cerrojo_claves,
                            std::shared_ptr<Admision> admision, Plazas::Plaza plaza) {
  (void)nodo;
  std::optional<Error> error;
  try {
    co_await handshake(std::move(entrante), ctx, std::move(cerrojo_claves), std::move(admision), plaza);
  } catch (const FalloHandshake& f) {
    error = f.error;
  }
  if (error) std::fprintf(stderr, "sesión entrante: %s\n", error->completo().c_str());
}

}  // namespace kv
