// The relay over TCP: every relay message (the same bytes as one UDP datagram of paquetes.h,
// signatures included) travels as one frame, length (4 bytes, big-endian) ‖ message. A length
// of 0 or above the largest relay message is invalid and ends the stream. Pure, no I/O.
//
// Shared by the endpoint and by kivotel-servidor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transporte/paquetes.h"

namespace kv::net {

inline constexpr std::size_t CABECERA_TRAMA = 4;
inline constexpr std::size_t MAX_MENSAJE_TRAMA = CABECERA_RELEVO + MAX_CARGA_RELEVO;  // a full SEND/RECV

// Writes the 4-byte length of a message of `largo` bytes at `out`.
void escribir_largo_trama(std::uint8_t* out, std::size_t largo) noexcept;
// Appends one frame holding `mensaje` (1 to MAX_MENSAJE_TRAMA bytes; others are a programming error).
void escribir_trama(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> mensaje);

struct Trama {
  enum class Estado : std::uint8_t { Completa, Incompleta, Invalida };
  Estado estado = Estado::Incompleta;
  std::span<const std::uint8_t> mensaje;  // Completa: the message, inside the input
  std::size_t consumido = 0;              // Completa: bytes of the input the frame took
};

// The first frame at the start of `in`: complete, still incomplete, or invalid (a length of 0
// or above MAX_MENSAJE_TRAMA, known as soon as the 4 length bytes are there).
Trama leer_trama(std::span<const std::uint8_t> in) noexcept;

// Cuts a byte stream that arrives in arbitrary pieces into messages. It keeps at most one
// unfinished frame (MAX_MENSAJE_TRAMA + 4 bytes), whatever the input.
class LectorTramas {
 public:
  // Appends to `mensajes` every message completed by `datos`, in order; the spans point into
  // `datos` or into this reader and stay valid until the next call. False once the stream is
  // invalid: nothing more can be read from it.
  bool alimentar(std::span<std::uint8_t> datos, std::vector<std::span<std::uint8_t>>& mensajes);
  // A frame has begun and is not complete yet.
  bool a_medias() const noexcept { return !resto_.empty(); }

 private:
  std::vector<std::uint8_t> resto_;  // the unfinished frame, length bytes included
  std::vector<std::uint8_t> listo_;  // the last frame completed out of `resto_`
  bool invalido_ = false;
};

}  // namespace kv::net
