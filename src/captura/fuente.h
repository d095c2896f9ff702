// Where the capture gets its pixels: the display's monitors, one monitor's picture and the
// pointer. One narrow interface, so that fakes can stand for many or no monitors; the X11
// implementation (`captura_x11.cpp`) is the program's.
//
// Threading: a source belongs to the thread that opened it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/compartidos.h"
#include "base/error.h"

namespace kv::captura {

// A monitor's identity on its display (for X11, the RandR monitor's name atom).
using IdMonitor = std::uint64_t;

// What is known of one monitor right now, in desktop pixels.
struct HechosMonitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t ancho = 0;
  std::uint32_t alto = 0;
  bool principal = false;
  friend bool operator==(const HechosMonitor&, const HechosMonitor&) = default;
};

// A rectangle of a monitor, in its own pixels from its top-left corner.
struct Zona {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t ancho = 0;
  std::uint32_t alto = 0;
  friend bool operator==(const Zona&, const Zona&) = default;
};

class FuenteCaptura {
 public:
  virtual ~FuenteCaptura() = default;
  // Every monitor in the display's own order; empty when they cannot be enumerated.
  virtual std::vector<IdMonitor> monitores() = 0;
  // The monitor's current facts; none when they cannot be read (for example it is gone).
  virtual std::optional<HechosMonitor> hechos(IdMonitor id) = 0;
  // The monitor's device name; none when it cannot be read.
  virtual std::optional<std::string> nombre(IdMonitor id) = 0;
  // Grabs the rectangle of `m` into `destino` (RGBA, alpha 255; the buffer is reused). The
  // pointer is not drawn. Errors: the system's description of the failure.
  virtual Resultado<void> capturar(const HechosMonitor& m, ImagenRgba& destino) = 0;
  // The pointer in desktop pixels; none when it cannot be read.
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> puntero() = 0;
  // The parts of `m` drawn since the previous call, which are then forgotten; none when the
  // source cannot tell (everything may have changed). Asked right before a grab, so that what
  // is drawn during the grab is reported by the next call. After a still spell a source may
  // report a drawing one call late (when it waits for the server's notice instead of asking),
  // never lose it.
  virtual std::optional<std::vector<Zona>> danos(const HechosMonitor& m) {
    (void)m;
    return std::nullopt;
  }
};

// Opens a source on the capture thread itself.
using AbrirFuente = std::function<std::unique_ptr<FuenteCaptura>()>;

// True when monitor `a` comes before `b`: the primary one first when exactly one of them is
// primary, else the smaller left edge (signed). Unreadable facts count as not primary, left 0.
bool monitor_order(const std::optional<HechosMonitor>& a, const std::optional<HechosMonitor>& b);

// The monitors in capture order (stable: equal keys keep the display's order); empty when
// they cannot be enumerated.
std::vector<IdMonitor> list_monitors(FuenteCaptura& fuente);

// One `Pantalla` per monitor of `list_monitors`, in the same order: its name (else
// "Pantalla {i + 1}"), its size (else 0 × 0) and whether it is the primary one.
std::vector<Pantalla> list_screens(FuenteCaptura& fuente);

// "no se pudo capturar la pantalla: {}" around a capture's own failure.
Error capture_error(const Error& causa);

// The X11 source on `display` (empty: $DISPLAY). It connects lazily and again after the
// connection is lost; while no display can be reached it has no monitors. A monitor is its part
// on the X screen at the screen's current size; one wholly off the screen is left out, and when
// all are, the whole screen is the one monitor. Captures with
// MIT-SHM (unless `usar_shm` is false) and falls back, saying so once on standard error, to
// plain GetImage. With the DAMAGE extension (unless `usar_danos` is false) it reports what was
// drawn since the previous grab.
std::unique_ptr<FuenteCaptura> abrir_fuente_x11(std::string display = {}, bool usar_shm = true,
                                                bool usar_danos = true);

}  // namespace kv::captura
