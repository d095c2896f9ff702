/*
 * Holds named textures that any thread may create, change or remove, and applies those changes to
 * the renderer on the UI thread. `cargar`, `actualizar` and `quitar` record, under `m_`, one
 * `Pendiente` per texture: a whole picture, patches by corner, or removal. `aplicar` takes the
 * whole queue out under the lock and then calls the renderer with the lock released. `en_espera_`
 * counts the queued pixel bytes and `maximo_en_espera_` keeps the highest count. `AccesoTexturas`
 * forwards calls under its own mutex until the manager's destructor clears its pointer.
 */
#include "ui/texturas.h"

#include <algorithm>

#include "ui/renderizador.h"

namespace kv::ui {

ManejadorTextura AccesoTexturas::cargar(const std::string& nombre, Imagen imagen) {
  std::lock_guard l(m_);
  return g_ ? g_->cargar(nombre, std::move(imagen)) : nullptr;
}

void AccesoTexturas::actualizar(const std::string& nombre, std::uint32_t x, std::uint32_t y, Imagen parche) {
  std::lock_guard l(m_);
  if (g_) g_->actualizar(nombre, x, y, std::move(parche));
}

std::uint32_t AccesoTexturas::lado_maximo() {
  std::lock_guard l(m_);
  return g_ ? g_->lado_maximo() : 0;
}

// The destructor clears `g_` under the same mutex that each forwarded call holds, so it waits for
// a call already running, and any later call finds null.
GestorTexturas::GestorTexturas() : acceso_(std::make_shared<AccesoTexturas>()) { acceso_->g_ = this; }

GestorTexturas::~GestorTexturas() {
  std::lock_guard l(acceso_->m_);
  acceso_->g_ = nullptr;
}

namespace {

// Copies the part of `parche` that lies inside `destino` to (x, y) of it.
void pegar(const Imagen& parche, std::uint32_t x, std::uint32_t y, Imagen& destino) {
  // A corner outside the destination copies nothing; this check also keeps `destino.ancho - x`
  // from wrapping below zero.
  if (x >= destino.ancho || y >= destino.alto) return;
  // Example: destination 100 wide, x = 90, patch 30 wide, so w = 10 and each row copies 40 bytes
  // (4 per pixel).
  const std::uint32_t w = std::min(parche.ancho, destino.ancho - x);
  const std::uint32_t h = std::min(parche.alto, destino.alto - y);
  for (std::uint32_t f = 0; f < h; ++f)
    std::copy_n(parche.pixeles.data() + std::size_t(f) * parche.ancho * 4, std::size_t(w) * 4,
                destino.pixeles.data() + ((std::size_t(y) + f) * destino.ancho + x) * 4);
}

bool coherente(const Imagen& img) {
  // The 64-bit product keeps a large width times height from overflowing; extra trailing bytes are
  // accepted.
  return img.ancho != 0 && img.alto != 0 && std::uint64_t(img.ancho) * img.alto * 4 <= img.pixeles.size();
}

}  // namespace

// There is at most one entry per texture in the queue, found by a linear search.
GestorTexturas::Pendiente& GestorTexturas::pendiente(const std::shared_ptr<Textura>& t) {
  for (auto& p : pendientes_)
    if (p.t == t) return p;
  pendientes_.push_back({t, false, std::nullopt, {}, {}});
  return pendientes_.back();
}

// Subtracts what is dropped from `en_espera_`; the `quitar` flag is left as it was.
void GestorTexturas::olvidar(Pendiente& p) {
  if (p.completa) en_espera_ -= p.completa->pixeles.size();
  for (const auto& c : p.parciales) en_espera_ -= c.img.pixeles.size();
  p.completa.reset();
  p.parciales.clear();
  p.por_esquina.clear();
}

void GestorTexturas::anotar(std::size_t bytes) {
  en_espera_ += bytes;
  maximo_en_espera_ = std::max(maximo_en_espera_, en_espera_);
}

ManejadorTextura GestorTexturas::cargar(const std::string& nombre, Imagen imagen) {
  std::lock_guard l(m_);
  // The name is registered even when the picture is rejected just below, so the handle exists with
  // a null id.
  auto& t = texturas_[nombre];
  if (!t) t = std::make_shared<Textura>(nombre);
  if (!coherente(imagen)) return t;  // never applied: what waits stays
  // The whole picture makes whatever waited for this texture pointless.
  Pendiente& p = pendiente(t);
  olvidar(p);
  anotar(imagen.pixeles.size());
  p.completa = std::move(imagen);
  return t;
}

void GestorTexturas::actualizar(const std::string& nombre, std::uint32_t x, std::uint32_t y, Imagen parche) {
  std::lock_guard l(m_);
  auto it = texturas_.find(nombre);
  if (it == texturas_.end() || !coherente(parche)) return;
  Pendiente& p = pendiente(it->second);
  // Over a whole picture that waits, the change is made in it at once.
  if (p.completa) {
    pegar(parche, x, y, *p.completa);
    return;
  }
  // A change at the corner of a waiting one that covers it replaces it.
  if (auto e = p.por_esquina.find({x, y}); e != p.por_esquina.end()) {
    const Cambio& viejo = *e->second;
    if (parche.ancho >= viejo.img.ancho && parche.alto >= viejo.img.alto) {
      en_espera_ -= viejo.img.pixeles.size();
      p.parciales.erase(e->second);
      p.por_esquina.erase(e);
    }
  }
  anotar(parche.pixeles.size());
  p.parciales.push_back({x, y, std::move(parche)});
  p.por_esquina[{x, y}] = std::prev(p.parciales.end());
}

ManejadorTextura GestorTexturas::buscar(const std::string& nombre) const {
  std::lock_guard l(m_);
  auto it = texturas_.find(nombre);
  return it == texturas_.end() ? nullptr : it->second;
}

void GestorTexturas::quitar(const std::string& nombre) {
  std::lock_guard l(m_);
  auto it = texturas_.find(nombre);
  // After removal the name is unknown, so `buscar` returns null and later `actualizar` calls are
  // ignored. A later `cargar` creates a new `Textura`.
  if (it == texturas_.end()) return;
  Pendiente& p = pendiente(it->second);
  olvidar(p);
  p.quitar = true;
  texturas_.erase(it);
}

void GestorTexturas::aplicar(Renderizador& r) {
  std::vector<Pendiente> cambios;
  {
    std::lock_guard l(m_);
    // The swap keeps the lock short, so other threads can queue new changes while the renderer
    // works. The peak in `maximo_en_espera_` is kept.
    cambios.swap(pendientes_);
    en_espera_ = 0;
  }
  for (auto& p : cambios) {
    Textura& t = *p.t;
    if (p.quitar) {
      // Drawn for the last time in the previous frame, whose draw lists are done.
      if (ImTextureID id = t.id()) r.destruir_textura(id);
      t.id_.store(nullptr, std::memory_order_release);
      continue;
    }
    if (p.completa) {
      const Imagen& img = *p.completa;
      ImTextureID viejo = t.id();
      // At the same size the picture is updated in place. Otherwise the size is stored before the
      // new id is published with release order.
      if (viejo && t.ancho() == img.ancho && t.alto() == img.alto) {
        r.actualizar_textura(viejo, 0, 0, img.ancho, img.alto, img.pixeles.data());
      } else {
        ImTextureID nuevo = r.crear_textura(img.ancho, img.alto, img.pixeles.data());
        t.ancho_ = img.ancho;
        t.alto_ = img.alto;
        t.id_.store(nuevo, std::memory_order_release);
        // The old one may still be referenced by this frame's draw lists, which are built
        // after this call, so it is safe to free it now.
        if (viejo) r.destruir_textura(viejo);
      }
    }
    for (const Cambio& c : p.parciales) {
      const Imagen& img = c.img;
      // Patches apply after the whole picture. They are skipped while the texture has no id or
      // when their corner lies outside it.
      if (!t.id() || c.x >= t.ancho() || c.y >= t.alto()) continue;
      const std::uint32_t w = std::min(img.ancho, t.ancho() - c.x);
      const std::uint32_t h = std::min(img.alto, t.alto() - c.y);
      // When the full width fits, the rows are contiguous, and a height cut only passes fewer
      // rows. Otherwise, e.g. width 100, x = 90, patch 30 wide, 10 pixels per row are packed into
      // `recorte`.
      if (w == img.ancho) {
        r.actualizar_textura(t.id(), c.x, c.y, w, h, img.pixeles.data());
      } else {
        std::vector<std::uint8_t> recorte(std::size_t(w) * h * 4);
        for (std::uint32_t fila = 0; fila < h; ++fila)
          std::copy_n(img.pixeles.data() + std::size_t(fila) * img.ancho * 4, std::size_t(w) * 4,
                      recorte.data() + std::size_t(fila) * w * 4);
        r.actualizar_textura(t.id(), c.x, c.y, w, h, recorte.data());
      }
    }
  }
}

std::size_t GestorTexturas::bytes_en_espera_for_testing() const {
  std::lock_guard l(m_);
  return en_espera_;
}

std::size_t GestorTexturas::maximo_en_espera_for_testing() const {
  std::lock_guard l(m_);
  return maximo_en_espera_;
}

// The `Textura` objects stay in the map with null ids; queued changes are dropped.
void GestorTexturas::liberar(Renderizador& r) {
  std::lock_guard l(m_);
  pendientes_.clear();
  en_espera_ = 0;
  for (auto& [_, t] : texturas_) {
    if (ImTextureID id = t->id()) r.destruir_textura(id);
    t->id_.store(nullptr);
  }
}

}  // namespace kv::ui
