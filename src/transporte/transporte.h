// The peer-to-peer QUIC transport: endpoints addressed by Ed25519 public keys, reached
// directly where the network allows and through the home relay otherwise.
//
// Threading: every object may be used from any thread. Each endpoint serialises its QUIC work
// behind one internal lock; `id()`, `is_online()`, `latest_report()`, `paths()` and
// `close_reason()` only read snapshots and never block on network work, and the transport never
// calls program code while holding its locks.
//
// Every `Tarea` honours Asio per-operation cancellation (terminal). Failures throw kv::Error
// with a Spanish message and `codigo()` set to an `Errc` value.
#pragma once

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/codigo.h"
#include "base/error.h"
#include "base/runtime.h"

namespace kv::net {

inline constexpr std::string_view ALPN_KIVOTEL = "tarvessa/kivotel/1";

// Flow control of a connection, as this side grants it to the peer. Credit comes back only as
// the program reads: a stream it leaves unread (one waiting for its turn) keeps what it received
// against both its own window and the connection's, and the connection's credit is given again
// only once half of its window has been read anew. So the peer may open only so many
// unidirectional streams at once (the next one waits until one of them has been read to its end
// or stopped), and the connection's window is over twice what all of them hold when left
// unread: streams the program leaves waiting never hold up its other streams.
inline constexpr std::uint64_t VENTANA_FLUJO = 1u << 20;  // each stream's first window
inline constexpr std::uint64_t FLUJOS_UNI_A_LA_VEZ = 8;
inline constexpr std::uint64_t VENTANA_CONEXION = 2 * (FLUJOS_UNI_A_LA_VEZ + 1) * VENTANA_FLUJO;

struct SecretKey {  // the device seed
  std::array<std::uint8_t, 32> seed{};
  LlavePublica public_key() const;
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t>) const;  // RFC 8032
};

struct NodeAddr {
  LlavePublica id{};                            // the endpoint's public key
  std::optional<std::string> relay_url;         // home relay; the program always sets it
  std::vector<asio::ip::udp::endpoint> direct;  // candidate addresses (tests); checked before use
};

struct NetReport {
  bool udp_v4 = false, udp_v6 = false;
  std::optional<asio::ip::address_v6> global_v6;
  std::optional<bool> mapping_varies_v4, mapping_varies_v6;  // none = not enough answers
};

enum class PathKind : std::uint8_t { Direct, Relay };
struct PathInfo {
  std::uint64_t id = 0;
  PathKind kind = PathKind::Relay;
  std::optional<asio::ip::udp::endpoint> remote;  // Direct: the peer's address (IPv4 unmapped)
  std::chrono::nanoseconds rtt{};
};
struct PathSnapshot {
  std::vector<PathInfo> paths;
  std::optional<std::uint64_t> selected;
};

struct CloseReason {
  enum class Kind : std::uint8_t {
    LocalApplication,
    PeerApplication,
    PeerTransport,
    LocalTransport,
    IdleTimeout,
    StatelessReset,
    EndpointClosed,
    HandshakeFailed
  };
  Kind kind = Kind::LocalApplication;
  std::uint64_t code = 0;
  std::string reason;
  std::string texto() const;  // Spanish, for error causes
};

enum class Errc {
  Ninguno = 0,
  BindFailed,
  BadRelayUrl,
  NoRoute,
  HandshakeFailed,
  NoAnswer,  // the handshake ended for want of any answer from the peer (the idle timeout)
  PeerKeyMismatch,
  AlpnRefused,
  ConnectionLost,  // the close reason is attached as the cause
  StreamStopped,   // STOP_SENDING received (app code attached)
  StreamReset,     // RESET_STREAM received (app code attached)
  FinishedEarly,   // read_exact hit FIN
  DatagramUnsupported,
  DatagramTooLarge,
  EndpointClosed
};
inline Errc codigo_de(const kv::Error& e) { return Errc(e.codigo()); }

struct EndpointConfig {
  SecretKey secret;
  std::vector<std::string> alpns{std::string(ALPN_KIVOTEL)};
  std::string relay_url;                // e.g. "kivotel://127.0.0.1:7843"; empty = no relay
  std::uint16_t discovery_port = 7842;  // UDP on the relay host
  asio::ip::udp::endpoint bind{asio::ip::address_v6::any(), 0};  // one dual-stack socket
  struct Test {
    bool drop_direct = false;  // neither send nor accept anything on direct paths
    bool drop_relay = false;   // neither send nor accept anything through the relay
    std::chrono::milliseconds idle_timeout{30000};
    std::chrono::milliseconds handshake_timeout{40000};
    bool datagrams = true;  // false: do not offer datagram support
  } test;
};

class Connection;
class Incoming;
class SendStream;
class RecvStream;

namespace detail {
struct Nucleo;
struct ConnImpl;
}  // namespace detail

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Binds the socket and starts relay registration and network checks in the background.
  // Throws BindFailed or BadRelayUrl. Works without any network beyond the bind.
  static Tarea<std::shared_ptr<Endpoint>> bind(asio::any_io_executor, EndpointConfig);
  ~Endpoint();

  LlavePublica id() const;
  Tarea<void> online();  // completes when registered at the home relay
  bool is_online() const;
  // Completes once the endpoint's online state is no longer `visto`, with the new state (the
  // home relay answers again, or stopped answering). Throws EndpointClosed once closed.
  Tarea<bool> online_changed(bool visto);
  // Sends the home relay a beat now over the way that carries the traffic, so that whether the
  // server is there shows within a round trip (`relay_silent_since`). Nothing while this
  // endpoint is not registered: registration is asking already.
  void ask_relay();
  // Whether anything has come from the home relay since `desde`.
  bool relay_heard_since(Reloj::time_point desde) const;
  // True when nothing has come from the home relay since `desde`. The relay then counts as gone
  // at once: `is_online` turns false (`online_changed` tells), and registration starts over.
  bool relay_silent_since(Reloj::time_point desde);
  NodeAddr addr() const;  // relay_url = home relay from bind on
  std::optional<NetReport> latest_report() const;
  asio::ip::udp::endpoint local_endpoint() const;

  // Dials `addr.id`. Cancelling abandons and closes the half-made connection.
  // Throws HandshakeFailed, NoAnswer, PeerKeyMismatch, AlpnRefused, EndpointClosed.
  Tarea<std::shared_ptr<Connection>> connect(NodeAddr addr, std::string alpn);
  Tarea<std::shared_ptr<Incoming>> accept();  // nullptr once closed
  // CONNECTION_CLOSE to all, leave the relay, close the socket; returns once the endpoint's
  // loops have ended. Dropping the last handle closes too, without waiting.
  Tarea<void> close();

  void set_test_hooks_for_testing(EndpointConfig::Test t);
  // The addresses the path checks keep, over all peers: pinged back lately, trusted or lapsed.
  std::size_t path_addresses_for_testing() const;

  explicit Endpoint(std::shared_ptr<detail::Nucleo> n) : n_(std::move(n)) {}

 private:
  std::shared_ptr<detail::Nucleo> n_;
};

class Incoming {  // not yet handshaken
 public:
  explicit Incoming(std::shared_ptr<detail::ConnImpl> c) : c_(std::move(c)) {}
  ~Incoming();
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;
  // Waits for the handshake; throws HandshakeFailed / AlpnRefused.
  Tarea<std::shared_ptr<Connection>> complete();
  // Before the handshake: the key the relay or a sealed path check vouched for (the handshake
  // proves it later), and the paths known for that key so far. Empty once completed.
  LlavePublica claimed_key() const;
  PathSnapshot paths() const;

 private:
  std::shared_ptr<detail::ConnImpl> c_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(std::shared_ptr<detail::ConnImpl> c) : c_(std::move(c)) {}
  ~Connection();  // last handle: close(0, "") if still open
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  LlavePublica remote_key() const;  // proven by the TLS CertificateVerify
  Tarea<std::pair<SendStream, RecvStream>> open_bi();
  Tarea<std::pair<SendStream, RecvStream>> accept_bi();
  Tarea<SendStream> open_uni();                       // waits for stream credit
  Tarea<RecvStream> accept_uni();                     // throws ConnectionLost once closed
  void send_datagram(std::span<const std::uint8_t>);  // never waits; may throw
  std::optional<std::size_t> max_datagram_size() const;
  Tarea<Bytes> read_datagram();                                      // throws ConnectionLost
  void close(std::uint64_t code, std::string_view reason) noexcept;  // immediate, idempotent
  std::optional<CloseReason> close_reason() const;
  Tarea<CloseReason> closed();
  PathSnapshot paths() const;
  // When the last packet from the peer was read (the connection's start before any), and the
  // time since then; neither blocks. A live peer is heard about once a second even when both
  // sides are quiet (the keep-alive below).
  Reloj::time_point last_heard() const;
  std::chrono::steady_clock::duration since_last_heard() const;
  // Sends a PING whenever the connection has been quiet for `cada`, so that a live peer is
  // heard (its acknowledgement) at least about that often. Every connection does so after 1 s.
  void keep_alive(std::chrono::milliseconds cada) noexcept;

 private:
  std::shared_ptr<detail::ConnImpl> c_;
};

class SendStream {  // move-only
 public:
  SendStream() = default;
  SendStream(std::shared_ptr<detail::ConnImpl> c, std::int64_t id);
  SendStream(SendStream&& o) noexcept;
  SendStream& operator=(SendStream&& o) noexcept;
  ~SendStream();  // unfinished => reset(0)

  Tarea<void> write_all(std::span<const std::uint8_t>);  // throws StreamStopped / ConnectionLost
  Tarea<void> finish();
  Tarea<void> stopped_or_acked();  // returns on ack of everything, peer stop, or loss
  // The same wait, then how it ended: returns when the peer acknowledged everything including
  // the end of the stream; throws StreamStopped when the peer stopped the stream first,
  // StreamReset after a local reset and ConnectionLost when the connection ended first.
  Tarea<void> acknowledged();
  // Bytes of the stream the peer has acknowledged, counted in order from its start.
  std::uint64_t acknowledged_bytes() const;
  // Waits until more than `n` bytes are acknowledged or sending is over (all of it
  // acknowledged, stopped, reset, or the connection lost); returns the count then.
  Tarea<std::uint64_t> acknowledged_beyond(std::uint64_t n);
  // Returns once at most `n` of the bytes written are unacknowledged, or the stream or the
  // connection has ended (the next write then says how).
  Tarea<void> unacknowledged_at_most(std::uint64_t n);
  // The application error code the peer gave when it stopped this stream, none when it did
  // not. Waits until the code is known: a write may find the stream stopped before the code
  // reaches this side (at most until the peer acknowledges the answering reset, or the
  // connection ends: then 0).
  Tarea<std::optional<std::uint64_t>> stop_code();
  void reset(std::uint64_t code) noexcept;
  std::int64_t id() const noexcept { return id_; }
  // Makes the stream known to the peer with an empty frame, before any byte of it (tests: a
  // stream that never says anything).
  void announce_for_testing();

 private:
  void soltar() noexcept;
  std::shared_ptr<detail::ConnImpl> c_;
  std::int64_t id_ = -1;
};

class RecvStream {  // move-only
 public:
  RecvStream() = default;
  RecvStream(std::shared_ptr<detail::ConnImpl> c, std::int64_t id);
  RecvStream(RecvStream&& o) noexcept;
  RecvStream& operator=(RecvStream&& o) noexcept;
  ~RecvStream();  // not at FIN => stop(0)

  Tarea<std::size_t> read_some(std::span<std::uint8_t>);  // 0 = FIN
  Tarea<void> read_exact(std::span<std::uint8_t>);  // throws FinishedEarly / StreamReset / ConnectionLost
  void stop(std::uint64_t code) noexcept;           // STOP_SENDING
  std::int64_t id() const noexcept { return id_; }

 private:
  void soltar() noexcept;
  std::shared_ptr<detail::ConnImpl> c_;
  std::int64_t id_ = -1;
};

}  // namespace kv::net
