// TLS for the relay link, client and server in memory: the handshake, data both ways, the
// close notice, and the certificate checks a client makes.
#include "transporte/canal_tls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "certificado.h"

namespace kv::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

class CanalTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    carpeta_ = std::filesystem::temp_directory_path() / ("kv-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(carpeta_);
    propio_ = prueba::certificado_propio(carpeta_, "relevo", {"127.0.0.1", "relevo.prueba"});
    ajeno_ = prueba::certificado_propio(carpeta_, "otro", {"127.0.0.1"});
    auto cr = CredencialesTls::cargar(propio_.cert.string(), propio_.llave.string());
    ASSERT_TRUE(cr) << cr.error().completo();
    credenciales_ = *cr;
  }
  void TearDown() override { std::filesystem::remove_all(carpeta_); }

  // Runs both handshakes in memory; the client's result (an error, or true when done).
  Resultado<bool> negociar(CanalTls& c, CanalTls& s) {
    // Each round lets the client and then the server advance, handing each one's output to the
    // other. The loop stops once both report done, or after 20 rounds. A client error is returned
    // as is. A server error returns false, which means not done, because tests judge the client's
    // view.
    Resultado<bool> rc = false, rs = false;
    for (int i = 0; i < 20 && !(rc && *rc && rs && *rs); ++i) {
      rc = c.negociar();
      pasar(c, s);
      if (!rc) return rc;
      rs = s.negociar();
      pasar(s, c);
      if (!rs) return false;
    }
    return rc;
  }
  static void pasar(CanalTls& de, CanalTls& a) {
    a.entrada(de.salida());
    // The outgoing buffer is cleared after the hand-off, otherwise the same records would be
    // delivered again on the next pass.
    de.salida().clear();
  }

  std::filesystem::path carpeta_;
  prueba::Certificado propio_, ajeno_;
  std::shared_ptr<CredencialesTls> credenciales_;
};

TEST_F(CanalTlsTest, NegociaYLlevaDatosEnAmbosSentidos) {
  // Both an IP address and a DNS name from the certificate must pass the client's host check.
  for (const char* host : {"127.0.0.1", "relevo.prueba"}) {
    auto c = CanalTls::cliente(host, propio_.cert.string());
    auto s = CanalTls::servidor(credenciales_);
    ASSERT_TRUE(c && s);
    auto r = negociar(**c, **s);
    ASSERT_TRUE(r) << r.error().completo();
    EXPECT_TRUE(*r) << host;

    Bytes grande(100000);
    // The 100,000 bytes follow a varying pattern (i * 7, truncated to a byte), so a dropped or
    // reordered record would show up as a mismatch.
    for (std::size_t i = 0; i < grande.size(); ++i) grande[i] = std::uint8_t(i * 7);
    ASSERT_TRUE((*c)->escribir(grande));
    pasar(**c, **s);
    Bytes claro;
    auto l = (*s)->leer(claro);
    ASSERT_TRUE(l);
    EXPECT_TRUE(*l);
    EXPECT_EQ(claro, grande);

    ASSERT_TRUE((*s)->escribir(Bytes{1, 2, 3}));
    (*s)->cerrar();
    pasar(**s, **c);
    claro.clear();
    l = (*c)->leer(claro);
    ASSERT_TRUE(l);
    // Data written before the close notice still arrives; `leer` then reports false to mark the
    // stream ended.
    EXPECT_FALSE(*l) << "the close notice ends the stream";
    EXPECT_EQ(claro, (Bytes{1, 2, 3}));
  }
}

TEST_F(CanalTlsTest, ElClienteRechazaUnCertificadoQueNoCorresponde) {
  struct Caso {
    const char* nombre;
    std::string host, ca;
  };
  // Each case fails in the handshake for a different reason: the host is not in the certificate,
  // or the certificate comes from an authority other than the trusted file.
  const std::vector<Caso> casos = {
      {"otra dirección", "127.0.0.2", propio_.cert.string()},
      {"otro nombre", "otro.prueba", propio_.cert.string()},
      {"otra autoridad", "127.0.0.1", ajeno_.cert.string()},
  };
  for (const auto& caso : casos) {
    auto c = CanalTls::cliente(caso.host, caso.ca);
    auto s = CanalTls::servidor(credenciales_);
    ASSERT_TRUE(c && s);
    auto r = negociar(**c, **s);
    ASSERT_FALSE(r) << caso.nombre;
    EXPECT_EQ(r.error().mensaje(), "el certificado del relevo no es válido") << caso.nombre;
  }
  // A trust file that is not there: the client cannot even start.
  auto c = CanalTls::cliente("127.0.0.1", (carpeta_ / "no-existe.pem").string());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().mensaje(), "no se pudo leer el certificado del relevo");
  // Loading fails when the key does not belong to the certificate.
  EXPECT_FALSE(CredencialesTls::cargar(ajeno_.cert.string(), propio_.llave.string()))
      << "key of another certificate";
}

TEST_F(CanalTlsTest, BasuraEnLugarDeTlsEsUnError) {
  auto s = CanalTls::servidor(credenciales_);
  ASSERT_TRUE(s);
  // A plain HTTP request instead of a TLS record makes the server's handshake fail at once.
  const Bytes basura = {'G', 'E', 'T', ' ', '/', ' ',  'H',  'T',  'T',
                        'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'};
  (*s)->entrada(basura);
  EXPECT_FALSE((*s)->negociar());
}

}  // namespace
}  // namespace kv::net
