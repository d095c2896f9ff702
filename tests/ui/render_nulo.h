// A renderer that draws nothing, for frames run without a GPU: textures get ids, nothing else
// happens. Tests that watch the texture calls override them.
#pragma once

#include <cstdint>

#include "ui/renderizador.h"

namespace kv::ui {

class RenderNulo : public Renderizador {
 public:
  std::uint32_t banderas_ventana() const override { return 0; }
  Resultado<void> iniciar(SDL_Window*) override { return {}; }
  void iniciar_plataforma(SDL_Window*) override {}
  Resultado<void> subir_fuentes() override { return {}; }
  void nuevo_cuadro() override {}
  Resultado<void> dibujar(ImDrawData*, std::optional<Imagen>*) override { return {}; }
  ImTextureID crear_textura(std::uint32_t, std::uint32_t, const std::uint8_t*) override {
    return reinterpret_cast<ImTextureID>(++siguiente);
  }
  void actualizar_textura(ImTextureID, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                          const std::uint8_t*) override {}
  void destruir_textura(ImTextureID) override {}
  std::uint32_t lado_maximo_textura() const override { return 4096; }
  void cerrar() override {}

  std::uintptr_t siguiente = 0;  // the last texture id given
};

}  // namespace kv::ui
