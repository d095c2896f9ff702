#include "captura/mosaicos.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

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

namespace {
// One tile decoded into its own texture update, nothing pasted; none as `decode_tile` says.
std::optional<ActualizacionTextura> decodificar_mosaico(const Mosaico& m, std::uint32_t ancho,
                                                        std::uint32_t alto) {
  if (m.x >= ancho || m.y >= alto) return std::nullopt;
  // The largest tile that fits at (x, y): the header must not announce more.
  const std::uint32_t max_w = std::min<std::uint64_t>(LADO_MOSAICO, std::uint64_t(ancho) - m.x);
  const std::uint32_t max_h = std::min<std::uint64_t>(LADO_MOSAICO, std::uint64_t(alto) - m.y);
  // Fewer bytes than a tile of this cell takes would decode to more than its share of pixels.
  if (m.jpeg.size() < bytes_minimos_mosaico(max_w, max_h)) return std::nullopt;
  ActualizacionTextura a{m.x, m.y, {}};
  if (!decodificador_del_hilo().decodificar(m.jpeg, max_w, max_h, a.imagen)) return std::nullopt;
  return a;
}

void pegar(const ActualizacionTextura& a, ImagenRgba& buffer) {
  const std::size_t fila = std::size_t(a.imagen.ancho) * 4;
  const std::size_t paso = std::size_t(buffer.ancho) * 4;
  for (std::uint32_t f = 0; f < a.imagen.alto; ++f)
    std::memcpy(buffer.pixeles.data() + (std::size_t(a.y) + f) * paso + std::size_t(a.x) * 4,
                a.imagen.pixeles.data() + std::size_t(f) * fila, fila);
}

// The w × h rectangle of `buffer` at (x, y), which lies inside it.
ImagenRgba recortar(const ImagenRgba& buffer, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                    std::uint32_t h) {
  ImagenRgba r{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::uint32_t f = 0; f < h; ++f)
    std::memcpy(r.pixeles.data() + std::size_t(f) * w * 4,
                buffer.pixeles.data() + ((std::size_t(y) + f) * buffer.ancho + x) * 4, std::size_t(w) * 4);
  return r;
}

// The tiles of a frame that are decoded, in frame order: those on a cell's corner inside the
// frame, the last copy of each cell only.
std::vector<Mosaico> uno_por_celda(std::vector<Mosaico> mosaicos, std::uint32_t ancho, std::uint32_t alto) {
  const std::uint64_t columnas = (std::uint64_t(ancho) + LADO_MOSAICO - 1) / LADO_MOSAICO;
  std::vector<bool> vista(celdas_de(ancho, alto));
  std::vector<bool> queda(mosaicos.size());
  std::size_t n = 0;
  for (std::size_t i = mosaicos.size(); i-- > 0;) {
    const Mosaico& m = mosaicos[i];
    if (m.x % LADO_MOSAICO != 0 || m.y % LADO_MOSAICO != 0 || m.x >= ancho || m.y >= alto) continue;
    const std::uint64_t celda = (m.y / LADO_MOSAICO) * columnas + m.x / LADO_MOSAICO;
    if (vista[celda]) continue;
    vista[celda] = true;
    queda[i] = true;
    ++n;
  }
  std::vector<Mosaico> v;
  v.reserve(n);
  for (std::size_t i = 0; i < mosaicos.size(); ++i)
    if (queda[i]) v.push_back(std::move(mosaicos[i]));
  return v;
}
}  // namespace

std::optional<ActualizacionTextura> decode_tile(const Mosaico& m, ImagenRgba& buffer, std::uint32_t ancho,
                                                std::uint32_t alto) {
  auto a = decodificar_mosaico(m, ancho, alto);
  if (a) pegar(*a, buffer);
  return a;
}

std::vector<ActualizacionTextura> decode_frame_tiles(ImagenRemota& imagen, std::uint32_t ancho,
                                                     std::uint32_t alto, std::vector<Mosaico> todos,
                                                     Trabajadores* trabajadores, std::uint64_t* cpu_ns,
                                                     std::stop_token parar, bool entera) {
  const std::vector<Mosaico> mosaicos = uno_por_celda(std::move(todos), ancho, alto);
  // Decoded outside the picture's lock, each tile into its own update; a tile that cannot be
  // decoded is left out. An exception (such as running out of memory) ends the frame once every
  // worker is done with it.
  std::vector<std::optional<ActualizacionTextura>> hechas(mosaicos.size());
  auto decodificar = [&](std::size_t inicio, std::size_t fin) {
    for (std::size_t i = inicio; i < fin && !parar.stop_requested(); ++i)
      hechas[i] = decodificar_mosaico(mosaicos[i], ancho, alto);
  };
  const auto partes = trozos(mosaicos.size(), trabajadores ? trabajadores->hilos() : 1);
  std::vector<std::future<void>> trabajos;
  std::atomic<std::uint64_t> cpu{0};
  if (trabajadores && partes.size() > 1) {
    std::vector<std::packaged_task<void()>> encargos;
    for (std::size_t i = 1; i < partes.size(); ++i) {
      encargos.emplace_back([&decodificar, &cpu, p = partes[i]] {
        const std::uint64_t c0 = cpu_del_hilo_ns();
        decodificar(p.first, p.second);
        cpu += cpu_del_hilo_ns() - c0;
      });
      trabajos.push_back(encargos.back().get_future());
    }
    trabajadores->encargar(std::move(encargos));
  }
  std::exception_ptr fallo;
  try {
    if (!partes.empty()) decodificar(0, trabajos.empty() ? mosaicos.size() : partes[0].second);
  } catch (...) {
    fallo = std::current_exception();
  }
  for (auto& t : trabajos) {
    try {
      t.get();
    } catch (...) {
      if (!fallo) fallo = std::current_exception();
    }
  }
  if (cpu_ns) *cpu_ns += cpu.load();
  if (fallo) std::rethrow_exception(fallo);
  if (parar.stop_requested()) return {};

  std::lock_guard l(imagen.m);
  if (!imagen.imagen || imagen.imagen->ancho != ancho || imagen.imagen->alto != alto) {
    imagen.imagen.reset();
    ImagenRgba nueva;
    nueva.ancho = ancho;
    nueva.alto = alto;
    nueva.pixeles.assign(std::size_t(ancho) * alto * 4, 0);
    imagen.imagen = std::move(nueva);
  }
  ImagenRgba& buffer = *imagen.imagen;
  std::vector<ActualizacionTextura> v;
  if (entera) {
    for (auto& a : hechas)
      if (a) {
        pegar(*a, buffer);
        a.reset();
      }
    ActualizacionTextura todo{0, 0, buffer};
    for (std::size_t i = 3; i < todo.imagen.pixeles.size(); i += 4) todo.imagen.pixeles[i] = 255;
    v.push_back(std::move(todo));
    return v;
  }
  v.reserve(hechas.size());
  for (auto& a : hechas)
    if (a) {
      pegar(*a, buffer);
      const auto [w, h] = tamano_mosaico({a->x, a->y}, ancho, alto);
      if (a->imagen.ancho != w || a->imagen.alto != h) a->imagen = recortar(buffer, a->x, a->y, w, h);
      v.push_back(std::move(*a));
    }
  return v;
}

}  // namespace kv::captura
