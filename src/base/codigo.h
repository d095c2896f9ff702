// Short codes and full addresses: the two written forms of a computer's public key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv {

using LlavePublica = std::array<std::uint8_t, 32>;

// The 46 code signs; a sign's position is its value. Case matters.
inline constexpr std::string_view ALFABETO_CODIGO = "ABCDEFGHJKLMNPQRSTUVWXYZabdefghjmnqrty23456789";
// z-base-32, lower case only.
inline constexpr std::string_view ALFABETO_ZBASE32 = "ybndrfg8ejkmcpqxot1uwisza345h769";
inline constexpr std::uint8_t VARIANTES_CODIGO = 16;

// The 12-sign code of `llave` under `variante`, without separators.
std::string derive_short_code(const LlavePublica& llave, std::uint8_t variante);

// True when `codigo` (12 signs, no separators) is the key's code under a variant 0..15.
bool code_matches_key(const LlavePublica& llave, std::string_view codigo);

// The text in groups of three joined by "-".
std::string format_code(std::string_view codigo);

// The 12-sign code typed in `texto` (spaces and hyphens removed), or none.
std::optional<std::string> normalize_code(std::string_view texto);

// The code text to show for a history entry with these `codigo` and `id` (maybe empty).
std::string entry_code_text(std::string_view codigo, std::string_view id);

// The public key typed in `texto`: a 52-sign address, or the transport's 64-hex or
// RFC 4648 base32 text. The error asks for the other computer's code or address.
Resultado<LlavePublica> parse_peer_address(std::string_view texto);

// The 52-sign z-base-32 text of `llave`.
std::string address_text(const LlavePublica& llave);

// Strict z-base-32 decoding of exactly 52 lower-case signs with zero trailing bits.
std::optional<LlavePublica> decode_address_text(std::string_view texto);

// True when the 32 bytes are a valid Ed25519 public key (a point of the curve).
bool es_llave_valida(const LlavePublica& llave);

// The transport's text of `llave`: RFC 4648 base32 in lower case, no padding (52 signs).
std::string transport_text(const LlavePublica& llave);

// 64 hex digits or 52 RFC 4648 base32 signs, either case; none otherwise or when not a curve point.
std::optional<LlavePublica> parse_transport_text(std::string_view texto);

// Exactly 32 bytes that are a curve point.
std::optional<LlavePublica> key_from_bytes(std::span<const std::uint8_t> bytes);

// Lower-case hex, and its strict inverse (exactly 2 × N digits, either case).
std::string hex(const std::uint8_t* datos, std::size_t n);
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) {
  return hex(a.data(), N);
}
std::optional<std::string> desde_hex(std::string_view texto);

}  // namespace kv
