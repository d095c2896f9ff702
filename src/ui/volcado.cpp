/*
 * Gathers, for each frame, the screen rectangles and texts that drawing code notes under names,
 * and writes them with a summary of the shared state and the application object as indented JSON
 * to the path held in `ruta`. During a frame `anotar_zona` and `anotar_texto` fill one static
 * record. `volcar_estado_for_testing`, called after them, builds the object, empties the record
 * and writes only when the text differs from the last file written. With `KIVOTEL_VOLCADO_PRUEBAS`
 * undefined, every function here has an empty body.
 */
#include "ui/volcado.h"

#ifdef KIVOTEL_VOLCADO_PRUEBAS

#include <imgui.h>
#include <imgui_internal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/codigo.h"
#include "base/texto.h"
#include "plataforma/archivos.h"
#include "red/clave.h"
#include "ui/app.h"
#include "ui/barra_sesion.h"
#include "ui/encabezado.h"
#include "ui/inicio.h"
#include "ui/marco.h"
#include "ui/solicitud.h"

namespace kv::ui {
namespace {

// One record per process. Without `ruta` every function returns at once. A second note under the
// same name in a frame replaces the first.
struct Volcado {
  // Filled from `entorno_utf8` when `volcado()` first builds the record. When that gives no value,
  // nothing is ever noted or written.
  std::optional<std::string> ruta = entorno_utf8("KIVOTEL_VOLCADO_PRUEBAS");
  // `ordered_json` keeps insertion order, so the dumped keys follow the order in which the names
  // were first noted this frame.
  nlohmann::ordered_json zonas = nlohmann::ordered_json::object();
  nlohmann::ordered_json textos = nlohmann::ordered_json::object();
  std::optional<std::string> activa;  // the zone whose item has the keyboard or the mouse
  // The text of the last successful write, compared against before each write.
  std::string ultimo;
};

// A function-local static, so the environment is read on the first call from any of the functions
// below.
Volcado& volcado() {
  static Volcado v;
  return v;
}

// A window in its first frame is laid out but not yet where it will be drawn (a dialog sizes
// itself to its content first): its items are noted from the next frame on.
bool sin_asentar() {
  // The root window decides, so items inside a child window wait for their top-level window to
  // settle.
  const ImGuiWindow* w = ImGui::GetCurrentWindow()->RootWindow;
  return w->Hidden || w->Appearing;
}
}  // namespace

void anotar_zona(std::string_view nombre) {
  Volcado& v = volcado();
  // Nothing is recorded while the window is unsettled, so a test never reads a rectangle from a
  // frame that is laid out but not yet placed.
  if (!v.ruta || sin_asentar()) return;
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  // Stored as [x, y, width, height], taken from the last item's minimum and maximum corners.
  v.zonas[std::string(nombre)] = {a.x, a.y, b.x - a.x, b.y - a.y};
  // Only set here, never cleared. It is reset at the dump, so it names the last noted item that
  // was active during the frame.
  if (ImGui::IsItemActive()) v.activa = std::string(nombre);
}

// For areas that are not a single item. It never sets `activa`.
void anotar_zona(std::string_view nombre, ImVec2 a, ImVec2 b) {
  Volcado& v = volcado();
  if (!v.ruta || sin_asentar()) return;
  v.zonas[std::string(nombre)] = {a.x, a.y, b.x - a.x, b.y - a.y};
}

// Replaces the whole record, so notes, `activa` and `ultimo` from before are dropped, and the
// first dump after this is written even if it matches the existing file.
void volcar_en_for_testing(std::optional<std::string> ruta) {
  Volcado& v = volcado();
  v = Volcado{};
  v.ruta = std::move(ruta);
}

void anotar_texto(std::string_view nombre, std::string_view texto) {
  Volcado& v = volcado();
  if (!v.ruta) return;
  v.textos[std::string(nombre)] = utf8_con_reemplazo(texto);
}

// Reads the shared state under its lock, then the application's own fields. It adds the frame's
// notes and then resets them, so each dump holds only this frame's zones, texts and active item.
void volcar_estado_for_testing(const Aplicacion& app, Vista vista) {
  Volcado& v = volcado();
  if (!v.ruta) return;
  nlohmann::ordered_json j;
  j["alto"] = ImGui::GetIO().DisplaySize.y;
  j["vista"] = vista == Vista::Inicio ? "inicio" : vista == Vista::Compacta ? "compacta" : "tecnico";
  {
    // The lock is held by `g` until the end of the block. Fields of `app` below are read after it
    // is released.
    GuardaEstado g = lock_state(app.estado_compartido);
    const Estado& e = *g;
    const Instante ahora = Reloj::now();
    j["pildora"] = network_pill_state(e.nodo != nullptr, e.en_linea).texto;
    j["registro"] = directory_code_state(e.registrado).etiqueta;
    j["codigo"] = e.mi_codigo ? nlohmann::ordered_json(format_code(*e.mi_codigo)) : nullptr;
    j["direccion"] = e.mi_id ? nlohmann::ordered_json(*e.mi_id) : nullptr;
    j["clave"] = e.clave;
    j["minutos"] = minutos_clave(access_key_time_left(e.clave_desde, ahora));
    // Stays "inactiva" with an empty `paso` unless the phase is one of the three named
    // alternatives; only `Conectando` gives a `paso`.
    std::string fase = "inactiva", paso;
    if (const auto* c = std::get_if<Conectando>(&e.remoto.fase)) {
      fase = "conectando";
      paso = c->paso;
    } else if (std::holds_alternative<EnSesion>(e.remoto.fase)) {
      fase = "en_sesion";
    } else if (std::holds_alternative<Fallo>(e.remoto.fase)) {
      fase = "fallo";
    }
    j["fase"] = fase;
    j["paso"] = paso;
    j["sesion_entrante"] = e.sesion_entrante.has_value();
    j["sesion_saliente"] = e.sesion_saliente.has_value();
    // Why the technician's path is not direct, whether or not the window shows it now.
    j["consejo"] = e.sesion_saliente ? nlohmann::ordered_json(e.sesion_saliente->consejo) : nullptr;
    j["pantalla_remota"] = {
        {"ancho", e.remoto.ancho}, {"alto", e.remoto.alto}, {"textura", e.remoto.textura != nullptr}};
    if (e.solicitud) {
      j["solicitud"] = {{"tecnico", e.solicitud->tecnico},
                        {"codigo", e.solicitud->codigo},
                        {"segundos", segundos_para_rechazo(e.solicitud->cuando, ahora)},
                        {"pendiente", e.solicitud->respuesta.has_value()}};
    } else {
      j["solicitud"] = nullptr;
    }
    j["avisos"] = nlohmann::ordered_json::array();
    for (const auto& a : e.avisos) j["avisos"].push_back(a.texto);
    j["accesos"] = e.accesos.size();
    j["transferencias"] = e.transferencias.size();
    j["archivos"] = nlohmann::ordered_json::array();
    for (const auto& t : e.transferencias)
      j["archivos"].push_back({{"nombre", t.nombre},
                               {"ruta", t.ruta ? nlohmann::ordered_json(t.ruta->string()) : nullptr},
                               {"recibido", t.recibido},
                               {"terminado", t.terminado},
                               {"error", t.error ? nlohmann::ordered_json(*t.error) : nullptr}});
    j["chat"] = nlohmann::ordered_json::array();
    for (const auto& m : e.chat)
      j["chat"].push_back({{"texto", m.texto}, {"hora", m.hora}, {"propio", m.propio}, {"aviso", m.aviso}});
    j["chat_sin_leer"] = e.chat_sin_leer;
    j["pantallas"] = e.remoto.pantallas.size();
    j["pantalla"] = e.remoto.pantalla;
  }
  j["resolucion"] = app.resolucion;
  // Minimised or hidden: frames are worked out but not drawn.
  j["oculta"] = app.contexto_ui && app.contexto_ui->ventana().hechos().oculta;
  // Start-minimised frames still to come: each minimises the window again, so a restore
  // before they are over is undone.
  j["minimizar_inicio"] = app.minimizar_inicio;
  j["zoom"] = zoom_label(app.modo_vista, app.escala);
  j["nombrar"] = app.nombrar_conexion ? nlohmann::ordered_json(app.nombrar_conexion->second) : nullptr;
  j["dialogos"] = {{"ajustes", app.ajustes_abierto},
                   {"ayuda", app.ayuda_abierta},
                   {"historial", app.historial_abierto},
                   {"nombrar", app.nombrar_conexion.has_value()}};
  j["busqueda"] = app.busqueda_historial;
  j["tecnico"] = app.ajustes.tecnico;
  j["renombrando"] = app.renombrando.has_value();
  j["por_quitar"] = app.por_quitar.has_value();
  j["error_conectar"] = app.error_conectar ? nlohmann::ordered_json(*app.error_conectar) : nullptr;
  // What was typed, so that a test waits for its keys to arrive (the key only by length).
  j["campo_codigo"] = app.campo_codigo;
  j["largo_clave"] = app.campo_clave.size();
  j["activa"] = v.activa ? nlohmann::ordered_json(*v.activa) : nullptr;
  v.activa.reset();
  // `std::exchange` puts back empty objects, so notes never carry over into the next frame's dump.
  j["zonas"] = std::exchange(v.zonas, nlohmann::ordered_json::object());
  j["textos"] = std::exchange(v.textos, nlohmann::ordered_json::object());
  // Indented by two spaces with non-ASCII left unescaped. Invalid UTF-8 is replaced instead of
  // making `dump` throw.
  std::string texto = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // An unchanged dump writes nothing, but this frame's notes have already been cleared.
  if (texto == v.ultimo) return;
  // `ultimo` advances only on a successful write, so after a failed write the same text is tried
  // again next frame.
  if (escribir_atomico(*v.ruta, texto, S_IRUSR | S_IWUSR)) v.ultimo = std::move(texto);
}

}  // namespace kv::ui

#else

namespace kv::ui {
// Empty bodies with the same signatures, so callers compile and run unchanged without the macro.
void anotar_zona(std::string_view) {}
void anotar_zona(std::string_view, ImVec2, ImVec2) {}
void anotar_texto(std::string_view, std::string_view) {}
void volcar_en_for_testing(std::optional<std::string>) {}
void volcar_estado_for_testing(const Aplicacion&, Vista) {}
}  // namespace kv::ui

#endif
