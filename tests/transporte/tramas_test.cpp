// Frames of the relay over TCP: the codec on a table of cases, a stream cut at every point,
// and a bounded run of random and mutated input.
#include "transporte/tramas.h"

#include <gtest/gtest.h>

#include <random>

namespace kv::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Wraps `m` in one frame written into an empty buffer; by the last check of LeerTrama that is a
// 4-byte length followed by the message.
Bytes trama(const Bytes& m) {
  Bytes b;
  escribir_trama(b, m);
  return b;
}

// The 4-byte big-endian length header for `n`, e.g. 96 gives {0, 0, 0, 0x60}; used to hand-build
// headers, including ones the reader must refuse.
Bytes largo(std::uint32_t n) {
  return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}

Bytes unir(std::initializer_list<Bytes> partes) {
  Bytes r;
  for (const auto& p : partes) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// Every case gives only a result state; size and consumed count are checked just for Completa
// cases, where consumed is the message plus its 4 header bytes.
TEST(Tramas, LeerTrama) {
  const Bytes hola = codificar(Hello{});
  const Bytes maximo(MAX_MENSAJE_TRAMA, 0x5A);
  const Bytes entera = trama(hola);
  struct Caso {
    const char* nombre;
    Bytes entrada;
    Trama::Estado estado;
    std::size_t mensaje = 0, consumido = 0;
  };
  // Zero, one over MAX_MENSAJE_TRAMA and 0xFFFFFFFF are refused as lengths; bytes after a complete
  // frame are left unconsumed.
  const std::vector<Caso> casos = {
      {"vacía", {}, Trama::Estado::Incompleta},
      {"tres bytes de largo", {0, 0, 0}, Trama::Estado::Incompleta},
      {"largo sin mensaje", largo(96), Trama::Estado::Incompleta},
      {"a un byte del final", Bytes(entera.begin(), entera.end() - 1), Trama::Estado::Incompleta},
      {"completa", trama(hola), Trama::Estado::Completa, hola.size(), hola.size() + 4},
      {"completa y algo más", unir({trama(hola), {1, 2}}), Trama::Estado::Completa, hola.size(),
       hola.size() + 4},
      {"la mayor", trama(maximo), Trama::Estado::Completa, MAX_MENSAJE_TRAMA, MAX_MENSAJE_TRAMA + 4},
      {"largo cero", largo(0), Trama::Estado::Invalida},
      {"un byte de más", largo(MAX_MENSAJE_TRAMA + 1), Trama::Estado::Invalida},
      {"largo 0xFFFFFFFF", largo(0xFFFFFFFF), Trama::Estado::Invalida},
      {"una petición HTTP", Bytes{'G', 'E', 'T', ' ', '/'}, Trama::Estado::Invalida},
  };
  for (const auto& c : casos) {
    const Trama t = leer_trama(c.entrada);
    EXPECT_EQ(t.estado, c.estado) << c.nombre;
    if (c.estado == Trama::Estado::Completa) {
      EXPECT_EQ(t.mensaje.size(), c.mensaje) << c.nombre;
      EXPECT_EQ(t.consumido, c.consumido) << c.nombre;
      // The message is a view into the input right after the header, not a copy.
      EXPECT_EQ(t.mensaje.data(), c.entrada.data() + 4) << c.nombre;
    }
  }
  EXPECT_EQ(trama(hola), unir({largo(std::uint32_t(hola.size())), hola}));
}

// Feeds `flujo` in pieces cut at `cortes`; the messages read, or none when it became invalid.
std::optional<std::vector<Bytes>> leer(const Bytes& flujo, const std::vector<std::size_t>& cortes) {
  // Each cut is the end offset of a piece, and the last piece runs to the end, so cuts must be
  // non-decreasing and within the stream.
  LectorTramas l;
  std::vector<Bytes> r;
  Bytes copia = flujo;
  std::size_t desde = 0;
  for (std::size_t i = 0; i <= cortes.size(); ++i) {
    const std::size_t hasta = i < cortes.size() ? cortes[i] : copia.size();
    std::vector<std::span<std::uint8_t>> ms;
    const bool ok = l.alimentar(std::span(copia).subspan(desde, hasta - desde), ms);
    // Messages are copied into owned Bytes, and those delivered before a refusal are kept in `r`
    // even though nullopt is returned.
    for (auto m : ms) r.emplace_back(m.begin(), m.end());
    if (!ok) return std::nullopt;
    desde = hasta;
  }
  // An empty entry cannot be a real message, since a zero length is invalid.
  if (l.a_medias()) r.push_back({});  // marks an unfinished tail
  return r;
}

TEST(Tramas, FlujoCortadoEnCualquierPunto) {
  const std::vector<Bytes> mensajes = {codificar(Hello{}), codificar(Keepalive{}),
                                       Bytes(MAX_MENSAJE_TRAMA, 7), codificar(Send{{}, Bytes(1200, 3)}),
                                       Bytes{0x42}};
  Bytes flujo;
  for (const auto& m : mensajes) escribir_trama(flujo, m);
  // Every single cut, and byte by byte.
  for (std::size_t c = 0; c <= flujo.size(); ++c) {
    const auto r = leer(flujo, {c});
    ASSERT_TRUE(r) << c;
    EXPECT_EQ(*r, mensajes) << c;
  }
  std::vector<std::size_t> todos;
  // Every interior offset as a cut, so the stream arrives one byte at a time.
  for (std::size_t c = 1; c < flujo.size(); ++c) todos.push_back(c);
  EXPECT_EQ(leer(flujo, todos), mensajes);
  // An unfinished frame is kept for the next piece and reported as such.
  const Bytes corto(flujo.begin(), flujo.end() - 1);
  auto r = leer(corto, {10});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), mensajes.size());
  EXPECT_TRUE(r->back().empty());
}

TEST(Tramas, LargoImposibleTerminaElFlujo) {
  const Bytes hola = codificar(Hello{});
  for (const Bytes& malo : {largo(0xFFFFFFFF), largo(0), largo(MAX_MENSAJE_TRAMA + 1)}) {
    // A bad header sits between two good frames; the second is never delivered.
    const Bytes flujo = unir({trama(hola), malo, trama(hola)});
    // Cut inside the bad length too: it is refused as soon as its 4 bytes are in.
    for (std::size_t c : {std::size_t(0), hola.size() + 5, hola.size() + 6, flujo.size()}) {
      LectorTramas l;
      Bytes copia = flujo;
      std::vector<std::span<std::uint8_t>> ms;
      const bool a = l.alimentar(std::span(copia).first(c), ms);
      // Short-circuits when the first piece was already refused.
      const bool b = a && l.alimentar(std::span(copia).subspan(c), ms);
      EXPECT_FALSE(b) << c;
      EXPECT_EQ(ms.size(), 1u) << c;  // what came before it was read
      EXPECT_FALSE(l.alimentar(std::span(copia).first(hola.size() + 4), ms)) << "invalid for good";
    }
  }
}

TEST(Tramas, EntradaAleatoria) {
  // A fixed seed, so any failure repeats.
  std::mt19937_64 gen(4242);
  Bytes valido;
  for (const auto& m : {codificar(Hello{}), codificar(Keepalive{}), codificar(Send{{}, Bytes(900, 1)})})
    escribir_trama(valido, m);
  std::size_t completos = 0;
  for (int i = 0; i < 4000; ++i) {
    Bytes b;
    if (i % 2 == 0) {
      b.resize(gen() % 4000);
      for (auto& x : b) x = std::uint8_t(gen());
      // Sometimes a plausible length in front, so that the body paths run too.
      if (b.size() > 8 && i % 4 == 0) {
        // A length from 0 to MAX_MENSAJE_TRAMA + 1, hitting both accepted and refused headers.
        const Bytes l = largo(std::uint32_t(gen() % (MAX_MENSAJE_TRAMA + 2)));
        std::copy(l.begin(), l.end(), b.begin());
      }
    } else {
      b = valido;
      // One to four mutations of a valid stream: overwrite a byte, truncate to at least one byte,
      // or insert a byte; `b` never becomes empty, so the modulo by b.size() stays defined.
      for (int c = 0, n = 1 + int(gen() % 4); c < n; ++c) {
        switch (gen() % 3) {
          case 0:
            b[gen() % b.size()] = std::uint8_t(gen());
            break;
          case 1:
            b.resize(1 + gen() % b.size());
            break;
          default:
            b.insert(b.begin() + std::ptrdiff_t(gen() % b.size()), std::uint8_t(gen()));
        }
      }
    }
    LectorTramas l;
    std::size_t desde = 0;
    while (desde < b.size()) {
      // Pieces of 1 to 700 bytes, clipped to what remains.
      const std::size_t k = std::min<std::size_t>(b.size() - desde, 1 + gen() % 700);
      std::vector<std::span<std::uint8_t>> ms;
      const bool ok = l.alimentar(std::span(b).subspan(desde, k), ms);
      for (auto m : ms) {
        ASSERT_GE(m.size(), 1u);
        ASSERT_LE(m.size(), MAX_MENSAJE_TRAMA);
        (void)decodificar_relevo(m);
        ++completos;
      }
      if (!ok) break;
      desde += k;
    }
  }
  // Ensures the run parsed some frames rather than refusing every input.
  EXPECT_GT(completos, 0u);
}

}  // namespace
}  // namespace kv::net
