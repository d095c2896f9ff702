#include "ui/texturas.h"

#include <gtest/gtest.h>

#include <thread>

#include "render_nulo.h"

namespace kv::ui {
namespace {

// Records what reaches the renderer.
class RenderFalso : public RenderNulo {
 public:
  ImTextureID crear_textura(std::uint32_t w, std::uint32_t h, const std::uint8_t* px) override {
    registro.push_back("crear " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(px[0]));
    return reinterpret_cast<ImTextureID>(++siguiente);
  }
  void actualizar_textura(ImTextureID id, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                          const std::uint8_t* px) override {
    registro.push_back("actualizar " + std::to_string(reinterpret_cast<std::uintptr_t>(id)) + " " +
                       std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" +
                       std::to_string(h) + " " + std::to_string(px[0]));
  }
  void destruir_textura(ImTextureID id) override {
    registro.push_back("destruir " + std::to_string(reinterpret_cast<std::uintptr_t>(id)));
  }
  std::vector<std::string> registro;
};

Imagen lisa(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  return {w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, v)};
}

TEST(Texturas, CreadasDesdeOtroHiloSeAplicanEnElCuadro) {
  GestorTexturas g;
  RenderFalso r;
  ManejadorTextura t;
  std::thread([&] { t = g.cargar("logo", lisa(4, 2, 7)); }).join();
  EXPECT_EQ(t->id(), nullptr);
  g.aplicar(r);
  EXPECT_NE(t->id(), nullptr);
  EXPECT_EQ(t->ancho(), 4u);
  EXPECT_EQ(g.buscar("logo"), t);
  EXPECT_EQ(r.registro, (std::vector<std::string>{"crear 4x2 7"}));
}

TEST(Texturas, ReemplazoYActualizacionParcial) {
  GestorTexturas g;
  RenderFalso r;
  auto t = g.cargar("pantalla-remota", lisa(4, 4, 1));
  g.aplicar(r);
  g.actualizar("pantalla-remota", 2, 3, lisa(4, 4, 3));  // cut to 2 x 1
  g.actualizar("pantalla-remota", 4, 0, lisa(1, 1, 4));  // outside: ignored
  g.actualizar("otra", 0, 0, lisa(1, 1, 5));             // unknown: ignored
  g.aplicar(r);
  g.cargar("pantalla-remota", lisa(4, 4, 2));  // same size: updated in place
  g.aplicar(r);
  g.cargar("pantalla-remota", lisa(8, 8, 6));  // new size: recreated
  g.aplicar(r);
  EXPECT_EQ(r.registro, (std::vector<std::string>{"crear 4x4 1", "actualizar 1 2,3 2x1 3",
                                                  "actualizar 1 0,0 4x4 2", "crear 8x8 6", "destruir 1"}));
  EXPECT_EQ(t->ancho(), 8u);
  g.liberar(r);
  EXPECT_EQ(r.registro.back(), "destruir 2");
  EXPECT_EQ(t->id(), nullptr);
}

// What waits between two frames is bounded by the picture, however many changes come: a whole
// picture drops what waited and takes the later changes into itself; a change drops the waiting
// one at its corner that it covers. The renderer gets the same picture as if every change had
// been applied in order.
TEST(Texturas, LoQueEsperaNoPasaDeUnaImagen) {
  GestorTexturas g;
  RenderFalso r;
  g.cargar("pantalla-remota", lisa(128, 128, 1));
  g.aplicar(r);
  for (std::uint8_t v = 10; v < 110; ++v) {
    g.actualizar("pantalla-remota", 0, 0, lisa(64, 64, v));
    g.actualizar("pantalla-remota", 64, 64, lisa(64, 64, v));
  }
  g.actualizar("pantalla-remota", 0, 0, lisa(8, 8, 200));  // inside the waiting one: kept after it
  EXPECT_EQ(g.bytes_en_espera_for_testing(), 2u * 64 * 64 * 4 + 8 * 8 * 4);
  EXPECT_EQ(g.maximo_en_espera_for_testing(), 128u * 128 * 4);  // the first picture
  g.aplicar(r);
  EXPECT_EQ(g.bytes_en_espera_for_testing(), 0u);
  EXPECT_EQ(r.registro,
            (std::vector<std::string>{"crear 128x128 1", "actualizar 1 0,0 64x64 109",
                                      "actualizar 1 64,64 64x64 109", "actualizar 1 0,0 8x8 200"}));

  // A whole picture replaces what waits; changes after it are made in it.
  r.registro.clear();
  g.actualizar("pantalla-remota", 64, 0, lisa(64, 64, 7));
  g.cargar("pantalla-remota", lisa(128, 64, 2));
  g.actualizar("pantalla-remota", 0, 0, lisa(64, 64, 9));
  g.actualizar("pantalla-remota", 120, 60, lisa(64, 64, 9));  // cut to what the picture holds
  EXPECT_EQ(g.bytes_en_espera_for_testing(), 128u * 64 * 4);
  g.aplicar(r);
  EXPECT_EQ(r.registro, (std::vector<std::string>{"crear 128x64 9", "destruir 1"}));
}

TEST(Texturas, ImagenIncoherenteSeIgnora) {
  GestorTexturas g;
  RenderFalso r;
  g.cargar("mala", Imagen{10, 10, std::vector<std::uint8_t>(12)});
  g.aplicar(r);
  EXPECT_TRUE(r.registro.empty());
}

TEST(Texturas, ElAccesoDeOtrosHilosSobreviveAlGestor) {
  std::shared_ptr<AccesoTexturas> acceso;
  {
    GestorTexturas g;
    RenderFalso r;
    g.fijar_lado_maximo(r.lado_maximo_textura());
    EXPECT_EQ(g.lado_maximo(), 4096u);
    acceso = g.acceso();
    auto t = acceso->cargar("pantalla-remota", lisa(2, 2, 9));
    ASSERT_NE(t, nullptr);
    g.aplicar(r);
    acceso->actualizar("pantalla-remota", 1, 1, lisa(1, 1, 8));
    g.aplicar(r);
    EXPECT_EQ(r.registro, (std::vector<std::string>{"crear 2x2 9", "actualizar 1 1,1 1x1 8"}));
  }
  // The manager is gone: nothing happens, nothing dangles.
  EXPECT_EQ(acceso->cargar("pantalla-remota", lisa(2, 2, 1)), nullptr);
  acceso->actualizar("pantalla-remota", 0, 0, lisa(1, 1, 1));
}

}  // namespace
}  // namespace kv::ui
