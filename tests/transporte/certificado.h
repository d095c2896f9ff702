// A self-signed certificate made on the spot (GnuTLS), for tests of the relay over TLS: it is
// its own trust anchor, valid for the given IP addresses and names.
#pragma once

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv::prueba {

// Holds where the certificate and key were written; the certificate is self-signed, so its file
// also serves as the trust anchor.
struct Certificado {
  std::filesystem::path cert, llave;  // PEM files
};

inline Certificado certificado_propio(const std::filesystem::path& carpeta, const std::string& nombre,
                                      const std::vector<std::string>& para) {
  // Turns every negative GnuTLS return code into an exception carrying the library's message.
  auto ok = [](int r) {
    if (r < 0) throw std::runtime_error(gnutls_strerror(r));
  };
  gnutls_x509_privkey_t k;
  gnutls_x509_crt_t c;
  ok(gnutls_x509_privkey_init(&k));
  ok(gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0));
  ok(gnutls_x509_crt_init(&c));
  ok(gnutls_x509_crt_set_version(c, 3));
  unsigned char serie[8];
  randombytes_buf(serie, sizeof serie);
  // Clearing the top bit of the first byte keeps the 8-byte serial positive, as X.509 requires of
  // serial numbers.
  serie[0] &= 0x7F;
  ok(gnutls_x509_crt_set_serial(c, serie, sizeof serie));
  const std::time_t ahora = std::time(nullptr);
  // Valid from one hour back until 30 days ahead (30 × 86400 s), so a small clock difference does
  // not make it not-yet-valid.
  ok(gnutls_x509_crt_set_activation_time(c, ahora - 3600));
  ok(gnutls_x509_crt_set_expiration_time(c, ahora + 30 * 86400));
  ok(gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, nombre.data(),
                                   unsigned(nombre.size())));
  ok(gnutls_x509_crt_set_key(c, k));
  for (const auto& p : para) {
    unsigned char ip[16];
    if (inet_pton(AF_INET, p.c_str(), ip) == 1)
      ok(gnutls_x509_crt_set_subject_alt_name(c, GNUTLS_SAN_IPADDRESS, ip, 4, GNUTLS_FSAN_APPEND));
    else if (inet_pton(AF_INET6, p.c_str(), ip) == 1)
      ok(gnutls_x509_crt_set_subject_alt_name(c, GNUTLS_SAN_IPADDRESS, ip, 16, GNUTLS_FSAN_APPEND));
    else
      ok(gnutls_x509_crt_set_subject_alt_name(c, GNUTLS_SAN_DNSNAME, p.data(), unsigned(p.size()),
                                              GNUTLS_FSAN_APPEND));
  }
  // Marked as a CA with no path-length limit, and (next line) allowed to sign certificates, so it
  // can be its own trust anchor while still acting as a TLS server certificate.
  ok(gnutls_x509_crt_set_basic_constraints(c, 1, -1));
  ok(gnutls_x509_crt_set_key_usage(c, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN));
  ok(gnutls_x509_crt_set_key_purpose_oid(c, GNUTLS_KP_TLS_WWW_SERVER, 0));
  // Signed with its own key: the certificate is both issuer and subject.
  ok(gnutls_x509_crt_sign2(c, c, k, GNUTLS_DIG_SHA256, 0));

  Certificado r{carpeta / (nombre + ".pem"), carpeta / (nombre + "-llave.pem")};
  auto guardar = [&](const std::filesystem::path& f, gnutls_datum_t d) {
    // The export buffer is freed right after writing, so `d` can be reused for the key export.
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(d.data), d.size);
    gnutls_free(d.data);
  };
  gnutls_datum_t d;
  ok(gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_PEM, &d));
  guardar(r.cert, d);
  ok(gnutls_x509_privkey_export2(k, GNUTLS_X509_FMT_PEM, &d));
  guardar(r.llave, d);
  // Only the owner may read or write the private key file.
  std::filesystem::permissions(r.llave,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The handles are released only after both exports, which read from them.
  gnutls_x509_crt_deinit(c);
  gnutls_x509_privkey_deinit(k);
  return r;
}

}  // namespace kv::prueba
