// Mu-law coding, the voice datagram both ways, the playback cap and the send buffering.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "voz/voz.h"

namespace kv {
namespace {

TEST(MuLaw, Vectores) {
  struct Caso {
    std::int16_t muestra;
    std::uint8_t codigo;
  };
  for (const Caso c : {Caso{0, 0xFF}, Caso{100, 0xF2}, Caso{-100, 0x72}, Caso{32767, 0x80}, Caso{32635, 0x80},
                       Caso{-32768, 0x00}, Caso{-32767, 0x00}, Caso{1, 0xFF}, Caso{-1, 0x7F}}) {
    EXPECT_EQ(mulaw_encode(c.muestra), c.codigo) << c.muestra;
  }
  struct Decod {
    std::uint8_t codigo;
    std::int16_t muestra;
  };
  for (const Decod d :
       {Decod{0xFF, 0}, Decod{0x7F, 0}, Decod{0xF2, 104}, Decod{0x80, 32124}, Decod{0x00, -32124}}) {
    EXPECT_EQ(mulaw_decode(d.codigo), d.muestra) << int(d.codigo);
  }
  // The exponent changes at 16,252.
  EXPECT_EQ(mulaw_decode(mulaw_encode(16252)), 16764);
  EXPECT_EQ(mulaw_decode(mulaw_encode(16251)), 15996);
}

TEST(MuLaw, TodosLosCodigosIdaYVuelta) {
  for (int c = 0; c < 256; ++c) {
    const auto codigo = static_cast<std::uint8_t>(c);
    const std::int16_t s = mulaw_decode(codigo);
    EXPECT_LE(std::abs(s), 32124);
    // Every code but negative zero (0x7F, which decodes to 0) comes back as itself.
    EXPECT_EQ(mulaw_encode(s), codigo == 0x7F ? 0xFF : codigo) << c;
  }
  // Every sample lands within half a step of its decoded value, on its own side of zero.
  for (int s = -32768; s <= 32767; ++s) {
    const int d = mulaw_decode(mulaw_encode(static_cast<std::int16_t>(s)));
    const int m = std::min(std::abs(s), 32635);
    const int paso = m < 124 ? 8 : 1 << (std::bit_width(static_cast<unsigned>(m + 132)) - 5);
    EXPECT_LE(std::abs(std::clamp(s, -32635, 32635) - d), paso / 2 + 1) << s;
    if (d != 0) {
      EXPECT_EQ(d < 0, s < 0) << s;
    }
  }
}

TEST(Datagrama, SeArmaConTipoYCodigos) {
  std::array<std::int16_t, MUESTRAS_DATAGRAMA> m{};
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::int16_t>(i * 97 - 15000);
  const VozDatagrama d = build_voice_datagram(m);
  ASSERT_EQ(d.size(), 321u);
  EXPECT_EQ(d[0], 0x01);
  for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(d[1 + i], mulaw_encode(m[i]));
}

TEST(Recepcion, LongitudesYTipos) {
  ColaReproduccion cola;
  NivelVoz nivel{7};
  // The single byte 0x01: level 0, nothing queued.
  const std::uint8_t solo[] = {0x01};
  EXPECT_TRUE(receive_voice_datagram(solo, cola, nivel));
  EXPECT_EQ(nivel.load(), 0u);
  EXPECT_TRUE(cola.muestras.empty());
  // Kind 0x01 and 100 codes: 100 samples.
  std::vector<std::uint8_t> cien(101, 0xF2);
  cien[0] = 0x01;
  cien[50] = 0x80;  // the loudest code: 32,124 → level 98
  EXPECT_TRUE(receive_voice_datagram(cien, cola, nivel));
  EXPECT_EQ(cola.muestras.size(), 100u);
  EXPECT_EQ(cola.muestras.front(), 104);
  EXPECT_EQ(cola.muestras[49], 32124);
  EXPECT_EQ(nivel.load(), 98u);
  // Another kind and the empty datagram change nothing.
  std::vector<std::uint8_t> otro(321, 0x00);
  otro[0] = 0x02;
  EXPECT_FALSE(receive_voice_datagram(otro, cola, nivel));
  EXPECT_FALSE(receive_voice_datagram({}, cola, nivel));
  EXPECT_EQ(cola.muestras.size(), 100u);
  EXPECT_EQ(nivel.load(), 98u);
}

TEST(Recepcion, LaColaGuardaLasUltimas4000) {
  ColaReproduccion cola;
  NivelVoz nivel{0};
  // 5,000 distinct samples in datagrams of 250: the newest 4,000 stay, in order.
  std::vector<std::int16_t> enviadas;
  for (int k = 0; k < 20; ++k) {
    std::vector<std::uint8_t> d{0x01};
    for (int i = 0; i < 250; ++i) d.push_back(static_cast<std::uint8_t>((k * 250 + i) % 256));
    for (std::size_t i = 1; i < d.size(); ++i) enviadas.push_back(mulaw_decode(d[i]));
    receive_voice_datagram(d, cola, nivel);
    EXPECT_LE(cola.muestras.size(), MAX_COLA_REPRODUCCION);
  }
  ASSERT_EQ(cola.muestras.size(), 4000u);
  EXPECT_TRUE(std::equal(cola.muestras.begin(), cola.muestras.end(), enviadas.end() - 4000));
}

TEST(Envio, TrozosDe100) {
  BufferEnvioVoz b;
  std::vector<std::int16_t> todas;
  std::vector<VozDatagrama> salidas;
  for (int k = 0; k < 4; ++k) {
    std::vector<std::int16_t> trozo(100);
    for (int i = 0; i < 100; ++i) trozo[i] = static_cast<std::int16_t>((k * 100 + i) * 80 - 16000);
    todas.insert(todas.end(), trozo.begin(), trozo.end());
    b.append(trozo);
    while (auto d = b.next_datagram()) salidas.push_back(*d);
    // Nothing leaves before the fourth chunk.
    EXPECT_EQ(salidas.size(), k < 3 ? 0u : 1u) << k;
  }
  EXPECT_EQ(b.pending(), 80u);
  ASSERT_EQ(salidas.size(), 1u);
  EXPECT_EQ(salidas[0], build_voice_datagram(std::span<const std::int16_t, 320>(todas.data(), 320)));
}

TEST(Envio, ElRestoEsperaYSigueEnOrden) {
  BufferEnvioVoz b;
  std::vector<std::int16_t> todas;
  std::vector<std::uint8_t> codigos;
  // Uneven chunks, a long one among them; the codes that leave are the samples in order.
  for (std::size_t largo : {7u, 1000u, 0u, 333u, 1u, 619u}) {
    std::vector<std::int16_t> trozo(largo);
    for (auto& s : trozo) {
      s = static_cast<std::int16_t>(static_cast<int>(todas.size() * 131 % 60000) - 30000);
      todas.push_back(s);
    }
    b.append(trozo);
    while (auto d = b.next_datagram()) codigos.insert(codigos.end(), d->begin() + 1, d->end());
  }
  ASSERT_EQ(codigos.size(), 1920u);  // 1,960 samples: six datagrams, 40 left
  EXPECT_EQ(b.pending(), 40u);
  for (std::size_t i = 0; i < codigos.size(); ++i) ASSERT_EQ(codigos[i], mulaw_encode(todas[i])) << i;
}

}  // namespace
}  // namespace kv
