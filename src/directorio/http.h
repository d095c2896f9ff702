// The program's HTTP client: TLS verified against the system's trusted roots, a 10-s limit
// per request and the program's user agent. Blocking; run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/version.h"

namespace kv {

inline constexpr std::chrono::seconds LIMITE_HTTP{10};
// Answers larger than this are cut off and count as failed transfers.
inline constexpr std::size_t LIMITE_CUERPO_HTTP = 1 << 20;

struct RespuestaHttp {
  long estado = 0;
  std::string cuerpo;
};

class ClienteHttp {
 public:
  ~ClienteHttp();
  ClienteHttp(ClienteHttp&&) noexcept;
  ClienteHttp& operator=(ClienteHttp&&) noexcept;

  // Errors: "no hubo respuesta" with the library's text as cause (no connection, timeout,
  // TLS failure, an oversized answer).
  Resultado<RespuestaHttp> get(const std::string& url);
  Resultado<RespuestaHttp> post_json(const std::string& url, std::string_view cuerpo);

 private:
  friend Resultado<ClienteHttp> build_http_client();
  explicit ClienteHttp(void* curl) : curl_(curl) {}
  Resultado<RespuestaHttp> enviar(const std::string& url, const std::string_view* cuerpo_post);
  void* curl_ = nullptr;
};

// A client configured as above, built anew for each request.
Resultado<ClienteHttp> build_http_client();

// The base URL with every trailing "/" removed.
std::string sin_barras_finales(std::string_view base);

// "404 Not Found"; a number without a standard phrase gives "599 <unknown status code>".
std::string texto_estado_http(long estado);

}  // namespace kv
