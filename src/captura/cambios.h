// The change test of the capture cycle: which 64 × 64 tiles changed since the previous
// picture, and the one high-quality refinement of the changed tiles once the picture has been
// still for 350 ms. Pure; the caller supplies the instants.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "base/compartidos.h"

namespace kv::captura {

using Instante = std::chrono::steady_clock::time_point;

inline constexpr std::uint32_t LADO_MOSAICO = 64;
inline constexpr std::uint8_t CALIDAD_MOVIMIENTO = 70;
inline constexpr std::uint8_t CALIDAD_REFINADA = 92;
inline constexpr auto QUIETUD_REFINADO = std::chrono::milliseconds(350);

// The top-left corner of a tile. Ordered by x, then y (the refinement order).
struct Posicion {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  friend auto operator<=>(const Posicion&, const Posicion&) = default;
};

// Every tile of a picture of `ancho` × `alto`, row by row from the top, left to right.
std::vector<Posicion> todos_los_mosaicos(std::uint32_t ancho, std::uint32_t alto);

// The size of the tile at `p` in such a picture: the last column and row are narrower or lower.
std::pair<std::uint32_t, std::uint32_t> tamano_mosaico(Posicion p, std::uint32_t ancho, std::uint32_t alto);

// The tiles of `actual` that differ from `previa` (same size) in any byte, in row-major order.
// A tile's rows are compared whole and the test of one tile stops at its first differing row.
// With `solo`, one byte per tile in that order, only the tiles marked non-zero are compared.
std::vector<Posicion> mosaicos_cambiados(const ImagenRgba& actual, const ImagenRgba& previa,
                                         const std::vector<std::uint8_t>* solo = nullptr);

// Tiles to encode and their quality.
struct ListaMosaicos {
  std::vector<Posicion> posiciones;
  std::uint8_t calidad = CALIDAD_MOVIMIENTO;
};

class PruebaCambios {
 public:
  explicit PruebaCambios(Instante inicio) : ultimo_cambio_(inicio) {}

  // The tiles of `actual` to send at `ahora`: changed tiles (every tile when there is no
  // `previa` of the same size) at quality 70, or, once still for 350 ms, every tile changed
  // since the last refinement at quality 92 in x-then-y order; none when nothing is due.
  // `solo` as in `mosaicos_cambiados`: the tiles that can have changed.
  std::optional<ListaMosaicos> probar(const ImagenRgba& actual, const ImagenRgba* previa, Instante ahora,
                                      const std::vector<std::uint8_t>* solo = nullptr);

  // The same for a picture known to equal the previous one: only the refinement may be due.
  std::optional<ListaMosaicos> quieta(Instante ahora);

  std::size_t pendientes_de_refinar() const noexcept { return refinado_.size(); }

 private:
  std::set<Posicion> refinado_;
  Instante ultimo_cambio_;
};

}  // namespace kv::captura
