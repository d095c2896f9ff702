#include "red/clave.h"

#include <sodium.h>

#include "base/codigo.h"
#include "base/panico.h"
#include "base/texto.h"

namespace kv {

std::uint32_t indice_clave(std::uint32_t w, const std::function<std::uint32_t()>& otra_palabra) {
  constexpr std::uint64_t N = ALFABETO_CODIGO.size();
  const std::uint64_t p = static_cast<std::uint64_t>(w) * N;
  auto indice = static_cast<std::uint32_t>(p >> 32);
  const auto bajo = static_cast<std::uint32_t>(p);
  constexpr std::uint64_t UMBRAL = (std::uint64_t{1} << 32) - (N - 1);  // 4,294,967,251
  if (bajo >= UMBRAL) {
    const auto alto2 = static_cast<std::uint32_t>((static_cast<std::uint64_t>(otra_palabra()) * N) >> 32);
    const std::uint64_t suma = static_cast<std::uint64_t>(bajo) + alto2;
    indice += static_cast<std::uint32_t>(suma >> 32);
  }
  return indice;
}

std::string draw_access_key_from(const std::function<std::uint32_t()>& palabra) {
  std::string k;
  k.reserve(LARGO_CLAVE);
  for (std::size_t i = 0; i < LARGO_CLAVE; ++i)
    k.push_back(ALFABETO_CODIGO[indice_clave(palabra(), palabra)]);
  return k;
}

std::string draw_access_key() {
  static const bool listo = sodium_init() >= 0;
  if (!listo) panic("libsodium no se pudo iniciar");
  return draw_access_key_from([] { return randombytes_random(); });
}

Reloj::duration access_key_time_left(std::optional<Reloj::time_point> desde, Reloj::time_point ahora) {
  if (!desde) return Reloj::duration::zero();
  const auto pasado = *desde > ahora ? Reloj::duration::zero() : ahora - *desde;
  if (pasado >= VIGENCIA_CLAVE) return Reloj::duration::zero();
  return std::chrono::duration_cast<Reloj::duration>(VIGENCIA_CLAVE) - pasado;
}

bool keys_match(std::string_view current, std::string_view typed) {
  const std::string_view t = es_utf8(typed) ? recortar(typed) : typed;
  if (t.size() != current.size()) return false;
  unsigned char acumulado = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    acumulado |= static_cast<unsigned char>(t[i] ^ current[i]);
  }
  // Keep the loop from being turned into an early-exit compare.
  volatile unsigned char r = acumulado;
  return r == 0;
}

}  // namespace kv

#include "estado/estado.h"

namespace kv {

void new_access_key(Estado& e, Reloj::time_point ahora) {
  e.clave = draw_access_key();
  e.clave_desde = ahora;
}

Tarea<void> renew_key_tick(std::shared_ptr<EstadoCompartido> estado, std::shared_ptr<Repintador> gui) {
  for (;;) {
    co_await dormir(std::chrono::seconds(5));
    bool nueva = false;
    {
      GuardaEstado g = lock_state(estado);
      const auto ahora = Reloj::now();
      if (access_key_time_left(g->clave_desde, ahora) == Reloj::duration::zero()) {
        new_access_key(*g, ahora);
        nueva = true;
      }
    }
    if (nueva) gui->pedir_repintado();
  }
}

}  // namespace kv
