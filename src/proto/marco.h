// Frames on a byte stream: a 4-byte little-endian body length (at most 64 MiB), then the body.
// The stream is abstract so that the same code runs over QUIC streams and in-memory pipes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "base/error.h"
#include "base/runtime.h"
#include "proto/codec.h"
#include "proto/mensaje.h"

namespace kv::proto {

inline constexpr std::uint32_t LIMITE_MARCO = 64u * 1024 * 1024;  // 67,108,864 bytes, inclusive

// The receiving side of a byte stream. One task reads at a time.
class FlujoEntrada {
 public:
  virtual ~FlujoEntrada() = default;
  // Reads at least one byte into `destino`; 0 means the stream ended cleanly.
  // Failures throw (kv::Error or asio::system_error); cancellation throws operation_aborted.
  virtual Tarea<std::size_t> leer_algo(std::span<std::uint8_t> destino) = 0;
  // Reads no more and asks the other side to stop sending, giving `motivo` as the reason where
  // the stream carries one (a QUIC stream's application error code). Nothing where the stream
  // cannot tell the other side, or has ended already.
  virtual void detener(std::uint64_t motivo) noexcept { (void)motivo; }
};

// The sending side of a byte stream. One task writes at a time.
class FlujoSalida {
 public:
  virtual ~FlujoSalida() = default;
  // Writes all of `datos` (waiting for flow control); failures throw as above.
  virtual Tarea<void> escribir_todo(std::span<const std::uint8_t> datos) = 0;
  // Ends the stream cleanly.
  virtual Tarea<void> terminar() = 0;
  // Returns once at most `n` of the bytes written are not yet acknowledged by the other side
  // (at once where the stream cannot tell, or has ended: the next write says how).
  virtual Tarea<void> esperar_pendientes(std::uint64_t n) {
    (void)n;
    co_return;
  }
  // The bytes the other side has acknowledged so far, counted from the stream's start; none
  // where the stream cannot tell.
  virtual std::optional<std::uint64_t> confirmados() const { return std::nullopt; }
};

// Adapts any stream type with the transport's `read_some` / `write_all` / `finish` calls.
template <class S>
class EntradaDe final : public FlujoEntrada {
 public:
  explicit EntradaDe(S s) : s_(std::move(s)) {}
  Tarea<std::size_t> leer_algo(std::span<std::uint8_t> d) override { co_return co_await s_.read_some(d); }
  void detener(std::uint64_t motivo) noexcept override {
    if constexpr (requires { s_.stop(motivo); }) s_.stop(motivo);
  }
  S& flujo() noexcept { return s_; }

 private:
  S s_;
};

template <class S>
class SalidaDe final : public FlujoSalida {
 public:
  explicit SalidaDe(S s) : s_(std::move(s)) {}
  Tarea<void> escribir_todo(std::span<const std::uint8_t> d) override { co_await s_.write_all(d); }
  Tarea<void> terminar() override { co_await s_.finish(); }
  Tarea<void> esperar_pendientes(std::uint64_t n) override {
    if constexpr (requires { s_.unacknowledged_at_most(n); }) co_await s_.unacknowledged_at_most(n);
  }
  std::optional<std::uint64_t> confirmados() const override {
    if constexpr (requires { s_.acknowledged_bytes(); })
      return s_.acknowledged_bytes();
    else
      return std::nullopt;
  }
  S& flujo() noexcept { return s_; }

 private:
  S s_;
};

// Reads one frame's body of at most `limite` bytes. Errors: "la conexión se cerró" (inside
// the length), "mensaje demasiado grande ({} bytes)" (refused before any of the body is
// read), "mensaje incompleto" (inside the body); the transport's failure is the cause. The
// buffer grows with the bytes that arrived and never past the announced length, so an
// announced length costs memory only once its bytes are really sent.
Tarea<kv::Resultado<Bytes>> read_frame(FlujoEntrada& flujo, std::uint32_t limite = LIMITE_MARCO);

// Writes one frame: the length in one complete write, then the body in a second one.
// A failure is the transport's error.
Tarea<kv::Resultado<void>> write_frame(FlujoSalida& flujo, std::span<const std::uint8_t> cuerpo);

// One `Mensaje`: a frame decoded by the body rules; a refused body is the decoding error.
// `limite` is smaller than the general one where the sender is not yet trusted.
Tarea<kv::Resultado<Mensaje>> read_message(FlujoEntrada& flujo, std::uint32_t limite = LIMITE_MARCO);
Tarea<kv::Resultado<void>> write_message(FlujoSalida& flujo, const Mensaje& m);

// The bytes of a whole frame holding `m` (length and body), for tests and tools.
Bytes frame_bytes(const Mensaje& m);

}  // namespace kv::proto
