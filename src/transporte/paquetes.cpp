/*
 * Encodes and decodes the endpoint's own UDP messages: relay control and forwarding, discovery
 * probes, and sealed path-check messages. Encoders append the magic and type byte, then fixed
 * fields in order. Decoders first classify the datagram, then read through a bounds-checking
 * cursor that turns any short or malformed read into a failure and rejects trailing bytes.
 * Signing, verification and path-box key derivation go through libsodium, which is initialised
 * once on first use. A path-check message is the header, the sender key, a random nonce and a
 * crypto_box over the plaintext that codificar_camino builds.
 */
#include "transporte/paquetes.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/panico.h"
#include "base/prefijos.h"

namespace kv::net {
namespace {

// The function-local static runs sodium_init once, even under concurrent first calls, because C++
// static initialisation is thread-safe; later calls only check the stored result and panic if it
// failed.
void iniciar_sodium() {
  static const bool listo = sodium_init() >= 0;
  if (!listo) panic("libsodium no se pudo iniciar");
}

// Family byte written in front of each address on the wire; any other value makes leer_direccion
// fail.
constexpr std::uint8_t FAMILIA_V4 = 4;
constexpr std::uint8_t FAMILIA_V6 = 6;

// Plaintext kinds inside a sealed path-check message.
constexpr std::uint8_t CAMINO_PING = 1;
constexpr std::uint8_t CAMINO_PONG = 2;
constexpr std::uint8_t CAMINO_CANDIDATOS = 3;
// A PING's plaintext is padded so that the PONG it provokes is never larger than it.
constexpr std::size_t TAM_PING_CLARO = 40;

constexpr std::size_t NONCE_CAJA = crypto_box_NONCEBYTES;  // 24
constexpr std::size_t MAC_CAJA = crypto_box_MACBYTES;      // 16
// 5 bytes of magic and type, 32 of sender key, 24 of nonce: 61 bytes before the box, whose
// ciphertext is MAC_CAJA (16) bytes longer than the plaintext.
constexpr std::size_t CABECERA_CAMINO = CABECERA + 32 + NONCE_CAJA;

// Writes the 4-byte magic and the type byte, exactly CABECERA (5) bytes.
void cabecera(std::vector<std::uint8_t>& out, Tipo t) {
  out.insert(out.end(), MAGIA.begin(), MAGIA.end());
  out.push_back(std::uint8_t(t));
}

template <std::size_t N>
void poner(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& a) {
  out.insert(out.end(), a.begin(), a.end());
}

// A cursor over untrusted bytes: every read checks the bounds.
struct Lector {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;
  // Once false it stays false: later reads return zeroed values without advancing, so callers
  // check ok or fin() once at the end instead of after each read.
  bool ok = true;

  std::size_t resto() const { return in.size() - pos; }
  template <std::size_t N>
  std::array<std::uint8_t, N> arreglo() {
    std::array<std::uint8_t, N> a{};
    // A short read leaves pos where it was and yields an all-zero array.
    if (!ok || resto() < N) {
      ok = false;
      return a;
    }
    std::memcpy(a.data(), in.data() + pos, N);
    pos += N;
    return a;
  }
  std::uint8_t u8() { return arreglo<1>()[0]; }
  std::uint16_t u16() {
    auto a = arreglo<2>();
    // Big-endian: the first byte is the high one.
    return std::uint16_t((a[0] << 8) | a[1]);
  }
  Direccion direccion() {
    if (!ok) return {};
    // leer_direccion advances pos only when the address is well formed.
    auto d = leer_direccion(in, pos);
    if (!d) {
      ok = false;
      return {};
    }
    return *d;
  }
  // Consumes whatever remains so that fin() holds; used to skip padding and to take payloads.
  std::span<const std::uint8_t> todo() {
    auto s = in.subspan(pos);
    pos = in.size();
    return s;
  }
  // True only when no read failed and every byte was consumed, which is how trailing bytes get
  // rejected.
  bool fin() const { return ok && pos == in.size(); }
};

// The size check also guarantees that byte 4, the type, can be read.
bool tiene_magia(std::span<const std::uint8_t> in) {
  return in.size() >= CABECERA && std::equal(MAGIA.begin(), MAGIA.end(), in.begin());
}

}  // namespace

Clase clasificar(std::span<const std::uint8_t> d) noexcept {
  if (d.empty()) return Clase::Desconocido;
  // Ours start with 00 'K' 'V'. A QUIC long header has its top bit set, and a short header
  // addressed to us carries one of our connection IDs, which never start with 'K' 'V'.
  if (d.size() < 3 || d[0] != 0x00 || d[1] != 'K' || d[2] != 'V') return Clase::Quic;
  // The first three bytes match, so the fourth must be version 01; our magic with another version
  // is dropped as Desconocido.
  if (!tiene_magia(d)) return Clase::Desconocido;
  const std::uint8_t t = d[4];
  // Types 0x01–0x0F count as relay even where Tipo has no value for them; decodificar_relevo then
  // rejects those in its default case.
  if (t >= 0x01 && t <= 0x0F) return Clase::Relevo;
  if (t == 0x10 || t == 0x11) return Clase::Descubrimiento;
  if (t == 0x20) return Clase::Camino;
  return Clase::Desconocido;
}

// Turns an IPv4-mapped IPv6 address into plain IPv4, so the same host reads the same whether it
// arrived on a v6 or a v4 socket.
Direccion normalizar(const Direccion& d) {
  const auto a = d.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return Direccion(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), d.port());
  return d;
}

// A written address takes 1+4+2 = 7 bytes for IPv4 and 1+16+2 = 19 for IPv6; port 443, for
// example, goes out as 01 BB.
void escribir_direccion(std::vector<std::uint8_t>& out, const Direccion& dir) {
  const Direccion d = normalizar(dir);
  if (d.address().is_v4()) {
    out.push_back(FAMILIA_V4);
    poner(out, d.address().to_v4().to_bytes());
  } else {
    out.push_back(FAMILIA_V6);
    poner(out, d.address().to_v6().to_bytes());
  }
  out.push_back(std::uint8_t(d.port() >> 8));
  out.push_back(std::uint8_t(d.port()));
}

std::optional<Direccion> leer_direccion(std::span<const std::uint8_t> in, std::size_t& pos) {
  if (pos >= in.size()) return std::nullopt;
  const std::uint8_t familia = in[pos];
  const std::size_t n = familia == FAMILIA_V4 ? 4 : familia == FAMILIA_V6 ? 16 : 0;
  // pos < in.size() was already checked, so the subtraction cannot wrap; an unknown family gives n
  // = 0 and fails.
  if (n == 0 || in.size() - pos < 1 + n + 2) return std::nullopt;
  const std::uint8_t* p = in.data() + pos + 1;
  asio::ip::address ip;
  if (n == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), p, 4);
    ip = asio::ip::address_v4(b);
  } else {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), p, 16);
    auto v6 = asio::ip::address_v6(b);
    // A mapped address is never written by us; read it as the IPv4 it stands for.
    if (v6.is_v4_mapped())
      ip = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    else
      ip = v6;
  }
  const std::uint16_t puerto = std::uint16_t((p[n] << 8) | p[n + 1]);
  // pos moves past the address only on success, leaving it untouched on any failure above.
  pos += 1 + n + 2;
  return Direccion(ip, puerto);
}

// ---------------------------------------------------------------------------------------------

std::vector<std::uint8_t> codificar(const MensajeRelevo& mensaje) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Hello>) {
          cabecera(out, Tipo::Hello);
          poner(out, m.llave);
          // HELLO is 37 bytes of content zero-padded to TAM_HELLO (96), so the request outweighs
          // the answer it provokes.
          out.resize(TAM_HELLO, 0);
        } else if constexpr (std::is_same_v<T, Challenge>) {
          cabecera(out, Tipo::Challenge);
          poner(out, m.nonce);
          escribir_direccion(out, m.observada);
        } else if constexpr (std::is_same_v<T, Auth>) {
          cabecera(out, Tipo::Auth);
          poner(out, m.llave);
          poner(out, m.nonce);
          poner(out, m.firma);
        } else if constexpr (std::is_same_v<T, Welcome>) {
          cabecera(out, Tipo::Welcome);
          escribir_direccion(out, m.observada);
          out.push_back(std::uint8_t(m.keepalive_s >> 8));
          out.push_back(std::uint8_t(m.keepalive_s));
        } else if constexpr (std::is_same_v<T, Send> || std::is_same_v<T, Recv>) {
          // SEND/RECV are sized in one step: the 37-byte header, then the payload; the copy is
          // skipped for an empty payload, whose data() may be null.
          out.resize(CABECERA_RELEVO + m.carga.size());
          if constexpr (std::is_same_v<T, Send>)
            escribir_cabecera_relevo(out.data(), Tipo::Send, m.destino);
          else
            escribir_cabecera_relevo(out.data(), Tipo::Recv, m.origen);
          if (!m.carga.empty()) std::memcpy(out.data() + CABECERA_RELEVO, m.carga.data(), m.carga.size());
        } else if constexpr (std::is_same_v<T, Keepalive>) {
          cabecera(out, Tipo::Keepalive);
          poner(out, m.llave);
        } else if constexpr (std::is_same_v<T, KeepaliveAck>) {
          cabecera(out, Tipo::KeepaliveAck);
          escribir_direccion(out, m.observada);
        } else if constexpr (std::is_same_v<T, UnknownPeer>) {
          cabecera(out, Tipo::UnknownPeer);
          poner(out, m.destino);
        } else if constexpr (std::is_same_v<T, Bye>) {
          cabecera(out, Tipo::Bye);
          poner(out, m.llave);
          poner(out, m.firma);
        } else if constexpr (std::is_same_v<T, Probe>) {
          cabecera(out, Tipo::Probe);
          poner(out, m.txid);
          // PROBE is 17 bytes of content zero-padded to TAM_PROBE (64).
          out.resize(TAM_PROBE, 0);
        } else if constexpr (std::is_same_v<T, ProbeReply>) {
          cabecera(out, Tipo::ProbeReply);
          poner(out, m.txid);
          escribir_direccion(out, m.observada);
        }
      },
      mensaje);
  return out;
}

std::optional<MensajeRelevo> decodificar_relevo(std::span<const std::uint8_t> in) {
  const Clase c = clasificar(in);
  if (c != Clase::Relevo && c != Clase::Descubrimiento) return std::nullopt;
  // The cursor starts past the 5-byte header; clasificar has already proved those bytes exist, so
  // in[4] is safe.
  Lector r{in, CABECERA};
  std::optional<MensajeRelevo> m;
  switch (Tipo(in[4])) {
    case Tipo::Hello: {
      // Padding makes the answer smaller than the request; it is not otherwise checked.
      if (in.size() < TAM_HELLO || in.size() > MAX_CARGA_RELEVO) return std::nullopt;
      Hello h{r.arreglo<32>()};
      r.todo();
      m = h;
      break;
    }
    case Tipo::Challenge: {
      Challenge ch;
      // Reads are chained unchecked: a short read clears r.ok, and the r.fin() test after the
      // switch rejects the message.
      ch.nonce = r.arreglo<16>();
      ch.observada = r.direccion();
      m = ch;
      break;
    }
    case Tipo::Auth: {
      Auth a;
      a.llave = r.arreglo<32>();
      a.nonce = r.arreglo<16>();
      a.firma = r.arreglo<64>();
      m = a;
      break;
    }
    case Tipo::Welcome: {
      Welcome w;
      w.observada = r.direccion();
      w.keepalive_s = r.u16();
      m = w;
      break;
    }
    case Tipo::Send:
    case Tipo::Recv: {
      const LlavePublica k = r.arreglo<32>();
      // A SEND or RECV needs a payload of 1 to MAX_CARGA_RELEVO bytes after the key; the payload
      // is a span into `in`, which must outlive the result.
      if (!r.ok || r.resto() == 0 || r.resto() > MAX_CARGA_RELEVO) return std::nullopt;
      const auto carga = r.todo();
      if (Tipo(in[4]) == Tipo::Send)
        m = Send{k, carga};
      else
        m = Recv{k, carga};
      break;
    }
    case Tipo::Keepalive:
      m = Keepalive{r.arreglo<32>()};
      break;
    case Tipo::KeepaliveAck:
      m = KeepaliveAck{r.direccion()};
      break;
    case Tipo::UnknownPeer:
      m = UnknownPeer{r.arreglo<32>()};
      break;
    case Tipo::Bye: {
      Bye b;
      b.llave = r.arreglo<32>();
      b.firma = r.arreglo<64>();
      m = b;
      break;
    }
    case Tipo::Probe: {
      if (in.size() < TAM_PROBE || in.size() > MAX_CARGA_RELEVO) return std::nullopt;
      Probe p{r.arreglo<12>()};
      r.todo();
      m = p;
      break;
    }
    case Tipo::ProbeReply: {
      ProbeReply p;
      p.txid = r.arreglo<12>();
      p.observada = r.direccion();
      m = p;
      break;
    }
    default:
      return std::nullopt;
  }
  // Every case that did not return early ends here: a failed read or a leftover byte gives none,
  // so a KEEPALIVE with 33 bytes after the header fails.
  if (!r.fin()) return std::nullopt;
  return m;
}

void escribir_cabecera_relevo(std::uint8_t* out, Tipo tipo, const LlavePublica& llave) noexcept {
  std::memcpy(out, MAGIA.data(), MAGIA.size());
  out[4] = std::uint8_t(tipo);
  std::memcpy(out + CABECERA, llave.data(), llave.size());
}

std::vector<std::uint8_t> mensaje_auth(const Nonce& nonce, const LlavePublica& llave) {
  // Signed bytes: the relay prefix, '|', the 16-byte nonce, then the 32-byte key.
  std::vector<std::uint8_t> out(PREFIJO_RELEVO.begin(), PREFIJO_RELEVO.end());
  out.push_back('|');
  poner(out, nonce);
  poner(out, llave);
  return out;
}

std::vector<std::uint8_t> mensaje_bye(const LlavePublica& llave, const Direccion& ligada) {
  const std::string prefijo = std::string(PREFIJO_RELEVO) + "|bye|";
  std::vector<std::uint8_t> out(prefijo.begin(), prefijo.end());
  poner(out, llave);
  // Appending the address ties a BYE signature to one binding; the address is normalised as on the
  // wire, so a mapped and a plain IPv4 form sign the same.
  escribir_direccion(out, ligada);
  return out;
}

LlavePublica llave_publica(const Semilla& semilla) {
  iniciar_sodium();
  LlavePublica pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  // Derives the whole Ed25519 pair from the seed but keeps only the public half; the secret half
  // is wiped before returning.
  crypto_sign_seed_keypair(pk.data(), sk.data(), semilla.data());
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

Firma firmar(const Semilla& semilla, std::span<const std::uint8_t> mensaje) {
  iniciar_sodium();
  LlavePublica pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  // The secret key is re-derived from the seed on every call and wiped after signing, so none
  // outlives the call.
  crypto_sign_seed_keypair(pk.data(), sk.data(), semilla.data());
  Firma f{};
  crypto_sign_detached(f.data(), nullptr, mensaje.data(), mensaje.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return f;
}

bool verificar(const LlavePublica& llave, std::span<const std::uint8_t> mensaje,
               const Firma& firma) noexcept {
  iniciar_sodium();
  // True only when libsodium reports 0, a valid detached signature for these exact bytes.
  return crypto_sign_verify_detached(firma.data(), mensaje.data(), mensaje.size(), llave.data()) == 0;
}

// ---------------------------------------------------------------------------------------------

std::vector<std::uint8_t> codificar_camino(const MensajeCamino& mensaje) {
  std::vector<std::uint8_t> out;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Ping>) {
          out.push_back(CAMINO_PING);
          poner(out, m.txid);
          // PING is 13 bytes of content padded to 40; a PONG is at most 1+12+19 = 32 bytes, so it
          // is never larger than the PING it answers.
          out.resize(TAM_PING_CLARO, 0);
        } else if constexpr (std::is_same_v<T, Pong>) {
          out.push_back(CAMINO_PONG);
          poner(out, m.txid);
          escribir_direccion(out, m.observada);
        } else {
          // Candidates beyond MAX_CANDIDATOS (32) are dropped, so the count always fits its one
          // byte.
          const std::size_t n = std::min(m.direcciones.size(), MAX_CANDIDATOS);
          out.push_back(CAMINO_CANDIDATOS);
          out.push_back(std::uint8_t(n));
          for (std::size_t i = 0; i < n; ++i) escribir_direccion(out, m.direcciones[i]);
        }
      },
      mensaje);
  return out;
}

std::optional<MensajeCamino> decodificar_camino(std::span<const std::uint8_t> claro) {
  Lector r{claro};
  // An empty plaintext makes u8() fail and return 0, which matches no kind and falls to the
  // default.
  switch (r.u8()) {
    case CAMINO_PING: {
      Ping p{r.arreglo<12>()};
      // The padding bytes are not inspected; only the total length must be exactly 40.
      if (!r.ok || claro.size() != TAM_PING_CLARO) return std::nullopt;
      return p;
    }
    case CAMINO_PONG: {
      Pong p;
      p.txid = r.arreglo<12>();
      p.observada = r.direccion();
      if (!r.fin()) return std::nullopt;
      return p;
    }
    case CAMINO_CANDIDATOS: {
      const std::size_t n = r.u8();
      if (!r.ok || n > MAX_CANDIDATOS) return std::nullopt;
      Candidatos c;
      c.direcciones.reserve(n);
      // The loop stops at the first bad address; the count must equal the addresses present
      // exactly, or fin() fails.
      for (std::size_t i = 0; i < n && r.ok; ++i) c.direcciones.push_back(r.direccion());
      if (!r.fin()) return std::nullopt;
      return c;
    }
    default:
      return std::nullopt;
  }
}

std::optional<ClaveCamino> clave_camino(const Semilla& mi_semilla, const LlavePublica& su_llave) {
  iniciar_sodium();
  std::array<std::uint8_t, 32> su_x{};
  // Converts their Ed25519 key to X25519; failure gives none before any secret is derived.
  if (crypto_sign_ed25519_pk_to_curve25519(su_x.data(), su_llave.data()) != 0) return std::nullopt;
  LlavePublica pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), mi_semilla.data());
  std::array<std::uint8_t, 32> mi_x{};
  const int r1 = crypto_sign_ed25519_sk_to_curve25519(mi_x.data(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  ClaveCamino c;
  // When our key's conversion failed the box step is skipped; mi_x is wiped on both paths, and a
  // nonzero result from crypto_box_beforenm also gives none.
  const int r2 = r1 == 0 ? crypto_box_beforenm(c.k.data(), su_x.data(), mi_x.data()) : -1;
  sodium_memzero(mi_x.data(), mi_x.size());
  if (r2 != 0) return std::nullopt;
  return c;
}

std::vector<std::uint8_t> sellar_camino(const LlavePublica& mi_llave, const ClaveCamino& clave,
                                        const MensajeCamino& m) {
  iniciar_sodium();
  const auto claro = codificar_camino(m);
  std::vector<std::uint8_t> out;
  out.reserve(CABECERA_CAMINO + MAC_CAJA + claro.size());
  cabecera(out, Tipo::Camino);
  poner(out, mi_llave);
  // The nonce goes at offset 37, after header and key, and the MAC plus ciphertext at offset 61; a
  // sealed PING is 61+16+40 = 117 bytes.
  out.resize(CABECERA_CAMINO + MAC_CAJA + claro.size());
  std::uint8_t* nonce = out.data() + CABECERA + 32;
  randombytes_buf(nonce, NONCE_CAJA);
  crypto_box_easy_afternm(out.data() + CABECERA_CAMINO, claro.data(), claro.size(), nonce, clave.k.data());
  return out;
}

std::optional<LlavePublica> remitente_camino(std::span<const std::uint8_t> in) noexcept {
  // The minimum is header, MAC and one plaintext byte (78 bytes); the key is read from offset 5
  // without any check of who sent it.
  if (clasificar(in) != Clase::Camino || in.size() < CABECERA_CAMINO + MAC_CAJA + 1) return std::nullopt;
  LlavePublica k{};
  std::memcpy(k.data(), in.data() + CABECERA, 32);
  return k;
}

std::optional<MensajeCamino> abrir_camino(std::span<const std::uint8_t> in, const ClaveCamino& clave) {
  // The size cap comes before the allocation; remitente_camino already guarantees a plaintext of
  // at least one byte.
  if (!remitente_camino(in) || in.size() > MAX_CARGA_RELEVO) return std::nullopt;
  const std::size_t n = in.size() - CABECERA_CAMINO - MAC_CAJA;
  std::vector<std::uint8_t> claro(n);
  // Opens MAC plus ciphertext from offset 61 with the nonce at 37; on authentication failure
  // nothing is decoded.
  if (crypto_box_open_easy_afternm(claro.data(), in.data() + CABECERA_CAMINO, in.size() - CABECERA_CAMINO,
                                   in.data() + CABECERA + 32, clave.k.data()) != 0)
    return std::nullopt;
  return decodificar_camino(claro);
}

}  // namespace kv::net
