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
  g.cargar("pantalla-remota", lisa(4, 4, 2));            // same size: updated in place
  g.actualizar("pantalla-remota", 2, 3, lisa(4, 4, 3));  // cut to 2 x 1
  g.actualizar("pantalla-remota", 4, 0, lisa(1, 1, 4));  // outside: ignored
  g.actualizar("otra", 0, 0, lisa(1, 1, 5));             // unknown: ignored
  g.cargar("pantalla-remota", lisa(8, 8, 6));            // new size: recreated
  g.aplicar(r);
  EXPECT_EQ(r.registro, (std::vector<std::string>{"crear 4x4 1", "actualizar 1 0,0 4x4 2",
                                                  "actualizar 1 2,3 2x1 3", "crear 8x8 6", "destruir 1"}));
  EXPECT_EQ(t->ancho(), 8u);
  g.liberar(r);
  EXPECT_EQ(r.registro.back(), "destruir 2");
  EXPECT_EQ(t->id(), nullptr);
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
