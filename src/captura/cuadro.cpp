/*
 * Checks, writes and reads screen frames. Writing emits ancho, alto, the tile count, each tile's
 * x, y and JPEG bytes, then a pointer flag byte and two floats when the flag is 1. Reading takes
 * the fields in the same order and stops at the first failed read. It refuses bad sides and tile
 * counts before any tile is stored. The two checks give size limits and whole-picture coverage for
 * frames that make the picture anew.
 */
#include "captura/cuadro.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/texto.h"
#include "captura/cambios.h"
#include "proto/codec.h"

namespace kv::captura {

// A texture limit of 512 gives 1024, 4096 stays 4096, and 32768 is capped at 16384.
std::uint32_t lado_maximo_aceptado(std::uint32_t textura_max) {
  return std::min(LADO_MAXIMO_CUADRO, std::max<std::uint32_t>(1024, textura_max));
}

// Each side is rounded up to whole 64-pixel cells: 1920 × 1080 gives 30 × 17 = 510.
std::uint64_t celdas_de(std::uint32_t ancho, std::uint32_t alto) {
  return ((std::uint64_t(ancho) + 63) / 64) * ((std::uint64_t(alto) + 63) / 64);
}

Resultado<void> comprobar_tamano_nuevo(std::uint32_t ancho, std::uint32_t alto) {
  // The product is taken in 64 bits, so 65535 × 65535 cannot wrap.
  if (std::uint64_t(ancho) * alto > MAX_PIXELES_IMAGEN)
    return fallo("cuadro fuera de límites",
                 {fmt::format("{}×{} píxeles; el máximo es {} píxeles", ancho, alto, MAX_PIXELES_IMAGEN)});
  return {};
}

Resultado<void> comprobar_cuadro_entero(const Cuadro& c) {
  const std::uint64_t celdas = celdas_de(c.ancho, c.alto);
  // Fewer tiles than cells can never cover them all, so this is refused before the coverage vector
  // is allocated.
  if (c.mosaicos.size() < celdas)
    return fallo("cuadro nuevo incompleto",
                 {fmt::format("{} para {} de {}×{} píxeles", contar(c.mosaicos.size(), "mosaico", "mosaicos"),
                              contar(celdas, "celda", "celdas"), c.ancho, c.alto)});
  const std::uint64_t columnas = (std::uint64_t(c.ancho) + LADO_MOSAICO - 1) / LADO_MOSAICO;
  std::vector<bool> cubierta(celdas);
  std::uint64_t cubiertas = 0;
  for (const Mosaico& m : c.mosaicos) {
    // Off-grid or outside tiles are skipped, not refused; they simply cover nothing.
    if (m.x % LADO_MOSAICO != 0 || m.y % LADO_MOSAICO != 0 || m.x >= c.ancho || m.y >= c.alto) continue;
    const auto [w, h] = tamano_mosaico({m.x, m.y}, c.ancho, c.alto);
    // A JPEG shorter than the minimum for its clipped cell size does not count as covering it.
    if (m.jpeg.size() < bytes_minimos_mosaico(w, h)) continue;
    const std::uint64_t celda = (m.y / LADO_MOSAICO) * columnas + m.x / LADO_MOSAICO;
    // A repeated tile on a cell counts once, so duplicates cannot make up for uncovered cells.
    if (cubierta[celda]) continue;
    cubierta[celda] = true;
    ++cubiertas;
  }
  if (cubiertas < celdas)
    return fallo("cuadro nuevo incompleto",
                 {fmt::format("{} de {} de {}×{} píxeles con su mosaico", cubiertas,
                              contar(celdas, "celda", "celdas"), c.ancho, c.alto)});
  return {};
}

std::vector<std::uint8_t> encode_frame(const Cuadro& c) {
  proto::Escritor e;
  e.u32(c.ancho);
  e.u32(c.alto);
  e.varint(c.mosaicos.size());
  for (const auto& m : c.mosaicos) {
    e.u32(m.x);
    e.u32(m.y);
    e.bytes(m.jpeg);
  }
  if (c.cursor) {
    e.byte(1);
    e.f32(c.cursor->first);
    e.f32(c.cursor->second);
  } else {
    e.byte(0);
  }
  return e.tomar();
}

// On a failed read, this returns that read's error from the enclosing function, which must return
// a Resultado.
#define KV_LEER(destino, expr)                   \
  do {                                           \
    auto r_ = (expr);                            \
    if (!r_) return std::unexpected(r_.error()); \
    destino = std::move(*r_);                    \
  } while (0)

Resultado<Cuadro> decode_frame(std::span<const std::uint8_t> cuerpo, std::uint32_t lado_maximo) {
  proto::Lector l(cuerpo);
  Cuadro c;
  KV_LEER(c.ancho, l.u32());
  KV_LEER(c.alto, l.u32());
  // Sides are bounded before the count is read, so at 16384 a frame has at most 256 × 256 = 65536
  // cells.
  if (c.ancho == 0 || c.alto == 0 || c.ancho > lado_maximo || c.alto > lado_maximo)
    return fallo("cuadro fuera de límites",
                 {fmt::format("{}×{} píxeles; el máximo es {}", c.ancho, c.alto, lado_maximo)});
  std::uint64_t n = 0;
  KV_LEER(n, l.longitud());
  // The tile count is checked against the cells before the loop, which stores one tile per read.
  if (const std::uint64_t celdas = celdas_de(c.ancho, c.alto); n > celdas)
    return fallo("cuadro fuera de límites",
                 {fmt::format("{}; el máximo es {}", contar(n, "mosaico", "mosaicos"), celdas)});
  // Every tile takes at least three bytes, so a count beyond the body is refused as it is
  // read; the count itself never sizes a buffer.
  for (std::uint64_t i = 0; i < n; ++i) {
    Mosaico m;
    KV_LEER(m.x, l.u32());
    KV_LEER(m.y, l.u32());
    KV_LEER(m.jpeg, l.bytes());
    c.mosaicos.push_back(std::move(m));
  }
  // l.opcion() reads the flag byte that encode_frame writes as 1 or 0.
  bool hay_cursor = false;
  KV_LEER(hay_cursor, l.opcion());
  if (hay_cursor) {
    float x = 0, y = 0;
    KV_LEER(x, l.f32());
    KV_LEER(y, l.f32());
    c.cursor = std::pair{x, y};
  }
  return c;
}

#undef KV_LEER

}  // namespace kv::captura
