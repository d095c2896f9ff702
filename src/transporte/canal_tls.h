// A TLS 1.3 session (GnuTLS) over bytes that the caller moves: ciphertext from the network
// goes in with `entrada`, ciphertext for the network comes out of `salida`. No I/O, so it runs
// on any transport and its state is only what is here.
//
// Threading: none; one strand uses a session. Credentials may be shared by many sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace kv::net {

// Certificate credentials, loaded once and shared by many sessions: a server's certificate
// and key, or the trust a client checks servers against.
class CredencialesTls {
 public:
  static Resultado<std::shared_ptr<CredencialesTls>> cargar(const std::string& certificado,
                                                            const std::string& llave);
  // The PEM file `ca`, or the system's trust store when empty.
  static Resultado<std::shared_ptr<CredencialesTls>> confianza(const std::string& ca);
  ~CredencialesTls();
  CredencialesTls(const CredencialesTls&) = delete;
  CredencialesTls& operator=(const CredencialesTls&) = delete;

  struct Impl;
  std::unique_ptr<Impl> impl;

 private:
  CredencialesTls();
};

class CanalTls {
 public:
  // A client that checks the server's chain against the PEM file `ca` (the system's trust
  // store when empty) and its name or IP address against `host`.
  static Resultado<std::unique_ptr<CanalTls>> cliente(const std::string& host, const std::string& ca);
  // The same with trust already loaded (`CredencialesTls::confianza`).
  static Resultado<std::unique_ptr<CanalTls>> cliente(const std::string& host,
                                                      std::shared_ptr<const CredencialesTls> confianza);
  static Resultado<std::unique_ptr<CanalTls>> servidor(std::shared_ptr<const CredencialesTls> credenciales);
  ~CanalTls();
  CanalTls(const CanalTls&) = delete;
  CanalTls& operator=(const CanalTls&) = delete;

  // Ciphertext that arrived.
  void entrada(std::span<const std::uint8_t> cifrado);
  // Advances the handshake with what arrived: true once complete, false while it needs more
  // input (send `salida` first). A failure (a certificate that does not check out included)
  // is an error with the reason.
  Resultado<bool> negociar();
  // Decrypts everything that arrived and appends it to `claro`. False once the peer closed
  // the session; an error for a broken one.
  Resultado<bool> leer(std::vector<std::uint8_t>& claro);
  // Encrypts `claro` into `salida`.
  Resultado<void> escribir(std::span<const std::uint8_t> claro);
  // Puts the close notice into `salida`.
  void cerrar();
  // Ciphertext waiting to be sent; the caller takes it (swap or clear).
  std::vector<std::uint8_t>& salida() noexcept { return salida_; }

 private:
  CanalTls();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::uint8_t> salida_;
};

}  // namespace kv::net
