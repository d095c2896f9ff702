// The compact binary body: varints, zigzag, bools, options, texts, characters and lists,
// plus the whole-`Mensaje` encoder and decoder. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "proto/mensaje.h"

namespace kv::proto {

// Appends encoded values to a byte buffer. Always writes the shortest varint form.
class Escritor {
 public:
  void varint(std::uint64_t v);
  void u32(std::uint32_t v) { varint(v); }
  void u64(std::uint64_t v) { varint(v); }
  void i32(std::int32_t v);
  void byte(std::uint8_t v) { buf_.push_back(v); }
  void booleano(bool v) { buf_.push_back(v ? 1 : 0); }
  void f32(float v);
  void texto(std::string_view s);
  void caracter(char32_t c);
  void bytes(std::span<const std::uint8_t> b);

  const Bytes& datos() const noexcept { return buf_; }
  Bytes tomar() noexcept { return std::move(buf_); }

 private:
  Bytes buf_;
};

// Reads encoded values from a body. Every method refuses by returning an error; a refusal
// leaves the reader in no defined position (the caller stops).
class Lector {
 public:
  explicit Lector(std::span<const std::uint8_t> datos) : d_(datos) {}

  kv::Resultado<std::uint32_t> u32();  // at most 5 bytes, fifth ≤ 0x0F
  kv::Resultado<std::uint64_t> u64();  // at most 10 bytes, tenth ≤ 0x01
  kv::Resultado<std::uint64_t> longitud() { return u64(); }
  kv::Resultado<std::int32_t> i32();
  kv::Resultado<std::uint8_t> byte();
  kv::Resultado<bool> booleano();
  kv::Resultado<float> f32();
  // A text of valid UTF-8 only, of at most `max_bytes`: a longer one is refused by its length,
  // before its bytes are taken (`que` names the field in the error).
  kv::Resultado<std::string> texto(std::size_t max_bytes = SIZE_MAX, std::string_view que = "texto");
  kv::Resultado<char32_t> caracter();  // count 1..4, valid UTF-8, first character taken
  kv::Resultado<Bytes> bytes();
  // The option byte: true when a value follows.
  kv::Resultado<bool> opcion();
  // A variant index no greater than `ultimo`; `que` names the enumeration in the error.
  kv::Resultado<std::uint32_t> indice(std::uint32_t ultimo, std::string_view que);
  // A list's count: refused above `maximo` (`que` names the items in the error) and when the
  // bytes left cannot hold that many items of at least `bytes_por_elemento` each. A count this
  // returns may size a buffer.
  kv::Resultado<std::size_t> cuenta(std::size_t maximo, std::size_t bytes_por_elemento, std::string_view que);

  std::size_t restantes() const noexcept { return d_.size() - pos_; }

 private:
  kv::Resultado<std::span<const std::uint8_t>> tomar(std::uint64_t n);
  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
};

// The body of `m`: its kind tag, then its fields in wire order.
Bytes encode_message(const Mensaje& m);

// One `Mensaje` from a body; bytes after it are ignored.
kv::Resultado<Mensaje> decode_message(std::span<const std::uint8_t> cuerpo);

// `b` cut to what every reader accepts, for the welcome a computer sends about itself: its
// first MAX_PANTALLAS screens (in capture order, so that `ElegirPantalla` keeps its meaning) and
// every name cut to MAX_BYTES_NOMBRE bytes at a character boundary.
void acotar_bienvenida(Bienvenida& b);

}  // namespace kv::proto
