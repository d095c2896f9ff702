/*
 * Keeps the connection history in the settings in step with the technician's sessions, one frame
 * step at a time. first_connection_step copies the outgoing session's key and name under the state
 * lock, then records the session with the code that was typed. remembered_flag_step applies the
 * remembered mark reported in `conectado_a`. prepare_naming_prompt turns the last recorded id into
 * the naming prompt.
 */
#include "ui/conexiones.h"

#include <algorithm>
#include <utility>

#include "base/texto.h"
#include "estado/local.h"
#include "ui/app.h"
#include "ui/red_arranque.h"

namespace kv::ui {

std::string record_connection(Ajustes& a, const LlavePublica& llave, std::string_view nombre,
                              const std::optional<std::string>& codigo_intentado, std::uint64_t t) {
  // The typed code is kept only when it belongs to this key; otherwise the key's variant-0 code is
  // used.
  const std::string codigo = codigo_intentado && code_matches_key(llave, *codigo_intentado)
                                 ? *codigo_intentado
                                 : derive_short_code(llave, 0);
  std::string id = address_text(llave);
  const std::string texto_codigo = format_code(codigo);
  if (Conexion* c = find_history_entry(a.historial, id)) {
    c->equipo = std::string(nombre);
    // An empty formatted code leaves the stored code unchanged.
    if (!texto_codigo.empty()) c->codigo = texto_codigo;
    c->ultima = t;
    ++c->veces;
  } else {
    // A new entry has no alias, both first and last use equal to `t`, one use, and is not
    // remembered.
    a.historial.push_back(Conexion{id, texto_codigo, std::string(nombre), "", t, t, 1, false});
  }
  sort_history(a);
  save_settings(a);
  return id;
}

bool apply_remembered_flag(Ajustes& a, const std::string& id, bool recordado) {
  Conexion* c = find_history_entry(a.historial, id);
  // With no entry, true must wait (false) and false has nothing to clear (true). An existing entry
  // with a different mark is updated and saved; an equal mark changes nothing.
  if (!c && recordado) return false;
  if (c && c->recordado != recordado) {
    c->recordado = recordado;
    save_settings(a);
  }
  return true;
}

void first_connection_step(Aplicacion& app) {
  std::optional<LlavePublica> llave;
  std::string nombre;
  {
    GuardaEstado g = lock_state(app.estado_compartido);
    if (!g->sesion_saliente) return;
    llave = llave_del_otro(g->sesion_saliente->enlace);
    nombre = g->sesion_saliente->nombre;
  }
  // The key opened the session and the other computer has drawn a new one: the form keeps no
  // used key.
  app.campo_clave.clear();
  if (!llave) return;
  app.conexion_registrada = true;
  // The tried code is taken out, so it serves this session only.
  const std::optional<std::string> codigo = std::exchange(app.codigo_intentado, std::nullopt);
  app.ultima_conexion = record_connection(app.ajustes, *llave, nombre, codigo, unix_now());
}

void remembered_flag_step(Aplicacion& app) {
  std::optional<std::pair<std::string, bool>> conectado;
  {
    GuardaEstado g = lock_state(app.estado_compartido);
    conectado = g->conectado_a;
  }
  if (!conectado) return;
  // A false result leaves `conectado_a` in place for a later frame, after the entry has been
  // recorded.
  if (!apply_remembered_flag(app.ajustes, conectado->first, conectado->second)) return;
  {
    GuardaEstado g = lock_state(app.estado_compartido);
    g->conectado_a.reset();
  }
  if (app.repintador) app.repintador->pedir_repintado();
}

void prepare_naming_prompt(Aplicacion& app) {
  // Taken, not read: a later frame must not offer to name the same session again.
  const std::optional<std::string> tomada = std::exchange(app.ultima_conexion, std::nullopt);
  if (!tomada) return;
  const std::string& id = *tomada;
  std::string texto;
  if (const Conexion* c = find_history_entry(app.ajustes.historial, id))
    texto = recortar(c->alias).empty() ? c->equipo : c->alias;
  app.renombrando.reset();
  app.nombrar_conexion = std::pair{id, std::move(texto)};
}

}  // namespace kv::ui
