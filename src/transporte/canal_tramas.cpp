/*
 * Carries length-prefixed frames over one TCP socket, optionally through `CanalTls`. Producers on
 * any thread append complete frames to `cola_` under `mq_` through `reservar`, then wake the
 * writer with `avisar`. The writer coroutine takes the whole queue as one batch, encrypts it when
 * TLS is in use and writes it. The reader coroutine reads chunks, decrypts them, feeds
 * `LectorTramas` and hands whole messages to the callback. `correr` first records the executor,
 * tunes the socket and finishes the handshake, then runs the reader and writer until either one
 * ends. Budget bytes move from `reservado_` to `en_escritura_` and are released after the write.
 */
#include "transporte/canal_tramas.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <cstring>

namespace kv::net {

namespace {

using namespace asio::experimental::awaitable_operators;

// Size of the read buffer, which is allocated only on the first readable event.
constexpr std::size_t LECTURA = 64u << 10;
// Unsent bytes the kernel may hold beyond what is in flight: enough to keep a fast link
// busy between two writes, little enough not to add latency on a slow one.
constexpr int NO_ENVIADO_MAX = 128 << 10;

kv::Error error_red(const char* que, const asio::error_code& ec) { return kv::Error(que, {ec.message()}); }

// True when the awaiting coroutine has been asked to cancel.
Tarea<bool> cancelado() {
  auto estado = co_await asio::this_coro::cancellation_state;
  co_return estado.cancelled() != asio::cancellation_type::none;
}

}  // namespace

CanalTramas::CanalTramas(asio::ip::tcp::socket s, Opciones op) : sock_(std::move(s)), op_(std::move(op)) {}

CanalTramas::~CanalTramas() {
  // Returns the budget still held by bytes that were queued or in the middle of a write when the
  // channel died.
  if (op_.presupuesto) op_.presupuesto->usado -= reservado_ + en_escritura_;
}

void CanalTramas::ajustar() {
  asio::error_code ec;
  // Errors are ignored, because these options only affect latency.
  sock_.set_option(asio::ip::tcp::no_delay(true), ec);
  const int lowat = NO_ENVIADO_MAX;
  ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  sock_.non_blocking(true, ec);
}

// Tries the destinations in order on a fresh socket each time, and stops early if the task is
// cancelled. `error_` is set only when every attempt failed.
Tarea<bool> CanalTramas::conectar(std::vector<asio::ip::tcp::endpoint> destinos, Reloj::duration limite) {
  for (const auto& d : destinos) {
    asio::error_code ec;
    if (sock_.is_open()) sock_.close(ec);
    auto intento = [](asio::ip::tcp::socket& s, asio::ip::tcp::endpoint d) -> Tarea<bool> {
      asio::error_code ec;
      co_await s.async_connect(d, asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    };
    const auto r = co_await con_limite(intento(sock_, d), limite);
    // Success requires both that the attempt finished within `limite` and that it connected.
    if (r && *r) co_return true;
    if (co_await cancelado()) break;
  }
  asio::error_code ec;
  if (sock_.is_open()) sock_.close(ec);
  error_ = kv::Error("no se pudo conectar con el relevo por TCP");
  co_return false;
}

// ------------------------------------------------------------------------------------------
// Queue.

std::uint8_t* CanalTramas::reservar(std::size_t largo, bool descartable) {
  // Lays out a length header followed by space for `largo` bytes and returns a pointer to that
  // space. The pointer stays valid only while `mq_` is held, because the next resize may move
  // `cola_`. Frames that are not droppable bypass both limits and take no budget.
  if (cerrando_) return nullptr;
  const std::size_t n = CABECERA_TRAMA + largo;
  if (descartable) {
    if (cola_.size() + n > op_.limite_cola) {
      descartadas_.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    if (op_.presupuesto) {
      // The budget is added first and checked afterwards, so concurrent channels never miss each
      // other. With a limit of 1000, usage of 900 and n = 150, the total reaches 1050, so the
      // addition is undone and the frame is dropped.
      if (op_.presupuesto->usado.fetch_add(std::int64_t(n)) + std::int64_t(n) > op_.presupuesto->limite) {
        op_.presupuesto->usado -= std::int64_t(n);
        descartadas_.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
      }
      reservado_ += std::int64_t(n);
    }
  }
  const std::size_t base = cola_.size();
  cola_.resize(base + n);
  escribir_largo_trama(cola_.data() + base, largo);
  return cola_.data() + base + CABECERA_TRAMA;
}

void CanalTramas::avisar(std::unique_lock<std::mutex>& l) {
  // The writer sleeps on a timer; one cancel wakes it, and one is enough until it wakes.
  const bool despertar = dormido_ && !avisado_ && ex_;
  if (despertar) avisado_ = true;
  auto ex = ex_;
  l.unlock();
  if (despertar)
    asio::post(*ex, [self = shared_from_this()] {
      if (self->despertador_) self->despertador_->cancel();
    });
}

bool CanalTramas::encolar(std::span<const std::uint8_t> mensaje, bool descartable) {
  // Rejects empty messages and any message above the frame maximum.
  if (mensaje.empty() || mensaje.size() > MAX_MENSAJE_TRAMA) return false;
  std::unique_lock l(mq_);
  std::uint8_t* p = reservar(mensaje.size(), descartable);
  if (!p) return false;
  std::memcpy(p, mensaje.data(), mensaje.size());
  avisar(l);
  return true;
}

bool CanalTramas::encolar_relevo(Tipo tipo, const LlavePublica& llave, std::span<const std::uint8_t> carga,
                                 bool descartable) {
  if (carga.empty() || carga.size() > MAX_CARGA_RELEVO) return false;
  std::unique_lock l(mq_);
  std::uint8_t* p = reservar(CABECERA_RELEVO + carga.size(), descartable);
  if (!p) return false;
  escribir_cabecera_relevo(p, tipo, llave);
  std::memcpy(p + CABECERA_RELEVO, carga.data(), carga.size());
  avisar(l);
  return true;
}

void CanalTramas::cerrar() {
  std::unique_lock l(mq_);
  // A second call does nothing. The wake-up lets a sleeping writer notice `cerrando_` once the
  // queue is empty.
  if (cerrando_) return;
  cerrando_ = true;
  avisar(l);
}

void CanalTramas::cortar() {
  std::unique_lock l(mq_);
  cerrando_ = cortado_ = true;
  auto ex = ex_;
  l.unlock();
  // Closing the socket on the strand aborts pending reads and writes. If `correr` has not yet set
  // `ex_`, it sees `cortado_` and returns.
  if (ex)
    asio::post(*ex, [self = shared_from_this()] {
      asio::error_code ec;
      self->sock_.close(ec);
      if (self->despertador_) self->despertador_->cancel();
    });
}

// ------------------------------------------------------------------------------------------
// The connection.

Tarea<std::size_t> CanalTramas::leer_algo() {
  // Returns 0 on end of stream, on error or on cancellation. Only the first real network error is
  // stored, and aborts from `cortar` are not recorded.
  asio::error_code ec;
  if (lectura_.empty()) {
    // Nothing is allocated for a peer that stays silent.
    co_await sock_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return 0;
    // The buffer is kept after the first allocation and reused for every read.
    lectura_.resize(LECTURA);
  }
  const std::size_t n =
      co_await sock_.async_read_some(asio::buffer(lectura_), asio::redirect_error(asio::use_awaitable, ec));
  if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted && !error_)
    error_ = error_red("se cortó la conexión TCP", ec);
  co_return ec ? 0 : n;
}

Tarea<bool> CanalTramas::escribir(std::span<const std::uint8_t> datos) {
  asio::error_code ec;
  // What the kernel does not take at once waits until its unsent bytes drain below the low
  // mark (TCP_NOTSENT_LOWAT), so they stay few.
  co_await asio::async_write(sock_, asio::buffer(datos.data(), datos.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  // `operation_aborted` comes from `cortar` or cancellation, so it ends the write without
  // recording an error.
  if (ec && ec != asio::error::operation_aborted && !error_)
    error_ = error_red("se cortó la conexión TCP", ec);
  co_return !ec;
}

Tarea<void> CanalTramas::negociar() {
  for (;;) {
    auto r = tls_->negociar();
    // Output is flushed before the result is checked, so a failure alert still reaches the peer.
    if (!tls_->salida().empty()) {
      std::vector<std::uint8_t> out;
      out.swap(tls_->salida());
      if (!co_await escribir(out)) co_return;
    }
    if (!r) {
      error_ = r.error();
      co_return;
    }
    if (*r) {
      negociado_ = true;
      co_return;
    }
    const std::size_t n = co_await leer_algo();
    if (n == 0) {
      if (!error_) error_ = kv::Error("el relevo cortó la conexión durante TLS");
      co_return;
    }
    tls_->entrada(std::span(lectura_).first(n));
  }
}

Tarea<void> CanalTramas::lector(AlRecibir& al_recibir) {
  // The first pass reads nothing new, because records that came with the handshake's end are
  // already buffered in the TLS session.
  bool primero = true;
  for (;;) {
    std::span<std::uint8_t> claro;
    bool sigue = true;
    if (tls_) {
      // Records that came with the end of the handshake are already waiting.
      if (!primero) {
        const std::size_t n = co_await leer_algo();
        if (n == 0) co_return;
        tls_->entrada(std::span(lectura_).first(n));
      }
      claro_.clear();
      auto r = tls_->leer(claro_);
      if (!r) {
        error_ = r.error();
        co_return;
      }
      // False means the peer closed the session. Messages decoded in the same pass are still
      // delivered before the loop ends.
      sigue = *r;
      claro = claro_;
      // Decrypting may have produced an answer (an alert, a key update).
      if (!tls_->salida().empty()) {
        std::unique_lock l(mq_);
        avisar(l);
      }
    } else {
      const std::size_t n = co_await leer_algo();
      if (n == 0) co_return;
      claro = std::span(lectura_).first(n);
    }
    primero = false;
    mensajes_.clear();
    // Messages parsed before an invalid frame are still delivered to the callback.
    const bool valido = lector_.alimentar(claro, mensajes_);
    if (!mensajes_.empty() && !al_recibir(mensajes_)) co_return;
    if (!valido) {
      error_ = kv::Error("llegó una trama inválida");
      co_return;
    }
    if (!sigue) co_return;
  }
}

Tarea<void> CanalTramas::escritor() {
  std::vector<std::uint8_t> lote, cifrado;
  for (;;) {
    bool fin = false;
    {
      std::lock_guard l(mq_);
      // `dormido_` is set under the lock only when there is nothing to do, so a producer that
      // queues afterwards knows it must post a wake-up.
      dormido_ = avisado_ = false;
      if (cortado_) co_return;
      if (!cola_.empty()) {
        lote.swap(cola_);
        // The budget charged to this batch moves from the queue's count to the count for the write
        // in progress.
        en_escritura_ = std::exchange(reservado_, 0);
      } else if (cerrando_) {
        fin = true;
      } else if (!tls_ || tls_->salida().empty()) {
        dormido_ = true;
      }
    }
    if (fin) {
      // Everything queued is out: close politely.
      if (tls_) {
        tls_->cerrar();
        cifrado.swap(tls_->salida());
        if (!cifrado.empty()) co_await escribir(cifrado);
      }
      asio::error_code ec;
      sock_.shutdown(asio::socket_base::shutdown_send, ec);
      co_return;
    }
    if (lote.empty() && (!tls_ || tls_->salida().empty())) {
      asio::error_code ec;
      // With no deadline, only a cancel from `avisar` or `cortar` ends the wait. After a wake-up
      // that was not a task cancellation, the loop checks the queue again.
      despertador_->expires_at(asio::steady_timer::time_point::max());
      co_await despertador_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (co_await cancelado()) co_return;
      continue;
    }
    std::span<const std::uint8_t> salida = lote;
    if (tls_) {
      if (!lote.empty()) {
        if (auto r = tls_->escribir(lote); !r) {
          error_ = r.error();
          co_return;
        }
      }
      cifrado.clear();
      cifrado.swap(tls_->salida());
      salida = cifrado;
    }
    const bool ok = co_await escribir(salida);
    // The batch's budget is released whether or not the write succeeded.
    if (op_.presupuesto) op_.presupuesto->usado -= std::exchange(en_escritura_, 0);
    lote.clear();
    if (!ok) co_return;
  }
}

Tarea<void> CanalTramas::correr(AlRecibir al_recibir) {
  // `ex_` is published under the lock so producers can post wake-ups. A `cortar` that came earlier
  // ends the call before anything starts.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  {
    std::lock_guard l(mq_);
    ex_ = ex;
    if (cortado_) co_return;
  }
  despertador_ = std::make_unique<asio::steady_timer>(*ex_);
  ajustar();
  if (tls_) {
    co_await negociar();
    if (!negociado_) co_return;
  }
  // The `||` operator finishes when either coroutine finishes and cancels the other, so one dead
  // side ends both.
  co_await (lector(al_recibir) || escritor());
  asio::error_code ec;
  sock_.close(ec);
}

}  // namespace kv::net
