// The session title strip: the name shown, the session line, the rename rules, and the strip
// driven through real frames with the settings file read back.
#include "ui/titulo_sesion.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ui/app.h"
#include "ui/widgets.h"
#include "volcado_cuadro.h"

namespace kv::ui {
namespace {

Conexion entrada(std::string id, std::string equipo, std::string alias) {
  Conexion c;
  c.id = std::move(id);
  c.equipo = std::move(equipo);
  c.alias = std::move(alias);
  return c;
}

TEST(TituloSesion, NombreMostradoYLinea) {
  const std::vector<Conexion> h = {entrada("a", "PC-A", ""), entrada("b", "PC-B", " \t "),
                                   entrada("c", "PC-C", "  Mostrador "),
                                   entrada("d",
                                           "PC-\x07"
                                           "D",
                                           "")};
  EXPECT_EQ(title_name(h, "a", "Nombre"), "PC-A");
  EXPECT_EQ(title_name(h, "b", "Nombre"), "PC-B");                // only blanks: the computer's name
  EXPECT_EQ(title_name(h, "c", "Nombre"), "  Mostrador ");        // shown as stored
  EXPECT_EQ(title_name(h, "d", "Nombre"), "PC-D");                // no control characters
  EXPECT_EQ(title_name(h, "z", "Ofi\x1b[2Jcina"), "Ofi[2Jcina");  // no entry: the session's name

  EXPECT_EQ(session_line("Directa \u00b7 3 ms", 65, false), "Directa \u00b7 3 ms \u00b7 00:01:05");
  EXPECT_EQ(session_line("Por relevo", 3725, true), "Por relevo \u00b7 01:02:05 \u00b7 acceso recordado");
}

class TituloCuadro : public CuadroVolcado {
 protected:
  void SetUp() override {
    CuadroVolcado::SetUp();
    ImGui::GetIO().DisplaySize = ImVec2(1400, 700);  // room for the editor beside the bar's controls
  }
  static nlohmann::json alias_guardados(const prueba::CarpetaTemporal& d) {
    const auto j = nlohmann::json::parse(prueba::leer_archivo(d.config() / "ajustes.json"), nullptr, false);
    nlohmann::json r = nlohmann::json::array();
    if (j.is_object())
      for (const auto& c : j["historial"]) r.push_back(c["alias"]);
    return r;
  }
};

TEST_F(TituloCuadro, ReglasDelNombre) {
  auto app = crear({});
  Ajustes& a = app->ajustes;
  a.historial = {entrada("a", "PC-A", "viejo"), entrada("b", "PC-B", "")};
  std::optional<std::pair<std::string, std::string>> r;

  start_rename(a.historial, "a", r);
  EXPECT_EQ(r, (std::pair{std::string("a"), std::string("viejo")}));
  r->second = "nuevo";
  rename_step(a, r, {});  // nothing happened this frame
  EXPECT_TRUE(r);
  rename_step(a, r, {.escape = true});
  EXPECT_FALSE(r);
  EXPECT_EQ(a.historial[0].alias, "viejo");

  // Saved trimmed and cut to 60 characters, by Enter or by "Guardar".
  start_rename(a.historial, "a", r);
  r->second = "  " + std::string(70, 'x') + "  ";
  rename_step(a, r, {.intro = true});
  EXPECT_FALSE(r);
  EXPECT_EQ(a.historial[0].alias, std::string(60, 'x'));
  start_rename(a.historial, "a", r);
  r->second = "   ";
  rename_step(a, r, {.guardar = true});
  EXPECT_EQ(a.historial[0].alias, "");  // a blank name clears it
  EXPECT_EQ(alias_guardados(dir_), (nlohmann::json{"", ""}));

  // An id without an entry: starts empty, saving changes nothing and ends the mode.
  start_rename(a.historial, "z", r);
  EXPECT_EQ(r->second, "");
  r->second = "otro";
  rename_step(a, r, {.guardar = true});
  EXPECT_FALSE(r);
  EXPECT_EQ(a.historial.size(), 2u);
}

TEST_F(TituloCuadro, LineaCortadaAlSitio) {
  auto app = crear({});
  const std::string l = "Por relevo cifrado \u00b7 42 ms \u00b7 00:01:05";
  EXPECT_EQ(cut_to_width(l, 12, 1000), l);
  const std::string c = cut_to_width(l, 12, 60);
  EXPECT_LT(c.size(), l.size());
  EXPECT_TRUE(c.ends_with("\u2026"));
  EXPECT_LE(medir_texto(c, Familia::Proporcional, 12).x, 60.0f);
  EXPECT_EQ(cut_to_width(l, 12, 0), "\u2026");
}

TEST_F(TituloCuadro, RenombrarEnLaBarra) {
  auto app = tecnico({true, true, true});
  app->ajustes.historial = {entrada("id-1", "PC-Oficina", "")};
  app->ultima_conexion = "id-1";
  app->conexion_registrada = true;
  cuadro(*app);
  cuadro(*app);
  EXPECT_EQ(texto("nombre_sesion"), "PC-Oficina");
  EXPECT_TRUE(texto("linea_sesion").starts_with("Directa \u00b7 3 ms \u00b7 00:00:0"))
      << texto("linea_sesion");
  EXPECT_FALSE(zonas().contains("solo_ver"));

  // "Nombrar": the field has the focus from its first frame; Escape keeps the old name.
  ASSERT_TRUE(clic(*app, "nombrar_sesion"));
  EXPECT_EQ(app->renombrando, (std::pair{std::string("id-1"), std::string()}));
  cuadro(*app);
  cuadro(*app);  // the toolkit hands the focus over at the next frame
  EXPECT_EQ(volcado()["activa"], "campo_titulo");
  escribir(*app, "x");
  tecla(*app, kEscape);
  EXPECT_FALSE(app->renombrando);
  EXPECT_EQ(app->ajustes.historial[0].alias, "");

  // A click elsewhere leaves the editor on and focused again; Enter saves.
  ASSERT_TRUE(clic(*app, "nombre_sesion"));
  cuadro(*app);
  ImGui::GetIO().MousePos = ImVec2(440, 300);
  ImGui::GetIO().MouseDown[0] = true;
  cuadro(*app);
  ImGui::GetIO().MouseDown[0] = false;
  cuadro(*app);
  cuadro(*app);
  cuadro(*app);
  EXPECT_TRUE(app->renombrando);
  EXPECT_EQ(volcado()["activa"], "campo_titulo");
  escribir(*app, "Mi oficina");
  tecla(*app, kIntro);
  EXPECT_FALSE(app->renombrando);
  EXPECT_EQ(alias_guardados(dir_), nlohmann::json{"Mi oficina"});
  cuadro(*app);
  EXPECT_EQ(texto("nombre_sesion"), "Mi oficina");

  // "Guardar" saves too.
  ASSERT_TRUE(clic(*app, "nombrar_sesion"));
  cuadro(*app);
  cuadro(*app);
  escribir(*app, " 2");
  ASSERT_TRUE(clic(*app, "guardar_titulo"));
  EXPECT_FALSE(app->renombrando);
  EXPECT_EQ(alias_guardados(dir_), nlohmann::json{"Mi oficina 2"});
}

TEST_F(TituloCuadro, SoloVerAccesoRecordadoYSinHistorial) {
  auto app = tecnico({false, true, true});
  {
    GuardaEstado g = lock_state(app->estado_compartido);
    g->sesion_saliente->recordado = true;
    g->sesion_saliente->nombre = "Equipo\x07 remoto";
  }
  cuadro(*app);
  cuadro(*app);
  EXPECT_TRUE(zonas().contains("solo_ver"));
  EXPECT_TRUE(texto("linea_sesion").ends_with(" \u00b7 acceso recordado")) << texto("linea_sesion");
  // Before the history knows the computer: its own name, not clickable, no "Nombrar".
  EXPECT_EQ(texto("nombre_sesion"), "Equipo remoto");
  EXPECT_FALSE(zonas().contains("nombrar_sesion"));
}

}  // namespace
}  // namespace kv::ui
