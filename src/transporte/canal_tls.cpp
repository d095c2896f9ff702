/*
 * Runs a GnuTLS session over memory buffers instead of a socket. Ciphertext the caller passes to
 * `entrada` waits in `Impl::entrada` until GnuTLS pulls it through `tirar`, and everything GnuTLS
 * sends is appended by `empujar` to the channel's `salida_`. `CredencialesTls` owns one GnuTLS
 * certificate credential, and each session holds a `shared_ptr` to it so the credential outlives
 * the session's use of it. The caller repeats `negociar` until it returns true, then uses `leer`,
 * `escribir` and `cerrar`, draining `salida` after each call. An empty input buffer surfaces as
 * GNUTLS_E_AGAIN, which the methods report as "more input needed" rather than as a failure.
 */
#include "transporte/canal_tls.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstring>

namespace kv::net {

namespace {

// TLS 1.3 only: the link needs nothing older, and middleboxes that pass TLS pass this.
constexpr const char* PRIORIDAD = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

// Pairs the caller's message with GnuTLS's text for the code `r`.
kv::Error fallo_tls(std::string que, int r) { return kv::Error(std::move(que), {gnutls_strerror(r)}); }

// True when `h` parses as IPv4 or IPv6 address text; `cliente` uses this to decide whether to send
// a server name.
bool es_ip(const std::string& h) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

}  // namespace

// Frees the credential only when allocation had filled in the handle.
struct CredencialesTls::Impl {
  gnutls_certificate_credentials_t c = nullptr;
  ~Impl() {
    if (c) gnutls_certificate_free_credentials(c);
  }
};

CredencialesTls::CredencialesTls() : impl(std::make_unique<Impl>()) {}
CredencialesTls::~CredencialesTls() = default;

// The constructor is private, so `new` is used instead of `make_shared`. On any early return `r`
// is released and `Impl`'s destructor frees what was already allocated.
Resultado<std::shared_ptr<CredencialesTls>> CredencialesTls::cargar(const std::string& certificado,
                                                                    const std::string& llave) {
  std::shared_ptr<CredencialesTls> r(new CredencialesTls());
  int e = gnutls_certificate_allocate_credentials(&r->impl->c);
  if (e < 0) return std::unexpected(fallo_tls("no se pudo preparar TLS", e));
  e = gnutls_certificate_set_x509_key_file(r->impl->c, certificado.c_str(), llave.c_str(),
                                           GNUTLS_X509_FMT_PEM);
  if (e < 0)
    return std::unexpected(
        kv::Error("no se pudieron leer el certificado o su llave", {certificado, gnutls_strerror(e)}));
  return r;
}

Resultado<std::shared_ptr<CredencialesTls>> CredencialesTls::confianza(const std::string& ca) {
  std::shared_ptr<CredencialesTls> r(new CredencialesTls());
  int e = gnutls_certificate_allocate_credentials(&r->impl->c);
  if (e < 0) return std::unexpected(fallo_tls("no se pudo preparar TLS", e));
  // Both trust loaders return the number of certificates read. Zero is treated as an error,
  // because with zero certificates no server could verify.
  if (ca.empty()) {
    e = gnutls_certificate_set_x509_system_trust(r->impl->c);
    if (e <= 0)
      return std::unexpected(kv::Error("no se pudieron leer los certificados del sistema",
                                       {e < 0 ? gnutls_strerror(e) : "ninguno"}));
  } else {
    e = gnutls_certificate_set_x509_trust_file(r->impl->c, ca.c_str(), GNUTLS_X509_FMT_PEM);
    if (e <= 0)
      return std::unexpected(
          kv::Error("no se pudo leer el certificado del relevo", {ca, e < 0 ? gnutls_strerror(e) : "vacío"}));
  }
  return r;
}

struct CanalTls::Impl {
  gnutls_session_t s = nullptr;
  std::shared_ptr<const CredencialesTls> credenciales;  // a server's certificate, a client's trust
  std::string host;
  // Bytes before `leido` were already pulled; only the tail is pending.
  std::vector<std::uint8_t> entrada;
  std::size_t leido = 0;  // of `entrada`
  // Points at the owning `CanalTls::salida_`, set in its constructor. This works because the
  // channel is created only on the heap and cannot be copied.
  std::vector<std::uint8_t>* salida = nullptr;

  ~Impl() {
    if (s) gnutls_deinit(s);
  }

  // Always takes every byte, so GnuTLS never sees a short write.
  static ssize_t empujar(gnutls_transport_ptr_t p, const void* datos, std::size_t n) {
    auto* i = static_cast<Impl*>(p);
    const auto* b = static_cast<const std::uint8_t*>(datos);
    i->salida->insert(i->salida->end(), b, b + n);
    return ssize_t(n);
  }
  static ssize_t tirar(gnutls_transport_ptr_t p, void* datos, std::size_t n) {
    auto* i = static_cast<Impl*>(p);
    const std::size_t hay = i->entrada.size() - i->leido;
    // Setting EAGAIN on the session makes GnuTLS return GNUTLS_E_AGAIN instead of treating the
    // missing input as a broken transport.
    if (hay == 0) {
      gnutls_transport_set_errno(i->s, EAGAIN);
      return -1;
    }
    const std::size_t k = std::min(hay, n);
    std::memcpy(datos, i->entrada.data() + i->leido, k);
    i->leido += k;
    // Once everything has been pulled, the buffer is emptied so it does not keep growing across
    // reads.
    if (i->leido == i->entrada.size()) {
      i->entrada.clear();
      i->leido = 0;
    }
    return ssize_t(k);
  }
  // Only asked for in blocking use; here "is there input" is all it can mean.
  static int esperar(gnutls_transport_ptr_t p, unsigned int) {
    auto* i = static_cast<Impl*>(p);
    return i->entrada.size() > i->leido ? 1 : 0;
  }
};

CanalTls::CanalTls() : impl_(std::make_unique<Impl>()) { impl_->salida = &salida_; }
CanalTls::~CanalTls() = default;

namespace {

// Setup shared by client and server. The transport pointer is the `Impl`, which the three
// callbacks cast back to.
Resultado<void> preparar(gnutls_session_t s, void* impl) {
  int e = gnutls_priority_set_direct(s, PRIORIDAD, nullptr);
  if (e < 0) return std::unexpected(fallo_tls("no se pudo preparar TLS", e));
  gnutls_transport_set_ptr(s, impl);
  gnutls_handshake_set_timeout(s, 0);  // the caller bounds the handshake in time
  return {};
}

}  // namespace

Resultado<std::unique_ptr<CanalTls>> CanalTls::cliente(const std::string& host, const std::string& ca) {
  auto confianza = CredencialesTls::confianza(ca);
  if (!confianza) return std::unexpected(confianza.error());
  return cliente(host, std::move(*confianza));
}

Resultado<std::unique_ptr<CanalTls>> CanalTls::cliente(const std::string& host,
                                                       std::shared_ptr<const CredencialesTls> confianza) {
  std::unique_ptr<CanalTls> c(new CanalTls());
  auto& i = *c->impl_;
  i.host = host;
  i.credenciales = std::move(confianza);
  // NONBLOCK makes an empty pull return to the caller instead of waiting. NO_TICKETS disables
  // session tickets.
  int e = gnutls_init(&i.s, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS);
  if (e < 0) return std::unexpected(fallo_tls("no se pudo preparar TLS", e));
  if (auto r = preparar(i.s, &i); !r) return std::unexpected(r.error());
  gnutls_transport_set_push_function(i.s, Impl::empujar);
  gnutls_transport_set_pull_function(i.s, Impl::tirar);
  gnutls_transport_set_pull_timeout_function(i.s, Impl::esperar);
  e = gnutls_credentials_set(i.s, GNUTLS_CRD_CERTIFICATE, i.credenciales->impl->c);
  if (e < 0) return std::unexpected(fallo_tls("no se pudo preparar TLS", e));
  // Server name indication only for names; an address is checked against the certificate's
  // IP address entries.
  if (!es_ip(host)) gnutls_server_name_set(i.s, GNUTLS_NAME_DNS, host.data(), host.size());
  // The chain and `host` are checked during the handshake, so a mismatch shows up as an error from
  // `negociar`.
  gnutls_session_set_verify_cert(i.s, i.host.c_str(), 0);
  return c;
}

Resultado<std::unique_ptr<CanalTls>> CanalTls::servidor(std::shared_ptr<const CredencialesTls> credenciales) {
  std::unique_ptr<CanalTls> c(new CanalTls());
  auto& i = *c->impl_;
  i.credenciales = std::move(credenciales);
  int e = gnutls_init(&i.s, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS);
  if (e < 0) return std::unexpected(fallo_tls("no se pudo preparar TLS", e));
  if (auto r = preparar(i.s, &i); !r) return std::unexpected(r.error());
  gnutls_transport_set_push_function(i.s, Impl::empujar);
  gnutls_transport_set_pull_function(i.s, Impl::tirar);
  gnutls_transport_set_pull_timeout_function(i.s, Impl::esperar);
  e = gnutls_credentials_set(i.s, GNUTLS_CRD_CERTIFICATE, i.credenciales->impl->c);
  if (e < 0) return std::unexpected(fallo_tls("no se pudo preparar TLS", e));
  // The server asks the client for no certificate.
  gnutls_certificate_server_set_request(i.s, GNUTLS_CERT_IGNORE);
  return c;
}

void CanalTls::entrada(std::span<const std::uint8_t> cifrado) {
  auto& i = *impl_;
  // If the old input was fully consumed, it is dropped before appending so the buffer starts at
  // zero again.
  if (i.leido > 0 && i.leido == i.entrada.size()) {
    i.entrada.clear();
    i.leido = 0;
  }
  i.entrada.insert(i.entrada.end(), cifrado.begin(), cifrado.end());
}

Resultado<bool> CanalTls::negociar() {
  const int e = gnutls_handshake(impl_->s);
  if (e == GNUTLS_E_SUCCESS) return true;
  // Non-fatal codes also return false, and the caller answers by supplying more input.
  if (e == GNUTLS_E_AGAIN || e == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(e)) return false;
  if (e == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR || e == GNUTLS_E_CERTIFICATE_ERROR) {
    gnutls_datum_t texto{};
    std::string motivo = "no es de confianza";
    // When GnuTLS can describe the verification status, that text replaces the generic reason. The
    // buffer GnuTLS allocates is freed after copying.
    if (gnutls_certificate_verification_status_print(gnutls_session_get_verify_cert_status(impl_->s),
                                                     GNUTLS_CRT_X509, &texto, 0) == 0) {
      motivo.assign(reinterpret_cast<const char*>(texto.data), texto.size);
      gnutls_free(texto.data);
    }
    return std::unexpected(kv::Error("el certificado del relevo no es válido", {impl_->host, motivo}));
  }
  return std::unexpected(fallo_tls("no se pudo establecer TLS", e));
}

// Appends in 16384-byte steps until GnuTLS runs out of buffered input. False means the peer sent
// its close notice.
Resultado<bool> CanalTls::leer(std::vector<std::uint8_t>& claro) {
  for (;;) {
    const std::size_t base = claro.size();
    claro.resize(base + 16384);
    const ssize_t n = gnutls_record_recv(impl_->s, claro.data() + base, 16384);
    // Trims the unused tail of the step, so a zero or negative result leaves `claro` as it was.
    claro.resize(base + std::size_t(std::max<ssize_t>(n, 0)));
    if (n > 0) continue;
    if (n == 0) return false;
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) return true;
    // A non-fatal code, such as a warning alert, does not end reading; the loop keeps going.
    if (!gnutls_error_is_fatal(int(n))) continue;
    return std::unexpected(fallo_tls("la sesión TLS se rompió", int(n)));
  }
}

// Sends at most 16384 bytes per call. A zero or negative count is reported as a broken session.
Resultado<void> CanalTls::escribir(std::span<const std::uint8_t> claro) {
  while (!claro.empty()) {
    // The push never blocks, so a record is always taken whole.
    const ssize_t n = gnutls_record_send(impl_->s, claro.data(), std::min<std::size_t>(claro.size(), 16384));
    if (n <= 0) return std::unexpected(fallo_tls("la sesión TLS se rompió", int(n)));
    claro = claro.subspan(std::size_t(n));
  }
  return {};
}

// SHUT_WR only emits the close notice into `salida` and does not wait for the peer's reply.
void CanalTls::cerrar() { gnutls_bye(impl_->s, GNUTLS_SHUT_WR); }

}  // namespace kv::net
