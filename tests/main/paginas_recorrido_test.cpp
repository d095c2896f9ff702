// The pages of the main window in a normal run with a private home, driven from outside under
// Xvfb with openbox: the history's search, alias and removal; the settings' start at login,
// technician name and remembered technicians; each checked in the files on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "estado/accesos.h"
#include "estado/ajustes.h"
#include "instancia.h"
#include "proceso.h"

namespace kv::prueba {
namespace {
namespace fs = std::filesystem;

Conexion entrada(std::string id, std::string codigo, std::string equipo, std::uint64_t ultima) {
  Conexion c;
  c.id = std::move(id);
  c.codigo = std::move(codigo);
  c.equipo = std::move(equipo);
  c.primera = c.ultima = ultima;
  c.veces = 1;
  return c;
}

// Seeds a home with three history entries and two remembered technicians.
void sembrar(const CarpetaTemporal& d) {
  fs::create_directories(d.config());
  Ajustes a;
  a.tecnico = "Ana";
  a.historial = {entrada("id-caja", "Kq7-Zt3-M9b-Hn4", "CAJA1-CENTRO", 3000),
                 entrada("id-conta", "Rt5-Mn8-Pq2-Xa7", "CONTA-PC", 2000),
                 entrada("id-bodega", "Bd4-Ce6-Fg8-Hj9", "BODEGA", 1000)};
  std::ofstream(d.config() / "ajustes.json") << settings_json(a);
  std::vector<Acceso> accesos(2);
  accesos[0] = {"llave-de-marta", "Marta", 1000, 2000, {true, true, true}};
  accesos[1] = {"llave-de-luis", "Luis", 1000, 2000, {false, false, false}};
  std::ofstream(d.config() / "accesos.json") << accesses_json(accesos);
}

class Paginas : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pantalla_.lista()) GTEST_SKIP() << "no se pudo iniciar Xvfb con openbox";
    p_ = std::make_unique<Instancia>(
        pantalla_.display(),
        Entorno{{"KIVOTEL_DIRECTORIO", "http://127.0.0.1:9"}, {"KIVOTEL_RELEVO", "kivotel://127.0.0.1:9"}},
        sembrar);
    ASSERT_TRUE(p_->esperar_volcado([](const json& v) { return v["zonas"].contains("historial"); }))
        << p_->volcado().dump(2) << p_->salida();
  }
  std::string archivo(const char* nombre) const { return leer_archivo(p_->carpeta().config() / nombre); }
  bool dialogo(const char* nombre) const {
    return p_->esperar_volcado([&](const json& v) { return v["dialogos"][nombre] == true; }, 20s);
  }
  bool hay_zona(const std::string& zona) const {
    return p_->esperar_volcado([&](const json& v) { return v["zonas"].contains(zona); }, 20s);
  }
  bool sin_zona(const std::string& zona) const {
    return p_->esperar_volcado([&](const json& v) { return !v["zonas"].contains(zona); }, 20s);
  }
  // Empties the active text field, whose text the dump names `campo`, one key at a time
  // (identical keys back to back look like auto-repeat).
  bool vaciar(const std::string& campo) {
    for (std::size_t n = p_->volcado()[campo].get<std::string>().size(); n > 0; --n) {
      p_->tecla("BackSpace");
      if (!p_->esperar_volcado([&](const json& v) { return v[campo].get<std::string>().size() < n; }, 10s))
        return false;
    }
    return true;
  }
  // Scrolls the open page until the zone lies inside its visible area, one wheel step at a
  // time, each waited for.
  bool mostrar(const std::string& zona) {
    for (int i = 0; i < 30; ++i) {
      const json v = p_->volcado();
      const json z = v["zonas"][zona], area = v["zonas"]["##pagina"];
      if (!z.is_array() || !area.is_array()) return false;
      const double arriba = z[1].get<double>(), abajo = arriba + z[3].get<double>();
      const double desde = area[1].get<double>(), hasta = desde + area[3].get<double>();
      if (arriba >= desde && abajo <= hasta) return true;
      p_->xdotool({"mousemove", "--window", p_->ventana(), std::to_string(int(area[0].get<double>() + 20)),
                   std::to_string(int((desde + hasta) / 2))});
      p_->xdotool({"click", abajo > hasta ? "5" : "4"});
      if (!p_->esperar_volcado([&](const json& w) { return w["zonas"][zona] != z; }, 10s)) return false;
    }
    return false;
  }

  PantallaConGestor pantalla_;
  std::unique_ptr<Instancia> p_;
};

TEST_F(Paginas, HistorialBuscaNombraYQuita) {
  ASSERT_TRUE(p_->clic("historial"));
  ASSERT_TRUE(dialogo("historial")) << p_->volcado().dump(2);
  ASSERT_TRUE(hay_zona("fila_historial2"));

  // The search filters by code without hyphens.
  ASSERT_TRUE(p_->enfocar("buscar")) << p_->volcado().dump(2);
  p_->escribir("rt5mn8");
  ASSERT_TRUE(p_->esperar_volcado([](const json& v) { return v["busqueda"] == "rt5mn8"; }))
      << p_->volcado().dump(2);
  EXPECT_TRUE(sin_zona("fila_historial0")) << p_->volcado().dump(2);
  EXPECT_TRUE(hay_zona("fila_historial1"));
  EXPECT_FALSE(p_->volcado()["zonas"].contains("fila_historial2"));
  ASSERT_TRUE(vaciar("busqueda")) << p_->volcado().dump(2);
  ASSERT_TRUE(hay_zona("fila_historial0")) << p_->volcado().dump(2);
  ASSERT_TRUE(hay_zona("fila_historial2"));

  // "Nombrar" opens the editor with the focus in its field; Enter saves the alias.
  ASSERT_TRUE(p_->clic("nombrar0"));
  ASSERT_TRUE(p_->esperar_volcado([](const json& v) {
    return v["renombrando"] == true && v["activa"] == "campo_alias";
  })) << p_->volcado().dump(2);
  p_->escribir("Caja nueva");
  ASSERT_TRUE(p_->esperar_volcado([](const json& v) { return v["activa"] == "campo_alias"; }));
  p_->tecla("Return");
  EXPECT_TRUE(p_->esperar_volcado([](const json& v) { return v["renombrando"] == false; }))
      << p_->volcado().dump(2);
  EXPECT_TRUE(esperar_que(
      [&] { return archivo("ajustes.json").find("\"alias\": \"Caja nueva\"") != std::string::npos; }, 10s))
      << archivo("ajustes.json");

  // Removal asks first; starting the editor on another row drops the question.
  ASSERT_TRUE(p_->clic("quitar1"));
  ASSERT_TRUE(p_->esperar_volcado([](const json& v) { return v["por_quitar"] == true; }));
  ASSERT_TRUE(p_->clic("nombrar2"));
  ASSERT_TRUE(p_->esperar_volcado(
      [](const json& v) { return v["renombrando"] == true && v["por_quitar"] == false; }));
  ASSERT_TRUE(p_->clic("cancelar_alias")) << p_->volcado().dump(2);
  ASSERT_TRUE(p_->esperar_volcado([](const json& v) { return v["renombrando"] == false; }));
  EXPECT_NE(archivo("ajustes.json").find("id-conta"), std::string::npos);
  ASSERT_TRUE(p_->clic("quitar1"));
  ASSERT_TRUE(p_->clic("confirmar_quitar"));
  EXPECT_TRUE(esperar_que([&] { return archivo("ajustes.json").find("id-conta") == std::string::npos; }, 10s))
      << archivo("ajustes.json");
  EXPECT_NE(archivo("ajustes.json").find("id-bodega"), std::string::npos);

  // Escape closes the dialog once nothing is being edited.
  p_->tecla("Escape");
  EXPECT_TRUE(p_->esperar_volcado([](const json& v) { return v["dialogos"]["historial"] == false; }))
      << p_->volcado().dump(2);
}

TEST_F(Paginas, AjustesInicioAutomaticoNombreYAccesos) {
  const fs::path autostart = p_->carpeta().ruta() / ".config" / "autostart" / "Kivotel.desktop";
  ASSERT_TRUE(p_->clic("ajustes"));
  ASSERT_TRUE(dialogo("ajustes")) << p_->volcado().dump(2);

  // The start-at-login row writes and removes the XDG autostart entry.
  ASSERT_TRUE(p_->clic("inicio_automatico"));
  EXPECT_TRUE(esperar_que([&] { return fs::exists(autostart); }, 10s));
  EXPECT_NE(leer_archivo(autostart).find("--al-iniciar"), std::string::npos);
  ASSERT_TRUE(p_->clic("inicio_automatico"));
  EXPECT_TRUE(esperar_que([&] { return !fs::exists(autostart); }, 10s));

  // "Quitar" removes the remembered technician from accesos.json, with a green notice.
  ASSERT_TRUE(mostrar("quitar_acceso0")) << p_->volcado().dump(2);
  ASSERT_TRUE(p_->clic("quitar_acceso0"));
  EXPECT_TRUE(p_->esperar_volcado([](const json& v) { return v["accesos"] == 1; })) << p_->volcado().dump(2);
  EXPECT_TRUE(
      esperar_que([&] { return archivo("accesos.json").find("llave-de-marta") == std::string::npos; }, 10s))
      << archivo("accesos.json");
  EXPECT_NE(archivo("accesos.json").find("llave-de-luis"), std::string::npos);
  EXPECT_TRUE(p_->esperar_volcado([](const json& v) {
    return std::find(v["avisos"].begin(), v["avisos"].end(), "Se quit\u00f3 el acceso recordado.") !=
           v["avisos"].end();
  })) << p_->volcado().dump(2);

  // The name is saved when its field is left (Tab moves on to the next field, last here: it
  // may scroll the page).
  ASSERT_TRUE(mostrar("campo_tecnico")) << p_->volcado().dump(2);
  ASSERT_TRUE(p_->enfocar("campo_tecnico"));
  ASSERT_TRUE(vaciar("tecnico")) << p_->volcado().dump(2);
  p_->escribir("Marta G");
  ASSERT_TRUE(p_->esperar_volcado([](const json& v) { return v["tecnico"] == "Marta G"; }))
      << p_->volcado().dump(2);
  EXPECT_NE(archivo("ajustes.json").find("\"tecnico\": \"Ana\""), std::string::npos);  // not at every key
  p_->tecla("Tab");
  EXPECT_TRUE(esperar_que(
      [&] { return archivo("ajustes.json").find("\"tecnico\": \"Marta G\"") != std::string::npos; }, 10s))
      << archivo("ajustes.json");
}

}  // namespace
}  // namespace kv::prueba
