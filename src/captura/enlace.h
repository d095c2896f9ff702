// Pictures sized to the link. The screen stream's sender watches how long each frame takes to
// be acknowledged (`RitmoEnlace`): from that it knows when to ask for the next frame and how
// many bytes a frame may take; the capture cycle then picks a coarser quality or a smaller
// picture while frames would not fit (`AjusteEnlace`). On a link that keeps up nothing changes.
// Pure; the caller supplies the instants.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "captura/cambios.h"

namespace kv::captura {

// One step of picture size: the quality of moving tiles and how much the picture is reduced
// (each side divided by `divisor`). Each step takes about half the bytes of the one before.
struct NivelImagen {
  std::uint8_t calidad = CALIDAD_MOVIMIENTO;
  std::uint32_t divisor = 1;
};
inline constexpr std::array<NivelImagen, 5> NIVELES_IMAGEN = {NivelImagen{CALIDAD_MOVIMIENTO, 1},
                                                              NivelImagen{45, 1}, NivelImagen{60, 2},
                                                              NivelImagen{40, 2}, NivelImagen{40, 4}};

// How long a frame should take on the link: with one frame in flight a change then reaches
// the technician within about two frames' time.
inline constexpr auto TIEMPO_POR_CUADRO = std::chrono::milliseconds(350);
// How soon a frame should be asked for before the link is free: about one capture cycle.
inline constexpr auto ANTICIPO_PEDIDO = std::chrono::milliseconds(50);
// Frames smaller than this say little about the link's rate.
inline constexpr std::size_t BYTES_MUESTRA = 32 * 1024;
// After this long with no frame near the budget, the pictures grow one step again.
inline constexpr auto ESPERA_PARA_CRECER = std::chrono::seconds(3);

// The sender's side: the link's rate as frames show it.
class RitmoEnlace {
 public:
  // The bytes that may still be unacknowledged when the next frame is asked for, after a frame
  // of `bytes` was written: at most that frame, as long as the link drains a frame quickly;
  // on a link that takes long over one, about what it carries while the next frame is
  // grabbed and coded, so that one frame is in flight and the next one is current.
  std::uint64_t pendientes_para_pedir(std::size_t bytes) const;

  // Over `duracion`, while frames were waiting on the link, `confirmados` more bytes were
  // acknowledged.
  void anotar(std::uint64_t confirmados, std::chrono::steady_clock::duration duracion);

  // The bytes a frame may take; 0 while the link's rate is unknown.
  std::size_t presupuesto() const;

  // Bytes per second; 0 while unknown.
  double bytes_por_segundo() const noexcept { return ritmo_; }

 private:
  double ritmo_ = 0;
};

// The capture side: the step of picture size for each frame.
class AjusteEnlace {
 public:
  explicit AjusteEnlace(Instante inicio) : ultimo_grande_(inicio) {}

  // The step for a frame at `ahora` when a frame may take `presupuesto` bytes (0: no limit):
  // more steps when the last frame of moving tiles did not fit, one step back after a while
  // with no frame near the limit.
  std::size_t nivel(Instante ahora, std::size_t presupuesto);

  // A frame of moving tiles of `bytes` was made at the current step at `ahora`.
  void anotar(std::size_t bytes, Instante ahora);

 private:
  std::size_t nivel_ = 0;
  std::size_t ultimo_bytes_ = 0;  // the last frame not yet weighed against a limit
  Instante ultimo_;
  Instante ultimo_grande_;  // the last frame near the limit, or the last change of step
};

}  // namespace kv::captura
