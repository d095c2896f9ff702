/*
 * Decides which 64-pixel tiles of a picture must be sent and at what quality. `probar` compares
 * against the previous picture, sends changed tiles at movement quality, and adds them to an
 * ordered refinement set. Once the picture has been still long enough, `quieta` empties that set
 * as a single refined list.
 */
#include "captura/cambios.h"

#include <algorithm>
#include <cstring>

namespace kv::captura {

std::vector<Posicion> todos_los_mosaicos(std::uint32_t ancho, std::uint32_t alto) {
  std::vector<Posicion> v;
  for (std::uint32_t y = 0; y < alto; y += LADO_MOSAICO)
    for (std::uint32_t x = 0; x < ancho; x += LADO_MOSAICO) v.push_back({x, y});
  return v;
}

std::pair<std::uint32_t, std::uint32_t> tamano_mosaico(Posicion p, std::uint32_t ancho, std::uint32_t alto) {
  // The last column and row are clipped: in a 100-pixel-wide picture, the tile at x = 64 is
  // min(64, 36) = 36 wide.
  return {std::min(LADO_MOSAICO, ancho - p.x), std::min(LADO_MOSAICO, alto - p.y)};
}

std::vector<Posicion> mosaicos_cambiados(const ImagenRgba& actual, const ImagenRgba& previa,
                                         const std::vector<std::uint8_t>* solo) {
  std::vector<Posicion> v;
  const std::size_t paso = std::size_t(actual.ancho) * 4;
  const std::uint8_t* a = actual.pixeles.data();
  const std::uint8_t* b = previa.pixeles.data();
  std::size_t indice = 0;  // the tile's place in row-major order
  for (std::uint32_t y = 0; y < actual.alto; y += LADO_MOSAICO) {
    const std::uint32_t h = std::min(LADO_MOSAICO, actual.alto - y);
    for (std::uint32_t x = 0; x < actual.ancho; x += LADO_MOSAICO, ++indice) {
      // A tile marked zero in `solo`, or lying past its end, is taken as unchanged without
      // comparing.
      if (solo && (indice >= solo->size() || !(*solo)[indice])) continue;
      const std::size_t bytes = std::size_t(std::min(LADO_MOSAICO, actual.ancho - x)) * 4;
      std::size_t off = std::size_t(y) * paso + std::size_t(x) * 4;
      for (std::uint32_t fila = 0; fila < h; ++fila, off += paso) {
        if (std::memcmp(a + off, b + off, bytes) != 0) {
          v.push_back({x, y});
          break;
        }
      }
    }
  }
  return v;
}

std::optional<ListaMosaicos> PruebaCambios::probar(const ImagenRgba& actual, const ImagenRgba* previa,
                                                   Instante ahora, const std::vector<std::uint8_t>* solo) {
  ListaMosaicos lista;
  if (previa && previa->ancho == actual.ancho && previa->alto == actual.alto) {
    lista.posiciones = mosaicos_cambiados(actual, *previa, solo);
  } else {
    // A change of size makes old tile positions meaningless, so pending refinements are dropped
    // and every tile is sent.
    refinado_.clear();
    lista.posiciones = todos_los_mosaicos(actual.ancho, actual.alto);
  }
  if (!lista.posiciones.empty()) {
    ultimo_cambio_ = ahora;
    // Being a set, a tile that changes over several cycles is refined only once, in x-then-y
    // order.
    refinado_.insert(lista.posiciones.begin(), lista.posiciones.end());
    lista.calidad = CALIDAD_MOVIMIENTO;
    return lista;
  }
  return quieta(ahora);
}

std::optional<ListaMosaicos> PruebaCambios::quieta(Instante ahora) {
  // The set is cleared below, so the refinement goes out once until some tile changes again.
  if (refinado_.empty() || ahora - ultimo_cambio_ < QUIETUD_REFINADO) return std::nullopt;
  ListaMosaicos lista;
  lista.posiciones.assign(refinado_.begin(), refinado_.end());
  refinado_.clear();
  lista.calidad = CALIDAD_REFINADA;
  return lista;
}

}  // namespace kv::captura
