#include "captura/paralelo.h"

#include <time.h>

#include <algorithm>
#include <atomic>

#include "base/panico.h"
#include "captura/mosaicos.h"

namespace kv::captura {

unsigned hilos_de_codificacion(unsigned procesadores) {
  return procesadores == 0 ? 4 : std::min(procesadores, 8u);
}

std::vector<std::pair<std::size_t, std::size_t>> trozos(std::size_t n, unsigned hilos) {
  std::vector<std::pair<std::size_t, std::size_t>> v;
  if (n == 0) return v;
  const std::size_t t = std::max(1u, hilos);
  const std::size_t tam = std::max<std::size_t>(16, (n + t - 1) / t);
  for (std::size_t i = 0; i < n; i += tam) v.emplace_back(i, std::min(n, i + tam));
  return v;
}

std::uint64_t cpu_del_hilo_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::uint64_t(t.tv_sec) * 1'000'000'000u + std::uint64_t(t.tv_nsec);
}

Trabajadores::Trabajadores(unsigned hilos, const char* nombre)
    : hilos_(std::max(1u, hilos)), nombre_(nombre) {
  for (unsigned i = 1; i < hilos_; ++i) hilos_trabajo_.emplace_back([this] { trabajar(); });
}

Trabajadores::~Trabajadores() {
  {
    std::lock_guard l(m_);
    fin_ = true;
  }
  cv_.notify_all();
  for (auto& t : hilos_trabajo_) t.join();
}

void Trabajadores::trabajar() {
  con_captura(nombre_, [&] {
    for (;;) {
      std::packaged_task<void()> t;
      {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return fin_ || !tareas_.empty(); });
        if (tareas_.empty()) return;
        t = std::move(tareas_.front());
        tareas_.pop_front();
      }
      t();  // what the job throws ends up in its future
    }
  });
}

void Trabajadores::encargar(std::vector<std::packaged_task<void()>> trabajos) {
  if (trabajos.empty()) return;
  {
    std::lock_guard l(m_);
    for (auto& t : trabajos) tareas_.push_back(std::move(t));
  }
  cv_.notify_all();
}

std::vector<Mosaico> CodificacionParalela::codificar(const ImagenRgba& imagen,
                                                     std::span<const Posicion> posiciones,
                                                     std::uint8_t calidad, std::uint64_t* cpu_ns) {
  const auto partes = trozos(posiciones.size(), trabajadores_.hilos());
  if (partes.empty()) return {};
  std::atomic<std::uint64_t> cpu{0};
  std::vector<std::future<std::vector<Mosaico>>> trabajos;
  std::vector<std::packaged_task<void()>> encargos;
  for (std::size_t i = 1; i < partes.size(); ++i) {
    const auto trozo = posiciones.subspan(partes[i].first, partes[i].second - partes[i].first);
    std::packaged_task<std::vector<Mosaico>()> t([trozo, &imagen, calidad, &cpu] {
      const std::uint64_t c0 = cpu_del_hilo_ns();
      auto v = encode_tiles(trozo, imagen, calidad);
      cpu += cpu_del_hilo_ns() - c0;
      return v;
    });
    trabajos.push_back(t.get_future());
    encargos.emplace_back([t = std::move(t)]() mutable { t(); });
  }
  trabajadores_.encargar(std::move(encargos));
  // The first chunk is coded here, then the others are joined in chunk order.
  std::promise<std::vector<Mosaico>> propio;
  try {
    propio.set_value(encode_tiles(posiciones.subspan(0, partes[0].second), imagen, calidad));
  } catch (...) {
    propio.set_exception(std::current_exception());
  }
  trabajos.insert(trabajos.begin(), propio.get_future());
  auto todos = join_tile_workers(std::move(trabajos));
  if (cpu_ns) *cpu_ns += cpu.load();
  return todos;
}

}  // namespace kv::captura
