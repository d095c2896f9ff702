// The directory's HTTP front: POST /v1/registro and GET /v1/equipo/<code>, nothing else.
// Plain HTTP (meant to sit behind a TLS terminator), or HTTPS when a certificate is given.
//
// Event-driven (libmicrohttpd on one thread of its own), so that slow or hostile clients cost a
// socket each and never a thread: every request (headers and body, or the idle time before it
// on a kept-alive connection) has a total deadline, connections are capped per address and in
// all, an announced body over the limit is refused at once, and stopping closes every client
// socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "servidor/directorio.h"

namespace kv::servidor {

struct OpcionesHttp {
  std::string direccion = "127.0.0.1";
  std::uint16_t puerto = 0;  // 0 = ephemeral
  std::string certificado;   // PEM files; both set = HTTPS
  std::string llave_tls;
  std::chrono::milliseconds plazo{5000};  // per request, from connect or the previous answer
  std::size_t max_conexiones = 4096;      // in all (also kept below the process's descriptor limit)
  std::size_t max_por_ip = 64;            // from one address
  int cola_escucha = 4096;                // listen backlog
};

class ServidorHttp {
 public:
  // Binds and starts serving on its own thread.
  static Resultado<std::unique_ptr<ServidorHttp>> iniciar(std::shared_ptr<Directorio> directorio,
                                                          OpcionesHttp op);
  ~ServidorHttp();

  std::uint16_t puerto() const noexcept;
  // Stops serving and closes every client connection (idempotent); returns at once whatever
  // the clients do.
  void detener();

  struct Impl;

 private:
  explicit ServidorHttp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::servidor
