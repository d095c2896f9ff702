// The connection history kept by the frame: entries, the remembered mark, the naming prompt
// and the history page's outcomes, saved in a private data folder.
#include "ui/conexiones.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include "proceso.h"
#include "ui/app.h"

namespace kv::ui {
namespace {

LlavePublica llave(std::uint8_t a, std::uint8_t b = 0) {
  LlavePublica k{};
  k[0] = a;
  k[1] = b;
  return k;
}

class Historial : public ::testing::Test {
 protected:
  void SetUp() override {
    prueba::usar_entorno(dir_.entorno());
    app_.estado_compartido = crear_estado();
  }
  // The history as written to "ajustes.json".
  std::vector<Conexion> guardado() { return load_settings().historial; }

  prueba::CarpetaTemporal dir_;
  Aplicacion app_;
};

TEST_F(Historial, PrimeraSesionYLaSiguiente) {
  Ajustes& a = app_.ajustes;
  const LlavePublica k = llave(1);
  const std::string codigo = derive_short_code(k, 3);
  const std::string id = record_connection(a, k, "Oficina", codigo, 1000);
  EXPECT_EQ(id, address_text(k));
  ASSERT_EQ(a.historial.size(), 1u);
  EXPECT_EQ(a.historial[0], (Conexion{id, format_code(codigo), "Oficina", "", 1000, 1000, 1, false}));
  EXPECT_EQ(guardado(), a.historial);

  // Another peer, then the first again: its alias, first use and mark stay; it goes on top.
  record_connection(a, llave(2), "Casa", std::nullopt, 1500);
  a.historial[1].alias = "Marta";
  a.historial[1].recordado = true;
  record_connection(a, k, "Oficina nueva", std::nullopt, 2000);
  ASSERT_EQ(a.historial.size(), 2u);
  EXPECT_EQ(a.historial[0], (Conexion{id, format_code(derive_short_code(k, 0)), "Oficina nueva", "Marta", 1000, 2000,
                                      2, true}));
  EXPECT_EQ(a.historial[1].equipo, "Casa");
  EXPECT_EQ(guardado(), a.historial);
}

TEST_F(Historial, CodigoAjenoOPorDireccionGuardaElDeLaVariante0) {
  Ajustes& a = app_.ajustes;
  record_connection(a, llave(1), "A", derive_short_code(llave(9), 0), 10);  // typed, but another computer's
  record_connection(a, llave(2), "B", std::nullopt, 20);                    // by full address
  EXPECT_EQ(a.historial[1].codigo, format_code(derive_short_code(llave(1), 0)));
  EXPECT_EQ(a.historial[0].codigo, format_code(derive_short_code(llave(2), 0)));
}

TEST_F(Historial, ElQuinientosUnoEchaAlMasViejo) {
  Ajustes& a = app_.ajustes;
  for (int i = 0; i < 500; ++i)
    a.historial.push_back(Conexion{address_text(llave(std::uint8_t(i), std::uint8_t(i >> 8))), "", "x", "",
                                   std::uint64_t(i + 1), std::uint64_t(1000 - i), 1, false});
  const std::string viejo = a.historial.back().id;  // ultima 501
  record_connection(a, llave(0, 200), "Nuevo", std::nullopt, 5000);
  ASSERT_EQ(a.historial.size(), 500u);
  EXPECT_EQ(a.historial.front().equipo, "Nuevo");
  EXPECT_FALSE(find_history_entry(a.historial, viejo));
}

TEST_F(Historial, MarcaDeRecordado) {
  Ajustes& a = app_.ajustes;
  const std::string id = address_text(llave(4));
  EXPECT_FALSE(apply_remembered_flag(a, id, true));  // waits for its entry
  EXPECT_TRUE(apply_remembered_flag(a, id, false));  // nothing to clear
  record_connection(a, llave(4), "X", std::nullopt, 1);
  EXPECT_TRUE(apply_remembered_flag(a, id, true));
  EXPECT_TRUE(a.historial[0].recordado);
  EXPECT_TRUE(guardado()[0].recordado);
  // "Este equipo pide la clave.": the mark goes.
  EXPECT_TRUE(apply_remembered_flag(a, id, false));
  EXPECT_FALSE(guardado()[0].recordado);

  // Through the frame step: consumed once its entry exists.
  lock_state(app_.estado_compartido)->conectado_a = std::pair{address_text(llave(5)), true};
  remembered_flag_step(app_);
  EXPECT_TRUE(lock_state(app_.estado_compartido)->conectado_a);
  record_connection(a, llave(5), "Y", std::nullopt, 2);
  remembered_flag_step(app_);
  EXPECT_FALSE(lock_state(app_.estado_compartido)->conectado_a);
  EXPECT_TRUE(find_history_entry(a.historial, address_text(llave(5)))->recordado);
}

TEST_F(Historial, SinRegistroDeSesionNoSeAnotaNada) {
  first_connection_step(app_);
  EXPECT_FALSE(app_.conexion_registrada);
  lock_state(app_.estado_compartido)->sesion_saliente.emplace();  // no connection to read the key from yet
  first_connection_step(app_);
  EXPECT_FALSE(app_.conexion_registrada);
  EXPECT_TRUE(app_.ajustes.historial.empty());
}

TEST_F(Historial, PreparacionYResultadoDelNombre) {
  Ajustes& a = app_.ajustes;
  const std::string id = record_connection(a, llave(6), "Recepción", std::nullopt, 1);
  app_.renombrando = std::pair{id, std::string("a medias")};
  app_.ultima_conexion = id;
  a.historial[0].alias = "   ";
  prepare_naming_prompt(app_);
  EXPECT_EQ(app_.nombrar_conexion, (std::pair{id, std::string("Recepción")}));
  EXPECT_FALSE(app_.renombrando);
  a.historial[0].alias = "Mostrador";
  prepare_naming_prompt(app_);
  EXPECT_EQ(app_.nombrar_conexion->second, "Mostrador");
  app_.ultima_conexion = "otro";
  prepare_naming_prompt(app_);
  EXPECT_EQ(app_.nombrar_conexion, (std::pair{std::string("otro"), std::string()}));

  // Saving the computer's own name clears the alias; another name is stored trimmed and cut.
  apply_naming_save(a, id, "  Recepción ");
  EXPECT_EQ(a.historial[0].alias, "");
  apply_naming_save(a, id, "  " + std::string(70, 'n') + "  ");
  EXPECT_EQ(a.historial[0].alias, std::string(60, 'n'));
  EXPECT_EQ(guardado()[0].alias, std::string(60, 'n'));
}

TEST_F(Historial, DialogoDelNombreAbiertoOmitidoYGuardado) {
  ImGui::CreateContext();
  ImGui::GetIO().DisplaySize = ImVec2(880, 500);
  ImGui::GetIO().Fonts->Build();
  auto cuadro = [&](SalidaNombrar s, const char* escrito) {
    ImGui::NewFrame();
    naming_prompt_step(app_, [&](std::string& texto, std::string_view equipo) {
      EXPECT_EQ(equipo, "Casa");
      texto = escrito;
      return s;
    });
    ImGui::Render();
  };
  const std::string id = record_connection(app_.ajustes, llave(7), "Casa", std::nullopt, 1);
  app_.nombrar_conexion = std::pair{id, std::string("Casa")};
  cuadro(SalidaNombrar::Abierto, "Cas");
  EXPECT_EQ(app_.nombrar_conexion, (std::pair{id, std::string("Cas")}));
  cuadro(SalidaNombrar::Omitir, "Casita");
  EXPECT_FALSE(app_.nombrar_conexion);
  EXPECT_EQ(app_.ajustes.historial[0].alias, "");
  app_.nombrar_conexion = std::pair{id, std::string("Casa")};
  cuadro(SalidaNombrar::Guardar, " Casita ");
  EXPECT_FALSE(app_.nombrar_conexion);
  EXPECT_EQ(guardado()[0].alias, "Casita");
  ImGui::DestroyContext();
}

TEST_F(Historial, ResultadosDeLaPaginaDeHistorial) {
  Ajustes& a = app_.ajustes;
  const std::string id = record_connection(a, llave(8), "A", std::nullopt, 5);
  a.historial.push_back(a.historial[0]);  // the same id twice
  record_connection(a, llave(9), "B", std::nullopt, 1);
  app_.renombrando = std::pair{id, std::string("x")};
  app_.por_quitar = id;
  app_.historial_abierto = true;
  EXPECT_FALSE(apply_history_outcomes(app_, {std::pair{id, std::string(" Nuevo ")}, std::nullopt, std::nullopt}));
  EXPECT_EQ(a.historial[0].alias, "Nuevo");
  EXPECT_FALSE(app_.renombrando);
  EXPECT_FALSE(apply_history_outcomes(app_, {std::nullopt, id, std::nullopt}));
  ASSERT_EQ(a.historial.size(), 1u);  // every entry with the id
  EXPECT_EQ(guardado().size(), 1u);
  EXPECT_FALSE(app_.por_quitar);
  // Removing an id that no entry has still saves.
  std::filesystem::remove(dir_.config() / "ajustes.json");
  apply_history_outcomes(app_, {std::nullopt, std::string("nadie"), std::nullopt});
  EXPECT_TRUE(std::filesystem::exists(dir_.config() / "ajustes.json"));
  // Connect: the form is filled and the dialog closes.
  EXPECT_TRUE(apply_history_outcomes(app_, {std::nullopt, std::nullopt, std::pair{std::string("Kq7-Zt3"), id}}));
  EXPECT_EQ(app_.campo_codigo, "Kq7-Zt3");
  EXPECT_TRUE(app_.enfocar_clave);
  EXPECT_FALSE(app_.historial_abierto);
}

}  // namespace
}  // namespace kv::ui
