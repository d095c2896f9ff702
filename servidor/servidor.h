// kivotel-servidor as a whole: the directory over HTTP and the relay with address discovery,
// sharing one presence table. Also its command line.
#pragma once

#include <asio/ip/udp.hpp>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/error.h"
#include "servidor/directorio.h"
#include "servidor/http.h"
#include "servidor/relevo_tcp.h"
#include "servidor/relevo_udp.h"

namespace kv::servidor {

struct Configuracion {
  OpcionesHttp http{"127.0.0.1", 7841};
  asio::ip::udp::endpoint relevo{asio::ip::make_address_v4("127.0.0.1"), 7843};
  asio::ip::udp::endpoint descubrimiento{asio::ip::make_address_v4("127.0.0.1"), 7842};
  std::filesystem::path datos;  // empty = the user's data folder
  OpcionesRelevo relevo_op;
  // The relay over TCP; none = the relay's UDP address and port number.
  std::optional<asio::ip::tcp::endpoint> relevo_tcp;
  OpcionesRelevoTcp relevo_tcp_op;  // its limits (address and certificate are set at start)
};

struct PedirAyuda {};

// Reads the command line (without the program name). Ports 0 are ephemeral.
Resultado<std::variant<Configuracion, PedirAyuda>> leer_argumentos(std::span<const std::string_view> args);
extern const char* const AYUDA;

// `$XDG_DATA_HOME/Tarvessa/Kivotel/servidor`, with `~/.local/share` when XDG_DATA_HOME is unset.
Resultado<std::filesystem::path> carpeta_datos_por_defecto();

class Servidor {
 public:
  static Resultado<std::unique_ptr<Servidor>> iniciar(Configuracion c);
  ~Servidor();

  std::uint16_t puerto_http() const { return http_->puerto(); }
  asio::ip::udp::endpoint relevo() const { return relevo_->relevo(); }
  asio::ip::udp::endpoint descubrimiento() const { return relevo_->descubrimiento(); }
  asio::ip::tcp::endpoint relevo_tcp() const { return relevo_tcp_->direccion(); }
  // One line per service: "http IP:PORT", "relevo IP:PORT", "descubrimiento IP:PORT",
  // "relevo-tcp IP:PORT".
  std::string direcciones() const;

  // Stops every service (idempotent).
  void detener();

 private:
  Servidor() = default;
  std::string direccion_http_;
  std::shared_ptr<Presencia> presencia_;
  std::shared_ptr<Directorio> directorio_;
  std::unique_ptr<ServidorHttp> http_;
  std::unique_ptr<ServidorRelevo> relevo_;
  std::unique_ptr<ServidorRelevoTcp> relevo_tcp_;  // sends through `relevo_`: declared after it
  // Prunes the directory once a minute, off the relay and HTTP threads.
  std::thread poda_;
  std::mutex m_;
  std::condition_variable cv_;
  bool parar_ = false;
};

}  // namespace kv::servidor
