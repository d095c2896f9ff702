// The relay's UDP sockets: the relay port and the discovery port, served by one thread that
// feeds each datagram to `Relevo` and sends its answer back out of the same socket, or hands
// it to the TCP link of a key bound there. Datagrams are read and answered in batches
// (recvmmsg/sendmmsg).
#pragma once

#include <sys/socket.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "base/error.h"
#include "servidor/relevo.h"
#include "servidor/relevo_tcp.h"

namespace kv::servidor {

struct OpcionesRelevoUdp {
  asio::ip::udp::endpoint relevo{asio::ip::make_address_v4("127.0.0.1"), 7843};
  asio::ip::udp::endpoint descubrimiento{asio::ip::make_address_v4("127.0.0.1"), 7842};
  OpcionesRelevo relevo_op;
};

class ServidorRelevo {
 public:
  // A relay on its own, without TCP links; its challenges use a random secret.
  static Resultado<std::unique_ptr<ServidorRelevo>> iniciar(std::shared_ptr<Presencia> presencia,
                                                            OpcionesRelevoUdp op);
  // Binds both sockets and starts serving on its own thread. `relevo` may be shared with the
  // TCP relay (its `recibir` is then called from this thread only); messages for keys bound
  // over TCP go to `enlaces`.
  static Resultado<std::unique_ptr<ServidorRelevo>> iniciar(std::shared_ptr<Relevo> relevo,
                                                            std::shared_ptr<EnlacesTcp> enlaces,
                                                            OpcionesRelevoUdp op);
  ~ServidorRelevo();

  asio::ip::udp::endpoint relevo() const { return dir_relevo_; }
  asio::ip::udp::endpoint descubrimiento() const { return dir_descubrimiento_; }

  // Sends one datagram out of the relay port (any thread); dropped when the socket is full.
  void enviar(const asio::ip::udp::endpoint& destino, std::span<const std::uint8_t> datos) const;

  // Stops serving and joins the thread (idempotent).
  void detener();

 private:
  static constexpr std::size_t LOTE = 64;             // datagrams or GRO trains per read
  static constexpr std::size_t TAM_DATAGRAMA = 2048;  // larger than any valid message
  static constexpr std::size_t MAX_SALIDAS = 256;     // answers gathered before they are sent
  struct Socket {
    Socket(asio::ip::udp::socket sock, Relevo::Puerto p, bool gro);
    asio::ip::udp::socket s;
    Relevo::Puerto puerto;
    // With GRO on, the kernel hands over a train of same-size datagrams from one sender as one
    // read; each entry then has room for a whole train (64 KiB), else for one datagram.
    std::size_t tam_entrada;
    std::vector<std::uint8_t> buf;
    std::array<sockaddr_storage, LOTE> origen{};
    std::array<iovec, LOTE> iov_in{};
    std::array<mmsghdr, LOTE> in{};
    std::array<std::array<char, CMSG_SPACE(sizeof(int))>, LOTE> control_in{};
    // An answer is never larger than its request, so it is written over the request's bytes.
    std::array<iovec, MAX_SALIDAS> iov_out{};
    std::array<mmsghdr, MAX_SALIDAS> out{};
    std::array<asio::ip::udp::endpoint, MAX_SALIDAS> destino{};
    // Consecutive answers to one destination with one size leave as a single GSO send.
    std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, MAX_SALIDAS> control{};
    bool gso = true;
    std::uint8_t* entrada(std::size_t i) { return buf.data() + i * tam_entrada; }
  };
  ServidorRelevo() = default;
  void esperar(Socket& s);
  // Reads and answers up to a bounded number of batches; true if more may be waiting.
  bool atender(Socket& s);
  // Answers one datagram of `s`'s read at `datos` (the answer goes over its own bytes).
  void responder(Socket& s, std::uint8_t* datos, std::size_t largo, const asio::ip::udp::endpoint& origen,
                 std::chrono::steady_clock::time_point ahora, unsigned& salidas);
  void seguir(Socket& s);
  unsigned agrupar(Socket& s, unsigned salidas);
  void enviar(Socket& s, unsigned mensajes);
  void programar_mantenimiento();

  asio::io_context ctx_{1};
  std::shared_ptr<Relevo> relevo_;
  std::shared_ptr<EnlacesTcp> enlaces_;
  std::unique_ptr<Socket> s_relevo_, s_descubrimiento_;
  std::unique_ptr<asio::steady_timer> reloj_;
  asio::ip::udp::endpoint dir_relevo_, dir_descubrimiento_;
  std::thread hilo_;
};

}  // namespace kv::servidor
