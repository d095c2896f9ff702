#include "captura/mosaicos.h"

#include <algorithm>
#include <cstring>

#include "captura/escala.h"
#include "captura/jpeg.h"

namespace kv::captura {

std::vector<Mosaico> encode_tiles(std::span<const Posicion> posiciones, const ImagenRgba& imagen,
                                  std::uint8_t calidad) {
  CodificadorJpeg& codificador = codificador_del_hilo();
  std::vector<Mosaico> v;
  v.reserve(posiciones.size());
  const std::size_t paso = std::size_t(imagen.ancho) * 4;
  for (const Posicion& p : posiciones) {
    if (p.x >= imagen.ancho || p.y >= imagen.alto) continue;
    const auto [w, h] = tamano_mosaico(p, imagen.ancho, imagen.alto);
    Mosaico m{p.x, p.y, {}};
    const std::uint8_t* origen = imagen.pixeles.data() + std::size_t(p.y) * paso + std::size_t(p.x) * 4;
    if (codificador.codificar(origen, paso, w, h, calidad, m.jpeg)) v.push_back(std::move(m));
  }
  return v;
}

std::vector<Mosaico> join_tile_workers(std::vector<std::future<std::vector<Mosaico>>> trabajadores) {
  std::vector<Mosaico> todos;
  for (auto& t : trabajadores) {
    std::vector<Mosaico> parte;
    try {
      parte = t.get();
    } catch (...) {
      continue;  // its tiles are missing from this frame
    }
    std::move(parte.begin(), parte.end(), std::back_inserter(todos));
  }
  return todos;
}

std::optional<ActualizacionTextura> decode_tile(const Mosaico& m, ImagenRgba& buffer, std::uint32_t ancho,
                                                std::uint32_t alto) {
  if (m.x >= ancho || m.y >= alto) return std::nullopt;
  // The largest tile that fits at (x, y): the header must not announce more.
  const std::uint32_t max_w = std::min<std::uint64_t>(LADO_MOSAICO, std::uint64_t(ancho) - m.x);
  const std::uint32_t max_h = std::min<std::uint64_t>(LADO_MOSAICO, std::uint64_t(alto) - m.y);
  // Decoded into this thread's scratch picture, so that a tile that fails half way pastes
  // nothing; the update then gets exactly its own pixels.
  thread_local ImagenRgba tesela;
  if (!decodificador_del_hilo().decodificar(m.jpeg, max_w, max_h, tesela)) return std::nullopt;
  const std::size_t fila = std::size_t(tesela.ancho) * 4;
  const std::size_t paso = std::size_t(buffer.ancho) * 4;
  for (std::uint32_t f = 0; f < tesela.alto; ++f)
    std::memcpy(buffer.pixeles.data() + (std::size_t(m.y) + f) * paso + std::size_t(m.x) * 4,
                tesela.pixeles.data() + std::size_t(f) * fila, fila);
  ActualizacionTextura a{m.x, m.y, {tesela.ancho, tesela.alto, {}}};
  a.imagen.pixeles.assign(tesela.pixeles.begin(),
                          tesela.pixeles.begin() + std::ptrdiff_t(fila * tesela.alto));
  return a;
}

std::vector<ActualizacionTextura> decode_frame_tiles(ImagenRemota& imagen, std::uint32_t ancho,
                                                     std::uint32_t alto, std::vector<Mosaico> mosaicos) {
  std::lock_guard l(imagen.m);
  if (!imagen.imagen || imagen.imagen->ancho != ancho || imagen.imagen->alto != alto) {
    ImagenRgba nueva;
    nueva.ancho = ancho;
    nueva.alto = alto;
    nueva.pixeles.assign(std::size_t(ancho) * alto * 4, 0);
    imagen.imagen = std::move(nueva);
  }
  std::vector<ActualizacionTextura> v;
  for (const auto& m : mosaicos)
    if (auto a = decode_tile(m, *imagen.imagen, ancho, alto)) v.push_back(std::move(*a));
  return v;
}

}  // namespace kv::captura
