/*
 * Orders a capture source's monitors and describes them as screens. list_monitors reads each
 * monitor's facts once and sorts with monitor_order, and list_screens walks that order to fill in
 * names, sizes and the primary flag, reading the facts again for each monitor. capture_error wraps
 * a capture failure with a context line.
 */
#include <algorithm>

#include "base/texto.h"
#include "captura/fuente.h"

namespace kv::captura {

bool monitor_order(const std::optional<HechosMonitor>& a, const std::optional<HechosMonitor>& b) {
  const bool pa = a && a->principal;
  const bool pb = b && b->principal;
  // If both monitors are primary, or neither is, the left edge decides; otherwise the primary one
  // comes first.
  if (pa != pb) return pa;
  const std::int32_t xa = a ? a->x : 0;
  const std::int32_t xb = b ? b->x : 0;
  return xa < xb;
}

std::vector<IdMonitor> list_monitors(FuenteCaptura& fuente) {
  std::vector<std::pair<IdMonitor, std::optional<HechosMonitor>>> v;
  // Facts are fetched once before sorting, so the comparator never queries the source and always
  // sees stable values.
  for (IdMonitor id : fuente.monitores()) v.emplace_back(id, fuente.hechos(id));
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return monitor_order(a.second, b.second); });
  std::vector<IdMonitor> ids;
  for (auto& [id, _] : v) ids.push_back(id);
  return ids;
}

std::vector<Pantalla> list_screens(FuenteCaptura& fuente) {
  std::vector<Pantalla> v;
  const auto ids = list_monitors(fuente);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Pantalla p;
    auto nombre = fuente.nombre(ids[i]);
    // An empty or non-UTF-8 name gets the 1-based position label instead: the third monitor in
    // order becomes Pantalla 3.
    p.nombre = nombre && !nombre->empty() && es_utf8(*nombre)
                   ? *nombre
                   : rellenar("Pantalla {}", {std::to_string(i + 1)});
    // Facts are read again here, so a monitor gone since sorting keeps Pantalla's defaults.
    if (auto h = fuente.hechos(ids[i])) {
      p.ancho = h->ancho;
      p.alto = h->alto;
      p.principal = h->principal;
    }
    v.push_back(std::move(p));
  }
  return v;
}

Error capture_error(const Error& causa) { return causa.con_contexto("no se pudo capturar la pantalla"); }

}  // namespace kv::captura
