// The connection history kept by the frame: entries, the remembered mark and the naming
// prompt, saved in a private data folder.
#include "ui/conexiones.h"

#include <gtest/gtest.h>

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

class HistorialDeSesiones : public ::testing::Test {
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

TEST_F(HistorialDeSesiones, PrimeraSesionYLaSiguiente) {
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
  EXPECT_EQ(a.historial[0], (Conexion{id, format_code(derive_short_code(k, 0)), "Oficina nueva", "Marta",
                                      1000, 2000, 2, true}));
  EXPECT_EQ(a.historial[1].equipo, "Casa");
  EXPECT_EQ(guardado(), a.historial);
}

TEST_F(HistorialDeSesiones, CodigoAjenoOPorDireccionGuardaElDeLaVariante0) {
  Ajustes& a = app_.ajustes;
  record_connection(a, llave(1), "A", derive_short_code(llave(9), 0), 10);  // typed, but another computer's
  record_connection(a, llave(2), "B", std::nullopt, 20);                    // by full address
  EXPECT_EQ(a.historial[1].codigo, format_code(derive_short_code(llave(1), 0)));
  EXPECT_EQ(a.historial[0].codigo, format_code(derive_short_code(llave(2), 0)));
}

TEST_F(HistorialDeSesiones, ElQuinientosUnoEchaAlMasViejo) {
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

TEST_F(HistorialDeSesiones, MarcaDeRecordado) {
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

TEST_F(HistorialDeSesiones, SinRegistroDeSesionNoSeAnotaNada) {
  first_connection_step(app_);
  EXPECT_FALSE(app_.conexion_registrada);
  lock_state(app_.estado_compartido)->sesion_saliente.emplace();  // no connection to read the key from yet
  first_connection_step(app_);
  EXPECT_FALSE(app_.conexion_registrada);
  EXPECT_TRUE(app_.ajustes.historial.empty());
}

TEST_F(HistorialDeSesiones, PreparacionDelNombre) {
  Ajustes& a = app_.ajustes;
  const std::string id = record_connection(a, llave(6), "Recepción", std::nullopt, 1);
  app_.renombrando = std::pair{id, std::string("a medias")};
  app_.ultima_conexion = id;
  a.historial[0].alias = "   ";
  prepare_naming_prompt(app_);
  EXPECT_EQ(app_.nombrar_conexion, (std::pair{id, std::string("Recepción")}));
  EXPECT_FALSE(app_.renombrando);
  // The session's id is taken: once the prompt is gone, nothing offers it again.
  EXPECT_FALSE(app_.ultima_conexion);
  app_.nombrar_conexion.reset();
  prepare_naming_prompt(app_);
  EXPECT_FALSE(app_.nombrar_conexion);
  a.historial[0].alias = "Mostrador";
  app_.ultima_conexion = id;
  prepare_naming_prompt(app_);
  EXPECT_EQ(app_.nombrar_conexion->second, "Mostrador");
  app_.ultima_conexion = "otro";
  prepare_naming_prompt(app_);
  EXPECT_EQ(app_.nombrar_conexion, (std::pair{std::string("otro"), std::string()}));
}

}  // namespace
}  // namespace kv::ui
