// SDL events turned into the frame's input log (see entrada.h). UI thread only.
#pragma once

#include <SDL2/SDL.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/entrada.h"

namespace kv::ui {

// The X11 atoms of the drag-and-drop messages that tell whether files are over the window.
struct AtomosXdnd {
  unsigned long entrar = 0;  // XdndEnter
  unsigned long salir = 0;   // XdndLeave
  unsigned long soltar = 0;  // XdndDrop
};

class RegistroEntrada {
 public:
  // `portapapeles` reads the local clipboard's text for a paste command.
  explicit RegistroEntrada(std::function<std::string()> portapapeles);

  // Needs `SDL_SYSWMEVENT` enabled; without atoms no drag is ever seen.
  void fijar_atomos(AtomosXdnd a) { atomos_ = a; }

  // Logs what `e` means to the session window (nothing for other events). Takes ownership of
  // a dropped file's path and frees it.
  void atender(const SDL_Event& e);

  // The log gathered since the last call; the drag flag stays with the registry.
  const EntradaCuadro& actual() const { return actual_; }
  void vaciar();

  // The SDL key as the session window names it.
  static Llave llave(SDL_Keycode k);
  static Mods mods(std::uint16_t sdl);

 private:
  void tecla(const SDL_KeyboardEvent& k);

  std::function<std::string()> portapapeles_;
  AtomosXdnd atomos_;
  EntradaCuadro actual_;
  Mods mods_;                            // the last modifiers logged
  std::uint16_t sdl_mods_ = 0;           // SDL's modifier bits at the last key event
  std::vector<SDL_Keycode> en_comando_;  // keys held whose press became copy, cut or paste
};

}  // namespace kv::ui
