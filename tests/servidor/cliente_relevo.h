// Minimal relay clients for the tests: a device key with a UDP socket, or with a TCP
// connection that carries the relay's frames.
#pragma once

#include <sodium.h>

#include <array>
#include <cerrno>

#include "proceso.h"
#include "transporte/paquetes.h"
#include "transporte/tramas.h"

namespace kv::servidor::prueba {

class ClienteRelevo {
 public:
  explicit ClienteRelevo(const std::string& ip = "127.0.0.1") : udp(ip) {
    if (sodium_init() < 0) std::abort();
    randombytes_buf(semilla.data(), semilla.size());
    llave = net::llave_publica(semilla);
  }

  // The next relay message within `espera`, or none.
  std::optional<net::MensajeRelevo> mensaje(std::chrono::milliseconds espera = std::chrono::seconds(5)) {
    auto d = udp.recibir(espera);
    if (!d) return std::nullopt;
    ultimo = std::move(*d);
    return net::decodificar_relevo(ultimo);
  }

  // HELLO, CHALLENGE, AUTH, WELCOME, with a few retries for lost datagrams.
  bool autenticar(std::uint16_t puerto) {
    for (int intento = 0; intento < 4; ++intento) {
      udp.enviar(puerto, net::codificar(net::Hello{llave}));
      auto ch = mensaje();
      if (!ch || !std::holds_alternative<net::Challenge>(*ch)) continue;
      const auto n = std::get<net::Challenge>(*ch).nonce;
      udp.enviar(puerto,
                 net::codificar(net::Auth{llave, n, net::firmar(semilla, net::mensaje_auth(n, llave))}));
      auto w = mensaje();
      if (w && std::holds_alternative<net::Welcome>(*w)) return true;
    }
    return false;
  }

  void send(std::uint16_t puerto, const LlavePublica& a, const Bytes& carga) {
    udp.enviar(puerto, net::codificar(net::Send{a, carga}));
  }

  Udp udp;
  net::Semilla semilla{};
  LlavePublica llave{};
  Bytes ultimo;  // the bytes that the spans of the last message point into
};

// A blocking TCP connection from `ip` to the relay's TCP port (plain TCP, no TLS).
class Tcp {
 public:
  Tcp(std::uint16_t puerto, const std::string& ip = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    limite(fd_, std::chrono::seconds(10));
    auto o = direccion_ipv4(ip, 0);
    auto d = direccion_ipv4("127.0.0.1", puerto);
    conectado_ = ::bind(fd_, reinterpret_cast<::sockaddr*>(&o), sizeof o) == 0 &&
                 ::connect(fd_, reinterpret_cast<::sockaddr*>(&d), sizeof d) == 0;
  }
  ~Tcp() { ::close(fd_); }
  Tcp(const Tcp&) = delete;
  Tcp& operator=(const Tcp&) = delete;

  bool conectado() const { return conectado_; }
  int fd() const { return fd_; }
  bool enviar_bytes(const Bytes& b) const {
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  bool enviar(const Bytes& mensaje) const {
    Bytes b;
    net::escribir_trama(b, mensaje);
    return enviar_bytes(b);
  }
  // The next message within `espera`, or none (also when the server closed the connection).
  std::optional<Bytes> recibir(std::chrono::milliseconds espera = std::chrono::seconds(5)) {
    const auto fin = std::chrono::steady_clock::now() + espera;
    for (;;) {
      if (!pendientes_.empty()) {
        Bytes m = std::move(pendientes_.front());
        pendientes_.erase(pendientes_.begin());
        return m;
      }
      const auto resto =
          std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
      if (resto.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(resto.count())) <= 0) return std::nullopt;
      Bytes b(65536);
      const auto n = ::recv(fd_, b.data(), b.size(), 0);
      if (n <= 0) return std::nullopt;
      std::vector<std::span<std::uint8_t>> ms;
      if (!lector_.alimentar(std::span(b).first(static_cast<std::size_t>(n)), ms)) return std::nullopt;
      for (auto m : ms) pendientes_.emplace_back(m.begin(), m.end());
    }
  }
  // True once the server closed the connection (read end, or reset) within `espera`.
  bool cerrada_por_el_servidor(std::chrono::milliseconds espera) const {
    const auto fin = std::chrono::steady_clock::now() + espera;
    std::array<std::uint8_t, 4096> b;
    while (std::chrono::steady_clock::now() < fin) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const auto n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool conectado_ = false;
  net::LectorTramas lector_;
  std::vector<Bytes> pendientes_;
};

// A device key over a TCP link to the relay.
class ClienteRelevoTcp {
 public:
  ClienteRelevoTcp(std::uint16_t puerto, const std::string& ip = "127.0.0.1") : tcp(puerto, ip) {
    if (sodium_init() < 0) std::abort();
    randombytes_buf(semilla.data(), semilla.size());
    llave = net::llave_publica(semilla);
  }
  std::optional<net::MensajeRelevo> mensaje(std::chrono::milliseconds espera = std::chrono::seconds(5)) {
    auto m = tcp.recibir(espera);
    if (!m) return std::nullopt;
    ultimo = std::move(*m);
    return net::decodificar_relevo(ultimo);
  }
  // HELLO, CHALLENGE, AUTH, WELCOME over the link; the address the relay says it sees.
  std::optional<net::Direccion> autenticar() {
    tcp.enviar(net::codificar(net::Hello{llave}));
    auto ch = mensaje();
    if (!ch || !std::holds_alternative<net::Challenge>(*ch)) return std::nullopt;
    const auto n = std::get<net::Challenge>(*ch).nonce;
    tcp.enviar(net::codificar(net::Auth{llave, n, net::firmar(semilla, net::mensaje_auth(n, llave))}));
    auto w = mensaje();
    if (!w || !std::holds_alternative<net::Welcome>(*w)) return std::nullopt;
    return std::get<net::Welcome>(*w).observada;
  }

  Tcp tcp;
  net::Semilla semilla{};
  LlavePublica llave{};
  Bytes ultimo;
};

}  // namespace kv::servidor::prueba
