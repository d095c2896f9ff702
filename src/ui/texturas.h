// Named textures that any thread may create or update; the changes wait for the UI thread,
// which applies them to the renderer at the start of each frame. What waits for one texture is
// at most its newest whole picture, or the changes since, one per corner: however fast the
// changes come, about one picture waits between two frames.
#pragma once

#include <imgui.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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

class GestorTexturas;

// A handle on the texture manager for other threads that may outlive it (network tasks): once
// the manager is gone, calls through it do nothing. Any thread.
class AccesoTexturas {
 public:
  // As `GestorTexturas::cargar`; null once the manager is gone.
  ManejadorTextura cargar(const std::string& nombre, Imagen imagen);
  // As `GestorTexturas::actualizar`.
  void actualizar(const std::string& nombre, std::uint32_t x, std::uint32_t y, Imagen parche);
  // As `GestorTexturas::lado_maximo`; 0 once the manager is gone.
  std::uint32_t lado_maximo();

 private:
  friend class GestorTexturas;
  std::mutex m_;
  GestorTexturas* g_ = nullptr;
};

class GestorTexturas {
 public:
  GestorTexturas();
  ~GestorTexturas();
  GestorTexturas(const GestorTexturas&) = delete;
  GestorTexturas& operator=(const GestorTexturas&) = delete;

  // Creates the texture `nombre`, or replaces its whole picture; what waited for it is dropped.
  // A picture whose pixels do not match its size is ignored. Any thread.
  ManejadorTextura cargar(const std::string& nombre, Imagen imagen);
  // Replaces the rectangle at (x, y) of an existing texture; parts outside it are cut off.
  // Over a waiting whole picture it is made in that picture at once; a waiting change at the
  // same corner that it covers is dropped. Any thread; ignored when the texture is unknown.
  void actualizar(const std::string& nombre, std::uint32_t x, std::uint32_t y, Imagen parche);
  // The handle of `nombre`, or null. Any thread.
  ManejadorTextura buscar(const std::string& nombre) const;
  // Forgets `nombre`; its picture is freed in the renderer at the next frame's start. Any thread.
  void quitar(const std::string& nombre);

  // The largest texture side of the renderer (0 until the window shell has set it). Any thread.
  std::uint32_t lado_maximo() const noexcept { return lado_maximo_.load(); }
  void fijar_lado_maximo(std::uint32_t lado) noexcept { lado_maximo_ = lado; }
  // Tests: the pixel bytes of the changes waiting for the next `aplicar`, and the most that
  // ever waited at once.
  std::size_t bytes_en_espera_for_testing() const;
  std::size_t maximo_en_espera_for_testing() const;
  // The handle for threads that may outlive this manager.
  std::shared_ptr<AccesoTexturas> acceso() const { return acceso_; }

  // UI thread: applies the queued changes in order.
  void aplicar(Renderizador& r);
  // UI thread: frees every texture (at shut-down).
  void liberar(Renderizador& r);

 private:
  struct Cambio {
    std::uint32_t x, y;
    Imagen img;
  };
  // What waits for one texture, applied in this order.
  struct Pendiente {
    std::shared_ptr<Textura> t;
    bool quitar = false;
    std::optional<Imagen> completa;
    std::list<Cambio> parciales;  // in the order they came
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::list<Cambio>::iterator> por_esquina;
  };
  Pendiente& pendiente(const std::shared_ptr<Textura>& t);
  void olvidar(Pendiente& p);
  void anotar(std::size_t bytes);

  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<Textura>> texturas_;
  std::vector<Pendiente> pendientes_;
  std::size_t en_espera_ = 0, maximo_en_espera_ = 0;
  std::atomic<std::uint32_t> lado_maximo_{0};
  std::shared_ptr<AccesoTexturas> acceso_;
};

}  // namespace kv::ui
