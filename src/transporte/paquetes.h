// Our own UDP messages beside QUIC on the one socket: relay control and forwarding, address
// discovery probes, and sealed path-check messages. Pure encode/decode, no I/O, no clock.
//
// Every message starts with 00 'K' 'V' 01 <type>. A QUIC long header never starts with 00, and
// the endpoint's connection IDs never start with 'K' 'V', so a short-header packet addressed to
// it never looks like ours either (the QUIC fixed bit cannot be relied on: peers may grease it).
//
// Shared by the endpoint and by kivotel-servidor (the relay): this is the wire format both speak.
#pragma once

#include <array>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/codigo.h"

namespace kv::net {

using Semilla = std::array<std::uint8_t, 32>;  // Ed25519 seed
using Firma = std::array<std::uint8_t, 64>;
using Nonce = std::array<std::uint8_t, 16>;
using IdTransaccion = std::array<std::uint8_t, 12>;
using Direccion = asio::ip::udp::endpoint;

inline constexpr std::array<std::uint8_t, 4> MAGIA{0x00, 'K', 'V', 0x01};
inline constexpr std::size_t CABECERA = 5;                     // magic + type
inline constexpr std::size_t CABECERA_RELEVO = CABECERA + 32;  // SEND/RECV: + key
inline constexpr std::size_t MAX_CARGA_RELEVO = 1500;          // largest forwarded payload
inline constexpr std::size_t TAM_HELLO = 96;                   // HELLO is padded to this size
inline constexpr std::size_t TAM_PROBE = 64;                   // PROBE is padded to this size
inline constexpr std::size_t MAX_CANDIDATOS = 32;

// Connection IDs we issue must not start with these bytes (see above).
inline constexpr std::uint8_t CID_PROHIBIDO_0 = 'K';

enum class Tipo : std::uint8_t {
  Hello = 0x01,
  Challenge = 0x02,
  Auth = 0x03,
  Welcome = 0x04,
  Send = 0x05,
  Recv = 0x06,
  Keepalive = 0x07,
  KeepaliveAck = 0x08,
  UnknownPeer = 0x09,
  Bye = 0x0A,
  Probe = 0x10,
  ProbeReply = 0x11,
  Camino = 0x20,
};

// What a datagram on the socket is.
enum class Clase : std::uint8_t { Quic, Relevo, Descubrimiento, Camino, Desconocido };

// Classifies by the first bytes only: ours by magic and type range (Desconocido for our magic
// with another version or type, to be dropped); everything else is a QUIC candidate.
Clase clasificar(std::span<const std::uint8_t> datagrama) noexcept;

// ---------------------------------------------------------------------------------------------
// Addresses on the wire: family (4 or 6), IP (4 or 16 bytes), port (2 bytes big-endian).
// IPv4-mapped IPv6 addresses are written as IPv4.

Direccion normalizar(const Direccion& d);
void escribir_direccion(std::vector<std::uint8_t>& out, const Direccion& d);
// Reads one address at `pos` and advances it; none when malformed.
std::optional<Direccion> leer_direccion(std::span<const std::uint8_t> in, std::size_t& pos);

// ---------------------------------------------------------------------------------------------
// Relay and discovery messages.

struct Hello {
  LlavePublica llave{};
};
struct Challenge {
  Nonce nonce{};
  Direccion observada;
};
struct Auth {
  LlavePublica llave{};
  Nonce nonce{};
  Firma firma{};
};
struct Welcome {
  Direccion observada;
  std::uint16_t keepalive_s = 15;
};
struct Send {
  LlavePublica destino{};
  std::span<const std::uint8_t> carga;
};  // carga points into the input
struct Recv {
  LlavePublica origen{};
  std::span<const std::uint8_t> carga;
};  // carga points into the input
struct Keepalive {
  LlavePublica llave{};
};
struct KeepaliveAck {
  Direccion observada;
};
struct UnknownPeer {
  LlavePublica destino{};
};
struct Bye {
  LlavePublica llave{};
  Firma firma{};
};
struct Probe {
  IdTransaccion txid{};
};
struct ProbeReply {
  IdTransaccion txid{};
  Direccion observada;
};

using MensajeRelevo = std::variant<Hello, Challenge, Auth, Welcome, Send, Recv, Keepalive, KeepaliveAck,
                                   UnknownPeer, Bye, Probe, ProbeReply>;

std::vector<std::uint8_t> codificar(const MensajeRelevo& m);
// Decodes a relay or discovery message; none for anything malformed, truncated, oversized,
// with trailing bytes, or of another class. Spans in the result point into `in`.
std::optional<MensajeRelevo> decodificar_relevo(std::span<const std::uint8_t> in);

// Writes the 37-byte SEND or RECV header in front of a payload the caller places after it,
// so the hot path forwards without copying. `tipo` must be Send or Recv.
void escribir_cabecera_relevo(std::uint8_t* out, Tipo tipo, const LlavePublica& llave) noexcept;

// The bytes an AUTH signature covers: "kivotel-relevo-v1|" ‖ nonce ‖ key.
std::vector<std::uint8_t> mensaje_auth(const Nonce& nonce, const LlavePublica& llave);
// The bytes a BYE signature covers: "kivotel-relevo-v1|bye|" ‖ key ‖ the bound address, so a
// captured BYE cannot end a later binding at another address.
std::vector<std::uint8_t> mensaje_bye(const LlavePublica& llave, const Direccion& ligada);

// Ed25519 helpers (libsodium).
LlavePublica llave_publica(const Semilla& semilla);
Firma firmar(const Semilla& semilla, std::span<const std::uint8_t> mensaje);
bool verificar(const LlavePublica& llave, std::span<const std::uint8_t> mensaje, const Firma& firma) noexcept;

// ---------------------------------------------------------------------------------------------
// Sealed path-check messages: 00 4B 56 01 20 ‖ sender key[32] ‖ nonce[24] ‖ crypto_box(plaintext).
// The box keys are the X25519 forms of both sides' Ed25519 keys, so only the holder of the
// sender key could have made it, and only the receiver can read it.

struct Ping {
  IdTransaccion txid{};
};
struct Pong {
  IdTransaccion txid{};
  Direccion observada;
};
struct Candidatos {
  std::vector<Direccion> direcciones;
};  // at most MAX_CANDIDATOS

using MensajeCamino = std::variant<Ping, Pong, Candidatos>;

// The precomputed box key between us and one peer.
struct ClaveCamino {
  std::array<std::uint8_t, 32> k{};
};

// The shared key for sealing to and opening from `su_llave`; none when either key is not a
// valid point (conversion fails) or the result is degenerate.
std::optional<ClaveCamino> clave_camino(const Semilla& mi_semilla, const LlavePublica& su_llave);

// Seals `m` from `mi_llave` under `clave` with a fresh random nonce.
std::vector<std::uint8_t> sellar_camino(const LlavePublica& mi_llave, const ClaveCamino& clave,
                                        const MensajeCamino& m);
// The claimed sender key of a path-check datagram (not yet verified); none when malformed.
std::optional<LlavePublica> remitente_camino(std::span<const std::uint8_t> in) noexcept;
// Opens and decodes a path-check datagram with the key shared with its claimed sender;
// none when it fails authentication or is malformed.
std::optional<MensajeCamino> abrir_camino(std::span<const std::uint8_t> in, const ClaveCamino& clave);

// Plaintext codec, exposed for tests.
std::vector<std::uint8_t> codificar_camino(const MensajeCamino& m);
std::optional<MensajeCamino> decodificar_camino(std::span<const std::uint8_t> claro);

}  // namespace kv::net
