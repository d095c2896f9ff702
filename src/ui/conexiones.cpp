#include "ui/conexiones.h"

#include <algorithm>

#include "base/texto.h"
#include "estado/local.h"
#include "ui/app.h"
#include "ui/conectar.h"
#include "ui/dialogos.h"
#include "ui/red_arranque.h"

namespace kv::ui {

std::string record_connection(Ajustes& a, const LlavePublica& llave, std::string_view nombre,
                              const std::optional<std::string>& codigo_intentado, std::uint64_t t) {
  const std::string codigo =
      codigo_intentado && code_matches_key(llave, *codigo_intentado) ? *codigo_intentado : derive_short_code(llave, 0);
  std::string id = address_text(llave);
  const std::string texto_codigo = format_code(codigo);
  if (Conexion* c = find_history_entry(a.historial, id)) {
    c->equipo = std::string(nombre);
    if (!texto_codigo.empty()) c->codigo = texto_codigo;
    c->ultima = t;
    ++c->veces;
  } else {
    a.historial.push_back(Conexion{id, texto_codigo, std::string(nombre), "", t, t, 1, false});
  }
  sort_history(a);
  save_settings(a);
  return id;
}

bool apply_remembered_flag(Ajustes& a, const std::string& id, bool recordado) {
  Conexion* c = find_history_entry(a.historial, id);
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
  if (!llave) return;
  app.conexion_registrada = true;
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
  if (!apply_remembered_flag(app.ajustes, conectado->first, conectado->second)) return;
  {
    GuardaEstado g = lock_state(app.estado_compartido);
    g->conectado_a.reset();
  }
  if (app.repintador) app.repintador->pedir_repintado();
}

void prepare_naming_prompt(Aplicacion& app) {
  if (!app.ultima_conexion) return;
  const std::string& id = *app.ultima_conexion;
  std::string texto;
  if (const Conexion* c = find_history_entry(app.ajustes.historial, id))
    texto = recortar(c->alias).empty() ? c->equipo : c->alias;
  app.renombrando.reset();
  app.nombrar_conexion = std::pair{id, std::move(texto)};
}

void apply_naming_save(Ajustes& a, std::string_view id, std::string_view texto) {
  const Conexion* c = find_history_entry(a.historial, id);
  const std::string_view n = recortar(texto);
  rename_history_entry(a, id, c && n == c->equipo ? std::string_view() : n);
}

void naming_prompt_step(Aplicacion& app, const DialogoNombrar& dialogo) {
  if (!app.nombrar_conexion || !dialogo) return;
  auto [id, texto] = std::move(*app.nombrar_conexion);
  app.nombrar_conexion.reset();
  const Conexion* c = find_history_entry(app.ajustes.historial, id);
  const std::string equipo = c ? c->equipo : std::string();
  SalidaNombrar salida = SalidaNombrar::Abierto;
  // The content is 380 points wide inside margins of 24 and 20.
  const MarcoDialogo marco{380 + 2 * 24, std::nullopt, 120, {24, 24, 20, 20}, 12};
  dialogo_modal("nombrar", marco, [&] { salida = dialogo(texto, equipo); });
  switch (salida) {
    case SalidaNombrar::Abierto:
      app.nombrar_conexion = std::pair{std::move(id), std::move(texto)};
      break;
    case SalidaNombrar::Omitir:
      break;
    case SalidaNombrar::Guardar:
      apply_naming_save(app.ajustes, id, texto);
      break;
  }
}

bool apply_history_outcomes(Aplicacion& app, SalidasHistorial s) {
  if (s.renombrar) {
    if (!s.renombrar->first.empty()) rename_history_entry(app.ajustes, s.renombrar->first, s.renombrar->second);
    app.renombrando.reset();
  }
  if (s.quitar) {
    if (!s.quitar->empty()) {
      std::erase_if(app.ajustes.historial, [&](const Conexion& c) { return c.id == *s.quitar; });
      save_settings(app.ajustes);
    }
    app.por_quitar.reset();
  }
  if (s.conectar) {
    set_connect_target(app, std::move(s.conectar->first), std::move(s.conectar->second));
    app.historial_abierto = false;
    return true;
  }
  return false;
}

}  // namespace kv::ui
