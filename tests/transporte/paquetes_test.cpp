/*
 * Unit tests for the packet codec. They cover classification of raw datagrams, address encoding,
 * and a round trip of every relay message through codificar and decodificar_relevo. Further tests
 * cover rejection of malformed relay input, the signed auth and bye messages, sealed path messages
 * between two keys, and a seeded random loop over every decoder. Several tests also pin size
 * rules: a reply is never larger than the request that causes it. Helpers build addresses and
 * fixed-byte seeds so every key is reproducible.
 */
#include "transporte/paquetes.h"

#include <gtest/gtest.h>

#include <random>

#include "base/bytes.h"

using namespace kv::net;
using kv::Bytes;
using kv::LlavePublica;

namespace {

// Builds an address from text; mapped IPv6 forms stay as given, so tests can check what normalizar
// does with them.
Direccion dir(const char* ip, std::uint16_t puerto) { return Direccion(asio::ip::make_address(ip), puerto); }

// A seed with every byte equal to `b`, so each test's keys are the same on every run.
Semilla semilla(std::uint8_t b) {
  Semilla s;
  s.fill(b);
  return s;
}

// Checks that a decode succeeded with alternative T. On failure the expectations are recorded and
// a default T is returned, so the test goes on instead of throwing from std::get.
template <class T>
T como(const std::optional<MensajeRelevo>& m) {
  EXPECT_TRUE(m.has_value());
  EXPECT_TRUE(m && std::holds_alternative<T>(*m));
  return m ? std::get<T>(*m) : T{};
}

}  // namespace

TEST(Paquetes, Clasificacion) {
  struct Caso {
    Bytes in;
    Clase esperada;
  };
  // After the prefix, the fifth byte picks Relevo, Descubrimiento or Camino. Unknown fifth bytes,
  // a different fourth byte, or a four-byte input give Desconocido. Input without the prefix, even
  // a single zero byte, counts as Quic, and empty input is Desconocido.
  const std::vector<Caso> casos = {
      {{}, Clase::Desconocido},
      {{0xC0, 0, 0, 0, 1}, Clase::Quic},
      {{0x40}, Clase::Quic},
      {{0x00, 'K', 'V', 0x01, 0x01}, Clase::Relevo},
      {{0x00, 'K', 'V', 0x01, 0x0F}, Clase::Relevo},
      {{0x00, 'K', 'V', 0x01, 0x10}, Clase::Descubrimiento},
      {{0x00, 'K', 'V', 0x01, 0x11}, Clase::Descubrimiento},
      {{0x00, 'K', 'V', 0x01, 0x20}, Clase::Camino},
      {{0x00, 'K', 'V', 0x01, 0x00}, Clase::Desconocido},
      {{0x00, 'K', 'V', 0x01, 0x12}, Clase::Desconocido},
      {{0x00, 'K', 'V', 0x02, 0x01}, Clase::Desconocido},
      {{0x00, 'K', 'V', 0x01}, Clase::Desconocido},
      {{0x00, 'X', 'V', 0x01, 0x01}, Clase::Quic},  // a short header with the fixed bit greased
      {{0x81, 0, 0, 0, 1}, Clase::Quic},            // a long header with the fixed bit greased
      {{0x00}, Clase::Quic},
  };
  // The streamed size tells which case failed.
  for (const auto& c : casos) EXPECT_EQ(clasificar(c.in), c.esperada) << c.in.size();
}

TEST(Paquetes, DireccionesIdaYVuelta) {
  for (const auto& d :
       {dir("127.0.0.1", 7843), dir("203.0.113.9", 1), dir("2001:db8::1", 65535), dir("::", 0)}) {
    Bytes b;
    escribir_direccion(b, d);
    std::size_t pos = 0;
    auto r = leer_direccion(b, pos);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, d);
    EXPECT_EQ(pos, b.size());
  }
  // A mapped IPv4 address goes out as IPv4.
  Bytes b;
  escribir_direccion(b, dir("::ffff:198.51.100.7", 9));
  EXPECT_EQ(b, (Bytes{4, 198, 51, 100, 7, 0, 9}));
  EXPECT_EQ(normalizar(dir("::ffff:198.51.100.7", 9)), dir("198.51.100.7", 9));
  // Bad family and truncation.
  for (const Bytes& malo : {Bytes{5, 1, 2, 3, 4, 0, 1}, Bytes{4, 1, 2, 3, 4, 0}, Bytes{6, 1}, Bytes{}}) {
    std::size_t pos = 0;
    // A failed read must also leave pos untouched at 0.
    EXPECT_FALSE(leer_direccion(malo, pos));
    EXPECT_EQ(pos, 0u);
  }
}

TEST(Paquetes, RelevoIdaYVuelta) {
  const LlavePublica k = llave_publica(semilla(1));
  Nonce n;
  n.fill(0xAB);
  Firma f;
  f.fill(0x5A);
  IdTransaccion tx;
  tx.fill(7);
  const Bytes carga{0xC3, 1, 2, 3, 4};

  {
    auto b = codificar(Hello{k});
    // HELLO always has the fixed size TAM_HELLO.
    EXPECT_EQ(b.size(), TAM_HELLO);
    EXPECT_EQ(como<Hello>(decodificar_relevo(b)).llave, k);
  }
  {
    auto b = codificar(Challenge{n, dir("2001:db8::5", 4000)});
    auto c = como<Challenge>(decodificar_relevo(b));
    EXPECT_EQ(c.nonce, n);
    EXPECT_EQ(c.observada, dir("2001:db8::5", 4000));
    EXPECT_LE(b.size(), TAM_HELLO);  // never larger than the HELLO that caused it
  }
  {
    auto a = como<Auth>(decodificar_relevo(codificar(Auth{k, n, f})));
    EXPECT_EQ(a.llave, k);
    EXPECT_EQ(a.nonce, n);
    EXPECT_EQ(a.firma, f);
  }
  {
    auto w = como<Welcome>(decodificar_relevo(codificar(Welcome{dir("127.0.0.1", 5555), 15})));
    EXPECT_EQ(w.observada, dir("127.0.0.1", 5555));
    EXPECT_EQ(w.keepalive_s, 15);
  }
  {
    auto b = codificar(Send{k, carga});
    // SEND is a fixed header followed by the raw payload, so 5 payload bytes give CABECERA_RELEVO
    // + 5.
    EXPECT_EQ(b.size(), CABECERA_RELEVO + carga.size());
    auto s = como<Send>(decodificar_relevo(b));
    EXPECT_EQ(s.destino, k);
    EXPECT_EQ(Bytes(s.carga.begin(), s.carga.end()), carga);
    const auto recibido = codificar(Recv{k, carga});  // the decoded view points into it
    auto r = como<Recv>(decodificar_relevo(recibido));
    EXPECT_EQ(r.origen, k);
    EXPECT_EQ(Bytes(r.carga.begin(), r.carga.end()), carga);
  }
  EXPECT_EQ(como<Keepalive>(decodificar_relevo(codificar(Keepalive{k}))).llave, k);
  EXPECT_EQ(como<KeepaliveAck>(decodificar_relevo(codificar(KeepaliveAck{dir("10.0.0.1", 2)}))).observada,
            dir("10.0.0.1", 2));
  EXPECT_EQ(como<UnknownPeer>(decodificar_relevo(codificar(UnknownPeer{k}))).destino, k);
  {
    auto y = como<Bye>(decodificar_relevo(codificar(Bye{k, f})));
    EXPECT_EQ(y.llave, k);
    EXPECT_EQ(y.firma, f);
  }
  {
    auto b = codificar(Probe{tx});
    EXPECT_EQ(b.size(), TAM_PROBE);
    EXPECT_EQ(como<Probe>(decodificar_relevo(b)).txid, tx);
    // Even the longest observed address, a full IPv6 address with port 65535, must fit within the
    // probe's size.
    auto r = codificar(ProbeReply{tx, dir("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 65535)});
    EXPECT_LE(r.size(), b.size());  // no amplification
    auto p = como<ProbeReply>(decodificar_relevo(r));
    EXPECT_EQ(p.txid, tx);
    EXPECT_EQ(p.observada.port(), 65535);
  }
}

TEST(Paquetes, RelevoMalformadoSeDescarta) {
  const LlavePublica k = llave_publica(semilla(2));
  // Valid encodings serve as templates for the broken inputs below.
  auto send = codificar(Send{k, Bytes{0xC0}});
  auto hello = codificar(Hello{k});
  auto probe = codificar(Probe{});
  auto welcome = codificar(Welcome{dir("127.0.0.1", 1), 15});
  auto auth = codificar(Auth{k, {}, {}});

  std::vector<Bytes> malos;
  malos.push_back(Bytes(send.begin(), send.begin() + CABECERA_RELEVO));  // SEND without payload
  malos.push_back(Bytes(hello.begin(), hello.end() - 1));                // HELLO too short
  malos.push_back(Bytes(probe.begin(), probe.end() - 1));                // PROBE too short
  malos.push_back(Bytes(auth.begin(), auth.end() - 1));                  // truncated
  auto largo = welcome;
  largo.push_back(0);
  malos.push_back(largo);  // trailing byte
  // One byte over MAX_CARGA_RELEVO is refused, while exactly the maximum, tested at the end, is
  // accepted.
  auto enorme = codificar(Send{k, Bytes(MAX_CARGA_RELEVO + 1, 0xC0)});
  malos.push_back(enorme);
  auto tipo_malo = send;
  // Byte 4 is the fifth byte that Clasificacion varies. 0x0E falls in the range classified as
  // Relevo yet names no message, and 0x20 classifies as Camino, so both must fail relay decoding.
  tipo_malo[4] = 0x0E;
  malos.push_back(tipo_malo);
  auto camino = send;
  camino[4] = 0x20;
  malos.push_back(camino);  // path-check is not a relay message
  // The rest is correct, but the leading byte is not 0x00, which makes the input classify as QUIC.
  malos.push_back(Bytes{0xC0, 'K', 'V', 1, 5});
  for (const auto& m : malos) EXPECT_FALSE(decodificar_relevo(m)) << m.size();

  // The largest payload is accepted.
  EXPECT_TRUE(decodificar_relevo(codificar(Send{k, Bytes(MAX_CARGA_RELEVO, 0xC0)})));
}

TEST(Paquetes, CabeceraDeReenvioSinCopia) {
  const LlavePublica k = llave_publica(semilla(3));
  // Room for the header is left at the front of the buffer and then written in place. The 3
  // payload bytes after it stay as they were and are decoded as the RECV payload.
  Bytes b(CABECERA_RELEVO + 3, 0);
  b[CABECERA_RELEVO] = 0xC1;
  escribir_cabecera_relevo(b.data(), Tipo::Recv, k);
  auto r = como<Recv>(decodificar_relevo(b));
  EXPECT_EQ(r.origen, k);
  EXPECT_EQ(r.carga.size(), 3u);
}

TEST(Paquetes, FirmaDeAutenticacion) {
  const Semilla s = semilla(4);
  const LlavePublica k = llave_publica(s);
  Nonce n;
  n.fill(1);
  auto m = mensaje_auth(n, k);
  const std::string prefijo = "kivotel-relevo-v1|";
  // The message is the 18-character prefix plus 16 bytes for the nonce and 32 for the key, 66
  // bytes in all.
  ASSERT_EQ(m.size(), prefijo.size() + 16 + 32);
  EXPECT_TRUE(std::equal(prefijo.begin(), prefijo.end(), m.begin()));
  auto f = firmar(s, m);
  EXPECT_TRUE(verificar(k, m, f));
  // Changing one nonce bit, or verifying against another key, must make verification fail.
  n[0] ^= 1;
  EXPECT_FALSE(verificar(k, mensaje_auth(n, k), f));
  EXPECT_FALSE(verificar(llave_publica(semilla(5)), m, f));

  auto bye = mensaje_bye(k, dir("127.0.0.1", 1));
  // Only the port differs between these two bye messages, yet the messages differ, so the address
  // is part of what gets signed.
  EXPECT_NE(bye, mensaje_bye(k, dir("127.0.0.1", 2)));
}

TEST(Paquetes, CaminoSelladoIdaYVuelta) {
  const Semilla sa = semilla(10), sb = semilla(11);
  const LlavePublica ka = llave_publica(sa), kb = llave_publica(sb);
  // Each side derives from its own seed and the other's public key, and both must arrive at the
  // same key.
  auto ab = clave_camino(sa, kb);
  auto ba = clave_camino(sb, ka);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->k, ba->k);

  IdTransaccion tx;
  tx.fill(9);
  std::vector<MensajeCamino> mensajes = {
      Ping{tx}, Pong{tx, dir("198.51.100.1", 4242)},
      Candidatos{{dir("127.0.0.1", 1), dir("2001:db8::2", 2), dir("::ffff:10.1.2.3", 3)}}, Candidatos{}};
  for (const auto& m : mensajes) {
    auto sellado = sellar_camino(ka, *ab, m);
    // Sealed output classifies as Camino, and its sender key is readable without opening it.
    EXPECT_EQ(clasificar(sellado), Clase::Camino);
    EXPECT_EQ(remitente_camino(sellado), ka);
    auto abierto = abrir_camino(sellado, *ba);
    ASSERT_TRUE(abierto);
    ASSERT_EQ(abierto->index(), m.index());
    if (auto* p = std::get_if<Pong>(&*abierto)) {
      EXPECT_EQ(p->observada, dir("198.51.100.1", 4242));
    }
    if (auto* c = std::get_if<Candidatos>(&*abierto)) {
      const auto& orig = std::get<Candidatos>(m).direcciones;
      ASSERT_EQ(c->direcciones.size(), orig.size());
      for (std::size_t i = 0; i < orig.size(); ++i) EXPECT_EQ(c->direcciones[i], normalizar(orig[i]));
    }
    if (auto* p = std::get_if<Ping>(&*abierto)) {
      EXPECT_EQ(p->txid, tx);
    }

    // Any flipped bit after the sender key is rejected.
    for (std::size_t i = CABECERA + 32; i < sellado.size(); i += 7) {
      auto malo = sellado;
      malo[i] ^= 0x01;
      EXPECT_FALSE(abrir_camino(malo, *ba)) << i;
    }
    // A third party cannot open it.
    auto otra = clave_camino(semilla(12), ka);
    ASSERT_TRUE(otra);
    EXPECT_FALSE(abrir_camino(sellado, *otra));
    // Truncation.
    EXPECT_FALSE(abrir_camino(std::span(sellado).first(sellado.size() - 1), *ba));
  }

  // A PONG answering a PING is never larger than the PING.
  auto ping = sellar_camino(ka, *ab, Ping{tx});
  auto pong = sellar_camino(kb, *ba, Pong{tx, dir("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 65535)});
  EXPECT_LE(pong.size(), ping.size());
}

TEST(Paquetes, ClaveCaminoRechazaPuntosInvalidos) {
  // Two public keys the derivation must refuse: all 0xFF bytes, and all zero bytes.
  LlavePublica mala{};
  mala.fill(0xFF);
  EXPECT_FALSE(clave_camino(semilla(1), mala));
  LlavePublica cero{};
  EXPECT_FALSE(clave_camino(semilla(1), cero));
}

TEST(Paquetes, CandidatosAcotados) {
  Candidatos c;
  // 40 candidates, more than MAX_CANDIDATOS, encode and decode to exactly MAX_CANDIDATOS entries.
  for (int i = 0; i < 40; ++i) c.direcciones.push_back(dir("127.0.0.1", std::uint16_t(i)));
  auto claro = codificar_camino(c);
  auto d = decodificar_camino(claro);
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<Candidatos>(*d).direcciones.size(), MAX_CANDIDATOS);
  // Byte 1 is overwritten with a count one above the cap, and decoding then refuses the whole
  // message.
  claro[1] = std::uint8_t(MAX_CANDIDATOS + 1);
  EXPECT_FALSE(decodificar_camino(claro));
}

// Bounded random input: no decoder may crash, read out of bounds or allocate without bound.
TEST(Paquetes, EntradaAleatoria) {
  // A fixed seed makes each run produce the same 60000 inputs, so a failure reproduces.
  std::mt19937_64 gen(12345);
  const Semilla sa = semilla(20);
  const LlavePublica ka = llave_publica(sa);
  auto clave = clave_camino(semilla(21), ka);
  ASSERT_TRUE(clave);
  // Seeds: valid messages to mutate, and pure noise.
  std::vector<Bytes> semillas = {codificar(Hello{ka}),
                                 codificar(Send{ka, Bytes{0xC0, 1}}),
                                 codificar(Welcome{dir("2001:db8::1", 3), 15}),
                                 codificar(Probe{}),
                                 codificar(ProbeReply{{}, dir("127.0.0.1", 1)}),
                                 codificar_camino(Candidatos{{dir("127.0.0.1", 1)}}),
                                 sellar_camino(ka, *clave, Ping{})};
  std::size_t aceptados = 0;
  for (int i = 0; i < 60000; ++i) {
    Bytes b;
    // One input in three is noise of 0–199 bytes. When i is also even (every sixth input) and the
    // input is long enough, its first bytes become MAGIA, so it gets past the prefix check into
    // type dispatch.
    if (i % 3 == 0) {
      b.resize(gen() % 200);
      for (auto& x : b) x = std::uint8_t(gen());
      if (b.size() >= 5 && i % 2 == 0) std::copy(MAGIA.begin(), MAGIA.end(), b.begin());
    } else {
      b = semillas[gen() % semillas.size()];
      // Every other input takes a valid seed message and applies 1–4 edits: overwrite a byte,
      // truncate to a random length, or insert a byte. Edits stop once the buffer is empty.
      const int cambios = 1 + int(gen() % 4);
      for (int c = 0; c < cambios && !b.empty(); ++c) {
        switch (gen() % 3) {
          case 0:
            b[gen() % b.size()] = std::uint8_t(gen());
            break;
          case 1:
            b.resize(gen() % (b.size() + 1));
            break;
          default:
            b.insert(b.begin() + std::ptrdiff_t(gen() % (b.size() + 1)), std::uint8_t(gen()));
        }
      }
    }
    (void)clasificar(b);
    if (decodificar_relevo(b)) ++aceptados;
    if (auto d = decodificar_camino(b)) {
      if (auto* c = std::get_if<Candidatos>(&*d)) {
        // Anything that decodes must respect the candidate cap.
        EXPECT_LE(c->direcciones.size(), MAX_CANDIDATOS);
      }
    }
    (void)remitente_camino(b);
    (void)abrir_camino(b, *clave);
    // The start position ranges from 0 to the size inclusive, so a read starting at the very end
    // is covered too.
    std::size_t pos = gen() % (b.size() + 1);
    (void)leer_direccion(b, pos);
  }
  // At least one input must still decode as a relay message, which shows the mutations do not
  // produce only rejects.
  EXPECT_GT(aceptados, 0u);
}
