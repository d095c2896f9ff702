/*
 * Converts Ed25519 public keys between their 32 bytes and the texts people type or the transport
 * sends. Short codes come from a SHA-256 digest of a prefix, the key and a variant byte; they
 * cannot be turned back into a key, only checked against one. Full addresses use z-base-32, and
 * transport text uses lower-case RFC 4648 base32 or hex. parse_peer_address, parse_transport_text
 * and key_from_bytes return a key only after it passes the curve-point check, and libsodium is
 * initialised lazily before its first use.
 */
#include "base/codigo.h"

#include <sodium.h>

#include <cstring>

#include "base/panico.h"
#include "base/prefijos.h"

namespace kv {
namespace {

void iniciar_sodium() {
  // The function-local static runs sodium_init once; a failure is remembered and panics on this
  // and every later call.
  static const bool listo = sodium_init() >= 0;
  if (!listo) panic("libsodium no se pudo iniciar");
}

int valor_en(std::string_view alfabeto, char c) {
  const auto p = alfabeto.find(c);
  return p == std::string_view::npos ? -1 : int(p);
}

// Decodes 5-bit signs (values from `valor`) into exactly 32 bytes; the 4 trailing bits must be 0.
template <class Valor>
std::optional<LlavePublica> decodificar_base32(std::string_view texto, Valor valor) {
  // 52 signs of 5 bits are 260 bits: 32 bytes (256 bits) plus 4 leftover bits, which must be zero
  // so that each key has exactly one text.
  if (texto.size() != 52) return std::nullopt;
  LlavePublica out{};
  std::uint32_t acumulado = 0;
  int bits = 0;
  std::size_t n = 0;
  for (char c : texto) {
    const int v = valor(c);
    if (v < 0) return std::nullopt;
    // The accumulator never holds more than 12 bits: at most 7 carried over plus 5 new, trimmed
    // after each byte taken out.
    acumulado = (acumulado << 5) | std::uint32_t(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = std::uint8_t(acumulado >> bits);
      acumulado &= (1u << bits) - 1;
    }
  }
  if (n != 32 || acumulado != 0) return std::nullopt;
  return out;
}

// The 52 signs of `llave` in the 32-sign `alfabeto`, the last one padded with zero bits.
std::string codificar_base32(const LlavePublica& llave, std::string_view alfabeto) {
  std::string out;
  out.reserve(52);
  std::uint32_t acumulado = 0;
  int bits = 0;
  for (std::uint8_t b : llave) {
    acumulado = (acumulado << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alfabeto[(acumulado >> bits) & 31];
    }
    acumulado &= (1u << bits) - 1;
  }
  // 32 bytes are 256 bits: 51 full signs use 255, and the last bit is shifted up by 4 to fill a
  // 52nd sign.
  if (bits > 0) out += alfabeto[(acumulado << (5 - bits)) & 31];
  return out;
}

// RFC 4648 base32 in lower case.
constexpr std::string_view ALFABETO_BASE32 = "abcdefghijklmnopqrstuvwxyz234567";

}  // namespace

std::string derive_short_code(const LlavePublica& llave, std::uint8_t variante) {
  iniciar_sodium();
  // Prefix, then the 32 key bytes, then the variant byte; changing the variant changes the digest,
  // so one key has up to 16 different codes.
  std::uint8_t mensaje[PREFIJO_CODIGO.size() + 32 + 1];
  std::memcpy(mensaje, PREFIJO_CODIGO.data(), PREFIJO_CODIGO.size());
  std::memcpy(mensaje + PREFIJO_CODIGO.size(), llave.data(), 32);
  mensaje[sizeof mensaje - 1] = variante;
  std::uint8_t resumen[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(resumen, mensaje, sizeof mensaje);

  // 46^12 is about 9.0e19, more than 2^64 (about 1.8e19), so 128 bits of the digest are taken;
  // __extension__ lets GCC accept the non-standard __int128 under pedantic warnings.
  __extension__ unsigned __int128 n = 0;  // the first 16 digest bytes, big-endian
  for (int i = 0; i < 16; ++i) n = (n << 8) | resumen[i];
  std::string codigo;
  codigo.reserve(12);
  // Base-46 digits are emitted least significant first, so the first sign is n mod 46.
  for (int i = 0; i < 12; ++i) {
    codigo += ALFABETO_CODIGO[std::size_t(n % ALFABETO_CODIGO.size())];
    n /= ALFABETO_CODIGO.size();
  }
  return codigo;
}

bool code_matches_key(const LlavePublica& llave, std::string_view codigo) {
  // Every variant is tried, and the comparison is case-sensitive, so a code typed in the wrong
  // case never matches.
  if (codigo.size() != 12) return false;
  for (std::uint8_t v = 0; v < VARIANTES_CODIGO; ++v)
    if (derive_short_code(llave, v) == codigo) return true;
  return false;
}

std::string format_code(std::string_view codigo) {
  std::string out;
  // Example: "ABCDEFGHJKLM" becomes "ABC-DEF-GHJ-KLM"; a length that is not a multiple of three
  // leaves a short last group, as in "ABC-DE".
  for (std::size_t i = 0; i < codigo.size(); i += 3) {
    if (i > 0) out += '-';
    out.append(codigo.substr(i, 3));
  }
  return out;
}

std::optional<std::string> normalize_code(std::string_view texto) {
  std::string limpio;
  // Only spaces and hyphens are dropped; any other separator, or a sign in the wrong case, makes
  // the code invalid.
  for (char c : texto)
    if (c != ' ' && c != '-') limpio += c;
  if (limpio.size() != 12) return std::nullopt;
  for (char c : limpio)
    if (ALFABETO_CODIGO.find(c) == std::string_view::npos) return std::nullopt;
  return limpio;
}

std::string entry_code_text(std::string_view codigo, std::string_view id) {
  // A stored code wins; otherwise the code is derived from the id under variant 0, and an id that
  // is no address gives an empty text.
  if (!codigo.empty()) return std::string(codigo);
  auto llave = parse_peer_address(id);
  if (!llave) return {};
  return format_code(derive_short_code(*llave, 0));
}

std::string address_text(const LlavePublica& llave) { return codificar_base32(llave, ALFABETO_ZBASE32); }

std::optional<LlavePublica> decode_address_text(std::string_view texto) {
  return decodificar_base32(texto, [](char c) { return valor_en(ALFABETO_ZBASE32, c); });
}

bool es_llave_valida(const LlavePublica& llave) {
  iniciar_sodium();
  // Rejects small-order points and encodings that are not on the curve.
  return crypto_core_ed25519_is_valid_point(llave.data()) == 1;
}

Resultado<LlavePublica> parse_peer_address(std::string_view texto) {
  std::string limpio;
  // Keeps digits and letters, lower-casing capitals, and drops everything else, so separators and
  // punctuation typed by the user do not matter to either decoding.
  for (char c : texto) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))
      limpio += c;
    else if (c >= 'A' && c <= 'Z')
      limpio += char(c - 'A' + 'a');
  }
  // The z-base-32 reading is kept only when it is also a curve point; otherwise the same text is
  // tried as transport text.
  if (auto k = decode_address_text(limpio); k && es_llave_valida(*k)) return *k;
  if (auto k = parse_transport_text(limpio)) return *k;
  return fallo("Escriba el código del otro equipo o su dirección completa.");
}

std::string transport_text(const LlavePublica& llave) { return codificar_base32(llave, ALFABETO_BASE32); }

std::optional<LlavePublica> parse_transport_text(std::string_view texto) {
  // Exactly 64 signs are read only as hex: a bad digit fails without any base32 attempt.
  if (texto.size() == 64) {
    const auto b = desde_hex(texto);
    if (!b) return std::nullopt;
    return key_from_bytes({reinterpret_cast<const std::uint8_t*>(b->data()), b->size()});
  }
  const auto k = decodificar_base32(texto, [](char c) -> int {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return valor_en(ALFABETO_BASE32, c);
  });
  if (k && es_llave_valida(*k)) return k;
  return std::nullopt;
}

std::optional<LlavePublica> key_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return std::nullopt;
  LlavePublica k;
  std::memcpy(k.data(), bytes.data(), 32);
  if (!es_llave_valida(k)) return std::nullopt;
  return k;
}

std::string hex(const std::uint8_t* datos, std::size_t n) {
  static constexpr char digitos[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digitos[datos[i] >> 4];
    out[2 * i + 1] = digitos[datos[i] & 15];
  }
  return out;
}

std::optional<std::string> desde_hex(std::string_view texto) {
  // An odd length fails, and an empty text gives an empty string.
  if (texto.size() % 2 != 0) return std::nullopt;
  auto valor = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(texto.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int a = valor(texto[2 * i]), b = valor(texto[2 * i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out[i] = char(a * 16 + b);
  }
  return out;
}

}  // namespace kv
