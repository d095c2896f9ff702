// The relay over TCP, for clients whose network blocks UDP: each relay message travels as one
// length-prefixed frame (transporte/tramas.h), inside TLS 1.3 when the server has a
// certificate. The messages, signatures, limits and presence are those of the UDP relay (one
// `Relevo` serves both), so a key bound over TCP receives what UDP peers send it and the other
// way round.
//
// Event-driven on a few threads: a link that is slow, silent or hostile costs a socket and a
// little memory, never a thread. Links are capped per IP and in all; a link must authenticate,
// and complete any frame it begins, within a short time, and is dropped after a longer idle
// time once authenticated.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "servidor/relevo.h"

namespace kv::servidor {

// The open TCP links by number, for messages that reach a key bound through one of them from
// elsewhere (the UDP socket or another link). Thread-safe.
class EnlacesTcp {
 public:
  class Destino {
   public:
    virtual ~Destino() = default;
    // Queues one relay message for the link's client (any thread); dropped when full.
    virtual void entregar(std::span<const std::uint8_t> mensaje) = 0;
  };

  // Registers a link and returns its number (its synthetic address is `direccion_enlace(n)`).
  std::uint64_t agregar(std::weak_ptr<Destino> d);
  void quitar(std::uint64_t n);
  // Hands `mensaje` to the link behind synthetic address `a`; nothing when it is gone.
  void entregar(const asio::ip::udp::endpoint& a, std::span<const std::uint8_t> mensaje) const;
  std::size_t tamano() const;

 private:
  mutable std::shared_mutex m_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Destino>> enlaces_;
  std::uint64_t siguiente_ = 1;
};

struct OpcionesRelevoTcp {
  asio::ip::tcp::endpoint direccion{asio::ip::make_address_v4("127.0.0.1"), 7843};
  std::string certificado, llave_tls;     // both set: TLS 1.3
  std::size_t max_enlaces = 10'000;       // open links in all
  std::size_t max_por_ip = 256;           // from one address (an office behind one NAT)
  std::chrono::seconds espera{10};        // to finish TLS and AUTH, and to complete a frame once begun
  std::chrono::seconds inactividad{60};   // an authenticated link without any frame
  std::size_t cola = 512u << 10;          // bytes waiting to be written, per link
  std::int64_t cola_total = 256ll << 20;  // the same for all links together
  unsigned hilos = 0;                     // 0: from the number of processors, 1 to 4
};

class ServidorRelevoTcp {
 public:
  // Sends one message out of the relay's UDP socket (any thread).
  using EnviarUdp = std::function<void(const asio::ip::udp::endpoint&, std::span<const std::uint8_t>)>;

  // Listens and starts serving on its own threads.
  static Resultado<std::unique_ptr<ServidorRelevoTcp>> iniciar(std::shared_ptr<Relevo> relevo,
                                                               std::shared_ptr<EnlacesTcp> enlaces,
                                                               EnviarUdp a_udp, OpcionesRelevoTcp op);
  ~ServidorRelevoTcp();

  asio::ip::tcp::endpoint direccion() const { return direccion_; }
  // Stops accepting and serving and joins the threads (idempotent).
  void detener();

  struct Comun;

 private:
  ServidorRelevoTcp() = default;

  asio::ip::tcp::endpoint direccion_;
  std::shared_ptr<Comun> comun_;
  std::vector<std::thread> hilos_;
  // Last, so that it goes first: the links it still holds end while the rest is there.
  std::unique_ptr<asio::io_context> ctx_;
};

}  // namespace kv::servidor
