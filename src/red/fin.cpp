// The end of a session, from either side: ending it here, and telling each person how it ended.
#include "base/runtime.h"
#include "red/red.h"

namespace kv {

void end_session_here(Sesion& s, const asio::any_io_executor& ex) {
  s.terminada_aqui = true;
  (void)s.salida.enviar(Mensaje(proto::Fin{}));
  if (s.enlace) lanzar(ex, "cierre de sesión", close_after_delay(s.enlace));
}

bool ended_here(const std::optional<Sesion>& s, const std::shared_ptr<net::Connection>& conexion) {
  return s && s->enlace == conexion && s->terminada_aqui;
}

FinSesion how_session_ended(bool aqui, bool fin_leido, const std::optional<net::CloseReason>& razon) {
  // Asked for here first: the other side answers an end with its own close, which may arrive
  // before this side's loop notices anything.
  if (aqui) return FinSesion::Aqui;
  if (fin_leido) return FinSesion::DelOtro;
  if (razon) {
    switch (razon->kind) {
      case net::CloseReason::Kind::PeerApplication:
        // The other program closed it on purpose ("fin", "programa cerrado") before its `Fin`
        // could be read here.
        return FinSesion::DelOtro;
      case net::CloseReason::Kind::LocalApplication:
        return FinSesion::Aqui;
      default:
        break;
    }
  }
  return FinSesion::Perdida;
}

std::string_view session_end_text(LadoSesion lado, FinSesion fin) {
  const bool tecnico = lado == LadoSesion::Saliente;
  switch (fin) {
    case FinSesion::Aqui:
      return "Usted terminó la sesión.";
    case FinSesion::DelOtro:
      return tecnico ? "La persona del equipo terminó la sesión." : "El técnico terminó la sesión.";
    case FinSesion::Perdida:
      break;
  }
  return tecnico ? "Se perdió la conexión con el equipo." : "Se perdió la conexión con el técnico.";
}

}  // namespace kv
