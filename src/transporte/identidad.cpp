/*
 * Turns a device seed into GnuTLS certificate credentials, and reads an Ed25519 key back out of a
 * peer's certificate. `crear` imports the seed as a raw Ed25519 private key and derives its public
 * key from it. It then builds a self-signed X.509 certificate with a random serial and installs
 * the certificate and key into credentials owned by `Identidad`. A scope guard frees every handle
 * still set and wipes the seed copy on every return path.
 */
#include "transporte/identidad.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <cstring>
#include <string>

namespace kv::net::detail {
namespace {

std::string texto_gnutls(int rv) { return gnutls_strerror(rv); }

}  // namespace

Resultado<std::unique_ptr<Identidad>> Identidad::crear(const Semilla& semilla) {
  const auto falla = [](const char* que, int rv) {
    return fallo("no se pudo crear la identidad TLS", {std::string(que) + ": " + texto_gnutls(rv)});
  };
  std::unique_ptr<Identidad> id(new Identidad());
  LlavePublica pub = llave_publica(semilla);
  // The seed is copied so the guard can zero it without touching the caller's buffer.
  Semilla copia = semilla;

  gnutls_privkey_t clave = nullptr;
  gnutls_pubkey_t publica = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // The guard's destructor runs after the return value is built; it frees only handles that are
  // still non-null, so clearing one hands it off.
  struct Limpieza {
    gnutls_privkey_t* k;
    gnutls_pubkey_t* p;
    gnutls_x509_crt_t* c;
    Semilla* s;
    ~Limpieza() {
      if (*k) gnutls_privkey_deinit(*k);
      if (*p) gnutls_pubkey_deinit(*p);
      if (*c) gnutls_x509_crt_deinit(*c);
      sodium_memzero(s->data(), s->size());
    }
  } limpieza{&clave, &publica, &crt, &copia};

  int rv = gnutls_privkey_init(&clave);
  if (rv < 0) return falla("privkey_init", rv);
  gnutls_datum_t x{pub.data(), unsigned(pub.size())};
  gnutls_datum_t k{copia.data(), unsigned(copia.size())};
  // The public key goes in as x and the seed as the private part; Ed25519 has no y coordinate,
  // hence nullptr.
  rv = gnutls_privkey_import_ecc_raw(clave, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv < 0) return falla("privkey_import_ecc_raw", rv);
  if ((rv = gnutls_pubkey_init(&publica)) < 0) return falla("pubkey_init", rv);
  if ((rv = gnutls_pubkey_import_privkey(publica, clave, 0, 0)) < 0) return falla("pubkey_import", rv);

  if ((rv = gnutls_x509_crt_init(&crt)) < 0) return falla("crt_init", rv);
  gnutls_x509_crt_set_version(crt, 3);
  std::uint8_t serie[8];
  randombytes_buf(serie, sizeof serie);
  // Clearing the top bit keeps the DER-encoded serial a positive integer.
  serie[0] &= 0x7F;
  gnutls_x509_crt_set_serial(crt, serie, sizeof serie);
  gnutls_x509_crt_set_activation_time(crt, 946684800);  // 2000-01-01: clocks do not matter
  gnutls_x509_crt_set_expiration_time(crt, time_t(-1));
  if ((rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "kv", 2)) < 0)
    return falla("crt_set_dn", rv);
  if ((rv = gnutls_x509_crt_set_pubkey(crt, publica)) < 0) return falla("crt_set_pubkey", rv);
  if ((rv = gnutls_x509_crt_privkey_sign(crt, crt, clave, GNUTLS_DIG_UNKNOWN, 0)) < 0)
    return falla("crt_sign", rv);

  if ((rv = gnutls_certificate_allocate_credentials(&id->cred_)) < 0) return falla("credentials", rv);
  // The credentials copy the list and take over what its entries point to, and the key.
  gnutls_pcert_st pcert{};
  if ((rv = gnutls_pcert_import_x509(&pcert, crt, 0)) < 0) return falla("pcert_import", rv);
  if ((rv = gnutls_certificate_set_key(id->cred_, nullptr, 0, &pcert, 1, clave)) < 0) {
    gnutls_pcert_deinit(&pcert);
    return falla("set_key", rv);
  }
  // The credentials now own the key, so the guard must not free it; a failure before this point
  // leaves `id` to free `cred_` in its destructor.
  clave = nullptr;
  return id;
}

Identidad::~Identidad() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

std::optional<LlavePublica> llave_del_par(gnutls_session_t sesion) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(sesion, &n);
  if (!certs || n == 0) return std::nullopt;
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return std::nullopt;
  std::optional<LlavePublica> r;
  if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curva;
    gnutls_datum_t x{}, y{};
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curva, &x, &y) >= 0) {
      // Only a 32-byte Ed25519 point is accepted; both buffers from the raw export are freed
      // either way.
      if (curva == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        LlavePublica k;
        std::memcpy(k.data(), x.data, 32);
        r = k;
      }
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
  }
  gnutls_x509_crt_deinit(crt);
  return r;
}

}  // namespace kv::net::detail
