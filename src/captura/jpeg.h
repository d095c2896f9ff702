// The one thin wrapper around libjpeg: a baseline JFIF encoder with every setting pinned (the
// TurboJPEG front reads environment variables that would silently change the output, so it is
// not used), for the screen's tiles and for whole pictures such as the assistant's screenshot,
// and a decoder that refuses more than it is asked to accept.
//
// Threading: a coder is used by one thread at a time; keep one per thread and reuse it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/compartidos.h"

namespace kv::captura {

// Chroma sampling of an encoded picture: the tiles' rule (4:2:0 below quality 90, 4:4:4 from
// 90), or always 4:4:4.
enum class Croma : std::uint8_t { SegunCalidad, Completa };

// The largest side either coder takes (the format's own limit).
inline constexpr std::uint32_t LADO_MAXIMO_JPEG = 65500;

class CodificadorJpeg {
 public:
  CodificadorJpeg();
  ~CodificadorJpeg();
  CodificadorJpeg(const CodificadorJpeg&) = delete;
  CodificadorJpeg& operator=(const CodificadorJpeg&) = delete;

  // Encodes `ancho` × `alto` pixels (each side 1 … LADO_MAXIMO_JPEG) read from `rgba`, whose
  // rows lie `paso` bytes apart, four bytes per pixel R, G, B, A (alpha ignored). Baseline
  // sequential JFIF, Y Cb Cr, the Annex K quantisation tables scaled by `calidad` (1 … 100)
  // with IJG scaling and limited to 1 … 255, the standard Huffman tables, chroma sampled as
  // `croma` says, no restart markers. Replaces `salida`; false when the library failed. The
  // coder keeps its output buffer at the largest size it needed, so large pictures want a
  // coder of their own rather than a thread's tile coder.
  bool codificar(const std::uint8_t* rgba, std::size_t paso, std::uint32_t ancho, std::uint32_t alto,
                 std::uint8_t calidad, std::vector<std::uint8_t>& salida, Croma croma = Croma::SegunCalidad);

 private:
  struct Impl;
  std::unique_ptr<Impl> i_;
};

class DecodificadorJpeg {
 public:
  DecodificadorJpeg();
  ~DecodificadorJpeg();
  DecodificadorJpeg(const DecodificadorJpeg&) = delete;
  DecodificadorJpeg& operator=(const DecodificadorJpeg&) = delete;

  // Decodes `jpeg` into `salida` (RGBA, alpha 255) when its header announces at most
  // `max_ancho` × `max_alto` pixels; the size is checked before any pixel is decoded. False
  // for a larger picture and for any error or warning of the library (a truncated or corrupt
  // file is refused, never half painted).
  bool decodificar(std::span<const std::uint8_t> jpeg, std::uint32_t max_ancho, std::uint32_t max_alto,
                   ImagenRgba& salida);

 private:
  struct Impl;
  std::unique_ptr<Impl> i_;
};

// This thread's own coders, made on first use and kept for the thread's life.
CodificadorJpeg& codificador_del_hilo();
DecodificadorJpeg& decodificador_del_hilo();

}  // namespace kv::captura
