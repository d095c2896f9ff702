// The decision of "Conectar": what the form starts from its fields, the picked recent entry
// and the history.
#include "ui/conectar.h"

#include <gtest/gtest.h>

#include "ui/app.h"
#include "volcado_cuadro.h"

namespace kv::ui {
namespace {

Conexion entrada(std::string id, std::string codigo, bool recordado) {
  Conexion c;
  c.id = std::move(id);
  c.codigo = std::move(codigo);
  c.equipo = "Equipo";
  c.recordado = recordado;
  return c;
}

const std::string kDireccion(52, 'y');  // stands for a full address; the form does not check it

TEST(Conectar, TablaDeDecision) {
  const std::vector<Conexion> historial = {
      entrada("id-recordado", "Kq7-Zt3-M9b-Hn4", true),
      entrada("id-normal", "ABC-DEF-GHJ-KLM", false),
      entrada("id-sin-codigo", "", true),
  };
  using A = AccionConectar;
  struct Caso {
    const char* nombre;
    std::string codigo, clave;
    std::optional<std::pair<std::string, std::string>> elegido;
    bool habilitado;
    A::Tipo tipo;
    std::string destino;
    std::optional<std::string> intentado;
    std::string clave_enviada;
  };
  const Caso casos[] = {
      {"deshabilitado (sin red o conectando)", "ABC-DEF-GHJ-KLM", "k", {}, false, A::Nada, "", {}, ""},
      {"código vacío", "   ", "clave", {}, true, A::FaltaCodigo, "", {}, ""},
      {"clave vacía pide la clave", "ABC-DEF-GHJ-KLM", "  ", {}, true, A::PedirClave, "", {}, ""},
      {"código con espacios y guiones, recortado pero sin tocar",
       "  ABC DEF-GHJ KLM ",
       " Kd7mQ3\n",
       {},
       true,
       A::Iniciar,
       "ABC DEF-GHJ KLM",
       "ABCDEFGHJKLM",
       "Kd7mQ3"},
      {"dirección completa", kDireccion, "Kd7mQ3", {}, true, A::Iniciar, kDireccion, {}, "Kd7mQ3"},
      {"código propio: lo rechaza la tarea, no el formulario",
       "ABCDEFGHJKLM",
       "x",
       {},
       true,
       A::Iniciar,
       "ABCDEFGHJKLM",
       "ABCDEFGHJKLM",
       "x"},
      {"reciente elegido: va su dirección", "Kq7-Zt3-M9b-Hn4", "",
       std::pair{std::string("Kq7-Zt3-M9b-Hn4"), std::string("id-recordado")}, true, A::Iniciar,
       "id-recordado", "Kq7Zt3M9bHn4", ""},
      {"reciente editado: va lo escrito",
       "Kq7-Zt3-M9b-Hn",
       "k",
       std::pair{std::string("Kq7-Zt3-M9b-Hn4"), std::string("id-recordado")},
       true,
       A::Iniciar,
       "Kq7-Zt3-M9b-Hn",
       {},
       "k"},
      {"recordado escrito a mano sin guiones",
       "Kq7Zt3M9bHn4",
       "",
       {},
       true,
       A::Iniciar,
       "Kq7Zt3M9bHn4",
       "Kq7Zt3M9bHn4",
       ""},
      {"recordado con espacios entre grupos",
       "Kq7 Zt3 M9b Hn4",
       "",
       {},
       true,
       A::Iniciar,
       "Kq7 Zt3 M9b Hn4",
       "Kq7Zt3M9bHn4",
       ""},
      {"recordado en otra caja de letras no vale",
       "kq7-zt3-m9b-hn4",
       "",
       {},
       true,
       A::PedirClave,
       "",
       {},
       ""},
      {"recordado por su dirección", "id-recordado", "", {}, true, A::Iniciar, "id-recordado", {}, ""},
      {"no recordado sin clave", "ABC-DEF-GHJ-KLM", "", {}, true, A::PedirClave, "", {}, ""},
      {"sólo guiones no coincide con una entrada sin código", "--", "", {}, true, A::PedirClave, "", {}, ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const A a = decidir_conectar(c.codigo, c.clave, c.elegido, historial, c.habilitado);
    EXPECT_EQ(a.tipo, c.tipo);
    if (c.tipo != A::Iniciar) continue;
    EXPECT_EQ(a.destino, c.destino);
    EXPECT_EQ(a.codigo_intentado, c.intentado);
    EXPECT_EQ(a.clave, c.clave_enviada);
  }
}

TEST(Conectar, HabilitadoSoloConRedYSinIntento) {
  EXPECT_TRUE(conectar_habilitado(true, false));
  EXPECT_FALSE(conectar_habilitado(false, false));
  EXPECT_FALSE(conectar_habilitado(true, true));
}

TEST(Conectar, ElegirUnRecienteRellenaElFormulario) {
  Aplicacion app;
  app.campo_clave = "vieja";
  app.error_conectar = "Escriba el código del otro equipo.";
  set_connect_target(app, "Kq7-Zt3-M9b-Hn4", "id-recordado");
  EXPECT_EQ(app.campo_codigo, "Kq7-Zt3-M9b-Hn4");
  EXPECT_EQ(app.destino_elegido, (std::pair{std::string("Kq7-Zt3-M9b-Hn4"), std::string("id-recordado")}));
  EXPECT_TRUE(app.campo_clave.empty());
  EXPECT_TRUE(app.enfocar_clave);
  EXPECT_FALSE(app.error_conectar);
}

// The key field holds one key: six signs at most, what is typed or pasted into it replaces
// the old key instead of joining it, and the session that a key opened empties it.
class CampoDeClave : public CuadroVolcado {
 protected:
  void SetUp() override {
    CuadroVolcado::SetUp();
    ImGui::GetIO().DisplaySize = ImVec2(880, 640);
  }
};

TEST_F(CampoDeClave, UnaClaveNuevaReemplazaALaVieja) {
  auto app = crear({});
  cuadro(*app);
  cuadro(*app);
  ASSERT_TRUE(clic(*app, "campo_clave")) << zonas().dump(1);
  escribir(*app, "Kd7mQ3");
  EXPECT_EQ(app->campo_clave, "Kd7mQ3");
  escribir(*app, "Xy");  // past the key's six signs: nothing joins it
  EXPECT_EQ(app->campo_clave, "Kd7mQ3");
  // A whole key pasted, wherever the cursor stands, takes the old one's place (the blanks
  // around it left out).
  pegar(*app, "  Ab2Cd3\n");
  EXPECT_EQ(app->campo_clave, "Ab2Cd3");
  // Back in the field later: what is typed replaces the old key.
  ASSERT_TRUE(clic(*app, "campo_codigo"));
  ASSERT_TRUE(clic(*app, "campo_clave"));
  escribir(*app, "Zz9");
  EXPECT_EQ(app->campo_clave, "Zz9");
  // Part of a key is pasted where the cursor stands while it fits; more than fits adds nothing.
  pegar(*app, "Q4");
  EXPECT_EQ(app->campo_clave, "Zz9Q4");
  pegar(*app, "Rr5Ss");
  EXPECT_EQ(app->campo_clave, "Zz9Q4");
  ASSERT_TRUE(clic(*app, "campo_codigo"));
  escribir(*app, "ABC-DEF-GHJ-KLM");

  // The session that the key opened: once it is over, the form holds the code and no key.
  auto [tx, rx] = cola<Mensaje>();
  instalar_tecnico(*lock_state(app->estado_compartido), tx, Permisos{});
  cuadro(*app);
  cuadro(*app);
  EXPECT_EQ(app->campo_clave, "");
  {
    GuardaEstado g = lock_state(app->estado_compartido);
    g->sesion_saliente.reset();
    g->remoto.fase = Fallo{};
  }
  cuadro(*app);
  cuadro(*app);
  EXPECT_TRUE(zonas().contains("campo_clave"));
  EXPECT_EQ(app->campo_codigo, "ABC-DEF-GHJ-KLM");
  EXPECT_EQ(volcado()["largo_clave"], 0);
  ASSERT_TRUE(clic(*app, "campo_clave"));
  escribir(*app, "Nn8Pp7");
  EXPECT_EQ(app->campo_clave, "Nn8Pp7");
}

TEST(Conectar, NombreDelReciente) {
  Conexion c = entrada("id", "", false);
  c.equipo = "Oficina\x1b[31m";
  EXPECT_EQ(nombre_reciente(c), "Oficina[31m");  // control characters from the peer removed
  c.alias = "  Recepción  ";
  EXPECT_EQ(nombre_reciente(c), "Recepción");
  c.alias = "   ";
  EXPECT_EQ(nombre_reciente(c), "Oficina[31m");
}

}  // namespace
}  // namespace kv::ui
