/*
 * Admission places shared between incoming connections: each origin may hold up to a per-origin
 * limit and the whole table up to a total, and newcomers beyond that wait in a bounded line with
 * at most one turn per origin. A `Plaza` is a handle whose release frees its place and passes it
 * to the waiting origin that holds the fewest places. While waiting, a newcomer may take back a
 * place from an origin that holds more than it does, by calling that holder's callback outside the
 * lock. All shared counts live in `Estado` behind its mutex, kept alive by the table, every
 * `Plaza` and every waiter.
 */
#include "red/plazas.h"

#include <algorithm>

namespace kv {

using namespace std::chrono_literals;

int Plazas::Estado::de(const std::string& origen) const {
  auto it = por_origen.find(origen);
  return it == por_origen.end() ? 0 : it->second;
}

// Erases origins that reach zero, so `de` reports 0 for them and the map holds only current
// holders; `ocupadas` and its highest mark move with every change.
void Plazas::Estado::sumar(const std::string& origen, int n) {
  const int v = de(origen) + n;
  if (v <= 0)
    por_origen.erase(origen);
  else
    por_origen[origen] = v;
  ocupadas += n;
  max_ocupadas = std::max(max_ocupadas, ocupadas);
}

std::uint64_t Plazas::Estado::ocupar(const std::string& origen) {
  sumar(origen, 1);
  const std::uint64_t id = ++siguiente;
  ocupantes.push_back({id, origen, Reloj::now()});
  return id;
}

Plazas::Estado::Ocupante* Plazas::Estado::ocupante(std::uint64_t id) {
  for (auto& o : ocupantes)
    if (o.id == id) return &o;
  return nullptr;
}

void Plazas::Estado::desocupar(std::uint64_t id) {
  auto it = std::find_if(ocupantes.begin(), ocupantes.end(), [&](auto& o) { return o.id == id; });
  if (it == ocupantes.end()) return;
  sumar(it->origen, -1);
  if (it->revocada) --revocadas;
  ocupantes.erase(it);
  servir();
}

// Hands free places out one at a time, each to the unserved turn whose origin holds the fewest
// places now, skipping origins already at their limit. For example, with A holding 2 and B holding
// 0 both waiting, B is served first. On a tie, the earlier turn in the line wins.
void Plazas::Estado::servir() {
  bool alguno = false;
  while (ocupadas < lim.total) {
    Turno* mejor = nullptr;
    int menos = 0;
    for (auto& t : fila) {
      if (t.servido) continue;
      const int n = de(t.origen);
      if (n >= lim.por_origen) continue;
      if (!mejor || n < menos) {
        mejor = &t;
        menos = n;
      }
    }
    if (!mejor) break;
    mejor->servido = true;
    mejor->plaza = ocupar(mejor->origen);
    alguno = true;
  }
  if (alguno) despertar_bloqueado();
}

// A candidate is not fulfilled, not already taken back, and has a callback, and its origin holds
// more than the asker's. One holding exactly one more is spared while it is younger than
// `lim.gracia`. The origin with the most places is chosen first, then the oldest holder. For
// example, with an asker at 0 and holders whose origins count 2 and 1, the 2 is chosen; the 1 is
// chosen only after its grace.
std::function<void()> Plazas::Estado::revocar_para(const std::string& origen, Reloj::time_point ahora) {
  // One place taken back per newcomer still waiting is enough.
  const auto esperando = std::count_if(fila.begin(), fila.end(), [](auto& t) { return !t.servido; });
  if (revocadas >= esperando) return {};
  const int mio = de(origen);
  Ocupante* v = nullptr;
  for (auto& o : ocupantes) {
    if (o.cumplida || o.revocada || !o.revocar) continue;
    const int suyo = de(o.origen);
    if (suyo <= mio || (suyo == mio + 1 && ahora - o.desde < lim.gracia)) continue;
    if (!v || suyo > de(v->origen) || (suyo == de(v->origen) && o.desde < v->desde)) v = &o;
  }
  if (!v) return {};
  v->revocada = true;
  ++revocadas;
  return v->revocar;
}

Plazas::Plaza& Plazas::Plaza::operator=(Plaza&& o) noexcept {
  if (this != &o) {
    soltar();
    s_ = std::move(o.s_);
    id_ = o.id_;
  }
  return *this;
}

// A move to the same origin succeeds with nothing changed. `servir` runs because the old origin
// may now have room for a waiting turn.
bool Plazas::Plaza::mover_a(const std::string& origen) {
  if (!s_) return false;
  std::lock_guard l(s_->m);
  auto* o = s_->ocupante(id_);
  if (!o) return false;
  if (origen == o->origen) return true;
  if (s_->de(origen) >= s_->lim.por_origen) return false;
  s_->sumar(o->origen, -1);
  s_->sumar(origen, 1);
  o->origen = origen;
  s_->servir();
  return true;
}

void Plazas::Plaza::al_revocar(std::function<void()> f) {
  if (!s_) return;
  std::lock_guard l(s_->m);
  if (auto* o = s_->ocupante(id_)) o->revocar = std::move(f);
}

// Once fulfilled, `revocar_para` never picks the place; it fails when the place has already been
// taken back.
bool Plazas::Plaza::cumplir() {
  if (!s_) return false;
  std::lock_guard l(s_->m);
  auto* o = s_->ocupante(id_);
  if (!o || o->revocada) return false;
  o->cumplida = true;
  return true;
}

void Plazas::Plaza::soltar() {
  if (!s_) return;
  // The last place of a dropped table frees its state: only once its lock is released.
  const auto s = std::move(s_);
  std::lock_guard l(s->m);
  s->desocupar(id_);
}

Plazas::Plazas(Limites l) : s_(std::make_shared<Estado>()) { s_->lim = l; }

// Refuses at once when the origin is at its limit, already waits, or the line is full. It takes a
// free place directly when one exists; otherwise it joins the line until served or until
// `lim.espera` passes.
Tarea<std::optional<Plazas::Plaza>> Plazas::tomar(std::string origen) {
  auto s = s_;
  std::uint64_t id = 0;
  {
    std::lock_guard l(s->m);
    if (s->de(origen) >= s->lim.por_origen) co_return std::nullopt;
    if (s->ocupadas < s->lim.total) co_return Plaza(s, s->ocupar(origen));
    const bool ya_espera =
        std::any_of(s->fila.begin(), s->fila.end(), [&](auto& t) { return t.origen == origen; });
    if (ya_espera || int(s->fila.size()) >= s->lim.en_fila) co_return std::nullopt;
    id = ++s->siguiente;
    s->fila.push_back({id, origen});
    s->max_fila = std::max(s->max_fila, int(s->fila.size()));
  }
  // Leaves the line however the wait ends (also when this frame is destroyed): a place already
  // given to it goes on to the next in line unless it was taken.
  struct Salida {
    std::shared_ptr<Estado> s;
    std::uint64_t id;
    bool tomada = false;
    ~Salida() {
      std::lock_guard l(s->m);
      auto it = std::find_if(s->fila.begin(), s->fila.end(), [&](auto& t) { return t.id == id; });
      if (it == s->fila.end()) return;
      const std::uint64_t plaza = it->plaza;
      const bool devolver = it->servido && !tomada;
      s->fila.erase(it);
      if (devolver) s->desocupar(plaza);
    }
  } salida{s, id};
  auto turno = [s, id]() -> Estado::Turno* {
    for (auto& t : s->fila)
      if (t.id == id) return &t;
    return nullptr;
  };
  const auto fin = Reloj::now() + s->lim.espera;
  for (;;) {
    std::function<void()> revocar;
    {
      std::lock_guard l(s->m);
      const auto ahora = Reloj::now();
      // The turn is still in `fila` here: only `Salida`'s destructor erases it.
      if (turno()->servido) {
        salida.tomada = true;
        co_return Plaza(s, turno()->plaza);
      }
      if (ahora >= fin) co_return std::nullopt;
      revocar = s->revocar_para(origen, ahora);
    }
    // Outside the table's lock: the holder's callback takes its own locks.
    if (revocar) revocar();
    // Looks again now and then: a holder's grace runs out without anything to wake on.
    const auto paso = std::min<Reloj::duration>(fin - Reloj::now(), 250ms);
    (void)co_await con_limite(s->esperar([&] { return turno()->servido; }),
                              std::max(paso, Reloj::duration::zero()));
  }
}

int Plazas::ocupadas() const {
  std::lock_guard l(s_->m);
  return s_->ocupadas;
}
int Plazas::de(const std::string& origen) const {
  std::lock_guard l(s_->m);
  return s_->de(origen);
}
int Plazas::en_fila() const {
  std::lock_guard l(s_->m);
  return int(s_->fila.size());
}
int Plazas::max_ocupadas() const {
  std::lock_guard l(s_->m);
  return s_->max_ocupadas;
}
int Plazas::max_fila() const {
  std::lock_guard l(s_->m);
  return s_->max_fila;
}

}  // namespace kv
