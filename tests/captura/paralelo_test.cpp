// Parallel coding: chunk sizes, the listed order kept whatever the thread count, and a
// failed worker leaving only its own tiles out.
#include "captura/paralelo.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "apoyo.h"
#include "captura/mosaicos.h"

namespace kv::captura {
namespace {

using T = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(Paralelo, HilosYTrozos) {
  // From these cases, 0 gives 4, small counts pass through, and larger ones stop at 8.
  EXPECT_EQ(hilos_de_codificacion(0), 4u);
  EXPECT_EQ(hilos_de_codificacion(2), 2u);
  EXPECT_EQ(hilos_de_codificacion(64), 8u);
  // Each chunk is a half-open [begin, end) range of tile indices. Ten tiles stay as one chunk, 40
  // split into chunks of 16 with the last holding 8, and 510 over 8 threads give seven chunks of
  // 64 and a last of 62.
  EXPECT_EQ(trozos(0, 8), T{});
  EXPECT_EQ(trozos(10, 8), (T{{0, 10}}));  // small updates stay on one thread
  EXPECT_EQ(trozos(40, 8), (T{{0, 16}, {16, 32}, {32, 40}}));
  EXPECT_EQ(trozos(510, 8),
            (T{{0, 64}, {64, 128}, {128, 192}, {192, 256}, {256, 320}, {320, 384}, {384, 448}, {448, 510}}));
  EXPECT_EQ(trozos(17, 1), (T{{0, 17}}));
}

TEST(Paralelo, ElOrdenListadoSeConserva) {
  const ImagenRgba img = prueba::pantalla_sintetica(640, 256, 2);
  auto posiciones = todos_los_mosaicos(640, 256);
  // Reversing the list checks that the output follows the listed order, not grid order.
  std::reverse(posiciones.begin(), posiciones.end());  // any listed order
  const auto referencia = encode_tiles(posiciones, img, 70);
  for (unsigned hilos : {1u, 2u, 8u}) {
    CodificacionParalela p(hilos);
    std::uint64_t cpu = 0;
    // Every thread count must match the single-threaded encode_tiles result exactly, order
    // included.
    EXPECT_EQ(p.codificar(img, posiciones, 70, &cpu), referencia) << hilos << " hilos";
    if (hilos > 1) {
      EXPECT_GT(cpu, 0u);
    }
  }
}

TEST(Paralelo, UnTrabajadorQueFallaSoloPierdeLoSuyo) {
  std::vector<std::future<std::vector<Mosaico>>> t;
  std::promise<std::vector<Mosaico>> a, b, c;
  a.set_value({{0, 0, {1}}});
  b.set_exception(std::make_exception_ptr(std::runtime_error("roto")));
  c.set_value({{64, 0, {2}}, {128, 0, {3}}});
  t.push_back(a.get_future());
  t.push_back(b.get_future());
  t.push_back(c.get_future());
  // The results are joined in future order. The throwing worker contributes nothing, so the tiles
  // of a and c remain: one, then two.
  const auto todos = join_tile_workers(std::move(t));
  ASSERT_EQ(todos.size(), 3u);
  EXPECT_EQ(todos[0].jpeg, std::vector<std::uint8_t>{1});
  EXPECT_EQ(todos[2].x, 128u);
}

}  // namespace
}  // namespace kv::captura
