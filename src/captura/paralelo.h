// Parallel tile work: the listed tiles are cut into consecutive chunks of at least 16, one per
// worker, and the workers' results are joined in chunk order. The workers are kept for their
// owner's life (the capture thread, or on the technician's side the program, for every screen
// stream) so that each keeps its JPEG coder or decoder.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "captura/cambios.h"
#include "captura/cuadro.h"

namespace kv::captura {

// Coding threads for `procesadores` logical processors: at most 8, and 4 when unknown (0).
unsigned hilos_de_codificacion(unsigned procesadores);

// The chunks [inicio, fin) of `n` listed tiles for `hilos` threads: chunk size
// max(16, ceil(n / hilos)), the last one shorter. No chunk when n is 0.
std::vector<std::pair<std::size_t, std::size_t>> trozos(std::size_t n, unsigned hilos);

// `hilos` threads in all for chunked work; the calling thread is one of them, so `hilos - 1`
// are started here and joined by the destructor.
class Trabajadores {
 public:
  Trabajadores(unsigned hilos, const char* nombre);
  ~Trabajadores();
  Trabajadores(const Trabajadores&) = delete;
  Trabajadores& operator=(const Trabajadores&) = delete;

  unsigned hilos() const noexcept { return hilos_; }

  // Queues the jobs for the workers. The caller does a chunk of its own, then waits on the
  // jobs' futures (what a job throws ends up in its future).
  void encargar(std::vector<std::packaged_task<void()>> trabajos);

 private:
  void trabajar();

  unsigned hilos_;
  const char* nombre_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> tareas_;
  bool fin_ = false;
  std::vector<std::thread> hilos_trabajo_;
};

class CodificacionParalela {
 public:
  // `hilos` coding threads in all; the calling thread is one of them.
  explicit CodificacionParalela(unsigned hilos) : trabajadores_(hilos, "codificación de mosaicos") {}

  // The listed tiles of `imagen` coded at `calidad`, in the listed order less any tile that
  // failed. Every worker has finished when this returns. `cpu_ns`, when given, receives the
  // thread CPU time the workers spent (the calling thread's own share is not included).
  std::vector<Mosaico> codificar(const ImagenRgba& imagen, std::span<const Posicion> posiciones,
                                 std::uint8_t calidad, std::uint64_t* cpu_ns = nullptr);

  unsigned hilos() const noexcept { return trabajadores_.hilos(); }

 private:
  Trabajadores trabajadores_;
};

// CPU time consumed so far by the calling thread, in nanoseconds.
std::uint64_t cpu_del_hilo_ns();

}  // namespace kv::captura
