/*
 * Frames relay messages for a TCP stream as a 4-byte big-endian length followed by the message.
 * leer_trama only looks at the start of a buffer and never copies. LectorTramas builds on it to
 * cut a stream that arrives in arbitrary pieces: whole frames are handed out as spans straight
 * into the caller's input, and only a frame split across two pieces is copied into the reader's
 * own buffer. An invalid length poisons the reader for good.
 */
#include "transporte/tramas.h"

#include <algorithm>
#include <cstring>

#include "base/panico.h"

namespace kv::net {

namespace {

std::size_t largo_de(const std::uint8_t* p) noexcept {
  // Big-endian: the bytes 00 00 01 2C give 300.
  return (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | std::size_t(p[3]);
}

bool largo_valido(std::size_t n) noexcept { return n >= 1 && n <= MAX_MENSAJE_TRAMA; }

}  // namespace

void escribir_largo_trama(std::uint8_t* out, std::size_t largo) noexcept {
  out[0] = std::uint8_t(largo >> 24);
  out[1] = std::uint8_t(largo >> 16);
  out[2] = std::uint8_t(largo >> 8);
  out[3] = std::uint8_t(largo);
}

void escribir_trama(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> mensaje) {
  if (!largo_valido(mensaje.size())) panic("trama de relevo de tamaño imposible");
  const std::size_t base = out.size();
  out.resize(base + CABECERA_TRAMA + mensaje.size());
  escribir_largo_trama(out.data() + base, mensaje.size());
  std::memcpy(out.data() + base + CABECERA_TRAMA, mensaje.data(), mensaje.size());
}

Trama leer_trama(std::span<const std::uint8_t> in) noexcept {
  Trama t;
  if (in.size() < CABECERA_TRAMA) return t;
  const std::size_t n = largo_de(in.data());
  if (!largo_valido(n)) {
    t.estado = Trama::Estado::Invalida;
    return t;
  }
  // Cannot underflow: the size was checked against CABECERA_TRAMA above.
  if (in.size() - CABECERA_TRAMA < n) return t;
  t.estado = Trama::Estado::Completa;
  t.mensaje = in.subspan(CABECERA_TRAMA, n);
  t.consumido = CABECERA_TRAMA + n;
  return t;
}

bool LectorTramas::alimentar(std::span<std::uint8_t> datos, std::vector<std::span<std::uint8_t>>& mensajes) {
  if (invalido_) return false;
  // First finish the frame left over from the previous piece.
  if (!resto_.empty()) {
    while (!datos.empty()) {
      // Take only what this frame still needs: its length first, then its message.
      std::size_t falta = CABECERA_TRAMA - std::min(resto_.size(), CABECERA_TRAMA);
      // Once the length is known, falta is the rest of the message. With a length of 300 and 10
      // bytes held, it is 4 + 300 - 10 = 294. A length of 0 gives falta 0, and leer_trama then
      // reports it invalid.
      if (falta == 0) falta = CABECERA_TRAMA + largo_de(resto_.data()) - resto_.size();
      const std::size_t k = std::min(falta, datos.size());
      resto_.insert(resto_.end(), datos.begin(), datos.begin() + std::ptrdiff_t(k));
      datos = datos.subspan(k);
      const Trama t = leer_trama(resto_);
      if (t.estado == Trama::Estado::Invalida) {
        invalido_ = true;
        return false;
      }
      if (t.estado == Trama::Estado::Completa) {
        // The swap keeps the finished frame alive in listo_, so the span pushed below stays valid
        // until the next call. resto_ then reuses the old buffer of listo_.
        listo_.swap(resto_);
        resto_.clear();
        mensajes.push_back(std::span(listo_).subspan(CABECERA_TRAMA));
        break;
      }
    }
    if (!resto_.empty()) return true;  // still unfinished: `datos` is used up
  }
  // Whole frames straight out of the input, without copying.
  for (;;) {
    const Trama t = leer_trama(datos);
    if (t.estado == Trama::Estado::Invalida) {
      invalido_ = true;
      return false;
    }
    if (t.estado == Trama::Estado::Incompleta) break;
    // The span is cut from datos rather than taken from t.mensaje, because the caller gets mutable
    // spans and t.mensaje is const.
    mensajes.push_back(datos.subspan(CABECERA_TRAMA, t.mensaje.size()));
    datos = datos.subspan(t.consumido);
  }
  // What is left is an incomplete frame, possibly empty. It is copied because datos is only
  // borrowed for this call.
  resto_.assign(datos.begin(), datos.end());  // at most one unfinished frame
  return true;
}

}  // namespace kv::net
