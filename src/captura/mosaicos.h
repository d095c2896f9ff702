// The tile codec: the capture side codes listed tiles of the final picture (one worker per
// chunk), the technician side decodes a frame's tiles into the full remote picture and one
// texture update per tile.
#pragma once

#include <cstdint>
#include <future>
#include <span>
#include <stop_token>
#include <vector>

#include "base/compartidos.h"
#include "captura/cambios.h"
#include "captura/cuadro.h"
#include "captura/paralelo.h"

namespace kv::captura {

// The tiles at `posiciones` of `imagen` coded at `calidad` with this thread's coder, in the
// chunk's order; a tile that fails to code is left out.
std::vector<Mosaico> encode_tiles(std::span<const Posicion> posiciones, const ImagenRgba& imagen,
                                  std::uint8_t calidad);

// Waits for each worker in chunk order and concatenates their lists; a worker that ended
// with an exception counts as an empty list.
std::vector<Mosaico> join_tile_workers(std::vector<std::future<std::vector<Mosaico>>> trabajadores);

// One partial texture update: a picture of w × h pixels (unmultiplied RGBA, alpha 255) for
// the texture at (x, y).
struct ActualizacionTextura {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  ImagenRgba imagen;
};

// Decodes one tile into `buffer` (the full picture of `ancho` × `alto`, locked by the
// caller) and returns its texture update. None, with nothing pasted, for a tile that cannot
// be decoded, for one whose JPEG header is above 64 × 64 or does not fit inside the frame at
// (x, y) (checked in 64 bits before any pixel is decoded), and for one whose JPEG is shorter
// than `bytes_minimos_mosaico` of the largest tile that fits there.
std::optional<ActualizacionTextura> decode_tile(const Mosaico& m, ImagenRgba& buffer, std::uint32_t ancho,
                                                std::uint32_t alto);

// Brings the full picture up to date with one frame under its lock: a picture that is absent
// or of another size is replaced by a zero picture of `ancho` × `alto` first (the old one freed
// before); then the tiles are decoded, over `trabajadores` when given, and pasted in frame
// order. At most one tile per 64 × 64 cell is decoded: a tile whose corner is not a cell's
// corner inside the frame is left out, and of the tiles of one cell only the last copy counts,
// so a frame costs at most one decoded tile per cell whatever it lists, and each decoded tile
// is at most 32 times its bytes. A picture of a new size is made whatever the frame carries:
// the screen reader first checks its pixels with `comprobar_tamano_nuevo` and its tiles with
// `comprobar_cuadro_entero`. Returns the updates in frame order, each the whole cell of its tile
// as the picture now has it (so a later update of the cell covers it); with `entera`, one update
// instead: the whole picture, opaque (black where no tile was ever decoded), to make the texture
// from. `cpu_ns`, when given, receives the thread CPU time the workers spent (not the caller's).
// Once `parar` is requested no more tiles are decoded and the picture is left as it was: nothing
// is returned. Blocking: run it on the pool for blocking work.
std::vector<ActualizacionTextura> decode_frame_tiles(ImagenRemota& imagen, std::uint32_t ancho,
                                                     std::uint32_t alto, std::vector<Mosaico> mosaicos,
                                                     Trabajadores* trabajadores = nullptr,
                                                     std::uint64_t* cpu_ns = nullptr,
                                                     std::stop_token parar = {}, bool entera = false);

}  // namespace kv::captura
