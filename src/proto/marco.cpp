/*
 * Frames bodies on an abstract byte stream. `read_frame` reads the 4-byte little-endian length and
 * refuses it above the smaller of the caller's limit and `LIMITE_MARCO`. It then fills the body in
 * steps of at most `TROZO` bytes through `leer_exacto`, which turns a transport exception or an
 * early end into a cause text that becomes the error's cause. `write_frame` writes the same header
 * and then the body, and returns a caught transport exception as an error. The message calls wrap
 * these around `encode_message` and `decode_message`, and `frame_bytes` builds the identical bytes
 * in memory.
 */
#include "proto/marco.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>

namespace kv::proto {

namespace {

// Chunk by which a body buffer grows while its bytes arrive.
constexpr std::size_t TROZO = 64 * 1024;

// Fills `destino` completely. Returns none on success, else the cause text.
Tarea<std::optional<std::string>> leer_exacto(FlujoEntrada& f, std::span<std::uint8_t> destino) {
  std::size_t hecho = 0;
  while (hecho < destino.size()) {
    std::exception_ptr fallo_lectura;
    std::size_t n = 0;
    try {
      n = co_await f.leer_algo(destino.subspan(hecho));
    } catch (...) {
      fallo_lectura = std::current_exception();
    }
    if (fallo_lectura) co_return kv::error_de(fallo_lectura).completo();
    // A zero-byte read is a clean end that came before `destino` was full. The caller wraps this
    // text under its own message.
    if (n == 0) co_return std::string("el flujo terminó");
    hecho += n;
  }
  co_return std::nullopt;
}

}  // namespace

Tarea<kv::Resultado<Bytes>> read_frame(FlujoEntrada& flujo, std::uint32_t limite) {
  std::array<std::uint8_t, 4> cab{};
  if (auto causa = co_await leer_exacto(flujo, cab)) {
    co_return kv::fallo("la conexión se cerró", {*causa});
  }
  // Little-endian: the header bytes 10 00 00 00 give n = 16.
  const std::uint32_t n = static_cast<std::uint32_t>(cab[0]) | (static_cast<std::uint32_t>(cab[1]) << 8) |
                          (static_cast<std::uint32_t>(cab[2]) << 16) |
                          (static_cast<std::uint32_t>(cab[3]) << 24);
  // A length equal to the limit is accepted. The check runs before anything is allocated for the
  // body.
  if (n > std::min(limite, LIMITE_MARCO))
    co_return kv::fallo(fmt::format("mensaje demasiado grande ({} bytes)", n));

  Bytes cuerpo;
  while (cuerpo.size() < n) {
    const std::size_t ya = cuerpo.size();
    // With n = 200,000 and TROZO = 65,536, the buffer is resized to 65,536, then 131,072, then
    // 196,608, then 200,000: four reads, each of only the new part.
    const std::size_t hasta = ya + std::min<std::size_t>(TROZO, n - ya);
    // Room for the next chunk: half again what arrived (few copies), never past `n` (a plain
    // resize could double the buffer beyond it).
    if (hasta > cuerpo.capacity()) cuerpo.reserve(std::min<std::size_t>(n, std::max(hasta, ya + ya / 2)));
    cuerpo.resize(hasta);
    if (auto causa = co_await leer_exacto(flujo, std::span(cuerpo).subspan(ya))) {
      co_return kv::fallo("mensaje incompleto", {*causa});
    }
  }
  co_return cuerpo;
}

Tarea<kv::Resultado<void>> write_frame(FlujoSalida& flujo, std::span<const std::uint8_t> cuerpo) {
  const auto n = static_cast<std::uint32_t>(cuerpo.size());
  const std::array<std::uint8_t, 4> cab{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                        static_cast<std::uint8_t>(n >> 16),
                                        static_cast<std::uint8_t>(n >> 24)};
  std::exception_ptr e;
  try {
    co_await flujo.escribir_todo(cab);
    co_await flujo.escribir_todo(cuerpo);
  } catch (...) {
    e = std::current_exception();
  }
  if (e) co_return std::unexpected(kv::error_de(e));  // cancellation and panics propagate
  co_return kv::Resultado<void>{};
}

Tarea<kv::Resultado<Mensaje>> read_message(FlujoEntrada& flujo, std::uint32_t limite) {
  auto cuerpo = co_await read_frame(flujo, limite);
  if (!cuerpo) co_return std::unexpected(std::move(cuerpo).error());
  co_return decode_message(*cuerpo);
}

Tarea<kv::Resultado<void>> write_message(FlujoSalida& flujo, const Mensaje& m) {
  const Bytes cuerpo = encode_message(m);
  co_return co_await write_frame(flujo, cuerpo);
}

// Same header as `write_frame`: a 5-byte body gives 05 00 00 00 followed by the body.
Bytes frame_bytes(const Mensaje& m) {
  const Bytes c = encode_message(m);
  const auto n = static_cast<std::uint32_t>(c.size());
  Bytes out(4 + c.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(c.begin(), c.end(), out.begin() + 4);
  return out;
}

}  // namespace kv::proto
