// The places for strangers: the share of each source, the line served by whose source holds
// fewest, and the places of silent holders taken back for it.
#include "red/plazas.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "../apoyo/correr.h"
#include "../apoyo/espera.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using prueba::correr;
using prueba::esperar_que;

class TablaPlazas : public ::testing::Test {
 protected:
  std::optional<Plazas::Plaza> ya(Plazas& p, const std::string& origen) {
    return correr(rt_, p.tomar(origen), 30s);
  }
  // Starts a wait in line; the future holds its result.
  std::future<std::optional<Plazas::Plaza>> en_fila(Plazas& p, const std::string& origen) {
    return asio::co_spawn(rt_.ejecutor(), p.tomar(origen), asio::use_future);
  }
  Runtime rt_{2, 2};
};

TEST_F(TablaPlazas, CadaOrigenSuParteYElTotal) {
  Plazas p({3, 2, 0, {}, {}});
  auto a1 = ya(p, "a"), a2 = ya(p, "a");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(ya(p, "a")) << "más de su parte";
  auto b = ya(p, "b");
  ASSERT_TRUE(b);
  EXPECT_FALSE(ya(p, "c")) << "sin fila, lleno es no";
  // Moving a place to a source that holds its share leaves it where it was.
  EXPECT_FALSE(b->mover_a("a"));
  EXPECT_EQ(p.de("b"), 1);
  a1.reset();
  EXPECT_TRUE(b->mover_a("a"));
  EXPECT_EQ(p.de("a"), 2);
  EXPECT_EQ(p.de("b"), 0);
  auto c = ya(p, "c");
  EXPECT_TRUE(c);
  EXPECT_EQ(p.ocupadas(), 3);
}

TEST_F(TablaPlazas, LaFilaSirvePrimeroAQuienMenosTiene) {
  Plazas p({2, 2, 4, 30s, 1h});
  auto a = ya(p, "a"), b = ya(p, "b");
  ASSERT_TRUE(a && b);
  auto de_b = en_fila(p, "b");  // first in line, but its source already holds one
  ASSERT_TRUE(esperar_que([&] { return p.en_fila() == 1; }));
  auto de_c = en_fila(p, "c");
  ASSERT_TRUE(esperar_que([&] { return p.en_fila() == 2; }));
  EXPECT_FALSE(ya(p, "c")) << "una sola espera por origen";
  a.reset();
  ASSERT_EQ(de_c.wait_for(10s), std::future_status::ready);
  auto c = de_c.get();  // held: given back at once, its place would go on to b
  EXPECT_TRUE(c);
  EXPECT_EQ(de_b.wait_for(0s), std::future_status::timeout);
  b.reset();
  ASSERT_EQ(de_b.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(de_b.get());
  EXPECT_EQ(p.max_ocupadas(), 2);
}

TEST_F(TablaPlazas, LaEsperaTieneLimite) {
  Plazas p({1, 1, 4, 200ms, 1h});
  auto a = ya(p, "a");
  EXPECT_FALSE(ya(p, "b"));
  EXPECT_EQ(p.en_fila(), 0);
  EXPECT_EQ(p.ocupadas(), 1);
}

// A silent holder of a source with two places more is taken back at once; at equal shares
// only after its grace; a holder that did its part is never taken back.
TEST_F(TablaPlazas, LaFilaQuitaPlazasAQuienCalla) {
  Plazas p({3, 3, 4, 30s, 300ms});
  std::atomic<int> revocadas_a{0}, revocadas_b{0};
  auto a1 = ya(p, "a"), a2 = ya(p, "a"), b = ya(p, "b");
  ASSERT_TRUE(a1 && a2 && b);
  a1->al_revocar([&] { ++revocadas_a; });
  a2->al_revocar([&] { ++revocadas_a; });
  b->al_revocar([&] { ++revocadas_b; });
  ASSERT_TRUE(a2->cumplir());
  // "a" holds two, the newcomer none: a1 (silent) is taken back at once, a2 (done) never.
  auto c = en_fila(p, "c");
  ASSERT_TRUE(esperar_que([&] { return revocadas_a == 1; }, 5s));
  EXPECT_EQ(revocadas_b, 0);
  EXPECT_FALSE(a1->cumplir()) << "ya se la quitaron";
  a1.reset();  // the holder ends
  ASSERT_EQ(c.wait_for(10s), std::future_status::ready);
  auto plaza_c = c.get();
  ASSERT_TRUE(plaza_c);
  // Now "a", "b" and "c" hold one each: a newcomer takes b's place only after the grace.
  auto d = en_fila(p, "d");
  ASSERT_TRUE(esperar_que([&] { return revocadas_b == 1; }, 10s));
  EXPECT_EQ(revocadas_a, 1);
  b.reset();
  ASSERT_EQ(d.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(d.get());
  EXPECT_EQ(p.max_ocupadas(), 3);
}

// A holder's callback takes the holder's own lock, which may be held elsewhere while a place
// is taken: it runs with the table's lock released, so it may wait on a thread using the table.
TEST_F(TablaPlazas, ElAvisoDeRevocarCorreSinElCerrojoDeLaTabla) {
  Plazas p({2, 2, 4, 30s, 1h});
  auto a1 = ya(p, "a"), a2 = ya(p, "a");
  ASSERT_TRUE(a1 && a2);
  std::atomic<int> vistas{-1};
  a1->al_revocar([&] {
    auto otro = std::async(std::launch::async, [&] { return p.ocupadas(); });
    vistas = otro.wait_for(30s) == std::future_status::ready ? otro.get() : -2;
  });
  auto c = en_fila(p, "c");
  ASSERT_TRUE(esperar_que([&] { return vistas != -1; }, 60s));
  EXPECT_EQ(vistas, 2) << "el aviso esperó al cerrojo de la tabla";
  a1.reset();
  ASSERT_EQ(c.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(c.get());
  EXPECT_EQ(p.max_ocupadas(), 2);
}

// A place may outlive its table (a handshake that ends after its core dropped the table): giving
// it back then frees the table's state, and its lock is released before that.
TEST_F(TablaPlazas, UnaPlazaSobreviveASuTabla) {
  std::optional<Plazas::Plaza> a;
  {
    Plazas p({1, 1, 0, {}, {}});
    a = ya(p, "a");
    ASSERT_TRUE(a);
  }
  a->soltar();
  EXPECT_FALSE(a->valida());
}

}  // namespace
}  // namespace kv
