#include "ui/marco.h"

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

using namespace std::chrono_literals;

class VentanaFalsa : public AdaptadorVentana {
 public:
  const HechosVentana& hechos() const override { return h; }
  void enviar(ComandoVentana c) override { enviados.push_back(std::move(c)); }
  HechosVentana h;
  std::vector<ComandoVentana> enviados;
};

TEST(Marco, EleccionDeVista) {
  struct Caso {
    bool en_sesion, compacta;
    Vista v;
  };
  const Caso casos[] = {{true, false, Vista::Tecnico},
                        {true, true, Vista::Tecnico},
                        {false, true, Vista::Compacta},
                        {false, false, Vista::Inicio}};
  for (const auto& c : casos) EXPECT_EQ(elegir_vista(c.en_sesion, c.compacta), c.v);
}

TEST(Marco, AvisosCaducanALosCuatroSegundos) {
  const Reloj::time_point t0{};  // a fixed clock
  std::vector<Aviso> avisos = {{"viejo", t0, 0}, {"nuevo", t0 + 1s, 1}};
  EXPECT_TRUE(purgar_avisos(avisos, t0 + 3999ms));
  EXPECT_EQ(avisos.size(), 2u);
  EXPECT_TRUE(purgar_avisos(avisos, t0 + 4s));
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_EQ(avisos[0].texto, "nuevo");
  EXPECT_FALSE(purgar_avisos(avisos, t0 + 5s));
  EXPECT_TRUE(avisos.empty());
}

TEST(Marco, AlturaDeInicio) {
  struct Caso {
    float h;
    std::optional<float> monitor;
    float actual;
    std::optional<float> esperado;
  };
  const Caso casos[] = {
      {500, 1080.0f, 500, std::nullopt},  // already there
      {501, 1080.0f, 500, std::nullopt},  // within one point
      {600, 1080.0f, 500, 600.0f},        // grows with the content
      {100, 1080.0f, 500, 360.0f},        // never below 360
      {2000, 1080.0f, 500, 1000.0f},      // monitor height minus 80
      {2000, 400.0f, 500, 360.0f},        // but at least 360
      {2000, std::nullopt, 500, 900.0f},  // no monitor reported
      {600.2f, 1080.0f, 500, 601.0f},     // raised to the next whole point
  };
  for (const auto& c : casos) EXPECT_EQ(altura_objetivo(c.h, c.monitor, c.actual), c.esperado) << c.h;
}

TEST(Marco, MinimizarLosPrimerosCincoCuadros) {
  VentanaFalsa v;
  std::uint32_t contador = 5;
  int minimizados = 0;
  for (int i = 0; i < 8; ++i) minimizados += paso_minimizar(contador, v) ? 1 : 0;
  EXPECT_EQ(minimizados, 5);
  EXPECT_EQ(v.enviados, std::vector<ComandoVentana>(5, CmdMinimizar{true}));
}

TEST(Marco, CapturaSePideUnaVezPasadosTresSegundos) {
  std::atomic<bool> pedida{false};
  EXPECT_FALSE(pedir_captura(0.5, 10, pedida));
  EXPECT_FALSE(pedir_captura(3.0, 10, pedida));
  EXPECT_FALSE(pedir_captura(3.5, 1, pedida));  // a slow start: the first frames come first
  EXPECT_TRUE(pedir_captura(3.6, kCuadrosAntesDeCaptura, pedida));
  EXPECT_FALSE(pedir_captura(3.7, 10, pedida));
  EXPECT_FALSE(pedir_captura(10.0, 10, pedida));
}

}  // namespace
}  // namespace kv::ui
