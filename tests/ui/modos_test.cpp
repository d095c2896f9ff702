#include "ui/modos.h"

#include <gtest/gtest.h>

namespace kv::ui {
namespace {

class VentanaFalsa : public AdaptadorVentana {
 public:
  const HechosVentana& hechos() const override { return h; }
  void enviar(ComandoVentana c) override { enviados.push_back(std::move(c)); }
  std::vector<ComandoVentana> tomar() { return std::exchange(enviados, {}); }
  HechosVentana h;
  std::vector<ComandoVentana> enviados;
};

using Lista = std::vector<ComandoVentana>;

TEST(Modos, InicioSinSesionNoEnviaNada) {
  VentanaFalsa v;
  EstadoModos m;
  auto s = paso_modos(m, {}, v);
  EXPECT_FALSE(s.compacta);
  EXPECT_FALSE(s.repintar);
  EXPECT_TRUE(v.enviados.empty());
}

TEST(Modos, EntrarYSalirDeSesionDeTecnico) {
  VentanaFalsa v;
  EstadoModos m;
  auto s = paso_modos(m, {.en_sesion = true}, v);
  EXPECT_TRUE(s.entro_tecnico);
  EXPECT_EQ(v.tomar(), (Lista{CmdRedimensionable{true}, CmdBotones{true, true, true},
                              CmdTamanoMinimo{800, 500}, CmdMaximizar{true}}));
  // Later frames in session send nothing more.
  s = paso_modos(m, {.en_sesion = true}, v);
  EXPECT_FALSE(s.entro_tecnico);
  EXPECT_TRUE(v.tomar().empty());

  // Leaving: the restore sequence, then the fix-up frame with count 89 (not a multiple of 15).
  v.h.maximizada = false;
  s = paso_modos(m, {}, v);
  EXPECT_TRUE(s.salio_tecnico);
  EXPECT_TRUE(s.repintar);
  EXPECT_EQ(v.tomar(),
            (Lista{CmdPantallaCompleta{false}, CmdMaximizar{false}, CmdTamanoMinimo{0, 0},
                   CmdTamano{880, 500}, CmdRedimensionable{false}, CmdBotones{true, true, false}}));
  EXPECT_EQ(m.reenvios_ventana, 89u);

  // The remaining fix-up frames resend "not resizable" at 75, 60, 45, 30, 15 and 0.
  std::vector<std::uint32_t> reenviados;
  while (m.reenvios_ventana > 0) {
    s = paso_modos(m, {}, v);
    EXPECT_TRUE(s.repintar);
    if (!v.tomar().empty()) reenviados.push_back(m.reenvios_ventana);
  }
  EXPECT_EQ(reenviados, (std::vector<std::uint32_t>{75, 60, 45, 30, 15, 0}));
  s = paso_modos(m, {}, v);
  EXPECT_FALSE(s.repintar);
  EXPECT_TRUE(v.tomar().empty());
}

TEST(Modos, ArreglosInsistenEnSalirDePantallaCompletaYMaximizada) {
  VentanaFalsa v;
  EstadoModos m;
  paso_modos(m, {.en_sesion = true}, v);
  v.tomar();
  v.h.pantalla_completa = true;
  v.h.maximizada = true;
  paso_modos(m, {}, v);
  auto l = v.tomar();
  EXPECT_EQ(l.back(), ComandoVentana{CmdPantallaCompleta{false}});
  v.h.pantalla_completa = false;
  for (int i = 0; i < 3; ++i) {
    paso_modos(m, {}, v);
    EXPECT_EQ(v.tomar(), (Lista{CmdMaximizar{false}}));
  }
}

TEST(Modos, VentanaCompactaYVueltaAlSitio) {
  VentanaFalsa v;
  v.h.monitor = std::pair{1920.0f, 1080.0f};
  v.h.posicion = std::pair{100.0f, 50.0f};
  EstadoModos m;
  auto s = paso_modos(m, {.sesion_entrante = true}, v);
  EXPECT_TRUE(s.compacta);
  EXPECT_EQ(v.tomar(), (Lista{CmdTamano{360, 460}, CmdSiempreEncima{true}, CmdPosicion{1536, 540}}));
  EXPECT_EQ(m.posicion_previa, (PosicionPrevia{PosicionPrevia::Posicion, 100, 50}));
  EXPECT_TRUE(paso_modos(m, {.sesion_entrante = true}, v).compacta);
  EXPECT_TRUE(v.tomar().empty());
  s = paso_modos(m, {}, v);
  EXPECT_FALSE(s.compacta);
  EXPECT_EQ(v.tomar(), (Lista{CmdSiempreEncima{false}, CmdTamano{880, 500}, CmdPosicion{100, 50}}));
  EXPECT_EQ(m.posicion_previa.tipo, PosicionPrevia::NoCompacta);
}

TEST(Modos, CompactaSinHechosNiMonitorPequeno) {
  VentanaFalsa v;
  EstadoModos m;
  paso_modos(m, {.demo_sesion = true}, v);
  EXPECT_EQ(v.tomar(), (Lista{CmdTamano{360, 460}, CmdSiempreEncima{true}}));
  paso_modos(m, {}, v);
  EXPECT_EQ(v.tomar(), (Lista{CmdSiempreEncima{false}, CmdTamano{880, 500}}));

  v.h.monitor = std::pair{300.0f, 500.0f};
  paso_modos(m, {.sesion_entrante = true}, v);
  EXPECT_EQ(v.tomar().back(), (ComandoVentana{CmdPosicion{0, 0}}));
}

TEST(Modos, SesionDeTecnicoDejaLaCompacta) {
  VentanaFalsa v;
  v.h.posicion = std::pair{10.0f, 20.0f};
  EstadoModos m;
  paso_modos(m, {.sesion_entrante = true}, v);
  v.tomar();
  paso_modos(m, {.en_sesion = true, .sesion_entrante = true}, v);
  EXPECT_EQ(v.tomar(),
            (Lista{CmdRedimensionable{true}, CmdBotones{true, true, true}, CmdTamanoMinimo{800, 500},
                   CmdMaximizar{true}, CmdSiempreEncima{false}, CmdTamano{880, 500}, CmdPosicion{10, 20}}));
}

TEST(Modos, TrasLaSesionDeTecnicoLaVentanaVuelveASuSitio) {
  VentanaFalsa v;
  EstadoModos m;
  v.h.posicion = std::pair{300.0f, 200.0f};
  paso_modos(m, {.en_sesion = true}, v);
  v.tomar();
  // Maximised: the window manager reports the screen's corner.
  v.h.posicion = std::pair{0.0f, 0.0f};
  v.h.maximizada = true;
  paso_modos(m, {.en_sesion = true}, v);
  paso_modos(m, {}, v);
  EXPECT_EQ(v.tomar(), (Lista{CmdPantallaCompleta{false}, CmdMaximizar{false}, CmdTamanoMinimo{0, 0},
                              CmdTamano{880, 500}, CmdRedimensionable{false}, CmdBotones{true, true, false},
                              CmdPosicion{300, 200}, CmdMaximizar{false}}));
  // Un-maximised late, still in the corner: the fix-up frames put it back once more.
  v.h.maximizada = false;
  while (m.reenvios_ventana > 75) paso_modos(m, {}, v);
  EXPECT_EQ(v.tomar(), (Lista{CmdRedimensionable{false}, CmdPosicion{300, 200}}));
  // Back in its place: nothing more than the resizing rule.
  v.h.posicion = std::pair{300.0f, 200.0f};
  while (m.reenvios_ventana > 60) paso_modos(m, {}, v);
  EXPECT_EQ(v.tomar(), (Lista{CmdRedimensionable{false}}));
  while (m.reenvios_ventana > 0) paso_modos(m, {}, v);
  EXPECT_FALSE(m.posicion_tecnico);
}

TEST(Modos, SesionDeTecnicoDesdeLaCompactaVuelveAlSitioDeAntes) {
  VentanaFalsa v;
  v.h.posicion = std::pair{10.0f, 20.0f};
  EstadoModos m;
  paso_modos(m, {.sesion_entrante = true}, v);
  v.h.posicion = std::pair{1536.0f, 540.0f};  // the compact window's corner
  paso_modos(m, {.en_sesion = true, .sesion_entrante = true}, v);
  v.tomar();
  paso_modos(m, {}, v);
  EXPECT_EQ(v.tomar().back(), (ComandoVentana{CmdPosicion{10, 20}}));
}

TEST(Modos, ConexionFallidaNoHaceArreglos) {
  VentanaFalsa v;
  EstadoModos m;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(paso_modos(m, {}, v).repintar);
  EXPECT_TRUE(v.enviados.empty());
}

}  // namespace
}  // namespace kv::ui
