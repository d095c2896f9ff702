/*
 * Encodes protocol messages to byte bodies and decodes them back. Escritor appends base-128
 * varints, zigzag signed integers, little-endian floats and length-prefixed text. Lector reads the
 * same forms from a span, advancing a position and checking bounds, overlong numbers, UTF-8 and
 * size caps. encode_message writes the tag from etiqueta followed by the variant's fields.
 * decode_message reads the tag and hands off to leer_cuerpo, which must read fields in exactly the
 * order escribir_cuerpo writes them. Every decode error is built by mal_formado.
 */
#include "proto/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "base/texto.h"

namespace kv::proto {

namespace {

// All decode errors share one fixed message and carry the specific detail as their only extra
// item, so callers can tell them apart only by that detail.
kv::Error mal_formado(std::string detalle) { return kv::Error("mensaje mal formado", {std::move(detalle)}); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Escritor

void Escritor::varint(std::uint64_t v) {
  // Emits 7 bits per byte, low group first, setting the high bit while more groups follow. For
  // example, 300 becomes 0xAC 0x02.
  while (v >= 0x80) {
    buf_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  buf_.push_back(static_cast<std::uint8_t>(v));
}

void Escritor::i32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  // Zigzag: in C++20, v >> 31 is an arithmetic shift, so it is all ones for negatives. That maps
  // -1 to 1, 1 to 2 and -2 to 3, so small magnitudes of either sign stay one byte long.
  varint((u << 1) ^ static_cast<std::uint32_t>(v >> 31));
}

void Escritor::f32(float v) {
  const auto u = std::bit_cast<std::uint32_t>(v);
  // Writes the bytes least significant first regardless of host byte order; Lector::f32
  // reassembles them in the same order.
  for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

void Escritor::texto(std::string_view s) {
  varint(s.size());
  buf_.insert(buf_.end(), s.begin(), s.end());
}

void Escritor::caracter(char32_t c) {
  std::string s;
  // The scalar goes out as length-prefixed UTF-8 text, which is why Lector::caracter accepts a
  // length of 1 to 4 bytes.
  anadir_utf8(s, c);
  texto(s);
}

void Escritor::bytes(std::span<const std::uint8_t> b) {
  varint(b.size());
  buf_.insert(buf_.end(), b.begin(), b.end());
}

// ---------------------------------------------------------------------------------------------
// Lector

kv::Resultado<std::span<const std::uint8_t>> Lector::tomar(std::uint64_t n) {
  // The length is compared with restantes() while still 64-bit, before narrowing to size_t, so a
  // huge declared length is rejected rather than truncated. The returned span views the input and
  // stays valid only while that buffer does.
  if (n > restantes()) return std::unexpected(mal_formado("el cuerpo termina antes de tiempo"));
  auto s = d_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return s;
}

kv::Resultado<std::uint32_t> Lector::u32() {
  std::uint32_t v = 0;
  // At most 5 bytes are read. The fifth supplies only bits 28 to 31, so any value above 0x0F,
  // including one with the continuation bit set, would overflow and is rejected. Non-minimal forms
  // such as 0x80 0x00 still decode, in that case to 0.
  for (int i = 0; i < 5; ++i) {
    if (pos_ >= d_.size()) return std::unexpected(mal_formado("el cuerpo termina dentro de un número"));
    const std::uint8_t b = d_[pos_++];
    if (i == 4) {
      if (b > 0x0F) return std::unexpected(mal_formado("número de 32 bits demasiado largo"));
      return v | (static_cast<std::uint32_t>(b) << 28);
    }
    v |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return v;  // not reached
}

kv::Resultado<std::uint64_t> Lector::u64() {
  std::uint64_t v = 0;
  // Same scheme as u32 with 10 bytes. The tenth byte supplies only bit 63, so it may be 0 or 1.
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= d_.size()) return std::unexpected(mal_formado("el cuerpo termina dentro de un número"));
    const std::uint8_t b = d_[pos_++];
    if (i == 9) {
      if (b > 0x01) return std::unexpected(mal_formado("número de 64 bits demasiado largo"));
      return v | (static_cast<std::uint64_t>(b) << 63);
    }
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return v;  // not reached
}

kv::Resultado<std::int32_t> Lector::i32() {
  auto u = u32();
  if (!u) return std::unexpected(u.error());
  // Undoes zigzag: ~(u & 1) + 1 is 0 for even inputs and all ones for odd ones. For example, 3
  // gives 1 ^ 0xFFFFFFFF, which is -2.
  return static_cast<std::int32_t>((*u >> 1) ^ (~(*u & 1) + 1));
}

kv::Resultado<std::uint8_t> Lector::byte() {
  auto s = tomar(1);
  if (!s) return std::unexpected(s.error());
  return (*s)[0];
}

// Only 0 and 1 are accepted. Any other byte is an error rather than being taken as true.
kv::Resultado<bool> Lector::booleano() {
  auto b = byte();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return std::unexpected(mal_formado(fmt::format("valor lógico inválido ({})", *b)));
  return *b == 1;
}

// Reads the same byte form as booleano but reports a different error, and marks whether an
// optional field follows.
kv::Resultado<bool> Lector::opcion() {
  auto b = byte();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return std::unexpected(mal_formado(fmt::format("marca de opción inválida ({})", *b)));
  return *b == 1;
}

kv::Resultado<float> Lector::f32() {
  auto s = tomar(4);
  if (!s) return std::unexpected(s.error());
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<std::uint32_t>((*s)[static_cast<std::size_t>(i)]) << (8 * i);
  return std::bit_cast<float>(u);
}

kv::Resultado<std::string> Lector::texto(std::size_t max_bytes, std::string_view que) {
  auto n = u64();
  if (!n) return std::unexpected(n.error());
  // The declared length is checked against the cap before tomar, so an oversized text fails
  // without consuming its bytes. Its varint prefix has already been read at that point.
  if (*n > max_bytes)
    return std::unexpected(mal_formado(fmt::format("{}: {} bytes, más de {}", que, *n, max_bytes)));
  auto s = tomar(*n);
  if (!s) return std::unexpected(s.error());
  if (!es_utf8(*s)) return std::unexpected(mal_formado("texto que no es UTF-8"));
  return std::string(reinterpret_cast<const char*>(s->data()), s->size());
}

kv::Resultado<char32_t> Lector::caracter() {
  auto n = u64();
  if (!n) return std::unexpected(n.error());
  // A zero length or one above 4 cannot hold a single UTF-8 scalar. After validation,
  // siguiente_escalar decodes starting at index 0.
  if (*n == 0 || *n > 4) return std::unexpected(mal_formado(fmt::format("carácter de {} bytes", *n)));
  auto s = tomar(*n);
  if (!s) return std::unexpected(s.error());
  if (!es_utf8(*s)) return std::unexpected(mal_formado("carácter que no es UTF-8"));
  std::string_view v(reinterpret_cast<const char*>(s->data()), s->size());
  std::size_t i = 0;
  return siguiente_escalar(v, i);
}

kv::Resultado<Bytes> Lector::bytes() {
  auto n = u64();
  if (!n) return std::unexpected(n.error());
  // No cap applies beyond the remaining body, since tomar fails when the length exceeds it.
  auto s = tomar(*n);
  if (!s) return std::unexpected(s.error());
  return Bytes(s->begin(), s->end());
}

// Accepts 0 through ultimo inclusive, so indice(16, ...) allows 17 values.
kv::Resultado<std::uint32_t> Lector::indice(std::uint32_t ultimo, std::string_view que) {
  auto v = u32();
  if (!v) return std::unexpected(v.error());
  if (*v > ultimo) return std::unexpected(mal_formado(fmt::format("{} desconocido ({})", que, *v)));
  return *v;
}

kv::Resultado<std::size_t> Lector::cuenta(std::size_t maximo, std::size_t bytes_por_elemento,
                                          std::string_view que) {
  auto n = u64();
  if (!n) return std::unexpected(n.error());
  if (*n > maximo) return std::unexpected(mal_formado(fmt::format("{}: {}, más de {}", que, *n, maximo)));
  // Rejects counts that could not fit in the bytes left at bytes_por_elemento each, before the
  // caller reserves space. For example, with 10 bytes left and 4 per element, at most 2 are
  // allowed. The max with 1 avoids dividing by zero.
  if (*n > restantes() / std::max<std::size_t>(bytes_por_elemento, 1))
    return std::unexpected(mal_formado("el cuerpo termina antes de tiempo"));
  return static_cast<std::size_t>(*n);
}

// ---------------------------------------------------------------------------------------------
// Mensaje

namespace {

// The type goes first as a u32. Only Caracter and Funcion carry a payload, and leer_tecla reads
// them under the same conditions.
void escribir(Escritor& e, const Tecla& t) {
  e.u32(static_cast<std::uint32_t>(t.tipo));
  if (t.tipo == Tecla::Tipo::Caracter) e.caracter(t.caracter);
  if (t.tipo == Tecla::Tipo::Funcion) e.byte(t.funcion);
}

// Each overload's field order is the wire format and must match the corresponding case in
// leer_cuerpo.
void escribir_cuerpo(Escritor& e, const Saludo& m) {
  e.u32(m.version);
  e.texto(m.tecnico);
  e.texto(m.clave);
  e.u32(m.textura_max);
  e.texto(m.codigo);
}
void escribir_cuerpo(Escritor& e, const Puntero& m) {
  e.f32(m.x);
  e.f32(m.y);
}
void escribir_cuerpo(Escritor& e, const Clic& m) {
  e.u32(static_cast<std::uint32_t>(m.boton));
  e.booleano(m.pulsado);
  e.f32(m.x);
  e.f32(m.y);
}
void escribir_cuerpo(Escritor& e, const Rueda& m) {
  e.i32(m.horizontal);
  e.i32(m.vertical);
}
void escribir_cuerpo(Escritor& e, const Modificadores& m) {
  e.booleano(m.control);
  e.booleano(m.shift);
  e.booleano(m.alt);
  e.booleano(m.meta);
}
void escribir_cuerpo(Escritor& e, const EventoTecla& m) {
  escribir(e, m.tecla);
  e.booleano(m.pulsado);
}
void escribir_cuerpo(Escritor& e, const Texto& m) { e.texto(m.texto); }
void escribir_cuerpo(Escritor& e, const ElegirPantalla& m) { e.u32(m.indice); }
void escribir_cuerpo(Escritor& e, const Bienvenida& m) {
  e.texto(m.equipo);
  // The screen count is a plain varint, and the decoder reads it through cuenta with MAX_PANTALLAS
  // as the cap.
  e.varint(m.pantallas.size());
  for (const auto& p : m.pantallas) {
    e.texto(p.nombre);
    e.u32(p.ancho);
    e.u32(p.alto);
    e.booleano(p.principal);
  }
  e.booleano(m.control);
  e.booleano(m.archivos);
  e.booleano(m.portapapeles);
  e.texto(m.sistema);
  e.booleano(m.recordado);
}
void escribir_cuerpo(Escritor& e, const Rechazo& m) { e.texto(m.motivo); }
void escribir_cuerpo(Escritor& e, const Portapapeles& m) { e.texto(m.texto); }
void escribir_cuerpo(Escritor&, const Fin&) {}
void escribir_cuerpo(Escritor& e, const Chat& m) { e.texto(m.texto); }
void escribir_cuerpo(Escritor& e, const Resolucion& m) { e.u32(m.valor); }
void escribir_cuerpo(Escritor& e, const InfoRed& m) {
  // Each field is compared with 0, so any nonzero value is sent as true, and a decoded message
  // holds only the flag values.
  e.booleano(m.informe != 0);
  e.booleano(m.udp != 0);
  e.booleano(m.ipv6 != 0);
  e.booleano(m.nat_estricto != 0);
  e.booleano(m.firewall != 0);
}
void escribir_cuerpo(Escritor& e, const Ejecutar& m) {
  e.u32(m.id);
  e.texto(m.comando);
}
void escribir_cuerpo(Escritor& e, const Resultado& m) {
  e.u32(m.id);
  e.texto(m.salida);
  // A flag byte precedes the exit code, and the code follows only when the flag is set; the
  // decoder reads the flag with opcion.
  e.booleano(m.codigo.has_value());
  if (m.codigo) e.i32(*m.codigo);
}

// Unwraps a field read or leaves the enclosing function with its error.
#define KV_LEER(destino, expr)                                    \
  do {                                                            \
    auto kv_r_ = (expr);                                          \
    if (!kv_r_) return std::unexpected(std::move(kv_r_).error()); \
    destino = std::move(*kv_r_);                                  \
  } while (0)

kv::Resultado<Tecla> leer_tecla(Lector& l) {
  Tecla t;
  std::uint32_t i = 0;
  // Values above 16 are rejected before the cast, so t.tipo only ever holds numbers 0 to 16.
  KV_LEER(i, l.indice(16, "tecla"));
  t.tipo = static_cast<Tecla::Tipo>(i);
  if (t.tipo == Tecla::Tipo::Caracter) KV_LEER(t.caracter, l.caracter());
  if (t.tipo == Tecla::Tipo::Funcion) KV_LEER(t.funcion, l.byte());
  return t;
}

// The case numbers must equal the numbers etiqueta gives each variant, because encode_message
// writes that tag and this switch reads it back.
kv::Resultado<Mensaje> leer_cuerpo(Lector& l, std::uint32_t tag) {
  switch (tag) {
    case 0: {
      Saludo m;
      KV_LEER(m.version, l.u32());
      KV_LEER(m.tecnico, l.texto());
      KV_LEER(m.clave, l.texto());
      KV_LEER(m.textura_max, l.u32());
      KV_LEER(m.codigo, l.texto());
      return m;
    }
    case 1: {
      Puntero m;
      KV_LEER(m.x, l.f32());
      KV_LEER(m.y, l.f32());
      return m;
    }
    case 2: {
      Clic m;
      std::uint32_t b = 0;
      KV_LEER(b, l.indice(2, "botón"));
      m.boton = static_cast<Boton>(b);
      KV_LEER(m.pulsado, l.booleano());
      KV_LEER(m.x, l.f32());
      KV_LEER(m.y, l.f32());
      return m;
    }
    case 3: {
      Rueda m;
      KV_LEER(m.horizontal, l.i32());
      KV_LEER(m.vertical, l.i32());
      return m;
    }
    case 4: {
      Modificadores m;
      KV_LEER(m.control, l.booleano());
      KV_LEER(m.shift, l.booleano());
      KV_LEER(m.alt, l.booleano());
      KV_LEER(m.meta, l.booleano());
      return m;
    }
    case 5: {
      EventoTecla m;
      KV_LEER(m.tecla, leer_tecla(l));
      KV_LEER(m.pulsado, l.booleano());
      return m;
    }
    case 6: {
      Texto m;
      KV_LEER(m.texto, l.texto());
      // Typed text is bounded twice: by texto's byte limit and by its count of Unicode scalars.
      if (contar_escalares(m.texto) > MAX_CARACTERES_TEXTO)
        return std::unexpected(
            mal_formado(fmt::format("texto para teclear de más de {} caracteres", MAX_CARACTERES_TEXTO)));
      return m;
    }
    case 7: {
      ElegirPantalla m;
      KV_LEER(m.indice, l.u32());
      return m;
    }
    case 8: {
      Bienvenida m;
      KV_LEER(m.equipo, l.texto(MAX_BYTES_NOMBRE, "nombre del equipo"));
      // Every screen takes at least 4 bytes (an empty name, two one-byte sides, a flag).
      std::size_t n = 0;
      KV_LEER(n, l.cuenta(MAX_PANTALLAS, 4, "pantallas"));
      // The reservation is bounded both by MAX_PANTALLAS and by the remaining body, as cuenta has
      // checked.
      m.pantallas.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        Pantalla p;
        KV_LEER(p.nombre, l.texto(MAX_BYTES_NOMBRE, "nombre de pantalla"));
        KV_LEER(p.ancho, l.u32());
        KV_LEER(p.alto, l.u32());
        KV_LEER(p.principal, l.booleano());
        m.pantallas.push_back(std::move(p));
      }
      KV_LEER(m.control, l.booleano());
      KV_LEER(m.archivos, l.booleano());
      KV_LEER(m.portapapeles, l.booleano());
      KV_LEER(m.sistema, l.texto(MAX_BYTES_NOMBRE, "nombre del sistema"));
      KV_LEER(m.recordado, l.booleano());
      return m;
    }
    case 9: {
      Rechazo m;
      KV_LEER(m.motivo, l.texto(MAX_BYTES_MOTIVO, "motivo del rechazo"));
      return m;
    }
    case 10: {
      Portapapeles m;
      KV_LEER(m.texto, l.texto(MAX_BYTES_PORTAPAPELES, "texto del portapapeles"));
      return m;
    }
    case 11:
      // Fin has no body, matching its empty escribir_cuerpo.
      return Fin{};
    case 12: {
      Chat m;
      KV_LEER(m.texto, l.texto());
      return m;
    }
    case 13: {
      Resolucion m;
      KV_LEER(m.valor, l.u32());
      return m;
    }
    case 14: {
      InfoRed m;
      bool b = false;
      // Each flag is read into the bool b first and then assigned to its field, mirroring the
      // comparison with 0 on the writing side.
      KV_LEER(b, l.booleano());
      m.informe = b;
      KV_LEER(b, l.booleano());
      m.udp = b;
      KV_LEER(b, l.booleano());
      m.ipv6 = b;
      KV_LEER(b, l.booleano());
      m.nat_estricto = b;
      KV_LEER(b, l.booleano());
      m.firewall = b;
      return m;
    }
    case 15: {
      Ejecutar m;
      KV_LEER(m.id, l.u32());
      KV_LEER(m.comando, l.texto());
      return m;
    }
    case 16: {
      Resultado m;
      KV_LEER(m.id, l.u32());
      KV_LEER(m.salida, l.texto(MAX_BYTES_SALIDA, "salida del comando"));
      bool hay = false;
      KV_LEER(hay, l.opcion());
      if (hay) {
        std::int32_t c = 0;
        KV_LEER(c, l.i32());
        m.codigo = c;
      }
      return m;
    }
    default:
      return std::unexpected(mal_formado(fmt::format("tipo de mensaje desconocido ({})", tag)));
  }
}

#undef KV_LEER

}  // namespace

// The output is the tag varint followed by the body, with no overall length or framing added here.
Bytes encode_message(const Mensaje& m) {
  Escritor e;
  e.u32(etiqueta(m));
  std::visit([&e](const auto& v) { escribir_cuerpo(e, v); }, m);
  return e.tomar();
}

// Estimates memory held by a message: sizeof(Mensaje), plus string sizes (not capacities), plus
// sizeof and the name size of each screen. Variants with no strings count only sizeof(Mensaje).
std::size_t bytes_retenidos(const Mensaje& m) {
  std::size_t n = sizeof(Mensaje);
  auto textos = [&n](const auto&... t) { ((n += t.size()), ...); };
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Saludo>) {
          textos(v.tecnico, v.clave, v.codigo);
        } else if constexpr (std::is_same_v<V, Bienvenida>) {
          textos(v.equipo, v.sistema);
          for (const auto& p : v.pantallas) n += sizeof(p) + p.nombre.size();
        } else if constexpr (std::is_same_v<V, Texto> || std::is_same_v<V, Portapapeles> ||
                             std::is_same_v<V, Chat>) {
          textos(v.texto);
        } else if constexpr (std::is_same_v<V, Rechazo>) {
          textos(v.motivo);
        } else if constexpr (std::is_same_v<V, Ejecutar>) {
          textos(v.comando);
        } else if constexpr (std::is_same_v<V, Resultado>) {
          textos(v.salida);
        }
      },
      m.base());
  return n;
}

void acotar_bienvenida(Bienvenida& b) {
  // Each string is shrunk to the length of the prefix cortar_bytes returns for MAX_BYTES_NOMBRE,
  // and the screen list is cut to MAX_PANTALLAS. These are the same limits case 8 of leer_cuerpo
  // enforces, so a trimmed Bienvenida meets them.
  auto acotar = [](std::string& s) { s.resize(cortar_bytes(s, MAX_BYTES_NOMBRE).size()); };
  acotar(b.equipo);
  acotar(b.sistema);
  if (b.pantallas.size() > MAX_PANTALLAS) b.pantallas.resize(MAX_PANTALLAS);
  for (auto& p : b.pantallas) acotar(p.nombre);
}

// Bytes left after the last field of the body are not examined, so the decode still succeeds when
// some remain.
kv::Resultado<Mensaje> decode_message(std::span<const std::uint8_t> cuerpo) {
  Lector l(cuerpo);
  auto tag = l.indice(ULTIMA_ETIQUETA, "tipo de mensaje");
  if (!tag) return std::unexpected(tag.error());
  return leer_cuerpo(l, *tag);
}

}  // namespace kv::proto
