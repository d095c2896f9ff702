// The endpoint's TLS identity: a self-signed Ed25519 certificate made in memory from the
// device seed, and the check of a peer's certificate against the key it must carry.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>

#include "base/error.h"
#include "transporte/paquetes.h"

namespace kv::net::detail {

class Identidad {
 public:
  static Resultado<std::unique_ptr<Identidad>> crear(const Semilla& semilla);
  ~Identidad();
  Identidad(const Identidad&) = delete;
  Identidad& operator=(const Identidad&) = delete;

  gnutls_certificate_credentials_t credenciales() const noexcept { return cred_; }

 private:
  Identidad() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// The Ed25519 key in the peer's first certificate; none when absent or of another algorithm.
std::optional<LlavePublica> llave_del_par(gnutls_session_t sesion);

}  // namespace kv::net::detail
