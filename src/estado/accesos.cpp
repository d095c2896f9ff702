/*
 * Converts the remembered-technician list to and from JSON text and keeps it in its file. Reading
 * goes from leer_archivo to parse_accesses, then to leer_lista with leer_acceso, which reads each
 * object's named members and the nested permissions through leer_permisos. Writing goes from
 * accesses_json to escribir_atomico. Loading and saving both do nothing in capture mode. The
 * lookup and removal helpers work on a list the caller already holds, and removal saves it at
 * once.
 */
#include "estado/accesos.h"

#include <algorithm>

#include "estado/json_estricto.h"
#include "estado/local.h"
#include "plataforma/archivos.h"
#include "plataforma/carpetas.h"

namespace kv {

using json::Json;

namespace {

// Size limit passed to leer_archivo for this file: 64 MiB.
constexpr std::size_t MAX_ARCHIVO = 64u << 20;

// Each callback index is the position in the name list, so the cases must follow that list's
// order; the default case is the last name.
bool leer_permisos(const Json& j, Permisos& p) {
  return json::leer_registro(j, {"control", "archivos", "portapapeles"}, true,
                             [&](std::size_t i, const Json& v) {
                               switch (i) {
                                 case 0:
                                   return json::leer(v, p.control);
                                 case 1:
                                   return json::leer(v, p.archivos);
                                 default:
                                   return json::leer(v, p.portapapeles);
                               }
                             });
}

// The nested "permisos" object is read by leer_permisos, and a failure there fails the whole
// access.
bool leer_acceso(const Json& j, Acceso& a) {
  return json::leer_registro(j, {"llave", "tecnico", "desde", "ultimo", "permisos"}, true,
                             [&](std::size_t i, const Json& v) {
                               switch (i) {
                                 case 0:
                                   return json::leer(v, a.llave);
                                 case 1:
                                   return json::leer(v, a.tecnico);
                                 case 2:
                                   return json::leer(v, a.desde);
                                 case 3:
                                   return json::leer(v, a.ultimo);
                                 default:
                                   return leer_permisos(v, a.permisos);
                               }
                             });
}

}  // namespace

// Writes the same member names that leer_acceso reads, so the output parses back into an equal
// list.
std::string accesses_json(const std::vector<Acceso>& accesos) {
  Json lista = Json::array();
  for (const auto& a : accesos) {
    Json p = Json::object();
    p["control"] = a.permisos.control;
    p["archivos"] = a.permisos.archivos;
    p["portapapeles"] = a.permisos.portapapeles;
    Json j = Json::object();
    j["llave"] = a.llave;
    j["tecnico"] = a.tecnico;
    j["desde"] = a.desde;
    j["ultimo"] = a.ultimo;
    j["permisos"] = std::move(p);
    lista.push_back(std::move(j));
  }
  return json::volcar(lista);
}

std::optional<std::vector<Acceso>> parse_accesses(std::string_view texto) {
  auto j = json::analizar(texto);
  if (!j) return std::nullopt;
  std::vector<Acceso> v;
  if (!json::leer_lista(*j, v, leer_acceso)) return std::nullopt;
  return v;
}

std::vector<Acceso> load_accesses() {
  if (capture_mode()) return {};
  auto texto = leer_archivo(accesses_path(), MAX_ARCHIVO);
  if (!texto) return {};
  auto v = parse_accesses(*texto);
  return v ? std::move(*v) : std::vector<Acceso>{};
}

void save_accesses(const std::vector<Acceso>& accesos) {
  if (capture_mode()) return;
  const auto ruta = accesses_path();
  // The folder is made first; when that fails, nothing is written.
  if (!crear_carpeta_privada(ruta.parent_path())) return;
  (void)escribir_atomico(ruta, accesses_json(accesos), 0600);
}

std::optional<Acceso> find_remembered_access(const std::vector<Acceso>& accesos, const LlavePublica& llave) {
  const std::string texto = address_text(llave);
  // The key is turned into its address text once, then compared against each stored llave as a
  // plain string.
  auto it = std::find_if(accesos.begin(), accesos.end(), [&](const Acceso& a) { return a.llave == texto; });
  if (it == accesos.end()) return std::nullopt;
  return *it;
}

void remove_remembered_access(std::vector<Acceso>& accesos, std::string_view llave) {
  // Saves even when nothing matched; the save itself does nothing in capture mode.
  std::erase_if(accesos, [&](const Acceso& a) { return a.llave == llave; });
  save_accesses(accesos);
}

}  // namespace kv
