// The failed-attempt table of the incoming handshake: wrong keys counted per identity
// ("llave:<hex>" and, on a direct path, "ip:<address>"), locks growing by 300 s each time.
// Pure arithmetic over the table; the caller holds the state lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.h"

namespace kv {

inline constexpr std::uint32_t FALLOS_PARA_BLOQUEO = 5;
inline constexpr std::chrono::seconds PASO_BLOQUEO{300};
inline constexpr std::size_t ENTRADAS_PARA_PODA = 10001;
inline constexpr std::chrono::seconds ANTIGUEDAD_PODA{3600};

// The longest lock still running among `identidades`, or none.
// `Tabla` maps identity text to an entry with `bloqueado_hasta`, `ultimo`, `fallos`, `bloqueos`.
template <class Tabla>
std::optional<Reloj::duration> lockout_remaining(const Tabla& tabla,
                                                 const std::vector<std::string>& identidades,
                                                 Reloj::time_point ahora) {
  std::optional<Reloj::duration> mayor;
  for (const auto& id : identidades) {
    auto it = tabla.find(id);
    if (it == tabla.end() || !it->second.bloqueado_hasta || *it->second.bloqueado_hasta <= ahora) continue;
    const auto resta = *it->second.bloqueado_hasta - ahora;
    if (!mayor || resta > *mayor) mayor = resta;
  }
  return mayor;
}

// Minutes shown for a remaining lock: whole seconds divided by 60, rounded up.
inline std::uint64_t minutos_de_bloqueo(Reloj::duration resta) {
  const auto s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(resta).count());
  return (s + 59) / 60;
}

// From 10,001 entries on, drops every entry that is not locked and whose last wrong key is
// absent or at least an hour old.
template <class Tabla>
void prune_attempts(Tabla& tabla, Reloj::time_point ahora) {
  if (tabla.size() < ENTRADAS_PARA_PODA) return;
  for (auto it = tabla.begin(); it != tabla.end();) {
    const auto& e = it->second;
    const bool bloqueado = e.bloqueado_hasta && *e.bloqueado_hasta > ahora;
    const bool viejo = !e.ultimo || ahora - *e.ultimo >= ANTIGUEDAD_PODA;
    if (!bloqueado && viejo) {
      it = tabla.erase(it);
    } else {
      ++it;
    }
  }
}

// Counts one wrong key for every identity (pruning first); returns the longest lock imposed
// now, or none when no identity reached its fifth wrong key.
template <class Tabla>
std::optional<Reloj::duration> record_wrong_key(Tabla& tabla, const std::vector<std::string>& identidades,
                                                Reloj::time_point ahora) {
  prune_attempts(tabla, ahora);
  std::optional<Reloj::duration> mayor;
  for (const auto& id : identidades) {
    auto& e = tabla[id];
    e.ultimo = ahora;
    e.fallos += 1;
    if (e.fallos >= FALLOS_PARA_BLOQUEO) {
      e.fallos = 0;
      e.bloqueos += 1;
      const auto largo = std::chrono::duration_cast<Reloj::duration>(PASO_BLOQUEO * e.bloqueos);
      e.bloqueado_hasta = ahora + largo;
      if (!mayor || largo > *mayor) mayor = largo;
    }
  }
  return mayor;
}

}  // namespace kv
