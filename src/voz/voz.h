// A session's voice channel: speech as 16,000 Hz mono mu-law, 20 ms to an unreliable QUIC
// datagram on the session's own connection, played on the default speaker as it arrives.
//
// Threads: the thread "voz" owns the device streams and serves the microphone orders; it
// never touches `Estado`. `voice_send` and `voice_receive` run on the runtime. The user
// interface gives orders and reads the cells from any thread, also under the state lock:
// nothing here waits.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.h"
#include "voz/audio.h"
#include "voz/flujos.h"
#include "voz/mulaw.h"

namespace kv {

namespace net {
class Connection;
}

// At most this many samples (250 ms) stay in the playback queue after each append.
inline constexpr std::size_t MAX_COLA_REPRODUCCION = 4000;

// What the window tells when an open order leaves the microphone closed.
inline constexpr std::string_view TEXTO_SIN_MICROFONO = "No se encontró un micrófono en este equipo.";
inline constexpr std::string_view TEXTO_MICROFONO_NO_ABRE = "No se pudo abrir el micrófono: {}";

// Why the last open order left the microphone closed, written by the thread "voz" and taken
// by the window, which tells it once.
struct FalloMicro {
  std::mutex m;
  std::optional<std::string> texto;
};

// The handle of one session's voice, kept in its `Sesion`. Destroying it aborts both tasks
// and closes the order queue, so the thread "voz" ends at its next wait; nothing waits.
class Voz {
 public:
  Voz(Emisor<bool> orden, std::shared_ptr<std::atomic<bool>> micro_abierto,
      std::shared_ptr<NivelVoz> nivel_remoto, std::shared_ptr<NivelVoz> nivel_micro,
      std::array<ManejadorTarea, 2> tareas,
      std::shared_ptr<FalloMicro> fallo_micro = std::make_shared<FalloMicro>());
  ~Voz();
  Voz(const Voz&) = delete;
  Voz& operator=(const Voz&) = delete;

  // The microphone button: stores `abrir` in `micro_abierto`, then sends it to the thread
  // "voz". Never waits; once the thread has ended the order is dropped.
  void drive_microphone(bool abrir);
  // The text of a failed open order not told yet, which is told now (none when there is none).
  std::optional<std::string> take_microphone_failure();

  // Orders to the thread "voz": true opens the microphone, false closes it.
  Emisor<bool> orden;
  // The button's state: set by each order, then by the thread "voz" to whether the order left
  // a microphone stream open (an open order on a computer without one leaves it false).
  std::shared_ptr<std::atomic<bool>> micro_abierto;
  // Peak level 0 to 100 of the last received datagram (it keeps its value when they stop).
  std::shared_ptr<NivelVoz> nivel_remoto;
  // Peak level 0 to 100 of the last microphone buffer; 0 after every close order.
  std::shared_ptr<NivelVoz> nivel_micro;
  // `voice_send`, then `voice_receive`.
  std::array<ManejadorTarea, 2> tareas;
  // Why the last open order failed, until the window takes it.
  std::shared_ptr<FalloMicro> fallo_micro;
};

// Starts the channel on `enlace`: the thread "voz" with `audio`'s default devices, then the
// two tasks on `ex`. A thread the system refuses to create is a programming error ("hilo de
// voz").
std::shared_ptr<Voz> start_voice(asio::any_io_executor ex, std::shared_ptr<net::Connection> enlace,
                                 std::shared_ptr<SistemaAudio> audio);

// The body of the thread "voz": opens the default speaker (a failure is printed as
// "bocinas: {}"), then serves the orders until the order queue closes. After each order it
// stores in `micro_abierto` whether a microphone stream is open; when an open order finds no
// microphone or cannot open it, the reason goes to `fallo` (a stream that fails is also
// printed as "micrófono: {}").
void run_voice_thread(Receptor<bool> ordenes, std::shared_ptr<ColaReproduccion> cola, Emisor<TrozoVoz> trozos,
                      std::shared_ptr<NivelVoz> nivel_micro, std::shared_ptr<SistemaAudio> audio,
                      std::shared_ptr<std::atomic<bool>> micro_abierto, std::shared_ptr<FalloMicro> fallo);

// Collects microphone samples and cuts them into datagrams of 320 samples; fewer stay until
// more arrive.
class BufferEnvioVoz {
 public:
  void append(std::span<const std::int16_t> trozo);
  // The next datagram, removing its samples; none while fewer than 320 are held.
  std::optional<VozDatagrama> next_datagram();
  std::size_t pending() const noexcept { return muestras_.size() - inicio_; }

 private:
  std::vector<std::int16_t> muestras_;
  std::size_t inicio_ = 0;
};

// Handles one received datagram: anything but kind 0x01 is dropped (false); otherwise every
// byte after the first is one sample: the level is stored and the samples queued, keeping
// at most 4,000.
bool receive_voice_datagram(std::span<const std::uint8_t> datagrama, ColaReproduccion& cola,
                            NivelVoz& nivel_remoto);

// Sends one datagram per 320 microphone samples until the chunk queue closes; refused sends
// lose that datagram only.
Tarea<void> voice_send(std::shared_ptr<net::Connection> enlace, Receptor<TrozoVoz> trozos);

// Queues every received voice datagram until reading fails.
Tarea<void> voice_receive(std::shared_ptr<net::Connection> enlace, std::shared_ptr<ColaReproduccion> cola,
                          std::shared_ptr<NivelVoz> nivel_remoto);

// Process-wide voice figures for benchmarks and tests: datagrams handed to the transport and
// accepted from it, and the longest playback queue seen after an append.
struct ContadoresVoz {
  std::atomic<std::uint64_t> datagramas_enviados{0};
  std::atomic<std::uint64_t> bytes_enviados{0};
  std::atomic<std::uint64_t> datagramas_recibidos{0};
  std::atomic<std::uint64_t> max_cola{0};
};
ContadoresVoz& voice_counters() noexcept;

}  // namespace kv
