// A screen frame (`Cuadro`) and its tiles (`Mosaico`), and the frame's body on the screen
// stream: the session body rules with no kind tag in front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/compartidos.h"
#include "base/error.h"

namespace kv::captura {

// One tile: its top-left corner in the picture (multiples of 64) and the tile as a JPEG file
// of min(64, ancho − x) × min(64, alto − y) pixels.
struct Mosaico {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::vector<std::uint8_t> jpeg;
  friend bool operator==(const Mosaico&, const Mosaico&) = default;
};

// One frame: the picture's size, the tiles in sending order and the pointer as fractions of
// the picture (absent when the pointer is not on the captured monitor).
struct Cuadro {
  std::uint32_t ancho = 0;
  std::uint32_t alto = 0;
  std::vector<Mosaico> mosaicos;
  std::optional<std::pair<float, float>> cursor;
  friend bool operator==(const Cuadro&, const Cuadro&) = default;
};

// Sides above this are refused by every reader, whatever its texture limit.
inline constexpr std::uint32_t LADO_MAXIMO_CUADRO = 16384;

// The largest side a technician with this texture limit accepts: max(1024, textura_max),
// never above 16384. No honest sender goes beyond it (the capture scales to the same limit).
std::uint32_t lado_maximo_aceptado(std::uint32_t textura_max);

// The most pixels of a picture the technician makes: an 8K screen's, 7680 × 4320, the largest
// sold. Each copy of such a picture (the picture, the texture's) takes some 127 MiB.
inline constexpr std::uint64_t MAX_PIXELES_IMAGEN = 7680ull * 4320;

// Whether a frame of `ancho` × `alto` may make the technician's picture anew: within
// MAX_PIXELES_IMAGEN. The screens the welcome listed do not bound it: a monitor may grow, turn or
// be replaced during the session. Refused otherwise ("cuadro fuera de límites"); the side limit
// is `decode_frame`'s.
Resultado<void> comprobar_tamano_nuevo(std::uint32_t ancho, std::uint32_t alto);

// The 64 × 64 cells of a picture of `ancho` × `alto` (the last column and row may be
// narrower): a frame carries at most one tile per cell.
std::uint64_t celdas_de(std::uint32_t ancho, std::uint32_t alto);

// A tile's pixels take at most this many times the bytes of its JPEG file. A coder that
// writes the JFIF header, the two quantisation tables and the four standard Huffman tables
// spends some 620 bytes before the first pixel: this program's smallest 64 × 64 tile, a flat
// one, is 689 bytes at any quality, and its 16 KiB of pixels are 24 times that.
inline constexpr std::uint32_t RAZON_MOSAICO = 32;

// The fewest bytes the JPEG file of a tile of `ancho` × `alto` pixels has: a 32nd of its
// pixels' bytes (512 for a whole 64 × 64 tile). A shorter one is never decoded.
constexpr std::size_t bytes_minimos_mosaico(std::uint32_t ancho, std::uint32_t alto) {
  return std::size_t((std::uint64_t(ancho) * alto * 4 + RAZON_MOSAICO - 1) / RAZON_MOSAICO);
}

// Whether `c` can make the technician's picture anew (its first frame, or one of another
// size): it must carry, for every cell of its picture, a tile on that cell's corner with at
// least `bytes_minimos_mosaico` of the cell's size, as the capture's whole frames do. So the
// picture and the texture it makes take at most 32 times the bytes of its tiles each. Refused
// otherwise ("cuadro nuevo incompleto"), with nothing allocated for the picture.
Resultado<void> comprobar_cuadro_entero(const Cuadro& c);

// The body of `c`: ancho, alto, the tiles (x, y, JPEG bytes) and the pointer.
std::vector<std::uint8_t> encode_frame(const Cuadro& c);

// A frame from a body; bytes after it are ignored. Refused (a decoding error): a body that
// breaks the body rules, a side of 0 or above `lado_maximo`, and more tiles than the frame has
// cells, both checked before anything is allocated for the tiles.
Resultado<Cuadro> decode_frame(std::span<const std::uint8_t> cuerpo, std::uint32_t lado_maximo);

}  // namespace kv::captura
