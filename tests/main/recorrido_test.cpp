// The main road from outside: real program instances with their own data folders, a local
// kivotel-servidor, Xvfb with openbox, driven with xdotool and read back through xclip, the
// windows' state and what each program shows (its test dump, see src/ui/volcado.h).
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "../servidor/proceso.h"
#include "instancia.h"
#include "proceso.h"

namespace kv::prueba {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

class Recorrido : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pantalla_.lista()) GTEST_SKIP() << "no se pudo iniciar Xvfb con openbox";
    ASSERT_TRUE(servidor_.listo()) << "el servidor no arrancó";
  }
  // A program pointed at the local server.
  std::unique_ptr<Instancia> lanzar_programa(const std::string& usuario) {
    return std::make_unique<Instancia>(
        pantalla_.display(),
        Entorno{{"KIVOTEL_DIRECTORIO", "http://127.0.0.1:" + std::to_string(servidor_.http())},
                {"KIVOTEL_RELEVO", "kivotel://127.0.0.1:" + std::to_string(servidor_.relevo())},
                {"USER", usuario},
                {"USERNAME", std::nullopt}});
  }
  static bool listo(const json& j) {
    return j["pildora"] == "En l\u00ednea" && j["registro"] == "activo" && j["codigo"].is_string() &&
           j["zonas"].contains("conectar");
  }
  static bool aviso(const json& j, const std::string& texto) {
    for (const auto& a : j["avisos"])
      if (a == texto) return true;
    return false;
  }

  PantallaConGestor pantalla_;
  CarpetaTemporal datos_;
  servidor::prueba::Proceso servidor_{datos_.ruta() / "servidor"};
};

TEST_F(Recorrido, TarjetaDeRecibirCopiaYRenuevaLaClave) {
  auto a = lanzar_programa("ana");
  ASSERT_TRUE(a->esperar_volcado(listo)) << a->volcado().dump(2) << a->salida();
  const json j = a->volcado();
  EXPECT_EQ(j["minutos"], 10);
  EXPECT_EQ(j["clave"].get<std::string>().size(), 6u);

  ASSERT_TRUE(a->clic("copiar_codigo"));
  std::string copiado;
  EXPECT_TRUE(esperar_que([&] { return (copiado = a->portapapeles()) == j["codigo"]; }, 10s)) << copiado;
  ASSERT_TRUE(a->clic("copiar_direccion"));
  EXPECT_TRUE(esperar_que([&] { return (copiado = a->portapapeles()) == j["direccion"]; }, 10s)) << copiado;
  EXPECT_EQ(copiado.size(), 52u);

  ASSERT_TRUE(a->clic("otra_clave"));
  EXPECT_TRUE(a->esperar_volcado([&](const json& v) { return v["clave"] != j["clave"]; }, 10s));
  EXPECT_EQ(a->volcado()["clave"].get<std::string>().size(), 6u);
}

TEST_F(Recorrido, ClaveIncorrectaRechazoYAceptacion) {
  auto a = lanzar_programa("ana");
  auto t = lanzar_programa("Luis T\u00e9cnico");
  ASSERT_TRUE(a->esperar_volcado(listo)) << a->volcado().dump(2) << a->salida();
  ASSERT_TRUE(t->esperar_volcado(listo)) << t->volcado().dump(2) << t->salida();
  const std::string codigo = a->volcado()["codigo"];
  std::string clave = a->volcado()["clave"];

  // A wrong key: the connecting dialog, then the refusal as the technician's notice.
  std::string mala = clave;
  mala[0] = mala[0] == 'A' ? 'B' : 'A';
  // Each step waits until the program has it: keys typed before a field is active are lost.
  ASSERT_TRUE(t->enfocar("campo_codigo")) << t->volcado().dump(2);
  t->escribir(codigo);
  ASSERT_TRUE(t->esperar_volcado([&](const json& v) { return v["campo_codigo"] == codigo; })) << t->volcado().dump(2);
  ASSERT_TRUE(t->enfocar("campo_clave")) << t->volcado().dump(2);
  t->escribir(mala);
  ASSERT_TRUE(t->esperar_volcado([](const json& v) { return v["largo_clave"] == 6; })) << t->volcado().dump(2);
  t->tecla("Return");
  EXPECT_TRUE(t->esperar_volcado([](const json& v) { return v["fase"] == "conectando"; }, 20s))
      << t->volcado().dump(2);
  EXPECT_TRUE(t->esperar_volcado([](const json& v) { return aviso(v, "Clave incorrecta."); }, 30s))
      << t->volcado().dump(2);

  // The right key while the assisted window is minimised: it comes back with the request.
  a->xdotool({"windowminimize", "--sync", a->ventana()});
  EXPECT_TRUE(esperar_que([&] { return a->xprop("WM_STATE").find("Iconic") != std::string::npos; }, 10s));
  clave = a->volcado()["clave"];
  ASSERT_TRUE(t->enfocar("campo_clave")) << t->volcado().dump(2);
  // One key at a time: identical keys sent back to back look like auto-repeat to X clients.
  for (int quedan = 5; quedan >= 0; --quedan) {
    t->tecla("BackSpace");
    ASSERT_TRUE(t->esperar_volcado([&](const json& v) { return v["largo_clave"] == quedan; })) << t->volcado().dump(2);
  }
  t->escribir(clave);
  ASSERT_TRUE(t->esperar_volcado([](const json& v) { return v["largo_clave"] == 6; })) << t->volcado().dump(2);
  t->tecla("Return");
  ASSERT_TRUE(a->esperar_volcado([](const json& v) { return v["solicitud"].is_object(); }, 30s))
      << a->volcado().dump(2) << t->volcado().dump(2);
  EXPECT_EQ(a->volcado()["solicitud"]["tecnico"], "Luis T\u00e9cnico");
  EXPECT_EQ(a->volcado()["solicitud"]["codigo"], t->volcado()["codigo"]);
  EXPECT_TRUE(esperar_que([&] { return a->xprop("WM_STATE").find("Normal") != std::string::npos; }, 10s))
      << a->xprop("WM_STATE");
  // The countdown runs.
  const int s1 = a->volcado()["solicitud"]["segundos"];
  EXPECT_LE(s1, 60);
  EXPECT_TRUE(a->esperar_volcado([&](const json& v) { return v["solicitud"].is_object() && v["solicitud"]["segundos"] < s1; }, 10s));
  EXPECT_EQ(t->volcado()["paso"], "Esperando que la persona del equipo acepte\u2026");

  ASSERT_TRUE(a->clic("rechazar"));
  EXPECT_TRUE(t->esperar_volcado(
      [](const json& v) { return aviso(v, "La persona del equipo no acept\u00f3 la conexi\u00f3n.") && v["fase"] == "fallo"; },
      30s))
      << t->volcado().dump(2);
  EXPECT_TRUE(a->esperar_volcado([](const json& v) { return v["solicitud"].is_null(); }, 10s));

  // Again, accepted: the technician's session is installed and the assisted side's runs.
  ASSERT_TRUE(t->clic("conectar"));
  ASSERT_TRUE(a->esperar_volcado([](const json& v) { return v["solicitud"].is_object(); }, 30s))
      << t->volcado().dump(2);
  ASSERT_TRUE(a->clic("aceptar"));
  EXPECT_TRUE(t->esperar_volcado([](const json& v) { return v["fase"] == "en_sesion"; }, 30s)) << t->volcado().dump(2);
  EXPECT_TRUE(a->esperar_volcado([](const json& v) { return v["sesion_entrante"] == true; }, 30s))
      << a->volcado().dump(2);
  EXPECT_EQ(a->volcado()["accesos"], 0);  // "Recordar" was not ticked
}

TEST_F(Recorrido, PildoraSinRelevoPasaASoloRedLocal) {
  // A relay and a directory that nobody answers: preparing, then local network only.
  servidor::prueba::Udp mudo("127.0.0.1");
  auto c = std::make_unique<Instancia>(
      pantalla_.display(), Entorno{{"KIVOTEL_DIRECTORIO", "http://127.0.0.1:9"},
                                   {"KIVOTEL_RELEVO", "kivotel://127.0.0.1:" + std::to_string(mudo.local().port())}});
  EXPECT_TRUE(c->esperar_volcado([](const json& v) { return v["pildora"] == "Preparando\u2026"; }, 30s))
      << c->volcado().dump(2) << c->salida();
  EXPECT_TRUE(c->esperar_volcado([](const json& v) { return v["pildora"] == "S\u00f3lo red local"; }, 60s))
      << c->volcado().dump(2);
  EXPECT_TRUE(c->esperar_volcado([](const json& v) { return v["registro"] == "no disponible ahora"; }, 30s))
      << c->volcado().dump(2);
}

}  // namespace
}  // namespace kv::prueba
