// Pictures sized to the link: the rate the sender reads off acknowledgements, the step the
// capture takes from it, and a capture cycle that keeps the picture's size for small changes.
#include "captura/enlace.h"

#include <gtest/gtest.h>

#include "captura/bucle.h"
#include "fuente_falsa.h"

namespace kv::captura {
namespace {

using namespace std::chrono_literals;

TEST(RitmoEnlace, DeLasConfirmacionesAlPresupuesto) {
  RitmoEnlace r;
  // Unknown: frames are asked for as before, and any size goes.
  EXPECT_EQ(r.pendientes_para_pedir(550'000), 550'000u);
  EXPECT_EQ(r.presupuesto(), 0u);
  r.anotar(20'000, 2s);  // too few bytes to say anything
  EXPECT_EQ(r.presupuesto(), 0u);

  // 500 kB in 2 s: 250 kB/s, so a frame may take 350 ms of it; one larger than half that
  // waits until it has almost gone, a small one does not.
  r.anotar(500'000, 2s);
  EXPECT_DOUBLE_EQ(r.bytes_por_segundo(), 250'000);
  EXPECT_EQ(r.presupuesto(), 87'500u);
  EXPECT_EQ(r.pendientes_para_pedir(100'000), 12'500u);
  EXPECT_EQ(r.pendientes_para_pedir(30'000), 30'000u);
  // Slower shows quickly, faster a little at a time.
  r.anotar(50'000, 1s);
  EXPECT_DOUBLE_EQ(r.bytes_por_segundo(), 150'000);
  r.anotar(350'000, 1s);
  EXPECT_DOUBLE_EQ(r.bytes_por_segundo(), 200'000);

  // A link that carries a full-screen frame in milliseconds changes nothing.
  RitmoEnlace rapido;
  rapido.anotar(1'000'000, 10ms);
  EXPECT_EQ(rapido.pendientes_para_pedir(550'000), 550'000u);
  EXPECT_GT(rapido.presupuesto(), 10'000'000u);
}

TEST(AjusteEnlace, PasosArribaDeUnaVezYAbajoDeUnoEnUno) {
  const Instante t0{};
  AjusteEnlace a(t0);
  a.anotar(1'000'000, t0);
  EXPECT_EQ(a.nivel(t0, 0), 0u);  // no limit: full pictures
  EXPECT_EQ(a.nivel(t0 + 1s, 100'000), 0u);
  a.anotar(400'000, t0 + 1s);  // four times the limit: two halvings
  EXPECT_EQ(a.nivel(t0 + 1100ms, 100'000), 2u);
  a.anotar(60'000, t0 + 1200ms);  // fits, but near the limit: holds the step
  EXPECT_EQ(a.nivel(t0 + 3s, 100'000), 2u);
  EXPECT_EQ(a.nivel(t0 + 4100ms, 100'000), 2u);
  EXPECT_EQ(a.nivel(t0 + 4300ms, 100'000), 1u);  // 3 s with nothing near it
  a.anotar(10'000, t0 + 5s);
  EXPECT_EQ(a.nivel(t0 + 6s, 100'000), 1u);
  EXPECT_EQ(a.nivel(t0 + 7400ms, 100'000), 0u);
  a.anotar(50'000'000, t0 + 8s);  // never past the last step
  EXPECT_EQ(a.nivel(t0 + 8100ms, 100'000), NIVELES_IMAGEN.size() - 1);
  EXPECT_EQ(a.nivel(t0 + 9s, 0), 0u);  // the limit gone: at once
}

// On a slow link a whole-screen change brings the smaller picture; a small change keeps the
// size the technician has (only the quality follows the step), and no limit brings it back.
TEST(AjusteEnlace, ElCicloReduceConCambiosGrandesYNoConPequenos) {
  prueba::FuenteFalsa fuente;
  fuente.agregar(1, {0, 0, 1024, 512, true});
  fuente.con_danos = true;
  CeldasPantalla celdas;
  CicloCaptura ciclo(fuente, celdas, OpcionesCaptura{8192, 2, nullptr}, Instante{});
  const Zona toda{0, 0, 1024, 512};
  auto en = [&](std::chrono::milliseconds t, std::size_t presupuesto) {
    auto r = ciclo.ejecutar(Instante{} + t, presupuesto);
    EXPECT_TRUE(r) << r.error().completo();
    return r ? std::move(*r) : std::nullopt;
  };
  auto c = en(0ms, 1000);  // the first picture: whole, at full size
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ancho, 1024u);
  fuente.buscar(1)->imagen = prueba::pantalla_sintetica(1024, 512, 2);
  fuente.danos_ = {toda};
  c = en(50ms, 1000);  // everything moved, far over the limit
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ancho, 1024u);
  EXPECT_GT(c->mosaicos.size(), 64u);

  // A small change: still 1024 wide, one tile.
  auto& img = fuente.buscar(1)->imagen;
  for (std::size_t i = 0; i < 16; ++i) img.pixeles[(std::size_t(70) * 1024 + 70 + i) * 4] ^= 0xff;
  fuente.danos_ = {Zona{70, 70, 16, 1}};
  c = en(100ms, 1000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ancho, 1024u);
  ASSERT_EQ(c->mosaicos.size(), 1u);

  // Everything moves again: the picture is reduced, and sent whole.
  fuente.buscar(1)->imagen = prueba::pantalla_sintetica(1024, 512, 3);
  fuente.danos_ = {toda};
  c = en(150ms, 1000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ancho, 1024u / NIVELES_IMAGEN.back().divisor);
  EXPECT_EQ(c->alto, 512u / NIVELES_IMAGEN.back().divisor);

  // The limit gone: the next change of the whole screen comes at full size again.
  fuente.buscar(1)->imagen = prueba::pantalla_sintetica(1024, 512, 4);
  fuente.danos_ = {toda};
  c = en(200ms, 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ancho, 1024u);
  EXPECT_EQ(c->mosaicos.size(), 128u);  // another size: whole
}

}  // namespace
}  // namespace kv::captura
