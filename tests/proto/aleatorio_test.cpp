// A bounded random-input run of the decoder, in the manner of a fuzzer: random bodies and
// mutations of valid ones must be refused or decoded, what decodes must re-encode to a body
// that decodes to the same encoding, and hold no more than its texts' bytes and the records of
// its bounded lists.
#include <gtest/gtest.h>

#include <random>

#include "proto/codec.h"

namespace kv::proto {
namespace {

void comprobar(std::span<const std::uint8_t> entrada) {
  auto m = decode_message(entrada);
  if (!m) return;
  EXPECT_LE(bytes_retenidos(*m), sizeof(Mensaje) + entrada.size() + MAX_PANTALLAS * sizeof(Pantalla));
  const Bytes e1 = encode_message(*m);
  auto m2 = decode_message(e1);
  ASSERT_TRUE(m2.has_value()) << m2.error().completo();
  EXPECT_EQ(encode_message(*m2), e1);
}

TEST(Aleatorio, DecodificadorSobreEntradasAlAzar) {
  std::mt19937_64 azar(0x6b69766f74656cull);
  const std::vector<Mensaje> semillas{
      Saludo{2, "Técnico", "abcdef", 8192, "ABCDEFGHJKLM"},
      Clic{Boton::Derecho, true, 0.5f, 0.5f},
      EventoTecla{Tecla::de_caracter(U'é'), true},
      EventoTecla{Tecla::de_funcion(5), false},
      Bienvenida{"PC", {{"Pantalla 1", 1920, 1080, true}}, true, true, true, "linux", false},
      Bienvenida{
          "", {{"", 1, 1, false}, {"", 1, 1, false}, {"DP-1", 2, 2, true}}, false, false, false, "", false},
      Rechazo{"Clave incorrecta."},
      Resultado{7, "ok", -1},
      InfoRed{1, 1, 0, 0, 1},
      Rueda{-3, 4},
  };
  std::vector<Bytes> cuerpos;
  for (const auto& s : semillas) cuerpos.push_back(encode_message(s));

  for (int i = 0; i < 200000; ++i) {
    Bytes b;
    if (i % 2 == 0) {
      b.resize(azar() % 24);
      for (auto& x : b) x = static_cast<std::uint8_t>(azar());
      if (!b.empty()) b[0] = static_cast<std::uint8_t>(azar() % 18);
    } else {
      b = cuerpos[azar() % cuerpos.size()];
      const int cambios = 1 + static_cast<int>(azar() % 4);
      for (int c = 0; c < cambios && !b.empty(); ++c) {
        switch (azar() % 3) {
          case 0:
            b[azar() % b.size()] = static_cast<std::uint8_t>(azar());
            break;
          case 1:
            b.resize(azar() % (b.size() + 1));
            break;
          default:
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(azar() % (b.size() + 1)),
                     static_cast<std::uint8_t>(azar()));
            break;
        }
      }
    }
    comprobar(b);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kv::proto
