// One TCP connection that carries relay frames (tramas.h), in the clear or inside TLS: a short
// bounded send queue drained by one writer, and a reader that hands over complete messages in
// batches. The endpoint uses one for its link to the relay; kivotel-servidor one per client.
//
// The queue is short on purpose: what it carries is QUIC, which retransmits, so a frame marked
// droppable is dropped when the queue is full rather than queued behind seconds of data. Nagle
// is off, and the kernel keeps only a little unsent data (TCP_NOTSENT_LOWAT).
//
// Threading: `encolar*`, `cerrar`, `cortar` and `descartadas` may be called from any thread;
// everything else runs on the channel's strand, the executor of the coroutine that awaits
// `conectar` and `correr`.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/runtime.h"
#include "transporte/canal_tls.h"
#include "transporte/tramas.h"

namespace kv::net {

// A bound on the bytes queued by many channels together (the server's memory).
struct PresupuestoCola {
  explicit PresupuestoCola(std::int64_t limite) : limite(limite) {}
  const std::int64_t limite;
  std::atomic<std::int64_t> usado{0};
};

class CanalTramas : public std::enable_shared_from_this<CanalTramas> {
 public:
  struct Opciones {
    std::size_t limite_cola = 512u << 10;          // bytes of frames waiting to be written
    std::shared_ptr<PresupuestoCola> presupuesto;  // optional, shared by many channels
  };
  using Mensajes = std::span<const std::span<std::uint8_t>>;
  // Called on the strand with the messages of one read, in order (writable in place, valid
  // until it returns). Returning false ends the channel.
  using AlRecibir = std::function<bool(Mensajes)>;

  CanalTramas(asio::ip::tcp::socket s, Opciones op);
  ~CanalTramas();
  CanalTramas(const CanalTramas&) = delete;
  CanalTramas& operator=(const CanalTramas&) = delete;

  // Connects to the first of `destinos` that answers, each tried for at most `limite`.
  Tarea<bool> conectar(std::vector<asio::ip::tcp::endpoint> destinos, Reloj::duration limite);
  // Wraps the connection in TLS; call before `correr`.
  void usar_tls(std::unique_ptr<CanalTls> tls) { tls_ = std::move(tls); }
  // Runs the TLS handshake, if any, then reads and writes until the peer closes, a malformed
  // frame arrives, `al_recibir` says stop, `cerrar` or `cortar` is called, or the awaiting task
  // is cancelled. Network failures do not throw: `error()` tells why it ended.
  Tarea<void> correr(AlRecibir al_recibir);

  // Queues one relay message as a frame. A droppable frame is dropped (false) when the queue
  // or the shared budget is full; others always go. False too once the channel is closing.
  bool encolar(std::span<const std::uint8_t> mensaje, bool descartable);
  // The same for a SEND or RECV message, header written straight into the queue.
  bool encolar_relevo(Tipo tipo, const LlavePublica& llave, std::span<const std::uint8_t> carga,
                      bool descartable);
  // Ends the channel once what is queued was written (with the TLS close notice).
  void cerrar();
  // Ends the channel now.
  void cortar();

  bool a_medias() const noexcept { return lector_.a_medias(); }              // strand
  bool negociado() const noexcept { return negociado_; }                     // strand
  const std::optional<kv::Error>& error() const noexcept { return error_; }  // strand, once ended
  std::uint64_t descartadas() const noexcept { return descartadas_.load(std::memory_order_relaxed); }
  asio::ip::tcp::socket& socket() noexcept { return sock_; }

 private:
  std::uint8_t* reservar(std::size_t largo, bool descartable);  // with `mq_` held
  void avisar(std::unique_lock<std::mutex>& l);                 // wakes the writer; releases `l`
  void ajustar();
  Tarea<std::size_t> leer_algo();
  Tarea<bool> escribir(std::span<const std::uint8_t> datos);
  Tarea<void> negociar();
  Tarea<void> lector(AlRecibir& al_recibir);
  Tarea<void> escritor();

  asio::ip::tcp::socket sock_;
  Opciones op_;
  std::unique_ptr<CanalTls> tls_;
  LectorTramas lector_;
  std::vector<std::uint8_t> lectura_, claro_;
  std::vector<std::span<std::uint8_t>> mensajes_;
  std::unique_ptr<asio::steady_timer> despertador_;
  std::optional<kv::Error> error_;
  bool negociado_ = false;
  std::int64_t en_escritura_ = 0;  // of the shared budget, for the batch being written

  std::mutex mq_;  // guards what follows
  std::vector<std::uint8_t> cola_;
  std::int64_t reservado_ = 0;  // of the shared budget, for what is in `cola_`
  std::optional<asio::any_io_executor> ex_;
  bool dormido_ = false, avisado_ = false, cerrando_ = false, cortado_ = false;
  std::atomic<std::uint64_t> descartadas_{0};
};

}  // namespace kv::net
