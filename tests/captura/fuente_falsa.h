// A capture source for tests: monitors with facts and pictures, a pointer, and a record of
// what was asked of it. Like the real one, it belongs to one thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apoyo.h"
#include "captura/fuente.h"

namespace kv::captura::prueba {

class FuenteFalsa final : public FuenteCaptura {
 public:
  struct Monitor {
    IdMonitor id;
    HechosMonitor hechos;
    std::string nombre;
    ImagenRgba imagen;
  };
  std::vector<Monitor> monitores_;
  std::optional<std::pair<std::int32_t, std::int32_t>> puntero_;
  bool fallar = false;
  int enumeraciones = 0;
  std::function<void()> al_capturar;
  std::vector<IdMonitor> capturados;
  // With `con_danos`, what `danos` reports next (then nothing until set again).
  bool con_danos = false;
  std::vector<Zona> danos_;

  void agregar(IdMonitor id, HechosMonitor h, std::string nombre = {}) {
    monitores_.push_back(
        {id, h, std::move(nombre), prueba::pantalla_sintetica(h.ancho, h.alto, std::uint32_t(id))});
  }
  Monitor* buscar(IdMonitor id) {
    for (auto& m : monitores_)
      if (m.id == id) return &m;
    return nullptr;
  }
  std::vector<IdMonitor> monitores() override {
    ++enumeraciones;
    std::vector<IdMonitor> v;
    for (auto& m : monitores_) v.push_back(m.id);
    return v;
  }
  std::optional<HechosMonitor> hechos(IdMonitor id) override {
    auto* m = buscar(id);
    return m ? std::optional(m->hechos) : std::nullopt;
  }
  std::optional<std::string> nombre(IdMonitor id) override {
    auto* m = buscar(id);
    if (!m || m->nombre.empty()) return std::nullopt;
    return m->nombre;
  }
  Resultado<void> capturar(const HechosMonitor& h, ImagenRgba& destino) override {
    if (al_capturar) al_capturar();
    if (fallar) return fallo("el dispositivo no responde");
    for (auto& m : monitores_)
      if (m.hechos == h) {
        capturados.push_back(m.id);
        destino = m.imagen;
        return {};
      }
    return fallo("monitor desconocido");
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> puntero() override { return puntero_; }
  std::optional<std::vector<Zona>> danos(const HechosMonitor&) override {
    if (!con_danos) return std::nullopt;
    return std::exchange(danos_, {});
  }
};

}  // namespace kv::captura::prueba
