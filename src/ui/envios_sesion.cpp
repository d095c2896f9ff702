/*
 * Puts messages on the technician session's outgoing queue, found under the state lock.
 */
#include "ui/envios_sesion.h"

namespace kv::ui {

void send_on_session_channel(const Emisor<Mensaje>& salida, Mensaje m) { (void)salida.enviar(std::move(m)); }

void send_to_session(const ManejadorEstado& h, Mensaje m) {
  GuardaEstado g = lock_state(h);
  if (g->sesion_saliente) send_on_session_channel(g->sesion_saliente->salida, std::move(m));
}

void send_key_tap(const ManejadorEstado& h, char32_t c) {
  const proto::Tecla t = proto::Tecla::de_caracter(c);
  // Press and release take the lock separately, so other messages may fall between them.
  send_to_session(h, Mensaje(proto::EventoTecla{t, true}));
  send_to_session(h, Mensaje(proto::EventoTecla{t, false}));
}

}  // namespace kv::ui
