// The two renderers of ImGui draw lists behind one interface. UI thread only.
#pragma once

#include <SDL2/SDL.h>
#include <imgui.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "ui/ventana.h"

namespace kv::ui {

class Renderizador {
 public:
  virtual ~Renderizador() = default;
  // SDL window flags the renderer needs (SDL_WINDOW_OPENGL or SDL_WINDOW_VULKAN).
  virtual std::uint32_t banderas_ventana() const = 0;
  // Called once the window exists and before any other call (after SDL has its context).
  virtual Resultado<void> iniciar(SDL_Window* ventana) = 0;
  // Sets up the platform half of ImGui for this renderer.
  virtual void iniciar_plataforma(SDL_Window* ventana) = 0;
  // Uploads the font atlas (after the application has defined its fonts).
  virtual Resultado<void> subir_fuentes() = 0;
  virtual void nuevo_cuadro() = 0;
  // Draws and presents; with `captura`, the rendered picture is read back first.
  virtual Resultado<void> dibujar(ImDrawData* datos, std::optional<Imagen>* captura) = 0;
  virtual ImTextureID crear_textura(std::uint32_t ancho, std::uint32_t alto, const std::uint8_t* rgba) = 0;
  virtual void actualizar_textura(ImTextureID id, std::uint32_t x, std::uint32_t y, std::uint32_t ancho,
                                  std::uint32_t alto, const std::uint8_t* rgba) = 0;
  virtual void destruir_textura(ImTextureID id) = 0;
  // The largest texture side the device takes, once `iniciar` has succeeded.
  virtual std::uint32_t lado_maximo_textura() const = 0;
  virtual void cerrar() = 0;
};

std::unique_ptr<Renderizador> crear_renderizador_gl();
std::unique_ptr<Renderizador> crear_renderizador_vulkan();

}  // namespace kv::ui
