/*
 * Estimates the link's rate from acknowledged bytes and turns it into a per-frame byte budget
 * (rate × 350 ms) and a threshold for asking for the next frame. AjusteEnlace weighs the last
 * noted frame against that budget and moves the picture step up or down. `anotar` records a frame;
 * the next `nivel` call consumes it once.
 */
#include "captura/enlace.h"

#include <algorithm>
#include <utility>

namespace kv::captura {

namespace {
double segundos(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

std::uint64_t RitmoEnlace::pendientes_para_pedir(std::size_t bytes) const {
  // At 100000 B/s, a 10000-byte frame takes 0.1 s ≤ 0.175 s and returns 10000. A 50000-byte frame
  // returns min(50000, max(4096, 5000)) = 5000.
  if (ritmo_ <= 0 || double(bytes) / ritmo_ <= segundos(TIEMPO_POR_CUADRO) / 2) return bytes;
  const auto en_un_ciclo = std::uint64_t(ritmo_ * segundos(ANTICIPO_PEDIDO));
  return std::min<std::uint64_t>(bytes, std::max<std::uint64_t>(4096, en_un_ciclo));
}

void RitmoEnlace::anotar(std::uint64_t confirmados, std::chrono::steady_clock::duration duracion) {
  if (confirmados < BYTES_MUESTRA) return;
  // The 1 ms floor keeps a zero duration from dividing by zero.
  const double muestra = double(confirmados) / std::max(segundos(duracion), 0.001);
  // A slower link shows at once; a faster one is believed a little at a time.
  if (ritmo_ <= 0)
    ritmo_ = muestra;
  else if (muestra < ritmo_)
    ritmo_ = (ritmo_ + muestra) / 2;
  else
    ritmo_ = 0.75 * ritmo_ + 0.25 * muestra;
}

std::size_t RitmoEnlace::presupuesto() const {
  if (ritmo_ <= 0) return 0;
  // 100000 B/s gives 35000 bytes.
  return std::max<std::size_t>(1, std::size_t(ritmo_ * segundos(TIEMPO_POR_CUADRO)));
}

std::size_t AjusteEnlace::nivel(Instante ahora, std::size_t presupuesto) {
  if (presupuesto == 0) {
    nivel_ = 0;
    ultimo_bytes_ = 0;
    return 0;
  }
  // The exchange clears the last size, so each frame is weighed only once.
  if (const std::size_t bytes = std::exchange(ultimo_bytes_, 0); bytes > presupuesto) {
    // Each step about halves a frame: as many steps as it takes to fit.
    std::size_t pasos = 1;
    while ((bytes >> pasos) > presupuesto && nivel_ + pasos < NIVELES_IMAGEN.size() - 1) ++pasos;
    nivel_ = std::min(nivel_ + pasos, NIVELES_IMAGEN.size() - 1);
    ultimo_grande_ = ahora;
  } else if (bytes > presupuesto / 2) {
    // A frame over half the budget postpones growth from the time it was made.
    ultimo_grande_ = std::max(ultimo_grande_, ultimo_);
  }
  if (nivel_ > 0 && ahora - ultimo_grande_ >= ESPERA_PARA_CRECER) {
    --nivel_;
    ultimo_grande_ = ahora;
  }
  return nivel_;
}

void AjusteEnlace::anotar(std::size_t bytes, Instante ahora) {
  ultimo_bytes_ = bytes;
  ultimo_ = ahora;
}

}  // namespace kv::captura
