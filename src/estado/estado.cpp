/*
 * Implements the state setters, each of which does its work inside change_state: it locks the
 * shared state, changes it, unlocks and asks for a repaint. Work that needs no state, such as
 * computing an address text or cutting a chat line, is done before locking to keep the hold short.
 * reset_assistant_state and agregar_chat expect the caller to hold the lock already, and
 * install_outgoing_session calls the former from inside its own change.
 */
#include "estado/estado.h"

#include <algorithm>

#include "base/texto.h"
#include "estado/local.h"

namespace kv {

ManejadorEstado crear_estado() { return std::make_shared<EstadoCompartido>(); }

void reset_assistant_state(Consola& consola) {
  if (consola.tarea) {
    // The task is taken out of the panel before abortar runs, so the slot is already empty by
    // then.
    ManejadorTarea tarea = std::move(*consola.tarea);
    consola.tarea.reset();
    tarea.abortar();
  }
  // The old panel is destroyed here, closing every waiting decision channel.
  Consola vieja = std::exchange(consola, Consola{});
  // Only the reset count carries over, one higher (3 becomes 4); generacion restarts at 0 in the
  // fresh panel.
  consola.reinicios = vieja.reinicios + 1;
}

void record_peer_key_required(const ManejadorEstado& h, Repintador& gui, const LlavePublica& llave) {
  std::string id = address_text(llave);
  // emplace replaces any earlier pair.
  change_state(h, gui, [&](Estado& e) { e.conectado_a.emplace(std::move(id), false); });
}

void record_peer_accepted(const ManejadorEstado& h, Repintador& gui, const LlavePublica& llave,
                          bool recordado) {
  std::string id = address_text(llave);
  change_state(h, gui, [&](Estado& e) { e.conectado_a.emplace(std::move(id), recordado); });
}

void install_outgoing_session(const ManejadorEstado& h, Repintador& gui, PartesSesion partes,
                              const ServiciosSesion& servicios) {
  change_state(h, gui, [&](Estado& e) {
    Sesion s;
    s.enlace = partes.enlace;
    s.salida = partes.salida;
    s.nombre = std::move(partes.nombre);
    s.sistema = std::move(partes.sistema);
    s.permisos = partes.permisos;
    s.recordado = partes.recordado;
    if (servicios.describir_ruta) s.ruta = servicios.describir_ruta(partes.enlace);
    if (servicios.iniciar_voz) s.voz = servicios.iniciar_voz(partes.enlace);
    s.inicio = Reloj::now();
    // Assigning over a running outgoing session destroys the old Sesion, whose destructor releases
    // its connection, queue end and voice.
    e.sesion_saliente = std::move(s);
    reset_assistant_state(e.consola);
    e.chat.clear();
    e.chat_sin_leer = 0;
    e.remoto.fase = EnSesion{};
    e.remoto.pantallas = std::move(partes.pantallas);
  });
}

void touch_remembered_access(const ManejadorEstado& h, Repintador& gui, std::string_view llave) {
  change_state(h, gui, [&](Estado& e) {
    const std::uint64_t ahora = unix_now();
    auto it =
        std::find_if(e.accesos.begin(), e.accesos.end(), [&](const Acceso& a) { return a.llave == llave; });
    // No match means no save.
    if (it == e.accesos.end()) return;
    it->ultimo = ahora;
    save_accesses(e.accesos);
  });
}

void clear_failed_attempts(const ManejadorEstado& h, Repintador& gui,
                           const std::vector<std::string>& identidades) {
  change_state(h, gui, [&](Estado& e) {
    for (const auto& id : identidades) e.intentos.erase(id);
  });
}

void push_notice(const ManejadorEstado& h, Repintador& gui, std::string texto, std::int32_t tipo) {
  change_state(h, gui, [&](Estado& e) {
    const Instante ahora = Reloj::now();
    // A notice exactly VIDA_AVISO old is already dropped.
    std::erase_if(e.avisos, [&](const Aviso& a) { return ahora - a.cuando >= VIDA_AVISO; });
    // Keeps only the newest MAX_AVISOS − 1 so the push below makes MAX_AVISOS. With 10 fresh
    // notices, the first 3 go, 7 stay, and the new one makes 8.
    if (e.avisos.size() >= MAX_AVISOS)
      e.avisos.erase(e.avisos.begin(), e.avisos.end() - std::ptrdiff_t(MAX_AVISOS - 1));
    e.avisos.push_back(Aviso{std::move(texto), ahora, tipo});
  });
}

void push_notice_text(const ManejadorEstado& h, Repintador& gui, std::string_view texto, std::int32_t tipo) {
  push_notice(h, gui, std::string(texto), tipo);
}

void push_chat_message(const ManejadorEstado& h, Repintador& gui, std::string texto) {
  std::string cortado = es_utf8(texto) ? cortar_escalares(texto, MAX_CHAT)
                                       : cortar_escalares(utf8_con_reemplazo(texto), MAX_CHAT);
  change_state(h, gui, [&](Estado& e) {
    agregar_chat(e, MensajeChat{std::move(cortado), local_time_hhmm(), false});
    // The unread count never exceeds the stored lines. With 1,000 lines all unread, a new line
    // drops the oldest and the count stays at 1,000.
    if (e.chat_sin_leer < e.chat.size()) ++e.chat_sin_leer;
  });
}

void push_chat_notice(const ManejadorEstado& h, Repintador& gui, std::string texto) {
  change_state(h, gui, [&](Estado& e) {
    // The fourth field marks the line as the program's own notice.
    agregar_chat(e, MensajeChat{std::move(texto), local_time_hhmm(), false, true});
    if (e.chat_sin_leer < e.chat.size()) ++e.chat_sin_leer;
  });
}

void agregar_chat(Estado& e, MensajeChat linea) {
  // At the cap the newest 999 lines are kept, so after the append there are again 1,000.
  if (e.chat.size() >= MAX_LINEAS_CHAT) e.chat.erase(e.chat.begin(), e.chat.end() - (MAX_LINEAS_CHAT - 1));
  e.chat.push_back(std::move(linea));
}

}  // namespace kv
