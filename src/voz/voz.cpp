/*
 * Wires one session's voice channel. `start_voice` creates the shared cells and queues, starts the
 * thread "voz", which owns the device streams, and launches `voice_send` and `voice_receive` on
 * the executor. Microphone chunks flow from the device callback through the chunk queue into
 * `BufferEnvioVoz` and out as datagrams. Received datagrams are decoded into the playback queue
 * that the speaker callback drains. `Voz` holds the order sender and the cells the interface
 * reads, and dropping it stops the tasks and ends the thread.
 */
#include "voz/voz.h"

#include <cstdio>

#include "base/hilos.h"
#include "base/panico.h"
#include "base/texto.h"
#include "transporte/transporte.h"

namespace kv {

namespace {

void subir_maximo(std::atomic<std::uint64_t>& m, std::uint64_t v) noexcept {
  std::uint64_t actual = m.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads `actual`, so the loop ends once the stored value is
  // at least `v` or the store succeeds; spurious failures simply retry.
  while (v > actual && !m.compare_exchange_weak(actual, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

ContadoresVoz& voice_counters() noexcept {
  static ContadoresVoz c;
  return c;
}

Voz::Voz(Emisor<bool> orden, std::shared_ptr<std::atomic<bool>> micro_abierto,
         std::shared_ptr<NivelVoz> nivel_remoto, std::shared_ptr<NivelVoz> nivel_micro,
         std::array<ManejadorTarea, 2> tareas, std::shared_ptr<FalloMicro> fallo_micro)
    : orden(std::move(orden)),
      micro_abierto(std::move(micro_abierto)),
      nivel_remoto(std::move(nivel_remoto)),
      nivel_micro(std::move(nivel_micro)),
      tareas(std::move(tareas)),
      fallo_micro(std::move(fallo_micro)) {}

Voz::~Voz() {
  // Tasks are aborted before the order queue closes; the explicit resets fix this order instead of
  // relying on reverse declaration order.
  for (const auto& t : tareas) t.abortar();
  orden = Emisor<bool>();
  micro_abierto.reset();
  nivel_remoto.reset();
  nivel_micro.reset();
  tareas = {};
  fallo_micro.reset();
}

void Voz::drive_microphone(bool abrir) {
  // Stored before sending, so the button shows the request at once; the thread later overwrites it
  // with the actual outcome.
  micro_abierto->store(abrir, std::memory_order_relaxed);
  orden.enviar(abrir);
}

std::optional<std::string> Voz::take_microphone_failure() {
  std::lock_guard l(fallo_micro->m);
  // Exchanging with nullopt clears the text, so each failure is returned exactly once.
  return std::exchange(fallo_micro->texto, std::nullopt);
}

std::shared_ptr<Voz> start_voice(asio::any_io_executor ex, std::shared_ptr<net::Connection> enlace,
                                 std::shared_ptr<SistemaAudio> audio) {
  auto reproduccion = std::make_shared<ColaReproduccion>();
  auto nivel_remoto = std::make_shared<NivelVoz>(0);
  auto nivel_micro = std::make_shared<NivelVoz>(0);
  auto micro_abierto = std::make_shared<std::atomic<bool>>(false);
  auto fallo_micro = std::make_shared<FalloMicro>();
  auto [orden_tx, orden_rx] = kv::cola<bool>();
  auto [trozos_tx, trozos_rx] = kv::cola<TrozoVoz>();
  // Ends when `Voz` drops the command queue (at the latest when the runtime stops at exit).
  if (!iniciar_hilo(
          "voz", [orden_rx = std::move(orden_rx), reproduccion, trozos_tx = std::move(trozos_tx), nivel_micro,
                  audio = std::move(audio), micro_abierto, fallo_micro](std::stop_token) mutable {
            // `reproduccion`, `nivel_micro`, `micro_abierto` and `fallo_micro` are captured as
            // copies because they are still needed below for the tasks and the `Voz`.
            run_voice_thread(std::move(orden_rx), std::move(reproduccion), std::move(trozos_tx),
                             std::move(nivel_micro), std::move(audio), std::move(micro_abierto),
                             std::move(fallo_micro));
          }))
    panic("hilo de voz");
  // Braced list elements are evaluated left to right, so `enlace` is copied into `voice_send`
  // before it is moved into `voice_receive`.
  std::array<ManejadorTarea, 2> tareas{
      lanzar(ex, "voz: envío", voice_send(enlace, std::move(trozos_rx))),
      lanzar(ex, "voz: recepción", voice_receive(std::move(enlace), std::move(reproduccion), nivel_remoto)),
  };
  return std::make_shared<Voz>(std::move(orden_tx), std::move(micro_abierto), std::move(nivel_remoto),
                               std::move(nivel_micro), std::move(tareas), std::move(fallo_micro));
}

void run_voice_thread(Receptor<bool> ordenes, std::shared_ptr<ColaReproduccion> cola, Emisor<TrozoVoz> trozos,
                      std::shared_ptr<NivelVoz> nivel_micro, std::shared_ptr<SistemaAudio> audio,
                      std::shared_ptr<std::atomic<bool>> micro_abierto, std::shared_ptr<FalloMicro> fallo) {
  std::unique_ptr<Flujo> bocinas;
  // The speaker is opened once for the thread's lifetime; with no output device there is no
  // speaker and no message.
  if (auto salida = audio->default_output()) {
    auto r = build_speaker_stream(*salida, std::move(cola));
    if (r) {
      bocinas = std::move(*r);
    } else {
      std::fprintf(stderr, "bocinas: %s\n", r.error().completo().c_str());
    }
  }
  std::unique_ptr<Flujo> micro;
  for (;;) {
    const std::optional<bool> orden = ordenes.recibir_bloqueando();
    if (!orden) break;
    std::optional<std::string> por_que;
    // An open order while a stream is already open changes nothing, and `por_que` stays empty,
    // which clears an earlier failure.
    if (*orden && !micro) {
      if (auto entrada = audio->default_input()) {
        // `trozos` is passed as an lvalue, so each stream gets its own copy of the sender. The
        // thread keeps its own, so `voice_send` sees the queue close only when the thread ends.
        auto r = build_microphone_stream(*entrada, trozos, nivel_micro);
        if (r) {
          micro = std::move(*r);
        } else {
          std::fprintf(stderr, "micrófono: %s\n", r.error().completo().c_str());
          por_que = rellenar(TEXTO_MICROFONO_NO_ABRE, {r.error().completo()});
        }
      } else {
        por_que = std::string(TEXTO_SIN_MICROFONO);
      }
    } else if (!*orden) {
      micro.reset();
      // Zeroed because, with its stream gone, no callback will update the level any more.
      nivel_micro->store(0, std::memory_order_relaxed);
    }
    // The button shows what the order left, not what it asked for; an order sent meanwhile is
    // served next and stores its own outcome. The state goes first, so that whoever takes the
    // failure then reads the button closed.
    micro_abierto->store(micro != nullptr, std::memory_order_relaxed);
    // A close order leaves any stored failure in place until the window takes it.
    if (*orden) {
      std::lock_guard l(fallo->m);
      fallo->texto = std::move(por_que);  // an open microphone clears an earlier failure
    }
  }
  // The order queue closed: the `Voz` is gone.
  micro.reset();
  bocinas.reset();
}

void BufferEnvioVoz::append(std::span<const std::int16_t> trozo) {
  // Drops the consumed prefix once it is at least half the vector, so erasing stays amortised.
  // With 640 held and 320 consumed, the 320 are erased before the new chunk is appended.
  if (inicio_ > 0 && inicio_ >= muestras_.size() / 2) {
    muestras_.erase(muestras_.begin(), muestras_.begin() + static_cast<std::ptrdiff_t>(inicio_));
    inicio_ = 0;
  }
  muestras_.insert(muestras_.end(), trozo.begin(), trozo.end());
}

std::optional<VozDatagrama> BufferEnvioVoz::next_datagram() {
  // `pending` counts from `inicio_`; 319 samples wait for the next chunk.
  if (pending() < MUESTRAS_DATAGRAMA) return std::nullopt;
  const std::span<const std::int16_t, MUESTRAS_DATAGRAMA> muestras(muestras_.data() + inicio_,
                                                                   MUESTRAS_DATAGRAMA);
  VozDatagrama d = build_voice_datagram(muestras);
  inicio_ += MUESTRAS_DATAGRAMA;
  return d;
}

bool receive_voice_datagram(std::span<const std::uint8_t> datagrama, ColaReproduccion& cola,
                            NivelVoz& nivel_remoto) {
  if (datagrama.empty() || datagrama[0] != TIPO_VOZ) return false;
  const auto codigos = datagrama.subspan(1);
  // Decoded outside the lock, so the speaker callback, which holds it for a whole buffer, waits as
  // little as possible. An empty payload queues nothing and stores level 0.
  TrozoVoz muestras(codigos.size());
  int pico = 0;
  for (std::size_t i = 0; i < codigos.size(); ++i) {
    muestras[i] = mulaw_decode(codigos[i]);
    pico = std::max(pico, muestras[i] < 0 ? -int(muestras[i]) : int(muestras[i]));
  }
  // Decoded samples stay within ±32,124, so the level tops out at (32,124 × 100) >> 15 = 98.
  nivel_remoto.store(static_cast<std::uint32_t>((pico * 100) >> 15), std::memory_order_relaxed);
  std::size_t largo;
  {
    std::lock_guard l(cola.m);
    cola.muestras.insert(cola.muestras.end(), muestras.begin(), muestras.end());
    // The oldest samples are dropped, so playback keeps the newest 4,000.
    if (cola.muestras.size() > MAX_COLA_REPRODUCCION)
      cola.muestras.erase(cola.muestras.begin(),
                          cola.muestras.end() - static_cast<std::ptrdiff_t>(MAX_COLA_REPRODUCCION));
    largo = cola.muestras.size();
  }
  subir_maximo(voice_counters().max_cola, largo);
  return true;
}

Tarea<void> voice_send(std::shared_ptr<net::Connection> enlace, Receptor<TrozoVoz> trozos) {
  BufferEnvioVoz buffer;
  auto& contadores = voice_counters();
  for (;;) {
    std::optional<TrozoVoz> trozo = co_await trozos.recibir();
    if (!trozo) co_return;  // every sender is gone; samples left over are dropped
    buffer.append(*trozo);
    // Drains every complete datagram the chunk made available, so a large chunk can send several
    // datagrams.
    while (auto d = buffer.next_datagram()) {
      try {
        enlace->send_datagram(*d);
        // Counted only after a send that did not throw.
        contadores.datagramas_enviados.fetch_add(1, std::memory_order_relaxed);
        contadores.bytes_enviados.fetch_add(d->size(), std::memory_order_relaxed);
      } catch (const Error&) {
        // Refused (no datagram support, too large, connection closed): this 20 ms is lost.
      }
    }
  }
}

Tarea<void> voice_receive(std::shared_ptr<net::Connection> enlace, std::shared_ptr<ColaReproduccion> cola,
                          std::shared_ptr<NivelVoz> nivel_remoto) {
  auto& contadores = voice_counters();
  for (;;) {
    kv::Bytes d;
    try {
      d = co_await enlace->read_datagram();
    } catch (const Error&) {
      co_return;  // the connection is closed or lost
    }
    // Datagrams of another kind are ignored and not counted.
    if (receive_voice_datagram(d, *cola, *nivel_remoto))
      contadores.datagramas_recibidos.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace kv
