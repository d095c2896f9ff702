/*
 * Drives the assistant's conversation with the AI for one panel. A technician's request becomes a
 * turn in the shared context. Each tool call in the reply becomes a console card that may wait for
 * approval, then runs on the peer or captures its screen. Its answer goes into the next turn,
 * until a reply has no calls or the step cap is reached. Every panel write is checked against the
 * run's generation, which a stop or a newer request replaces. The client's async lock is taken in
 * requested turns, so answers a stop owes reach the context before the next request.
 */
#include "asistente/agente.h"

#include <fmt/format.h>

#include <atomic>

#include "asistente/anthropic.h"
#include "asistente/bloqueo.h"
#include "asistente/captura_ia.h"
#include "asistente/deepseek.h"
#include "base/texto.h"
#include "red/comandos.h"
#include "terminal/lista.h"

namespace kv {

namespace {

constexpr std::string_view RECHAZO_CAPTURA = "El técnico no autorizó la captura.";
constexpr std::string_view RECHAZO_COMANDO = "El técnico rechazó el comando; no se ejecutó.";
constexpr std::string_view CAPTURA_ENVIADA = "Captura enviada a la IA.";
constexpr std::string_view SIN_IMAGEN_TARJETA = "Todavía no hay imagen de la pantalla.";
constexpr std::string_view CAPTURA_RESULTADO = "Captura de la pantalla del equipo asistido.";
constexpr std::string_view SIN_IMAGEN_RESULTADO = "No hay imagen de la pantalla todavía.";

// Generations start at 1, so the 0 that a stop writes into the panel never matches a live run.
std::atomic<std::uint64_t> siguiente_generacion{1};

// Runs `cambio(Estado&)` under the state lock only while generation `g` owns the panel, then
// asks for a repaint. False when the run is stale (stopped, or the panel was reset).
template <class F>
bool escribir(const EntornoAsistente& en, std::uint64_t g, F&& cambio) {
  {
    // The check and the change happen under one hold of the state lock, so a stop cannot slip
    // between them; the repaint is requested after the lock is released.
    GuardaEstado e = lock_state(en.estado);
    if (e->consola.generacion != g) return false;
    std::forward<F>(cambio)(*e);
  }
  en.gui->pedir_repintado();
  return true;
}

// The card with `id`, searched from the newest entry back; none after a reset.
ComandoConsola* tarjeta(Consola& c, std::uint64_t id) {
  // Searches from the back because a run's cards are among the latest entries. Returns none when a
  // reset cleared the entries, and callers then skip the update.
  for (auto it = c.entradas.rbegin(); it != c.entradas.rend(); ++it) {
    if (auto* t = std::get_if<ComandoConsola>(&*it); t && t->id == id) return t;
  }
  return nullptr;
}

bool es_deepseek(const ContextoIA& c) { return c.proveedor == Proveedor::DeepSeek; }

// The request turn: the owed answers first, then the attached picture and the text.
void anadir_turno_peticion(ContextoIA& c, const std::vector<std::pair<std::string, std::string>>& owed,
                           const std::optional<std::string>& captura, const std::string& texto) {
  // For DeepSeek, each owed answer is its own "tool" message before the user text, and the picture
  // is left out. Other providers get a single user message whose blocks are the owed answers as
  // error tool_results, then the picture, then the text. For example, two owed calls and a capture
  // give four blocks.
  if (es_deepseek(c)) {
    for (const auto& [id, t] : owed)
      c.mensajes.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", t}});
    c.mensajes.push_back({{"role", "user"}, {"content", texto}});
    return;
  }
  JsonIA contenido = JsonIA::array();
  for (const auto& [id, t] : owed)
    contenido.push_back({{"type", "tool_result"}, {"tool_use_id", id}, {"content", t}, {"is_error", true}});
  if (captura) contenido.push_back(image_block(*captura));
  contenido.push_back({{"type", "text"}, {"text", texto}});
  c.mensajes.push_back({{"role", "user"}, {"content", std::move(contenido)}});
}

// The result turn: one answer per call, in call order; DeepSeek gets no pictures.
void anadir_turno_resultados(ContextoIA& c, const std::vector<ResultadoLlamada>& resultados) {
  // Results keep the order of `resultados`, which run_agent fills in call order. A result with a
  // picture gets a content array of its text and the image; without one, the content is just the
  // text.
  if (es_deepseek(c)) {
    for (const auto& r : resultados)
      c.mensajes.push_back({{"role", "tool"}, {"tool_call_id", r.id}, {"content", r.texto}});
    return;
  }
  JsonIA contenido = JsonIA::array();
  for (const auto& r : resultados) {
    JsonIA b = {{"type", "tool_result"}, {"tool_use_id", r.id}, {"is_error", r.es_error}};
    if (r.imagen)
      b["content"] = JsonIA::array({{{"type", "text"}, {"text", r.texto}}, image_block(*r.imagen)});
    else
      b["content"] = r.texto;
    contenido.push_back(std::move(b));
  }
  c.mensajes.push_back({{"role", "user"}, {"content", std::move(contenido)}});
}

std::vector<std::string> ids_de(const std::vector<Llamada>& llamadas) {
  std::vector<std::string> ids;
  ids.reserve(llamadas.size());
  for (const auto& l : llamadas) ids.push_back(l.id);
  return ids;
}

// One call of a reply, from its card to its answer. None when the run went stale: the stop
// then answers the reply's calls itself.
Tarea<std::optional<ResultadoLlamada>> atender_llamada(const Llamada& l, bool unix,
                                                       const EntornoAsistente& en, std::uint64_t g) {
  // An unknown tool is answered as an error at once, with no card and no approval.
  if (l.desconocida) {
    co_return ResultadoLlamada{l.id, fmt::format("Herramienta desconocida: {}", *l.desconocida), std::nullopt,
                               true};
  }
  // What runs by itself is the text rebuilt from the checked words, never the proposal as written.
  const std::optional<std::string> solo_texto =
      l.pide_captura ? std::nullopt : auto_run_text(l.comando, unix);
  // Captures always wait for approval. Other calls run without it only when auto_run_text yields a
  // text for this command on this system.
  const bool solo = solo_texto.has_value();
  std::uint64_t id = 0;
  ReceptorUnico<Decision> decision;
  // The card and its approval channel are made in one write, so the sender sits in aprobaciones
  // under the card's id as soon as the card is visible; a stale run makes neither.
  const bool vigente = escribir(en, g, [&](Estado& e) {
    Consola& c = e.consola;
    id = ++c.contador;
    ComandoConsola t;
    t.texto = l.comando;
    t.motivo = l.motivo;
    t.id = id;
    t.propuesto_por_ia = true;
    t.pide_captura = l.pide_captura;
    t.estado = solo ? EstadoComando::Ejecutando : EstadoComando::EsperandoAprobacion;
    c.entradas.emplace_back(std::move(t));
    if (!solo) {
      auto [tx, rx] = canal_unico<Decision>();
      c.aprobaciones.insert_or_assign(id, std::move(tx));
      decision = std::move(rx);
    }
  });
  if (!vigente) co_return std::nullopt;

  std::string a_ejecutar = solo ? *solo_texto : l.comando;
  if (!solo) {
    // No decision means the sender was dropped, which press_stop_assistant does to every pending
    // approval; that counts as a refusal. An approval carries the command to run, so a
    // technician's edit replaces the proposal.
    std::optional<Decision> d = co_await decision.recibir();
    if (!d || d->tipo == Decision::Tipo::Rechazar) {
      if (!escribir(en, g, [&](Estado& e) {
            if (auto* t = tarjeta(e.consola, id)) t->estado = EstadoComando::Rechazado;
          }))
        co_return std::nullopt;
      co_return ResultadoLlamada{l.id, std::string(l.pide_captura ? RECHAZO_CAPTURA : RECHAZO_COMANDO),
                                 std::nullopt, true};
    }
    a_ejecutar = std::move(d->comando);
  }

  if (l.pide_captura) {
    // A named job, not a lambda inside the co_await expression: GCC 12 destroys such a
    // temporary twice.
    auto captura = [estado = en.estado](const std::atomic<bool>&) { return capture_for_assistant(estado); };
    // The capture is handed to en_bloqueo_cancelable on en.bloqueo and awaited; an empty result
    // means there was no picture.
    auto espera = en_bloqueo_cancelable(*en.bloqueo, std::move(captura));
    std::optional<std::string> jpeg = co_await std::move(espera);
    if (!escribir(en, g, [&](Estado& e) {
          if (auto* t = tarjeta(e.consola, id)) {
            t->estado = EstadoComando::Hecho;
            t->salida = jpeg ? CAPTURA_ENVIADA : SIN_IMAGEN_TARJETA;
          }
        }))
      co_return std::nullopt;
    // A missing picture goes back to the AI as an error result; a present one does not.
    if (jpeg) co_return ResultadoLlamada{l.id, std::string(CAPTURA_RESULTADO), std::move(jpeg), false};
    co_return ResultadoLlamada{l.id, std::string(SIN_IMAGEN_RESULTADO), std::nullopt, true};
  }

  std::optional<std::string> editado;
  // Only the technician edits: a text rebuilt for running by itself holds the proposed words.
  if (!solo && recortar(a_ejecutar) != recortar(l.comando)) editado = a_ejecutar;
  if (!escribir(en, g, [&](Estado& e) {
        if (auto* t = tarjeta(e.consola, id)) {
          t->estado = EstadoComando::Ejecutando;
          if (editado) t->editado = editado;
        }
      }))
    co_return std::nullopt;
  SalidaComando s = co_await run_command_on_peer(en.estado, a_ejecutar);
  if (!escribir(en, g, [&](Estado& e) {
        if (auto* t = tarjeta(e.consola, id)) {
          t->estado = EstadoComando::Hecho;
          t->salida = s.salida;
          t->codigo_salida = s.codigo;
        }
      }))
    co_return std::nullopt;
  // The result is an error when the exit code is not 0, and also when there is none, since an
  // empty optional compares unequal to 0.
  co_return ResultadoLlamada{l.id, command_result_text(s, editado), std::nullopt, s.codigo != 0};
}

}  // namespace

// Code 2 with output "x" gives "[código de salida 2]\nx"; no code and blank output give "[sin
// código de salida; sin salida]". An edit is put in front, so the AI learns what actually ran.
std::string command_result_text(const SalidaComando& s, const std::optional<std::string>& editado) {
  const std::string cabeza =
      s.codigo ? fmt::format("código de salida {}", *s.codigo) : "sin código de salida";
  std::string t = recortar(s.salida).empty() ? fmt::format("[{}; sin salida]", cabeza)
                                             : fmt::format("[{}]\n{}", cabeza, s.salida);
  if (editado) t = fmt::format("El técnico lo cambió a: {}\n{}", *editado, t);
  return t;
}

// Notes of commands run by hand go in front of the request, joined with "; ". For example,
// {"ls","pwd"} and "hola" give "(El técnico ejecutó manualmente: ls; pwd)\n\nhola". No notes leave
// the text unchanged.
std::string compose_request_text(const std::vector<std::string>& notas, std::string_view texto) {
  if (notas.empty()) return std::string(texto);
  std::string unidas;
  for (const auto& n : notas) {
    if (!unidas.empty()) unidas += "; ";
    unidas += n;
  }
  return fmt::format("(El técnico ejecutó manualmente: {})\n\n{}", unidas, texto);
}

// The answers are only queued in pendientes; the next run_agent takes them and puts them first in
// its request turn.
void answer_pending_calls(ContextoIA& contexto, const std::vector<std::string>& ids, std::string_view texto) {
  for (const auto& id : ids) contexto.pendientes.emplace_back(id, std::string(texto));
}

Tarea<void> run_agent(std::string texto, std::optional<std::string> captura, EntornoAsistente en,
                      std::shared_ptr<ClienteAsistente> cliente, std::uint64_t g,
                      CerrojoAsincrono::Turno turno) {
  // The permit is held until the run ends, so no stop or other run touches the context meanwhile.
  // The turn was requested before the task started, which fixes the order.
  auto permiso = co_await cliente->cerrojo.esperar_turno(std::move(turno));
  ContextoIA& ctx = cliente->contexto;

  // pendientes is emptied here, so each owed answer goes into one request turn only.
  const auto owed = std::exchange(ctx.pendientes, {});
  if (es_deepseek(ctx)) captura.reset();
  anadir_turno_peticion(ctx, owed, captura, texto);

  // A failed request ends the run with a note in the console; the request turn already added to
  // the context is not removed.
  auto fallar = [&](const Error& e) {
    const std::string nota = e.completo();
    escribir(en, g, [&](Estado& st) { st.consola.entradas.emplace_back(EntradaNota{nota}); });
  };

  auto respuesta = co_await deepseek_request(ctx, *en.bloqueo);
  if (!respuesta) {
    fallar(respuesta.error());
    co_return;
  }
  std::size_t pasos = 0;
  for (;;) {
    // Each round publishes the reply's text and its call ids in one write; from then on, a stop
    // takes the ids and answers them.
    const std::vector<std::string> ids = ids_de(respuesta->llamadas);
    const std::string_view dicho = recortar(respuesta->texto);
    if (!escribir(en, g, [&](Estado& e) {
          if (!dicho.empty()) e.consola.entradas.emplace_back(EntradaAsistente{std::string(dicho)});
          e.consola.llamadas_abiertas = ids;
        })) {
      // Stopped before the calls were published: nobody else will answer them.
      answer_pending_calls(ctx, ids, RESPUESTA_DETENIDO);
      co_return;
    }
    if (respuesta->llamadas.empty()) co_return;

    // pasos counts rounds that ran calls. The cap is checked before running any, so at most
    // TOPE_PASOS rounds run; the calls of the next reply are answered with RESPUESTA_TOPE instead.
    if (pasos >= TOPE_PASOS) {
      const bool vigente = escribir(en, g, [&](Estado& e) {
        e.consola.entradas.emplace_back(EntradaNota{fmt::format(
            "Se llegó al tope de {} pasos con comandos. Escríbale a la IA para que siga.", TOPE_PASOS)});
        e.consola.llamadas_abiertas.clear();
      });
      // A stop that came first took the open calls and answers them.
      if (vigente) answer_pending_calls(ctx, ids, RESPUESTA_TOPE);
      co_return;
    }
    ++pasos;

    // The peer's system is read once per round; without an outgoing session, the run counts as not
    // Unix.
    bool unix = false;
    {
      GuardaEstado e = lock_state(en.estado);
      unix = e->sesion_saliente.has_value() && e->sesion_saliente->sistema != "windows";
    }

    std::vector<ResultadoLlamada> resultados;
    // Calls run one at a time in reply order. A stale result ends the run, and the stop answers
    // the calls, since they are still listed in llamadas_abiertas.
    for (const Llamada& l : respuesta->llamadas) {
      auto r = co_await atender_llamada(l, unix, en, g);
      if (!r) co_return;
      resultados.push_back(std::move(*r));
    }
    // The open calls are cleared before the results enter the context, so a later stop has nothing
    // to answer a second time.
    if (!escribir(en, g, [&](Estado& e) { e.consola.llamadas_abiertas.clear(); })) co_return;

    anadir_turno_resultados(ctx, resultados);
    respuesta = co_await deepseek_request(ctx, *en.bloqueo);
    if (!respuesta) {
      fallar(respuesta.error());
      co_return;
    }
  }
}

Tarea<void> start_agent(std::string texto, std::optional<std::string> captura, EntornoAsistente en,
                        std::shared_ptr<ClienteAsistente> cliente, std::uint64_t g,
                        CerrojoAsincrono::Turno turno) {
  // terminar frees the panel only while generation g still owns it, so a run left behind by a stop
  // or a newer request leaves the panel alone.
  auto terminar = [&] {
    escribir(en, g, [](Estado& e) {
      e.consola.ocupado = false;
      e.consola.llamadas_abiertas.clear();
    });
  };
  try {
    co_await run_agent(std::move(texto), std::move(captura), en, std::move(cliente), g, std::move(turno));
  } catch (...) {
    // A failure that is no stop still frees the panel; the panic hook gets it from the task.
    if (!es_cancelacion(std::current_exception())) terminar();
    throw;
  }
  terminar();
}

Tarea<void> stop_assistant(std::vector<std::string> ids, std::shared_ptr<ClienteAsistente> cliente,
                           CerrojoAsincrono::Turno turno) {
  // Waits on the lock like a run, so the answers are queued after the stopped run's hold and
  // before the next run takes pendientes.
  auto permiso = co_await cliente->cerrojo.esperar_turno(std::move(turno));
  answer_pending_calls(cliente->contexto, ids, RESPUESTA_DETENIDO);
}

// The card shows Ejecutando at once, and its id is passed to run_manual_command so the output
// lands on this card.
void submit_manual_command(const EntornoAsistente& en, std::string comando) {
  std::uint64_t id = 0;
  change_state(en.estado, *en.gui, [&](Estado& e) {
    id = ++e.consola.contador;
    ComandoConsola t;
    t.texto = comando;
    t.id = id;
    t.estado = EstadoComando::Ejecutando;
    e.consola.entradas.emplace_back(std::move(t));
  });
  lanzar(en.ejecutor, "comando del técnico", run_manual_command(std::move(comando), en.estado, en.gui, id));
}

void submit_assistant_request(const EntornoAsistente& en, std::string texto,
                              std::optional<std::string> captura, const Config& config,
                              std::string_view clave, const DestinosIA& destinos) {
  // The context of this session, made on the first request (and again if a reset dropped it
  // between the two holds).
  auto asegurar_cliente = [&](Estado& e) {
    if (e.consola.cliente) return;
    ContextoIA c;
    c.proveedor = config.proveedor;
    c.modelo = config.modelo;
    c.clave = std::string(clave);
    if (e.sesion_saliente) {
      c.equipo = e.sesion_saliente->nombre;
      c.unix = e.sesion_saliente->sistema != "windows";
    }
    c.destinos = destinos;
    e.consola.cliente = std::make_shared<ClienteAsistente>(std::move(c));
  };
  std::shared_ptr<ClienteAsistente> cliente;
  change_state(en.estado, *en.gui, asegurar_cliente);
  // A fresh generation is taken for this request; writing it into the panel makes any earlier run
  // stale.
  const std::uint64_t g = siguiente_generacion.fetch_add(1);
  std::string enviado;
  change_state(en.estado, *en.gui, [&](Estado& e) {
    asegurar_cliente(e);
    cliente = e.consola.cliente;
    std::string mostrado = texto;
    if (captura) mostrado += LINEA_CAPTURA_ADJUNTA;
    e.consola.entradas.emplace_back(EntradaUsuario{std::move(mostrado)});
    e.consola.ocupado = true;
    e.consola.generacion = g;
    // The notes are taken out here, so the next request does not repeat them.
    enviado = compose_request_text(std::exchange(e.consola.notas, {}), texto);
  });
  // In line for the context now, behind a stop that came before, whatever order the two
  // tasks start in.
  CerrojoAsincrono::Turno turno = cliente->cerrojo.pedir_turno();
  ManejadorTarea tarea =
      lanzar(en.ejecutor, "asistente",
             start_agent(std::move(enviado), std::move(captura), en, cliente, g, std::move(turno)));
  bool guardada = false;
  change_state(en.estado, *en.gui, [&](Estado& e) {
    if (e.consola.generacion != g) return;  // stopped or reset meanwhile
    e.consola.tarea = tarea;
    guardada = true;
  });
  // A stop between the launch and the write above could not find the task to abort it, so it is
  // aborted here instead.
  if (!guardada) tarea.abortar();
}

void decide_proposal(const ManejadorEstado& estado, Repintador& gui, std::uint64_t id, Decision decision) {
  std::optional<EmisorUnico<Decision>> emisor;
  change_state(estado, gui, [&](Estado& e) {
    // Only the first decision for an id finds the sender; a repeated decision, or one after a
    // stop, does nothing. The sender is taken out under the lock and used after the lock is
    // released.
    auto it = e.consola.aprobaciones.find(id);
    if (it == e.consola.aprobaciones.end()) return;
    emisor.emplace(std::move(it->second));
    e.consola.aprobaciones.erase(it);
  });
  if (emisor) emisor->enviar(std::move(decision));
}

void press_stop_assistant(const EntornoAsistente& en) {
  std::unordered_map<std::uint64_t, EmisorUnico<Decision>> soltadas;
  std::optional<ManejadorTarea> tarea;
  std::vector<std::string> ids;
  std::shared_ptr<ClienteAsistente> cliente;
  change_state(en.estado, *en.gui, [&](Estado& e) {
    Consola& c = e.consola;
    // Only AI-proposed cards still waiting or running are marked stopped; cards of manual commands
    // keep their state.
    c.ocupado = false;
    soltadas = std::exchange(c.aprobaciones, {});
    for (auto& entrada : c.entradas) {
      if (auto* t = std::get_if<ComandoConsola>(&entrada);
          t && t->propuesto_por_ia &&
          (t->estado == EstadoComando::EsperandoAprobacion || t->estado == EstadoComando::Ejecutando))
        t->estado = EstadoComando::Detenido;
    }
    c.entradas.emplace_back(EntradaNota{std::string(NOTA_DETENIDO)});
    tarea = std::exchange(c.tarea, std::nullopt);
    ids = std::exchange(c.llamadas_abiertas, {});
    // Generation 0 makes every further write of the running run fail, since no run ever holds 0.
    c.generacion = 0;
    cliente = c.cliente;
  });
  // The waiting run reads the dropped channels as refusals, but it is aborted first.
  if (tarea) tarea->abortar();
  soltadas.clear();
  // The open calls are answered by a task that waits its turn on the client's lock, behind the run
  // that published them and ahead of any later request.
  if (cliente && !ids.empty())
    lanzar(en.ejecutor, "detener asistente",
           stop_assistant(std::move(ids), cliente, cliente->cerrojo.pedir_turno()));
}

}  // namespace kv
