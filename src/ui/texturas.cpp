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

GestorTexturas::GestorTexturas() : acceso_(std::make_shared<AccesoTexturas>()) { acceso_->g_ = this; }

GestorTexturas::~GestorTexturas() {
  std::lock_guard l(acceso_->m_);
  acceso_->g_ = nullptr;
}

ManejadorTextura GestorTexturas::cargar(const std::string& nombre, Imagen imagen) {
  std::lock_guard l(m_);
  auto& t = texturas_[nombre];
  if (!t) t = std::make_shared<Textura>(nombre);
  pendientes_.push_back({t, true, false, 0, 0, std::move(imagen)});
  return t;
}

void GestorTexturas::actualizar(const std::string& nombre, std::uint32_t x, std::uint32_t y, Imagen parche) {
  std::lock_guard l(m_);
  auto it = texturas_.find(nombre);
  if (it == texturas_.end()) return;
  pendientes_.push_back({it->second, false, false, x, y, std::move(parche)});
}

ManejadorTextura GestorTexturas::buscar(const std::string& nombre) const {
  std::lock_guard l(m_);
  auto it = texturas_.find(nombre);
  return it == texturas_.end() ? nullptr : it->second;
}

void GestorTexturas::quitar(const std::string& nombre) {
  std::lock_guard l(m_);
  auto it = texturas_.find(nombre);
  if (it == texturas_.end()) return;
  pendientes_.push_back({it->second, false, true, 0, 0, {}});
  texturas_.erase(it);
}

void GestorTexturas::aplicar(Renderizador& r) {
  std::vector<Cambio> cambios;
  {
    std::lock_guard l(m_);
    cambios.swap(pendientes_);
  }
  for (auto& c : cambios) {
    Textura& t = *c.t;
    if (c.quitar) {
      // Drawn for the last time in the previous frame, whose draw lists are done.
      if (ImTextureID id = t.id()) r.destruir_textura(id);
      t.id_.store(nullptr, std::memory_order_release);
      continue;
    }
    const Imagen& img = c.img;
    if (std::uint64_t(img.ancho) * img.alto * 4 > img.pixeles.size() || img.ancho == 0 || img.alto == 0)
      continue;
    if (c.completo) {
      ImTextureID viejo = t.id();
      if (viejo && t.ancho() == img.ancho && t.alto() == img.alto) {
        r.actualizar_textura(viejo, 0, 0, img.ancho, img.alto, img.pixeles.data());
        continue;
      }
      ImTextureID nuevo = r.crear_textura(img.ancho, img.alto, img.pixeles.data());
      t.ancho_ = img.ancho;
      t.alto_ = img.alto;
      t.id_.store(nuevo, std::memory_order_release);
      // The old one may still be referenced by this frame's draw lists, which are built
      // after this call, so it is safe to free it now.
      if (viejo) r.destruir_textura(viejo);
      continue;
    }
    if (!t.id() || c.x >= t.ancho() || c.y >= t.alto()) continue;
    const std::uint32_t w = std::min(img.ancho, t.ancho() - c.x);
    const std::uint32_t h = std::min(img.alto, t.alto() - c.y);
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

void GestorTexturas::liberar(Renderizador& r) {
  std::lock_guard l(m_);
  pendientes_.clear();
  for (auto& [_, t] : texturas_) {
    if (ImTextureID id = t->id()) r.destruir_textura(id);
    t->id_.store(nullptr);
  }
}

}  // namespace kv::ui
