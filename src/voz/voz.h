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
#include <optional>
#include <span>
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

// The handle of one session's voice, kept in its `Sesion`. Destroying it aborts both tasks
// and closes the order queue, so the thread "voz" ends at its next wait; nothing waits.
class Voz {
 public:
  Voz(Emisor<bool> orden, std::shared_ptr<std::atomic<bool>> micro_abierto,
      std::shared_ptr<NivelVoz> nivel_remoto, std::shared_ptr<NivelVoz> nivel_micro,
      std::array<ManejadorTarea, 2> tareas);
  ~Voz();
  Voz(const Voz&) = delete;
  Voz& operator=(const Voz&) = delete;

  // The microphone button: stores `abrir` in `micro_abierto`, then sends it to the thread
  // "voz". Never waits; once the thread has ended the order is dropped.
  void drive_microphone(bool abrir);

  // Orders to the thread "voz": true opens the microphone, false closes it.
  Emisor<bool> orden;
  // The button's state; not whether a microphone stream is really open.
  std::shared_ptr<std::atomic<bool>> micro_abierto;
  // Peak level 0 to 100 of the last received datagram (it keeps its value when they stop).
  std::shared_ptr<NivelVoz> nivel_remoto;
  // Peak level 0 to 100 of the last microphone buffer; 0 after every close order.
  std::shared_ptr<NivelVoz> nivel_micro;
  // `voice_send`, then `voice_receive`.
  std::array<ManejadorTarea, 2> tareas;
};

// Starts the channel on `enlace`: the thread "voz" with `audio`'s default devices, then the
// two tasks on `ex`. A thread the system refuses to create is a programming error ("hilo de
// voz").
std::shared_ptr<Voz> start_voice(asio::any_io_executor ex, std::shared_ptr<net::Connection> enlace,
                                 std::shared_ptr<SistemaAudio> audio);

// The body of the thread "voz": opens the default speaker (a failure is printed as
// "bocinas: {}"), then serves the orders until the order queue closes.
void run_voice_thread(Receptor<bool> ordenes, std::shared_ptr<ColaReproduccion> cola, Emisor<TrozoVoz> trozos,
                      std::shared_ptr<NivelVoz> nivel_micro, std::shared_ptr<SistemaAudio> audio);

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
