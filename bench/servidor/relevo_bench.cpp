// How fast the relay forwards: two authenticated clients on loopback, one sending SEND
// packets as fast as it can for a few seconds, the other counting the RECVs.
#include <arpa/inet.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "servidor/relevo_udp.h"

using namespace kv;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A UDP client of the relay: one socket on loopback, a random signing seed with its public key,
// and the relay's address it sends to.
struct Cliente {
  int fd = -1;
  net::Semilla semilla{};
  LlavePublica llave{};
  sockaddr_in relevo{};

  // Binding port 0 on loopback lets the kernel pick a free port; the relay address reuses that
  // loopback address with the relay's port.
  explicit Cliente(std::uint16_t puerto) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // 8 << 20 is 8 MiB for each buffer, to absorb the sender's bursts; the kernel may cap it at
    // its configured maximum.
    int tam = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tam, sizeof tam);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &tam, sizeof tam);
    relevo = a;
    relevo.sin_port = htons(puerto);
    randombytes_buf(semilla.data(), semilla.size());
    llave = net::llave_publica(semilla);
  }
  void enviar(const Bytes& d) const {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&relevo), sizeof relevo);
  }
  // Waits up to 2000 ms. Returns nullopt on timeout, poll failure or recv failure, and otherwise
  // decodes exactly the bytes received.
  std::optional<net::MensajeRelevo> recibir(Bytes& buf) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return std::nullopt;
    buf.resize(2048);
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return net::decodificar_relevo(buf);
  }
  // Runs the handshake Hello → Challenge → Auth (a signature over the nonce and key) → Welcome.
  // Returns false if a reply is missing or of another kind. main runs it for both clients before
  // any SEND.
  bool autenticar() {
    Bytes buf;
    enviar(net::codificar(net::Hello{llave}));
    auto ch = recibir(buf);
    if (!ch || !std::holds_alternative<net::Challenge>(*ch)) return false;
    const auto n = std::get<net::Challenge>(*ch).nonce;
    enviar(net::codificar(net::Auth{llave, n, net::firmar(semilla, net::mensaje_auth(n, llave))}));
    auto w = recibir(buf);
    return w && std::holds_alternative<net::Welcome>(*w);
  }
};

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  servidor::OpcionesRelevoUdp op;
  op.relevo.port(0);
  op.descubrimiento.port(0);
  op.relevo_op.bytes_llave_por_s = 0;
  op.relevo_op.bytes_ip_por_s = 0;
  auto presencia = std::make_shared<servidor::Presencia>();
  auto relevo = servidor::ServidorRelevo::iniciar(presencia, op);
  if (!relevo) {
    std::fprintf(stderr, "%s\n", relevo.error().completo().c_str());
    return 1;
  }
  // The port the relay was actually given, since it was started on port 0.
  const auto puerto = (*relevo)->relevo().port();
  Cliente a(puerto), b(puerto);
  if (!a.autenticar() || !b.autenticar()) {
    std::fprintf(stderr, "no se pudo autenticar\n");
    return 1;
  }

  constexpr std::size_t CARGA = 1200;
  // One SEND addressed to b's key, carrying 1200 bytes of 0x42, is encoded once and sent over and
  // over.
  const Bytes paquete = net::codificar(net::Send{b.llave, Bytes(CARGA, 0x42)});
  std::atomic<bool> fin{false};
  std::atomic<std::uint64_t> enviados{0}, recibidos{0};
  std::thread receptor([&] {
    std::vector<std::array<std::uint8_t, 2048>> bufs(64);
    std::vector<mmsghdr> m(64);
    std::vector<iovec> iov(64);
    while (!fin.load()) {
      // The headers are rebuilt on every pass because recvmmsg writes into them.
      for (std::size_t i = 0; i < m.size(); ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        m[i] = {};
        m[i].msg_hdr.msg_iov = &iov[i];
        m[i].msg_hdr.msg_iovlen = 1;
      }
      // recvmmsg's own timeout is only checked after a datagram arrives: poll first.
      pollfd p{b.fd, POLLIN, 0};
      // The 100 ms timeout makes the loop recheck `fin` at least that often, even when nothing
      // arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      // MSG_DONTWAIT takes only what is already queued, up to 64 datagrams per call.
      const int n = recvmmsg(b.fd, m.data(), static_cast<unsigned>(m.size()), MSG_DONTWAIT, nullptr);
      if (n > 0) recibidos += static_cast<std::uint64_t>(n);
    }
  });

  const auto inicio = std::chrono::steady_clock::now();
  const auto duracion = std::chrono::seconds(3);
  // All 32 entries share the one iovec and the relay address, so each sendmmsg sends up to 32
  // copies of the packet; n counts those actually sent.
  std::vector<mmsghdr> m(32);
  iovec iov{const_cast<std::uint8_t*>(paquete.data()), paquete.size()};
  for (auto& x : m) {
    x = {};
    x.msg_hdr.msg_name = &a.relevo;
    x.msg_hdr.msg_namelen = sizeof a.relevo;
    x.msg_hdr.msg_iov = &iov;
    x.msg_hdr.msg_iovlen = 1;
  }
  while (std::chrono::steady_clock::now() - inicio < duracion) {
    const int n = sendmmsg(a.fd, m.data(), static_cast<unsigned>(m.size()), 0);
    if (n > 0) enviados += static_cast<std::uint64_t>(n);
  }
  // The pause lets packets still in flight reach b before the receiver stops counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fin = true;
  receptor.join();
  // The rates divide by the nominal 3 s. For example, 3,000,000 forwarded gives 1,000,000
  // packets/s and 1,200 MB/s of payload.
  const double s = std::chrono::duration<double>(duracion).count();
  std::printf("relevo: %llu enviados, %llu reenviados (%.1f %%)\n",
              static_cast<unsigned long long>(enviados.load()),
              static_cast<unsigned long long>(recibidos.load()),
              100.0 * double(recibidos.load()) / double(enviados.load()));
  std::printf("relevo: %.0f paquetes/s reenviados, %.1f MB/s de carga útil (%zu bytes por paquete)\n",
              double(recibidos.load()) / s, double(recibidos.load()) * CARGA / s / 1e6, CARGA);
  (*relevo)->detener();
  return 0;
}
