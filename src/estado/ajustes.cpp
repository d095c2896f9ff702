/*
 * Reads and writes the application settings file and derives values from the settings.
 * parse_settings reads the top-level record and hands each member to a reader (leer_config,
 * leer_conexion, leer_reciente) chosen by its index in the name list. settings_json writes the
 * same shape but leaves out the older recientes list. After loading, migrate_recent_list folds
 * recientes into historial and sort_history orders and caps it. rename_history_entry and
 * save_settings write the result back.
 */
#include "estado/ajustes.h"

#include <algorithm>

#include "base/texto.h"
#include "estado/json_estricto.h"
#include "estado/local.h"
#include "plataforma/archivos.h"
#include "plataforma/carpetas.h"

#ifndef KIVOTEL_DIRECTORIO_DEFECTO
#error "KIVOTEL_DIRECTORIO_DEFECTO must be defined by the build"
#endif

namespace kv {

using json::Json;

namespace {

constexpr std::size_t MAX_ARCHIVO = 64u << 20;
constexpr const char* ARCHIVO = "ajustes.json";

// Names are matched exactly and case-sensitively; any other name becomes Otro, which is written
// back as "Otro".
Proveedor proveedor_de_nombre(std::string_view n) {
  if (n == "Claude") return Proveedor::Claude;
  if (n == "DeepSeek") return Proveedor::DeepSeek;
  return Proveedor::Otro;
}

// A plain string such as "DeepSeek" is the first accepted form; any shape other than the two here
// fails the read, and parse_settings then returns none.
bool leer_proveedor(const Json& j, Proveedor& out) {
  if (j.is_string()) {
    out = proveedor_de_nombre(j.get_ref<const std::string&>());
    return true;
  }
  // The tagged form: an object with one member, the name, whose value is null.
  if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
    out = proveedor_de_nombre(j.begin().key());
    return true;
  }
  return false;
}

bool leer_config(const Json& j, Config& c) {
  return json::leer_registro(j, {"proveedor", "modelo"}, false, [&](std::size_t i, const Json& v) {
    return i == 0 ? leer_proveedor(v, c.proveedor) : json::leer(v, c.modelo);
  });
}

bool leer_conexion(const Json& j, Conexion& c) {
  return json::leer_registro(j,
                             {"id", "codigo", "equipo", "alias", "primera", "ultima", "veces", "recordado"},
                             false, [&](std::size_t i, const Json& v) {
                               switch (i) {
                                 case 0:
                                   return json::leer(v, c.id);
                                 case 1:
                                   return json::leer(v, c.codigo);
                                 case 2:
                                   return json::leer(v, c.equipo);
                                 case 3:
                                   return json::leer(v, c.alias);
                                 case 4:
                                   return json::leer(v, c.primera);
                                 case 5:
                                   return json::leer(v, c.ultima);
                                 case 6:
                                   return json::leer(v, c.veces);
                                 default:
                                   return json::leer(v, c.recordado);
                               }
                             });
}

bool leer_reciente(const Json& j, Reciente& r) {
  return json::leer_registro(j, {"id", "nombre", "codigo"}, false, [&](std::size_t i, const Json& v) {
    switch (i) {
      case 0:
        return json::leer(v, r.id);
      case 1:
        return json::leer(v, r.nombre);
      default:
        return json::leer(v, r.codigo);
    }
  });
}

// Member names must stay in step with leer_conexion so that a written history reads back.
Json conexion_json(const Conexion& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["codigo"] = c.codigo;
  j["equipo"] = c.equipo;
  j["alias"] = c.alias;
  j["primera"] = c.primera;
  j["ultima"] = c.ultima;
  j["veces"] = c.veces;
  j["recordado"] = c.recordado;
  return j;
}

}  // namespace

// Otro breaks out to the shared final return, which also covers any value outside the three
// enumerators.
std::string_view nombre_proveedor(Proveedor p) noexcept {
  switch (p) {
    case Proveedor::Claude:
      return "Claude";
    case Proveedor::DeepSeek:
      return "DeepSeek";
    case Proveedor::Otro:
      break;
  }
  return "Otro";
}

std::string settings_json(const Ajustes& a) {
  Json j = Json::object();
  j["tecnico"] = a.tecnico;
  Json h = Json::array();
  for (const auto& c : a.historial) h.push_back(conexion_json(c));
  j["historial"] = std::move(h);
  j["directorio"] = a.directorio;
  Json ia = Json::object();
  // The provider is always written as a plain string, never in the tagged object form that
  // leer_proveedor also accepts.
  ia["proveedor"] = std::string(nombre_proveedor(a.ia.proveedor));
  ia["modelo"] = a.ia.modelo;
  j["ia"] = std::move(ia);
  return json::volcar(j);
}

std::optional<Ajustes> parse_settings(std::string_view texto) {
  auto j = json::analizar(texto);
  if (!j) return std::nullopt;
  Ajustes a;
  // "recientes" is only ever read here; settings_json drops it, so once the list is migrated and
  // saved it is gone from the file.
  const bool ok = json::leer_registro(*j, {"tecnico", "historial", "directorio", "ia", "recientes"}, false,
                                      [&](std::size_t i, const Json& v) {
                                        switch (i) {
                                          case 0:
                                            return json::leer(v, a.tecnico);
                                          case 1:
                                            return json::leer_lista(v, a.historial, leer_conexion);
                                          case 2:
                                            return json::leer(v, a.directorio);
                                          case 3:
                                            return leer_config(v, a.ia);
                                          default:
                                            return json::leer_lista(v, a.recientes, leer_reciente);
                                        }
                                      });
  if (!ok) return std::nullopt;
  return a;
}

Ajustes load_settings() {
  // Unlike save_settings, this reads even in capture mode.
  auto texto = leer_archivo(config_folder() / ARCHIVO, MAX_ARCHIVO);
  if (!texto) return {};
  auto a = parse_settings(*texto);
  return a ? std::move(*a) : Ajustes{};
}

void save_settings(const Ajustes& ajustes) {
  if (capture_mode()) return;
  const auto carpeta = config_folder();
  if (!crear_carpeta_privada(carpeta)) return;
  (void)escribir_atomico(carpeta / ARCHIVO, settings_json(ajustes), 0600);
}

void migrate_recent_list(Ajustes& a) {
  for (std::size_t i = 0; i < a.recientes.size(); ++i) {
    const Reciente& r = a.recientes[i];
    // The lookup sees entries pushed earlier in this loop, so an id repeated in recientes is added
    // only once; the pointer is only tested, never kept across the push_back.
    if (find_history_entry(a.historial, r.id)) continue;
    // Before every real time, in the old list's order.
    const std::uint64_t t = i < 1'000'000 ? 1'000'000 - i : 0;
    // The old nombre becomes equipo; alias starts empty and the entry is not remembered.
    a.historial.push_back(Conexion{r.id, r.codigo, r.nombre, "", t, t, 1, false});
  }
  a.recientes.clear();
}

void sort_history(Ajustes& a) {
  if (a.historial.size() < 2) return;
  std::stable_sort(a.historial.begin(), a.historial.end(),
                   [](const Conexion& x, const Conexion& y) { return x.ultima > y.ultima; });
  // The cut comes after sorting, so the entries with the oldest ultima are the ones dropped.
  if (a.historial.size() > MAX_HISTORIAL) a.historial.resize(MAX_HISTORIAL);
}

void rename_history_entry(Ajustes& a, std::string_view id, std::string_view nombre) {
  Conexion* c = find_history_entry(a.historial, id);
  if (!c) return;
  // valido is a named local so that it outlives the trim and the cut below.
  const std::string valido = utf8_con_reemplazo(nombre);
  c->alias = cortar_escalares(recortar(valido), MAX_ALIAS);
  // Saves even when the alias did not change.
  save_settings(a);
}

const Conexion* find_history_entry(const std::vector<Conexion>& h, std::string_view id) {
  auto it = std::find_if(h.begin(), h.end(), [&](const Conexion& c) { return c.id == id; });
  // The pointer stays valid only until the vector is next resized, reordered or reallocated.
  return it == h.end() ? nullptr : &*it;
}

Conexion* find_history_entry(std::vector<Conexion>& h, std::string_view id) {
  auto it = std::find_if(h.begin(), h.end(), [&](const Conexion& c) { return c.id == id; });
  return it == h.end() ? nullptr : &*it;
}

std::string effective_model(const Config& c) {
  const std::string valido = utf8_con_reemplazo(c.modelo);
  // A modelo made only of spaces counts as empty and falls back to the default.
  if (auto m = recortar(valido); !m.empty()) return std::string(m);
  return c.proveedor == Proveedor::DeepSeek ? "deepseek-chat" : "claude-opus-5";
}

std::string directory_base_url(std::string_view directorio) {
  const std::string valido = utf8_con_reemplazo(directorio);
  if (auto r = recortar(valido); !r.empty()) return std::string(r);
  // An environment variable that is set but blank also falls through to the built-in default.
  if (auto e = entorno_utf8("KIVOTEL_DIRECTORIO")) {
    if (auto r = recortar(*e); !r.empty()) return std::string(r);
  }
  // The build must define this value; the #error at the top stops the build otherwise.
  return KIVOTEL_DIRECTORIO_DEFECTO;
}

}  // namespace kv
