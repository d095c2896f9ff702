// The directory's HTTP front: POST /v1/registro and GET /v1/equipo/<code>, nothing else.
// Plain HTTP (meant to sit behind a TLS terminator), or HTTPS when a certificate is given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "servidor/directorio.h"

namespace httplib {
class Server;
}

namespace kv::servidor {

struct OpcionesHttp {
  std::string direccion = "127.0.0.1";
  std::uint16_t puerto = 0;   // 0 = ephemeral
  std::string certificado;    // PEM files; both set = HTTPS
  std::string llave_tls;
  std::size_t hilos = 16;
};

class ServidorHttp {
 public:
  // Binds and starts serving on its own threads.
  static Resultado<std::unique_ptr<ServidorHttp>> iniciar(std::shared_ptr<Directorio> directorio, OpcionesHttp op);
  ~ServidorHttp();

  std::uint16_t puerto() const noexcept { return puerto_; }
  // Stops accepting and waits for the serving thread (idempotent).
  void detener();

 private:
  ServidorHttp() = default;
  std::shared_ptr<Directorio> directorio_;
  std::unique_ptr<httplib::Server> http_;
  std::thread hilo_;
  std::uint16_t puerto_ = 0;
};

}  // namespace kv::servidor
