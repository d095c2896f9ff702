/*
 * Keeps the direct addresses of one peer that answered pings, each trusted for CONFIANZA after its
 * latest pong, and chooses which one to send to; it also turns one round of discovery answers into
 * a network report. `pong` creates or refreshes entries with a normalized address, a smoothed RTT
 * and a deadline. `mejor` reads those entries and stores the chosen id in `elegido_`, so that the
 * next call can apply hysteresis. The remaining methods only read the list. Every method takes the
 * current instant as an argument, so none of them reads a clock.
 */
#include "transporte/camino.h"

#include <algorithm>

namespace kv::net {

void SeleccionCamino::pong(const Direccion& d0, std::chrono::nanoseconds rtt, Instante ahora) {
  const Direccion d = normalizar(d0);
  // Lapsed addresses are forgotten (one that answers again starts over, as it would anyway):
  // pongs from ever new addresses leave nothing behind.
  std::erase_if(entradas_, [&](const Entrada& e) { return e.confiable_hasta <= ahora && e.direccion != d; });
  auto it =
      std::find_if(entradas_.begin(), entradas_.end(), [&](const Entrada& e) { return e.direccion == d; });
  if (it == entradas_.end()) {
    // Ids grow and are never reused, so an address that was forgotten and then answers again gets
    // a new id and no longer matches `elegido_`.
    entradas_.push_back({siguiente_id_++, d, rtt, ahora + CONFIANZA});
    return;
  }
  // EWMA with alpha 0.3; a lapsed entry starts over.
  if (it->confiable_hasta <= ahora)
    it->rtt = rtt;
  else
    it->rtt =
        std::chrono::nanoseconds(std::int64_t(0.7 * double(it->rtt.count()) + 0.3 * double(rtt.count())));
  // With the smoothing above, a kept 10 ms and a new 20 ms give 0.7·10 + 0.3·20 = 13 ms.
  it->confiable_hasta = ahora + CONFIANZA;
}

std::optional<Direccion> SeleccionCamino::mejor(Instante ahora) {
  const Entrada* actual = nullptr;
  const Entrada* mejor = nullptr;
  for (const auto& e : entradas_) {
    if (e.confiable_hasta <= ahora) continue;
    // `actual` is the previously chosen entry, and only while it is still trusted.
    if (elegido_ && e.id == *elegido_) actual = &e;
    // The strict `<` keeps the earlier entry in list order when two RTTs tie.
    if (!mejor || e.rtt < mejor->rtt) mejor = &e;
  }
  // When nothing is trusted the choice is dropped, so the next trusted address is taken without
  // hysteresis.
  if (!mejor) {
    elegido_.reset();
    return std::nullopt;
  }
  // With the current entry at 20 ms, a 19 ms rival (gain 1 ms) keeps it. A 17 ms rival (gain 3 ms,
  // and 17 < 18) takes over. At 40 ms, a 37 ms rival keeps it, because 37 is not below 36.
  if (actual && actual != mejor) {
    const auto ganancia = actual->rtt - mejor->rtt;
    if (!(ganancia > std::chrono::milliseconds(2) &&
          double(mejor->rtt.count()) < 0.9 * double(actual->rtt.count())))
      mejor = actual;
  }
  elegido_ = mejor->id;
  return mejor->direccion;
}

bool SeleccionCamino::confiable(const Direccion& d0, Instante ahora) const {
  const Direccion d = normalizar(d0);
  return std::any_of(entradas_.begin(), entradas_.end(),
                     [&](const Entrada& e) { return e.direccion == d && e.confiable_hasta > ahora; });
}

std::vector<SeleccionCamino::Entrada> SeleccionCamino::confiables(Instante ahora) const {
  std::vector<Entrada> r;
  for (const auto& e : entradas_)
    if (e.confiable_hasta > ahora) r.push_back(e);
  return r;
}

std::optional<Instante> SeleccionCamino::proximo_vencimiento(Instante ahora) const {
  std::optional<Instante> r;
  for (const auto& e : entradas_)
    if (e.confiable_hasta > ahora && (!r || e.confiable_hasta < *r)) r = e.confiable_hasta;
  return r;
}

NetReport derivar_informe(const std::vector<RespuestaSonda>& respuestas) {
  NetReport r;
  std::vector<Direccion> v4, v6;
  for (const auto& s : respuestas) {
    const Direccion o = normalizar(s.observada);
    (s.v6 ? v6 : v4).push_back(o);
    // Whether the address counts as global depends on the observed address's family, not on
    // `s.v6`. A later answer overwrites an earlier one.
    if (o.address().is_v6()) {
      const auto a = o.address().to_v6();
      // Global unicast: 2000::/3.
      if ((a.to_bytes()[0] & 0xE0) == 0x20) r.global_v6 = a;
    }
  }
  r.udp_v4 = !v4.empty();
  r.udp_v6 = !v6.empty();
  auto varia = [](const std::vector<Direccion>& v) -> std::optional<bool> {
    // A single answer cannot show that the mapping varies, so it gives no verdict. With three
    // answers, one that differs from the first gives true.
    if (v.size() < 2) return std::nullopt;
    return std::any_of(v.begin(), v.end(), [&](const Direccion& d) { return d != v.front(); });
  };
  r.mapping_varies_v4 = varia(v4);
  r.mapping_varies_v6 = varia(v6);
  return r;
}

}  // namespace kv::net
