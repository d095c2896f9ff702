// Stand-ins for the application core's data services until they land in src/estado and
// src/plataforma: the config folder, the clocks and the minimal shared state the window
// needs. Each is replaced by the real one when it arrives; nothing here is saved.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "estado/runtime.h"

namespace kv::ui::provisional {

// $XDG_CONFIG_HOME (else ~/.config) / Tarvessa / Kivotel / config; not created here.
std::filesystem::path config_folder();
// Unix time in whole seconds, 0 before 1970.
std::uint64_t unix_now();
// Local offset from UTC in seconds, computed once per run; 0 when unknown.
std::int64_t local_utc_offset();

enum class Fase { Inactiva, Conectando, EnSesion, Fallo };

// A notice: `tipo` 0 warning, 1 success; shown for 4 seconds from `cuando`.
struct Aviso {
  std::string texto;
  Reloj::time_point cuando;
  std::uint8_t tipo = 0;
};

// The part of the shared state that the frame driver reads until the real `Estado` lands.
struct Estado {
  Fase fase = Fase::Inactiva;
  std::string texto_fase;            // with Fase::Conectando
  bool sesion_saliente = false;      // a technician session is installed
  bool sesion_entrante = false;      // an assisted session runs
  bool solicitud = false;            // an incoming request is pending
  std::vector<Aviso> avisos;         // oldest first
  std::uint8_t en_linea = 2;         // 2 unknown, 1 online, 0 offline
  bool nodo = false;                 // the endpoint has started
  std::string estado = "Iniciando…";
};

// The shared-state handle: the state behind its mutex plus the repaint request.
struct EstadoCompartido {
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
  std::shared_ptr<Estado> e = std::make_shared<Estado>();
  std::shared_ptr<Repintador> repintador;
};

}  // namespace kv::ui::provisional
