// The program's own directory client against the real server process.
#include <gtest/gtest.h>

#include "apoyo.h"
#include "directorio/directorio.h"
#include "proceso.h"

namespace kv::servidor::prueba {
namespace {

TEST(ServidorConClienteTest, RegistraYEncuentraConElClienteDelPrograma) {
  Carpeta c("kv-servidor-cliente");
  Proceso p(c.ruta());
  ASSERT_TRUE(p.listo());
  // The base ends in "//", yet the calls below succeed, so the client's path joining copes with
  // the extra slash.
  const std::string base = "http://127.0.0.1:" + std::to_string(p.http()) + "//";
  Equipo e;
  // Signs with the device's secret key, whose public half is the one being registered.
  const Firmante firmar = [&](std::span<const std::uint8_t> m) {
    Firma f{};
    crypto_sign_detached(f.data(), nullptr, m.data(), m.size(), e.secreta.data());
    return f;
  };
  const auto ts = unix_now_checked().value();
  // Variant 6 is requested, and the answer must carry that variant and the code derived from it.
  const auto r = register_once(base, e.publica, firmar, 6, ts);
  ASSERT_EQ(r.tipo, RespuestaRegistro::Tipo::Exito);
  EXPECT_EQ(r.variante, 6);
  EXPECT_EQ(r.codigo, derive_short_code(e.publica, 6));
  // The very same request again is a replay.
  EXPECT_EQ(register_once(base, e.publica, firmar, 6, ts).tipo, RespuestaRegistro::Tipo::Fallo);

  // The lookup of the freshly registered code must return exactly the registered public key.
  const auto k = lookup_code(base, derive_short_code(e.publica, 6));
  ASSERT_TRUE(k) << k.error().completo();
  EXPECT_EQ(*k, e.publica);
  // A well-formed code that no device holds; the error message shows it split into
  // hyphen-separated groups of three.
  const auto nadie = lookup_code(base, "ABCDEFGHJKLM");
  ASSERT_FALSE(nadie);
  EXPECT_EQ(nadie.error().completo(),
            "No hay ningún equipo con el código ABC-DEF-GHJ-KLM. Revise lo que escribió.");
}

}  // namespace
}  // namespace kv::servidor::prueba
