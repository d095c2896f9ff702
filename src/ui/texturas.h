// Named textures that any thread may create or update; the changes queue up and the UI
// thread applies them to the renderer at the start of each frame.
#pragma once

#include <imgui.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ui/ventana.h"

namespace kv {
namespace ui {
class GestorTexturas;
}

// One named texture. `id()` is null until the UI thread has created it in the renderer.
class Textura {
 public:
  explicit Textura(std::string nombre) : nombre_(std::move(nombre)) {}
  const std::string& nombre() const noexcept { return nombre_; }
  ImTextureID id() const noexcept { return id_.load(std::memory_order_acquire); }
  std::uint32_t ancho() const noexcept { return ancho_.load(); }
  std::uint32_t alto() const noexcept { return alto_.load(); }
  ImVec2 tamano() const noexcept { return ImVec2(float(ancho()), float(alto())); }

 private:
  friend class ui::GestorTexturas;
  std::string nombre_;
  std::atomic<ImTextureID> id_{nullptr};
  std::atomic<std::uint32_t> ancho_{0};
  std::atomic<std::uint32_t> alto_{0};
};

}  // namespace kv

namespace kv::ui {

class Renderizador;

using ManejadorTextura = std::shared_ptr<Textura>;

class GestorTexturas {
 public:
  // Creates the texture `nombre`, or replaces its whole picture. Any thread.
  ManejadorTextura cargar(const std::string& nombre, Imagen imagen);
  // Replaces the rectangle at (x, y) of an existing texture; parts outside it are cut off.
  // Any thread; ignored when the texture is unknown.
  void actualizar(const std::string& nombre, std::uint32_t x, std::uint32_t y, Imagen parche);
  // The handle of `nombre`, or null. Any thread.
  ManejadorTextura buscar(const std::string& nombre) const;

  // UI thread: applies the queued changes in order.
  void aplicar(Renderizador& r);
  // UI thread: frees every texture (at shut-down).
  void liberar(Renderizador& r);

 private:
  struct Cambio {
    std::shared_ptr<Textura> t;
    bool completo;
    std::uint32_t x, y;
    Imagen img;
  };
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<Textura>> texturas_;
  std::vector<Cambio> pendientes_;
};

}  // namespace kv::ui
