// Test helpers: the real kivotel-servidor process, and plain blocking HTTP and UDP clients
// that can send from any 127.0.0.0/8 address (so that many simulated computers have their
// own IPs, as they would behind their own routers).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "puertos.h"

extern char** environ;

namespace kv::servidor::prueba {

using Bytes = std::vector<std::uint8_t>;

inline sockaddr_in direccion_ipv4(const std::string& ip, std::uint16_t puerto) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(puerto);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

inline void limite(int fd, std::chrono::milliseconds ms) {
  timeval tv{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct RespuestaHttp {
  int estado = 0;  // 0 = no answer
  std::string cuerpo;
};

// One request on its own connection, from `ip_origen`.
inline RespuestaHttp http(std::uint16_t puerto, const std::string& metodo, const std::string& ruta,
                          const std::string& cuerpo = {}, const std::string& ip_origen = "127.0.0.1") {
  RespuestaHttp r;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  limite(fd, std::chrono::seconds(20));
  auto o = direccion_ipv4(ip_origen, 0);
  auto d = direccion_ipv4("127.0.0.1", puerto);
  if (::bind(fd, reinterpret_cast<::sockaddr*>(&o), sizeof o) != 0 ||
      ::connect(fd, reinterpret_cast<::sockaddr*>(&d), sizeof d) != 0) {
    ::close(fd);
    return r;
  }
  std::string pedido = metodo + " " + ruta +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Kivotel/1.0.3\r\n"
                       "Connection: close\r\n";
  if (metodo == "POST") {
    pedido += "Content-Type: application/json\r\nContent-Length: " + std::to_string(cuerpo.size()) + "\r\n";
  }
  pedido += "\r\n" + cuerpo;
  std::size_t hecho = 0;
  while (hecho < pedido.size()) {
    const auto n = ::send(fd, pedido.data() + hecho, pedido.size() - hecho, MSG_NOSIGNAL);
    if (n <= 0) break;
    hecho += static_cast<std::size_t>(n);
  }
  std::string todo;
  char buf[4096];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    todo.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (todo.rfind("HTTP/1.1 ", 0) != 0 || todo.size() < 12) return r;
  r.estado = std::stoi(todo.substr(9, 3));
  if (const auto p = todo.find("\r\n\r\n"); p != std::string::npos) r.cuerpo = todo.substr(p + 4);
  return r;
}

// A UDP socket on `ip`, ephemeral port.
class Udp {
 public:
  explicit Udp(const std::string& ip = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto o = direccion_ipv4(ip, 0);
    ::bind(fd_, reinterpret_cast<::sockaddr*>(&o), sizeof o);
    socklen_t n = sizeof o;
    ::getsockname(fd_, reinterpret_cast<::sockaddr*>(&o), &n);
    local_ = asio::ip::udp::endpoint(asio::ip::make_address_v4(ip), ntohs(o.sin_port));
  }
  ~Udp() { ::close(fd_); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  const asio::ip::udp::endpoint& local() const { return local_; }
  void enviar(std::uint16_t puerto, const Bytes& d) const {
    auto a = direccion_ipv4("127.0.0.1", puerto);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<::sockaddr*>(&a), sizeof a);
  }
  // Datagrams of `segmento` bytes (the last may be shorter) in one GSO send, as QUIC stacks
  // send them; false where the kernel does not take it.
  bool enviar_tren(std::uint16_t puerto, const Bytes& d, std::uint16_t segmento) const {
    auto a = direccion_ipv4("127.0.0.1", puerto);
    iovec iov{const_cast<std::uint8_t*>(d.data()), d.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr mh{};
    mh.msg_name = &a;
    mh.msg_namelen = sizeof a;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof segmento);
    std::memcpy(CMSG_DATA(cm), &segmento, sizeof segmento);
    return ::sendmsg(fd_, &mh, 0) == static_cast<ssize_t>(d.size());
  }
  // The next datagram within `espera`, or none.
  std::optional<Bytes> recibir(std::chrono::milliseconds espera = std::chrono::seconds(5)) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(espera.count())) <= 0) return std::nullopt;
    Bytes b(2048);
    const auto n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }

 private:
  int fd_ = -1;
  asio::ip::udp::endpoint local_;
};

// Ports held for a server that stops and starts again on them (see PuertosReservados): HTTP,
// the UDP relay, whose number the TCP relay takes as well, and discovery.
class PuertosServidor {
 public:
  bool listos() const { return r_.completa(); }
  std::uint16_t http() const { return r_[0]; }
  std::uint16_t relevo() const { return r_[1]; }
  std::uint16_t descubrimiento() const { return r_[2]; }

 private:
  PuertosReservados r_{3};
};

// The real server process, on loopback, with its data in `datos`.
class Proceso {
 public:
  // On ephemeral ports.
  explicit Proceso(const std::filesystem::path& datos, std::vector<std::string> extra = {})
      : Proceso(argumentos_locales(datos, "127.0.0.1:0", "0", "0", std::move(extra))) {}
  // On `puertos`, which must outlive it.
  Proceso(const std::filesystem::path& datos, const PuertosServidor& puertos,
          std::vector<std::string> extra = {})
      : Proceso(argumentos_locales(datos, "127.0.0.1:" + std::to_string(puertos.http()),
                                   std::to_string(puertos.relevo()), std::to_string(puertos.descubrimiento()),
                                   std::move(extra))) {}

  // Runs `args` as given: the server binary with its arguments, or a wrapper around it
  // (such as "ip netns exec NAME") that ends up as the same process.
  explicit Proceso(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int tubo[2];
    if (::pipe2(tubo, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, tubo[1], 1);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(tubo[1]);
    salida_ = tubo[0];
    leer_direcciones();
  }
  ~Proceso() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (salida_ >= 0) ::close(salida_);
  }

  bool listo() const { return http_ && relevo_ && descubrimiento_; }
  std::uint16_t http() const { return http_; }
  std::uint16_t relevo() const { return relevo_; }
  std::uint16_t descubrimiento() const { return descubrimiento_; }
  std::uint16_t relevo_tcp() const { return relevo_tcp_; }
  pid_t pid() const { return pid_; }

  // Sends `senal` and waits (bounded) for the exit; the exit status, or -1.
  int parar(int senal = SIGTERM) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, senal);
    for (int i = 0; i < 300; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      ::usleep(50'000);
    }
    return -1;
  }

 private:
  static std::vector<std::string> argumentos_locales(const std::filesystem::path& datos, std::string http,
                                                     std::string relevo, std::string descubrimiento,
                                                     std::vector<std::string> extra) {
    std::vector<std::string> args = {
        KIVOTEL_SERVIDOR_BIN, "--http",          std::move(http),           "--relay-udp",
        std::move(relevo),    "--discovery-udp", std::move(descubrimiento), "--datos",
        datos.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  void leer_direcciones() {
    std::string texto;
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < fin && std::count(texto.begin(), texto.end(), '\n') < 4) {
      pollfd p{salida_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      const auto n = ::read(salida_, buf, sizeof buf);
      if (n <= 0) break;
      texto.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream in(texto);
    std::string nombre, dir;
    while (in >> nombre >> dir) {
      const auto puerto = static_cast<std::uint16_t>(std::stoi(dir.substr(dir.rfind(':') + 1)));
      if (nombre == "http") http_ = puerto;
      if (nombre == "relevo") relevo_ = puerto;
      if (nombre == "descubrimiento") descubrimiento_ = puerto;
      if (nombre == "relevo-tcp") relevo_tcp_ = puerto;
    }
  }

  pid_t pid_ = -1;
  int salida_ = -1;
  std::uint16_t http_ = 0, relevo_ = 0, descubrimiento_ = 0, relevo_tcp_ = 0;
};

// A per-test folder under the system temp folder, removed at the end.
class Carpeta {
 public:
  explicit Carpeta(const std::string& nombre)
      : p_(std::filesystem::temp_directory_path() / (nombre + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(p_);
    std::filesystem::create_directories(p_);
  }
  ~Carpeta() { std::filesystem::remove_all(p_); }
  const std::filesystem::path& ruta() const { return p_; }

 private:
  std::filesystem::path p_;
};

}  // namespace kv::servidor::prueba
