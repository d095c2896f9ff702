// The directory client against the real kivotel-servidor on loopback.
#include "servidor_real.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "directorio/directorio.h"

namespace kv {
namespace {

class DirectorioReal : public ::testing::Test {
 protected:
  // Each test gets its own data folder named from the process id and the test name, so tests never
  // share server state. The server starts only once the folder exists.
  void SetUp() override {
    if (sodium_init() < 0) std::abort();
    datos_ = std::filesystem::temp_directory_path() /
             ("kv-dir-real-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(datos_);
    srv_ = std::make_unique<prueba::Servidor>(datos_);
  }
  void TearDown() override {
    // The server is stopped before its folder is deleted.
    srv_.reset();
    std::filesystem::remove_all(datos_);
  }
  std::filesystem::path datos_;
  std::unique_ptr<prueba::Servidor> srv_;
};

// Each instance makes a fresh libsodium signing key pair. firmante copies the secret key into the
// lambda, so the signer outlives the Par.
struct Par {
  LlavePublica publica{};
  std::array<std::uint8_t, 64> secreta{};
  Par() { crypto_sign_keypair(publica.data(), secreta.data()); }
  Firmante firmante() const {
    return [s = secreta](std::span<const std::uint8_t> m) {
      Firma f{};
      crypto_sign_detached(f.data(), nullptr, m.data(), m.size(), s.data());
      return f;
    };
  }
};

TEST_F(DirectorioReal, RegistroYConsulta) {
  const Par par;
  const auto ts = unix_now_checked().value();
  auto r = register_once(srv_->base(), par.publica, par.firmante(), 4, ts);
  ASSERT_EQ(r.tipo, RespuestaRegistro::Tipo::Exito);
  // The server may leave out the code. The test then derives it locally from the key and the
  // returned variant, falling back to 4.
  if (r.codigo) {
    EXPECT_TRUE(code_matches_key(par.publica, *r.codigo));
  }
  const std::string codigo = r.codigo.value_or(derive_short_code(par.publica, r.variante.value_or(4)));

  // The base is passed with a trailing slash here and without one below, so both forms are
  // exercised.
  auto k = lookup_code(srv_->base() + "/", codigo);
  ASSERT_TRUE(k.has_value()) << k.error().completo();
  EXPECT_EQ(*k, par.publica);

  // Another computer's code that nobody registered.
  const Par otro;
  const std::string ajeno = derive_short_code(otro.publica, 0);
  auto n = lookup_code(srv_->base(), ajeno);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().completo(),
            "No hay ningún equipo con el código " + format_code(ajeno) + ". Revise lo que escribió.");
}

TEST_F(DirectorioReal, FirmaAjenaNoRegistra) {
  const Par par;
  const Par impostor;
  // The message is signed with a key other than the one being registered, so the server must
  // refuse it and the code stays unknown.
  auto r = register_once(srv_->base(), par.publica, impostor.firmante(), 0, unix_now_checked().value());
  EXPECT_EQ(r.tipo, RespuestaRegistro::Tipo::Fallo);
  auto n = lookup_code(srv_->base(), derive_short_code(par.publica, 0));
  EXPECT_FALSE(n.has_value());
}

}  // namespace
}  // namespace kv
