// The tile JPEGs: their markers against the standard's tables and the pinned settings,
// golden bytes, what environment variables cannot change, and round trips with error bounds.
#include "captura/jpeg.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <array>
#include <map>

#include "apoyo.h"
#include "captura/mosaicos.h"

namespace kv::captura {
namespace {

// ITU-T T.81 Annex K, tables K.1 and K.2, in natural order.
constexpr std::array<int, 64> LUMINANCIA = {
    16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
    69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99};
constexpr std::array<int, 64> CROMINANCIA = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                             24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Zigzag position k -> natural index.
constexpr std::array<int, 64> ZIGZAG = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                        12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                        35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                        58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Annex K.3: the standard Huffman tables as (BITS, HUFFVAL).
using Tabla = std::pair<std::vector<int>, std::vector<int>>;
// Gives 0 … n-1 in order, used as the HUFFVAL list of both DC tables.
std::vector<int> serie(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}
// The BITS counts here add up to 1 + 5 + 6 = 12, matching the twelve values of serie(12);
// leer_marcas relies on that sum to know how many HUFFVAL bytes follow.
const Tabla DC_LUM{{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, serie(12)};
const Tabla DC_CROM{{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, serie(12)};
// These sixteen BITS counts add up to 162, the length of the HUFFVAL list below; the same holds
// for AC_CROM.
const Tabla AC_LUM{
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22,
     0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33,
     0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34,
     0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55,
     0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76,
     0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96,
     0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5,
     0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4,
     0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1,
     0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};
const Tabla AC_CROM{
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13,
     0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62,
     0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29,
     0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54,
     0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75,
     0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94,
     0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3,
     0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2,
     0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea,
     0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};

// The quantisation table the settings ask for, in zigzag order.
std::vector<int> escalada(const std::array<int, 64>& base, int q) {
  // The scale factor follows the usual quality curve: for q = 70, s = 200 - 140 = 60, so the base
  // value 16 becomes (16 * 60 + 50) / 100 = 10. For q = 92, s = 16, so 16 becomes 3. The +50
  // rounds to the nearest integer before the division.
  const int s = q < 50 ? 5000 / q : 200 - 2 * q;
  std::vector<int> v(64);
  // The clamp keeps every entry a valid 8-bit divisor. At q = 1, s = 5000 and 99 would give 4950,
  // so it is cut to 255. At q = 100, s = 0 and every entry would be 0, so it is raised to 1.
  for (int k = 0; k < 64; ++k) v[k] = std::clamp((base[ZIGZAG[k]] * s + 50) / 100, 1, 255);
  return v;
}

// What the markers of one JPEG file say.
struct Marcas {
  bool jfif = false;
  std::vector<int> marcadores;  // every marker after SOI, in order
  // Key: the table id from the low four bits of each DQT entry; value: its 64 entries in the order
  // they appear in the file.
  std::map<int, std::vector<int>> dqt;
  std::map<int, Tabla> dht;  // key: class << 4 | id
  int precision = 0, alto = 0, ancho = 0;
  std::vector<std::array<int, 3>> componentes;  // id, H << 4 | V, Tq
};

// Walks the marker segments from just after SOI up to SOS. Each segment is 0xFF, a marker byte and
// a two-byte big-endian length that counts itself but not the marker. Only DQT, DHT, SOF0 and APP0
// are parsed. Problems become non-fatal test failures, so the caller still gets whatever was read.
Marcas leer_marcas(const std::vector<std::uint8_t>& j) {
  Marcas m;
  EXPECT_GE(j.size(), 4u);
  EXPECT_EQ(j[0], 0xFF);
  EXPECT_EQ(j[1], 0xD8);
  EXPECT_EQ(j[j.size() - 2], 0xFF);
  EXPECT_EQ(j[j.size() - 1], 0xD9);
  std::size_t p = 2;
  // Needs four bytes ahead: the marker pair and the length field.
  while (p + 4 <= j.size()) {
    EXPECT_EQ(j[p], 0xFF);
    const int marca = j[p + 1];
    m.marcadores.push_back(marca);
    // The length includes its own two bytes, so the payload at d is largo - 2 bytes long.
    const std::size_t largo = std::size_t(j[p + 2]) << 8 | j[p + 3];
    const std::uint8_t* d = j.data() + p + 4;
    if (marca == 0xE0)
      m.jfif = largo >= 16 && std::string(reinterpret_cast<const char*>(d), 5) == std::string("JFIF\0", 5) &&
               d[5] == 1 && d[6] == 1;
    if (marca == 0xDB) {
      // Each 8-bit table takes 65 bytes: a precision/id byte and 64 values. One DQT segment may
      // carry several tables.
      for (std::size_t i = 0; i + 65 <= largo - 2; i += 65) {
        EXPECT_EQ(d[i] >> 4, 0) << "tabla de 8 bits";
        m.dqt[d[i] & 15] = std::vector<int>(d + i + 1, d + i + 65);
      }
    }
    if (marca == 0xC4) {
      // Each table is a class/id byte and 16 BITS counts, followed by as many HUFFVAL bytes as
      // those counts add up to. That sum sets where the next table starts.
      for (std::size_t i = 0; i < largo - 2;) {
        const int clave = d[i];
        std::vector<int> bits(d + i + 1, d + i + 17);
        int n = 0;
        for (int b : bits) n += b;
        m.dht[clave] = {bits, std::vector<int>(d + i + 17, d + i + 17 + n)};
        i += 17 + std::size_t(n);
      }
    }
    if (marca == 0xC0) {
      // SOF0 payload: precision, then height and width as big-endian pairs, then a component count
      // with three bytes per component.
      m.precision = d[0];
      m.alto = d[1] << 8 | d[2];
      m.ancho = d[3] << 8 | d[4];
      for (int c = 0; c < d[5]; ++c) m.componentes.push_back({d[6 + 3 * c], d[7 + 3 * c], d[8 + 3 * c]});
    }
    // After SOS comes entropy-coded data, not length-prefixed segments, so walking further would
    // misread it.
    if (marca == 0xDA) break;  // entropy-coded data follows up to EOI
    // Skips the two marker bytes plus the segment, whose length already covers the length field.
    p += 2 + largo;
  }
  return m;
}

// Encodes the w × h rectangle at (x, y) in place: the pointer starts at that pixel and the stride
// is a whole row of the source. For example, (64, 64) in a 100-wide picture starts at byte (64 *
// 100 + 64) * 4.
std::vector<std::uint8_t> codificar(const ImagenRgba& i, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                    std::uint32_t h, std::uint8_t q) {
  std::vector<std::uint8_t> salida;
  CodificadorJpeg c;
  EXPECT_TRUE(c.codificar(i.pixeles.data() + (std::size_t(y) * i.ancho + x) * 4, std::size_t(i.ancho) * 4, w,
                          h, q, salida));
  return salida;
}

std::string sha256(const std::vector<std::uint8_t>& v) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> h{};
  crypto_hash_sha256(h.data(), v.data(), v.size());
  static const char* hex = "0123456789abcdef";
  std::string s;
  // Hex-encodes the libsodium digest high nibble first, matching the lowercase golden strings.
  for (auto b : h) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

TEST(Jpeg, MarcasDeCalidad70Y92) {
  const ImagenRgba img = prueba::pantalla_sintetica(100, 70);
  for (int q : {70, 92}) {
    SCOPED_TRACE(q);
    // The tile at (64, 64) of a 100 × 70 picture is 36 × 6.
    const auto j = codificar(img, 64, 64, 36, 6, std::uint8_t(q));
    Marcas m = leer_marcas(j);
    EXPECT_TRUE(m.jfif);
    EXPECT_EQ(m.precision, 8);
    EXPECT_EQ(m.ancho, 36);
    EXPECT_EQ(m.alto, 6);
    // Component 1 carries H and V in one byte: 0x22 is two-by-two luma sampling against chroma's
    // 0x11, and 0x11 for all three means no subsampling.
    const int y = q < 90 ? 0x22 : 0x11;  // 4:2:0 below 90, 4:4:4 from 90
    EXPECT_EQ(m.componentes, (std::vector<std::array<int, 3>>{{1, y, 0}, {2, 0x11, 1}, {3, 0x11, 1}}));
    EXPECT_EQ(m.dqt[0], escalada(LUMINANCIA, q));
    EXPECT_EQ(m.dqt[1], escalada(CROMINANCIA, q));
    EXPECT_EQ(m.dht.size(), 4u);
    EXPECT_EQ(m.dht[0x00], DC_LUM);
    EXPECT_EQ(m.dht[0x10], AC_LUM);
    EXPECT_EQ(m.dht[0x01], DC_CROM);
    EXPECT_EQ(m.dht[0x11], AC_CROM);
    // Baseline only (SOF0), no restart interval, one scan.
    for (int marca : m.marcadores) {
      EXPECT_NE(marca, 0xDD) << "sin marcadores de reinicio";
      // Every SOFn other than SOF0 lies in 0xC1 … 0xCF. That range also holds DHT (0xC4) and two
      // codes that are not frame headers, so those three are allowed.
      EXPECT_FALSE(marca >= 0xC1 && marca <= 0xCF && marca != 0xC4 && marca != 0xC8 && marca != 0xCC)
          << marca;
    }
    EXPECT_EQ(std::count(m.marcadores.begin(), m.marcadores.end(), 0xDA), 1);
    // Scans the entropy-coded data too, leaving out the final EOI. There, a literal 0xFF is
    // followed by a stuffed 0x00, so 0xFF before 0xD0 … 0xD7 can only be a restart marker.
    for (std::size_t i = 0; i + 1 < j.size() - 2; ++i) {
      if (j[i] == 0xFF) {
        EXPECT_FALSE(j[i + 1] >= 0xD0 && j[i + 1] <= 0xD7) << "RST en " << i;
      }
    }
  }
  // The scaling clamps at 1 … 255 (quality 1 and 100).
  Marcas m1 = leer_marcas(codificar(img, 0, 0, 8, 8, 1));
  EXPECT_EQ(m1.dqt[0], escalada(LUMINANCIA, 1));
  EXPECT_EQ(*std::max_element(m1.dqt[0].begin(), m1.dqt[0].end()), 255);
  Marcas m100 = leer_marcas(codificar(img, 0, 0, 8, 8, 100));
  // At quality 100 the scale is 0, so the clamp turns every chroma entry into 1.
  EXPECT_EQ(m100.dqt[1], std::vector<int>(64, 1));
}

TEST(Jpeg, BytesDeReferenciaYVariablesDeEntornoSinEfecto) {
  // Without libsodium the digests cannot be computed, so the test is skipped rather than failed.
  if (sodium_init() < 0) GTEST_SKIP();
  const ImagenRgba img = prueba::pantalla_sintetica(128, 128, 3);
  const auto a = codificar(img, 64, 0, 64, 64, 70);
  const auto b = codificar(img, 0, 64, 64, 64, 92);
  // The golden digests pin every byte of both tiles; the size is printed on failure to tell a
  // length change from a content change.
  EXPECT_EQ(sha256(a), "433cf4bd4d1b0e5dba641b327812b929680bf631939fe78f3bf8d0b51bdf4524") << a.size();
  EXPECT_EQ(sha256(b), "0f2950c2496cda860ca8d250212ccc6b17bd2f03e0d4a9287b977465316311fe") << b.size();
  // Settings that TurboJPEG would read from the environment change nothing here.
  for (const char* v : {"TJ_OPTIMIZE", "TJ_RESTART", "TJ_PROGRESSIVE", "TJ_ARITHMETIC"}) ::setenv(v, "1", 1);
  EXPECT_EQ(codificar(img, 64, 0, 64, 64, 70), a);
  // The variables are cleared even if the comparison above failed, since EXPECT does not return;
  // this keeps later tests in the process unaffected.
  for (const char* v : {"TJ_OPTIMIZE", "TJ_RESTART", "TJ_PROGRESSIVE", "TJ_ARITHMETIC"}) ::unsetenv(v);
}

TEST(Jpeg, IdaYVueltaConCotasDeError) {
  // A whole screen-like picture, tile by tile, through both halves of the codec.
  const ImagenRgba img = prueba::pantalla_sintetica(640, 400, 5);
  double anterior = 0;
  for (int q : {70, 92}) {
    // At 64 × 64 per tile, 640 × 400 gives 10 columns and 7 rows, the last row only 16 pixels
    // high: 70 tiles.
    const auto mosaicos = encode_tiles(todos_los_mosaicos(640, 400), img, std::uint8_t(q));
    ASSERT_EQ(mosaicos.size(), 70u);
    ImagenRemota remota;
    const auto cambios = decode_frame_tiles(remota, 640, 400, mosaicos);
    ASSERT_EQ(cambios.size(), 70u);
    // Every alpha byte of the decoded picture must be opaque.
    for (std::size_t p = 3; p < remota.imagen->pixeles.size(); p += 4)
      ASSERT_EQ(remota.imagen->pixeles[p], 255);
    const double db = prueba::psnr(img, *remota.imagen);
    EXPECT_GT(db, q == 70 ? 30.0 : 38.0) << "calidad " << q;
    // Quality 92 must score strictly better than 70; the first round only compares against 0.
    EXPECT_GT(db, anterior);
    anterior = db;
  }
}

TEST(Jpeg, ImagenEnteraCuatroCuatroCuatro) {
  // A picture larger than a tile, always 4:4:4 whatever the quality, read back whole.
  const ImagenRgba img = prueba::pantalla_sintetica(300, 130, 9);
  std::vector<std::uint8_t> j;
  CodificadorJpeg c;
  // Croma::Completa asks for 4:4:4 even at quality 80, where a tile would otherwise be coded
  // 4:2:0.
  ASSERT_TRUE(c.codificar(img.pixeles.data(), std::size_t(img.ancho) * 4, 300, 130, 80, j, Croma::Completa));
  Marcas m = leer_marcas(j);
  EXPECT_EQ(m.ancho, 300);
  EXPECT_EQ(m.alto, 130);
  EXPECT_EQ(m.componentes, (std::vector<std::array<int, 3>>{{1, 0x11, 0}, {2, 0x11, 1}, {3, 0x11, 1}}));
  EXPECT_EQ(m.dqt[0], escalada(LUMINANCIA, 80));
  DecodificadorJpeg d;
  ImagenRgba s;
  // The width and height given to decodificar act as limits: a 300-wide picture is refused when
  // only 299 is allowed.
  EXPECT_FALSE(d.decodificar(j, 299, 130, s));
  ASSERT_TRUE(d.decodificar(j, 300, 130, s));
  EXPECT_EQ(s.ancho, 300u);
  EXPECT_EQ(s.alto, 130u);
  EXPECT_GT(prueba::psnr(img, s), 30.0);
  // The same coder still makes the tile bytes it made before.
  const auto tesela = codificar(img, 0, 0, 64, 64, 70);
  // The same coder, called without Croma, gives the same bytes as a fresh one, so the earlier
  // whole-picture call leaves nothing behind.
  ASSERT_TRUE(c.codificar(img.pixeles.data(), std::size_t(img.ancho) * 4, 64, 64, 70, j));
  EXPECT_EQ(j, tesela);
}

TEST(Jpeg, ElDecodificadorRechazaLoQueNoCabeYLoRoto) {
  const ImagenRgba img = prueba::pantalla_sintetica(64, 64);
  const auto j = codificar(img, 0, 0, 40, 20, 70);
  DecodificadorJpeg d;
  ImagenRgba s;
  EXPECT_TRUE(d.decodificar(j, 40, 20, s));
  // One pixel under the 40 × 20 picture in either dimension is enough for a refusal.
  EXPECT_FALSE(d.decodificar(j, 39, 64, s));  // wider than allowed
  EXPECT_FALSE(d.decodificar(j, 64, 19, s));
  // A header announcing 60000 × 60000: refused before anything is decoded.
  auto grande = j;
  // Finds the first SOF0 marker. 0 means not found, which the assertion below rejects, since SOI
  // already occupies offset 0.
  const std::size_t sof = [&] {
    for (std::size_t i = 0; i + 1 < grande.size(); ++i)
      if (grande[i] == 0xFF && grande[i + 1] == 0xC0) return i;
    return std::size_t(0);
  }();
  ASSERT_GT(sof, 0u);
  // The height sits after the marker (2 bytes), the length (2) and the precision (1), so it is at
  // sof + 5 … 6, with the width at sof + 7 … 8.
  grande[sof + 5] = 0xEA;
  grande[sof + 6] = 0x60;
  grande[sof + 7] = 0xEA;
  grande[sof + 8] = 0x60;
  EXPECT_FALSE(d.decodificar(grande, 64, 64, s));
  // Truncated and corrupt files, and the coder still works afterwards.
  for (std::size_t n : {std::size_t(0), std::size_t(2), std::size_t(100), j.size() / 2, j.size() - 2})
    EXPECT_FALSE(d.decodificar(std::span(j.data(), n), 64, 64, s)) << n;
  auto roto = j;
  roto[roto.size() / 2 + 40] ^= 0xFF;
  roto[roto.size() / 2 + 41] ^= 0x5A;
  (void)d.decodificar(roto, 64, 64, s);  // may or may not decode; must not crash
  // A good file after those failures still decodes, so a failed call leaves the decoder usable.
  EXPECT_TRUE(d.decodificar(j, 64, 64, s));
  EXPECT_EQ(s.ancho, 40u);
}

}  // namespace
}  // namespace kv::captura
