// The AI assistant's settings section against a stand-in provider on 127.0.0.1: validating and
// storing a key (sealed, 0600), provider switches with and without a stored key, Otro, removing
// and changing the key, the automatic model fetch and the model choice.
#include "ui/ajustes_ia.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../asistente/proveedor_falso.h"
#include "asistente/claves.h"
#include "base/texto.h"
#include "cuadro.h"
#include "volcado_cuadro.h"

namespace kv::ui {
namespace {

using namespace std::chrono_literals;
using prueba::Guion;
using prueba::PeticionVista;
using prueba::responder;

constexpr std::string_view kClaveClaude = "sk-ant-buena-0123456789";
constexpr std::string_view kClaveDeepSeek = "sk-deepseek-0123456789";

constexpr std::string_view kClaveSinRespuesta = "sk-cierra-0123456789";

// Claude's list for the good key, DeepSeek's list for its key, the connection closed with no
// reply for kClaveSinRespuesta, 401 for anything else.
Guion guion(const PeticionVista& p) {
  if (p.cabecera("authorization") == "Bearer " + std::string(kClaveSinRespuesta))
    return Guion{.modo = Guion::Modo::Cerrar};
  if (p.ruta.starts_with("/v1/models") && p.cabecera("x-api-key") == kClaveClaude)
    return responder(200, R"({"data": [{"id": "claude-sonnet-5", "display_name": "Claude Sonnet 5"},)"
                          R"( {"id": "claude-opus-5", "display_name": "Claude Opus 5"}]})");
  if (p.ruta == "/models" && p.cabecera("authorization") == "Bearer " + std::string(kClaveDeepSeek))
    return responder(200, R"({"data": [{"id": "deepseek-reasoner"}, {"id": "deepseek-chat"}]})");
  return responder(401, R"({"error": {"message": "invalid x-api-key"}})");
}

std::string leer(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class AjustesIA : public Cuadro {
 protected:
  std::unique_ptr<Aplicacion> crear_ia() {
    auto app = crear({});
    app->destinos_ia = {proveedor_.base(), proveedor_.base()};
    return app;
  }
  // Waits until the model list's task has finished.
  bool sin_cargar(Aplicacion& app) {
    return prueba::esperar_que(
        [&] {
          std::lock_guard l(app.modelos_ia->m);
          return app.modelos_ia->estado_modelos.tipo != EstadoModelos::Tipo::Cargando;
        },
        20s);
  }
  EstadoModelos estado(Aplicacion& app) {
    std::lock_guard l(app.modelos_ia->m);
    return app.modelos_ia->estado_modelos;
  }
  // "Validar y guardar" with the typed key, then the frame that stores it.
  ValoresIA validar(Aplicacion& app, std::string escrita) {
    app.clave_escrita = std::move(escrita);
    const ValoresIA v = prepare_ai_section(app);
    EXPECT_TRUE(puede_validar(app.clave_escrita, v.cargando));
    start_model_fetch(app, v.mostrado, std::string(recortar(app.clave_escrita)), true);
    EXPECT_TRUE(sin_cargar(app));
    return prepare_ai_section(app);
  }

  prueba::ProveedorFalso proveedor_{guion};
};

TEST(TextosIA, MascaraPistaYBoton) {
  EXPECT_EQ(clave_enmascarada("sk-ant-demo-7f3Q"), "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u20227f3Q");
  EXPECT_EQ(clave_enmascarada("abc"), "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022abc");
  EXPECT_EQ(pista_clave(Proveedor::Otro), "sk-ant-\u2026");
  EXPECT_EQ(pista_clave(Proveedor::DeepSeek), "sk-\u2026");
  EXPECT_FALSE(puede_validar("  123456789  ", false));  // 9 bytes once trimmed
  EXPECT_TRUE(puede_validar("  1234567890  ", false));
  EXPECT_FALSE(puede_validar("1234567890", true));  // nothing while a fetch runs
  EXPECT_EQ(proveedor_mostrado(Proveedor::Otro), Proveedor::Claude);
  struct Caso {
    std::string_view escrita, aviso;
  };
  for (const Caso& c :
       {Caso{"", "Escriba su API key."}, Caso{"   ", "Escriba su API key."},
        Caso{" 123456789 ", "La API key es demasiado corta: c\u00f3piela completa."}, Caso{"1234567890", ""}})
    EXPECT_EQ(aviso_clave(c.escrita), c.aviso) << "\"" << c.escrita << "\"";
  EXPECT_EQ(model_count_text(1), "1 modelo disponible en su cuenta.");
  EXPECT_EQ(model_count_text(0), "0 modelos disponibles en su cuenta.");
  EXPECT_EQ(model_count_text(12), "12 modelos disponibles en su cuenta.");
}

// The section on the settings page in the window's default size, pressed where it was drawn.
class AjustesIAEnPagina : public CuadroVolcado {
 protected:
  std::unique_ptr<Aplicacion> abrir() {
    auto app = crear({});
    app->destinos_ia = {proveedor_.base(), proveedor_.base()};
    app->ajustes_abierto = true;
    for (int i = 0; i < 3; ++i) cuadro(*app);
    return app;
  }
  // The zone's rectangle, top and bottom.
  std::pair<float, float> vertical(const std::string& zona) const {
    const json z = zonas()[zona];
    return {z[1].get<float>(), z[1].get<float>() + z[3].get<float>()};
  }
  // The zone lies wholly inside the page's visible area.
  bool a_la_vista(const std::string& zona) const {
    if (!zonas().contains(zona) || !zonas().contains("##pagina")) return false;
    const auto [arriba, abajo] = vertical(zona);
    const auto [desde, hasta] = vertical("##pagina");
    return arriba >= desde && abajo <= hasta;
  }
  // Scrolls the page down with the wheel, a step per frame, until the zone is in view: it
  // then sits close to the page's lower edge, as when a person scrolls just far enough.
  bool mostrar(Aplicacion& app, const std::string& zona) {
    for (int i = 0; i < 40 && !a_la_vista(zona); ++i) {
      ImGuiIO& io = ImGui::GetIO();
      io.MousePos = centro("##pagina");
      io.MouseWheel = -0.25f;
      cuadro(app);
      io.MouseWheel = 0;
    }
    return a_la_vista(zona);
  }
  // The outcome line sits right under the button and is in view.
  void junto_al_boton() const {
    ASSERT_TRUE(zonas().contains("estado_clave")) << volcado().dump(2);
    EXPECT_TRUE(a_la_vista("estado_clave")) << volcado()["zonas"].dump();
    const float separacion = vertical("estado_clave").first - vertical("validar").second;
    EXPECT_GE(separacion, 0.0f);
    EXPECT_LE(separacion, 20.0f);
  }

  prueba::ProveedorFalso proveedor_{guion};
};

TEST_F(AjustesIAEnPagina, SinClaveLoDiceJuntoAlBoton) {
  auto app = abrir();
  ASSERT_TRUE(mostrar(*app, "validar")) << volcado()["zonas"].dump();
  EXPECT_FALSE(zonas().contains("estado_clave"));  // nothing to say before a press
  ASSERT_TRUE(clic(*app, "validar"));
  EXPECT_EQ(texto("estado_clave"), "Escriba su API key.");
  cuadro(*app);  // brought into view in the frame after it first shows
  junto_al_boton();
  EXPECT_EQ(proveedor_.cuantas(), 0u);
  // Typing makes the message go.
  ASSERT_TRUE(clic(*app, "campo_clave_ia"));
  escribir(*app, "sk");
  EXPECT_EQ(app->clave_escrita, "sk");
  EXPECT_FALSE(zonas().contains("estado_clave"));
}

TEST_F(AjustesIAEnPagina, UnProveedorQueNoRespondeSeVeJuntoAlBoton) {
  auto app = abrir();
  choose_ai_provider(*app, Proveedor::DeepSeek);
  app->clave_escrita = kClaveSinRespuesta;
  cuadro(*app);
  ASSERT_TRUE(mostrar(*app, "validar")) << volcado()["zonas"].dump();
  ASSERT_TRUE(clic(*app, "validar"));
  // The work shows at once where the person looks.
  EXPECT_EQ(texto("estado_clave"), "Validando su API key con DeepSeek\u2026");
  ASSERT_TRUE(prueba::esperar_que(
      [&] {
        std::lock_guard l(app->modelos_ia->m);
        return app->modelos_ia->estado_modelos.tipo == EstadoModelos::Tipo::Error;
      },
      20s));
  // The line is brought into view in the frame after it first shows.
  cuadro(*app);
  cuadro(*app);
  EXPECT_TRUE(texto("estado_clave").starts_with("No se pudo contactar a DeepSeek")) << texto("estado_clave");
  junto_al_boton();
  EXPECT_FALSE(app->clave_api);
  // A later press with the field emptied says so, over the earlier error.
  app->clave_escrita.clear();
  ASSERT_TRUE(clic(*app, "validar"));
  EXPECT_EQ(texto("estado_clave"), "Escriba su API key.");
}

TEST_F(AjustesIA, UnaClaveValidadaSeGuardaSelladaYEligeModelo) {
  auto app = crear_ia();
  const ValoresIA v = validar(*app, "  " + std::string(kClaveClaude) + "  ");
  EXPECT_EQ(proveedor_.peticiones().at(0).cabecera("x-api-key"), kClaveClaude);  // trimmed before the request
  EXPECT_EQ(app->clave_api, std::optional<std::string>(kClaveClaude));
  EXPECT_TRUE(app->modo_ia);
  EXPECT_EQ(v.clave, app->clave_api);
  EXPECT_TRUE(app->clave_escrita.empty());
  EXPECT_EQ(app->ajustes.ia.modelo, "claude-opus-5");  // the recommended one, listed
  // Sealed for this user in a 0600 file: the key itself is not in it.
  const auto ruta = api_key_path(Proveedor::Claude);
  struct stat st {};
  ASSERT_EQ(stat(ruta.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(leer(ruta).find(kClaveClaude), std::string::npos);
  EXPECT_EQ(load_api_key(Proveedor::Claude), std::optional<std::string>(kClaveClaude));
  EXPECT_NE(leer(dir_.config() / "ajustes.json").find("\"modelo\": \"claude-opus-5\""), std::string::npos);
}

TEST_F(AjustesIA, UnaClaveRechazadaNoSeGuarda) {
  auto app = crear_ia();
  validar(*app, "sk-ant-mala-0000000");
  const EstadoModelos e = estado(*app);
  EXPECT_EQ(e.tipo, EstadoModelos::Tipo::Error);
  EXPECT_NE(e.error.find("no es v\u00e1lida"), std::string::npos) << e.error;
  EXPECT_FALSE(app->clave_api);
  EXPECT_EQ(app->clave_escrita, "sk-ant-mala-0000000");  // stays in the field
  EXPECT_FALSE(std::filesystem::exists(api_key_path(Proveedor::Claude)));
  // While the error shows, no automatic fetch starts.
  const std::size_t antes = proveedor_.cuantas();
  prepare_ai_section(*app);
  EXPECT_EQ(proveedor_.cuantas(), antes);
}

TEST_F(AjustesIA, UnFalloAlGuardarSeMuestraYNoSeRetieneLaClave) {
  auto app = crear_ia();
  std::filesystem::create_directories(dir_.config().parent_path());
  std::ofstream(dir_.config()) << "no es una carpeta";
  {
    std::lock_guard l(app->modelos_ia->m);
    app->modelos_ia->validada.emplace(Proveedor::Claude, std::string(kClaveClaude));
  }
  prepare_ai_section(*app);
  EXPECT_TRUE(estado(*app).error.starts_with("No se pudo guardar la API key: ")) << estado(*app).error;
  EXPECT_FALSE(app->clave_api);
}

TEST_F(AjustesIA, OtroProveedorSinClaveQuedaPendiente) {
  ASSERT_TRUE(save_api_key(Proveedor::Claude, kClaveClaude));
  auto app = crear_ia();  // loads the configured provider's key
  ASSERT_EQ(app->clave_api, std::optional<std::string>(kClaveClaude));
  app->ajustes.ia.modelo = "claude-opus-5";

  choose_ai_provider(*app, Proveedor::DeepSeek);
  EXPECT_EQ(app->proveedor_pendiente, Proveedor::DeepSeek);
  EXPECT_EQ(app->ajustes.ia.proveedor, Proveedor::Claude);  // nothing switched yet
  EXPECT_EQ(app->clave_api, std::optional<std::string>(kClaveClaude));
  EXPECT_FALSE(std::filesystem::exists(dir_.config() / "ajustes.json"));
  ValoresIA v = prepare_ai_section(*app);
  EXPECT_EQ(v.mostrado, Proveedor::DeepSeek);
  EXPECT_FALSE(v.clave);
  EXPECT_TRUE(v.clave_guardada);  // the pill still shows Claude as active

  // A DeepSeek key validated: the switch happens, with the model picked from its list.
  v = validar(*app, std::string(kClaveDeepSeek));
  EXPECT_EQ(app->ajustes.ia.proveedor, Proveedor::DeepSeek);
  EXPECT_EQ(app->ajustes.ia.modelo, "deepseek-chat");
  EXPECT_FALSE(app->proveedor_pendiente);
  EXPECT_EQ(app->clave_api, std::optional<std::string>(kClaveDeepSeek));
  EXPECT_EQ(load_api_key(Proveedor::DeepSeek), std::optional<std::string>(kClaveDeepSeek));
}

TEST_F(AjustesIA, ProveedorConClaveCambiaEnSeguidaYSuListaLlegaSola) {
  ASSERT_TRUE(save_api_key(Proveedor::DeepSeek, kClaveDeepSeek));
  auto app = crear_ia();
  choose_ai_provider(*app, Proveedor::DeepSeek);
  EXPECT_EQ(app->ajustes.ia.proveedor, Proveedor::DeepSeek);
  EXPECT_EQ(app->clave_api, std::optional<std::string>(kClaveDeepSeek));
  EXPECT_EQ(proveedor_.cuantas(), 0u);  // the tile itself fetches nothing

  // The open page fetches the list once and chooses the model.
  app->ajustes_abierto = true;
  cuadro(*app);
  EXPECT_TRUE(sin_cargar(*app));
  for (int i = 0; i < 3; ++i) cuadro(*app);
  EXPECT_EQ(proveedor_.cuantas(), 1u);
  EXPECT_EQ(app->ajustes.ia.modelo, "deepseek-chat");
  EXPECT_NE(leer(dir_.config() / "ajustes.json").find("\"modelo\": \"deepseek-chat\""), std::string::npos);
  std::lock_guard l(app->modelos_ia->m);
  EXPECT_FALSE(app->modelos_ia->validada);  // an automatic fetch validates nothing
}

TEST_F(AjustesIA, UnModeloQueNoEstaEnLaListaSeReemplaza) {
  ASSERT_TRUE(save_api_key(Proveedor::Claude, kClaveClaude));
  auto app = crear_ia();
  app->ajustes.ia.modelo = "claude-viejo";
  {
    std::lock_guard l(app->modelos_ia->m);
    app->modelos_ia->lista_claude = std::vector<ModeloIA>{{"x-1", "X"}, {"claude-opus-5", "Claude Opus 5"}};
    app->modelos_ia->estado_modelos = {EstadoModelos::Tipo::Cargado, {}};
  }
  app->ajustes_abierto = true;
  cuadro(*app);
  EXPECT_EQ(app->ajustes.ia.modelo, "claude-opus-5");
  EXPECT_EQ(proveedor_.cuantas(), 0u);  // a list is held: nothing fetched
}

TEST_F(AjustesIA, OtroSeSirveComoClaude) {
  ASSERT_TRUE(save_api_key(Proveedor::Claude, kClaveClaude));
  std::filesystem::create_directories(dir_.config());
  std::ofstream(dir_.config() / "ajustes.json") << R"({"ia": {"proveedor": "Otro", "modelo": ""}})";
  auto app = crear_ia();
  ASSERT_EQ(app->ajustes.ia.proveedor, Proveedor::Otro);
  ASSERT_EQ(app->clave_api, std::optional<std::string>(kClaveClaude));  // "ia.key"
  const ValoresIA v = prepare_ai_section(*app);
  EXPECT_EQ(v.mostrado, Proveedor::Claude);
  EXPECT_FALSE(v.deepseek);
  choose_ai_provider(*app, Proveedor::Claude);
  EXPECT_EQ(app->ajustes.ia.proveedor, Proveedor::Otro);  // choosing Claude keeps Otro
}

TEST_F(AjustesIA, QuitarYCambiarLaClave) {
  ASSERT_TRUE(save_api_key(Proveedor::Claude, kClaveClaude));
  ASSERT_TRUE(save_api_key(Proveedor::DeepSeek, kClaveDeepSeek));
  auto app = crear_ia();
  {
    std::lock_guard l(app->modelos_ia->m);
    app->modelos_ia->lista_claude = std::vector<ModeloIA>{{"claude-opus-5", "Claude Opus 5"}};
    app->modelos_ia->lista_deepseek = std::vector<ModeloIA>{{"deepseek-chat", "deepseek-chat"}};
  }
  change_ai_key(*app);
  EXPECT_TRUE(app->cambiando_clave);
  keep_saved_ai_key(*app);
  EXPECT_FALSE(app->cambiando_clave);

  // Removing the key of the provider that is not configured leaves the held key alone.
  remove_ai_key(*app, Proveedor::DeepSeek);
  EXPECT_FALSE(std::filesystem::exists(api_key_path(Proveedor::DeepSeek)));
  EXPECT_EQ(app->clave_api, std::optional<std::string>(kClaveClaude));
  {
    std::lock_guard l(app->modelos_ia->m);
    EXPECT_FALSE(app->modelos_ia->lista_deepseek);
    EXPECT_TRUE(app->modelos_ia->lista_claude);
  }
  remove_ai_key(*app, Proveedor::Claude);
  EXPECT_FALSE(std::filesystem::exists(api_key_path(Proveedor::Claude)));
  EXPECT_FALSE(app->clave_api);
  EXPECT_FALSE(app->modo_ia);
  const ValoresIA v = prepare_ai_section(*app);
  EXPECT_FALSE(v.clave);  // the key field is shown again
  EXPECT_EQ(proveedor_.cuantas(), 0u);
}

TEST_F(AjustesIA, EnModoCapturaNiLeeClavesNiPideListas) {
  ASSERT_TRUE(save_api_key(Proveedor::DeepSeek, kClaveDeepSeek));
  setenv("KIVOTEL_CAPTURA", (dir_.ruta() / "c.png").c_str(), 1);
  auto app = crear({.captura = (dir_.ruta() / "c.png").string(), .demo = "ia"});
  app->destinos_ia = {proveedor_.base(), proveedor_.base()};
  ValoresIA v = prepare_ai_section(*app);
  ASSERT_TRUE(v.lista);
  EXPECT_EQ(v.lista->size(), 3u);  // the three fixed demonstration models
  EXPECT_EQ(v.lista->at(0).first, "claude-opus-5");
  choose_ai_provider(*app, Proveedor::DeepSeek);
  EXPECT_EQ(app->proveedor_pendiente, Proveedor::DeepSeek);  // its key file is not read
  v = prepare_ai_section(*app);
  EXPECT_FALSE(v.clave);
  EXPECT_EQ(proveedor_.cuantas(), 0u);
}

}  // namespace
}  // namespace kv::ui
