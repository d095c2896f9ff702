// Shared pieces of the user-interface tests: a repaint counter, and pictures written by a
// program under X and read back.
#pragma once

#include <stb_image.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "proceso.h"

namespace kv::prueba {

// Counts repaint requests.
class RepintadorFalso : public Repintador {
 public:
  void pedir_repintado() noexcept override { ++veces; }
  std::atomic<int> veces{0};
};

// Everything queued on `rx` now, oldest first.
template <class T>
std::vector<T> vaciar(Receptor<T>& rx) {
  std::vector<T> r;
  while (auto m = rx.intentar_recibir()) r.push_back(std::move(*m));
  return r;
}

// An RGBA picture.
struct Pixeles {
  int w = 0, h = 0;
  std::vector<unsigned char> px;
  bool hay(unsigned r, unsigned g, unsigned b) const {
    for (std::size_t i = 0; i + 3 < px.size(); i += 4)
      if (px[i] == r && px[i + 1] == g && px[i + 2] == b) return true;
    return false;
  }
  bool hay(std::uint32_t rgb) const { return hay(rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF); }
  // The colour at (x, y) as 0xRRGGBB.
  std::uint32_t en(int x, int y) const {
    const std::size_t i = (std::size_t(y) * w + x) * 4;
    return (std::uint32_t(px[i]) << 16) | (std::uint32_t(px[i + 1]) << 8) | px[i + 2];
  }
};

// Runs `argv` in `dir`'s environment, which writes the picture `png` and ends; the picture,
// or none when the program failed or wrote none.
inline std::optional<Pixeles> capturar(const std::vector<std::string>& argv, const std::filesystem::path& png,
                                       const CarpetaTemporal& dir) {
  const pid_t pid = lanzar(argv, dir.entorno(), dir.ruta() / "salida.txt");
  if (esperar(pid, std::chrono::seconds(120)) != 0) return std::nullopt;
  int w, h, n;
  unsigned char* p = stbi_load(png.c_str(), &w, &h, &n, 4);
  if (!p) return std::nullopt;
  Pixeles r{w, h, std::vector<unsigned char>(p, p + std::size_t(w) * h * 4)};
  stbi_image_free(p);
  return r;
}

}  // namespace kv::prueba
