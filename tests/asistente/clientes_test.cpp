// The provider clients against a local stand-in of the providers' APIs: the exact requests,
// the reading of replies, the failure texts, and the model lists.
#include <gtest/gtest.h>

#include "asistente/anthropic.h"
#include "asistente/deepseek.h"
#include "asistente/errores_ia.h"
#include "asistente/modelos.h"
#include "base/version.h"
#include "comun.h"
#include "proveedor_falso.h"

namespace kv {
namespace {

using prueba::Guion;
using prueba::ProveedorFalso;
using prueba::responder;

const std::string kSistemaImagenes =
    "Eres el asistente de un técnico de soporte que atiende de forma remota al equipo «PC de \"Ana\"» con "
    "Kivotel. "
    "Hablas en español de México, breve y claro, como un colega con experiencia.\n\n"
    "Trabaja con la terminal: puedes correr comandos en ese equipo con la herramienta ejecutar_comando; se "
    "ejecutan en "
    "PowerShell (Windows). Cada comando corre aparte (no se conserva el directorio ni las variables entre "
    "comandos), sin "
    "ventanas ni preguntas, con un límite de 60 segundos; usa opciones no interactivas. Los comandos de sólo "
    "consulta "
    "corren de inmediato; los que cambian algo esperan la aprobación del técnico, que puede rechazarlos o "
    "editarlos. "
    "Antes de un cambio, explica en una frase qué hará y por qué.\n\n"
    "Trabajas con texto: no ves la pantalla y nunca debes suponer lo que hay en ella. Sólo si la salida de "
    "los comandos "
    "de verdad no basta (por ejemplo, un mensaje de error que sólo aparece en una ventana), pide verla con "
    "la herramienta "
    "ver_pantalla explicando por qué; el técnico decide si te manda la captura. El técnico también puede "
    "mandarte una por "
    "su cuenta.\n\n"
    "Trabaja por pasos: primero diagnostica con consultas, luego propone la solución. No borres datos del "
    "usuario, no "
    "desactives protecciones de seguridad y no instales nada sin que el técnico lo pida. Si un comando "
    "falla, lee el "
    "error y ajusta.";

const std::string kSistemaTexto =
    "Eres el asistente de un técnico de soporte que atiende de forma remota al equipo «srv1» con Kivotel. "
    "Hablas en español de México, breve y claro, como un colega con experiencia.\n\n"
    "Trabaja con la terminal: puedes correr comandos en ese equipo con la herramienta ejecutar_comando; se "
    "ejecutan en "
    "sh (Linux/macOS). Cada comando corre aparte (no se conserva el directorio ni las variables entre "
    "comandos), sin "
    "ventanas ni preguntas, con un límite de 60 segundos; usa opciones no interactivas. Los comandos de sólo "
    "consulta "
    "corren de inmediato; los que cambian algo esperan la aprobación del técnico, que puede rechazarlos o "
    "editarlos. "
    "Antes de un cambio, explica en una frase qué hará y por qué.\n\n"
    "Trabajas sólo con texto: no ves la pantalla y nunca debes suponer lo que hay en ella. Si necesitas "
    "saber algo de "
    "ella, pregúntale al técnico.\n\n"
    "Trabaja por pasos: primero diagnostica con consultas, luego propone la solución. No borres datos del "
    "usuario, no "
    "desactives protecciones de seguridad y no instales nada sin que el técnico lo pida. Si un comando "
    "falla, lee el "
    "error y ajusta.";

const std::string kEsquemaComando =
    R"({"additionalProperties":false,"properties":{"comando":{"description":"El comando exacto a ejecutar.","type":"string"},)"
    R"("motivo":{"description":"Para qué sirve, en una frase para el técnico.","type":"string"}},"required":["comando","motivo"],"type":"object"})";
const std::string kDescripcionComando =
    "Ejecuta un comando en el equipo asistido y devuelve su salida (stdout y stderr juntos) y su código de "
    "salida.";

// The text as it stands inside a JSON string.
std::string en_json(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

ContextoIA contexto(Proveedor p, std::string modelo, const ProveedorFalso& srv) {
  ContextoIA c;
  c.proveedor = p;
  c.modelo = std::move(modelo);
  c.clave = p == Proveedor::DeepSeek ? "sk-ds-123" : "sk-ant-456";
  c.equipo = "PC de \"Ana\"";
  c.destinos = {srv.base(), srv.base()};
  c.mensajes.push_back(JsonIA::parse(R"({"role":"user","content":[{"type":"text","text":"hola"}]})"));
  return c;
}

class Clientes : public ::testing::Test {
 protected:
  Resultado<RespuestaIA> pedir(ContextoIA& c) {
    return prueba::correr(rt_, deepseek_request(c, rt_.bloqueo()));
  }
  Runtime rt_{2, 4};
};

TEST_F(Clientes, PeticionAnthropicExactaConRespaldo) {
  ProveedorFalso srv(
      [](const auto&) { return responder(200, R"({"content":[],"stop_reason":"end_turn"})"); });
  for (const char* modelo : {"claude-opus-5", "  ", "claude-fable-5-20260101"}) {
    ContextoIA c = contexto(Proveedor::Claude, modelo, srv);
    ASSERT_TRUE(pedir(c).has_value()) << modelo;
  }
  const auto v = srv.peticiones();
  ASSERT_EQ(v.size(), 3u);
  const auto& p = v[0];
  EXPECT_EQ(p.metodo, "POST");
  EXPECT_EQ(p.ruta, "/v1/messages");
  EXPECT_EQ(p.cabecera("x-api-key"), "sk-ant-456");
  EXPECT_EQ(p.cabecera("anthropic-version"), "2023-06-01");
  EXPECT_EQ(p.cabecera("anthropic-beta"), "server-side-fallback-2026-07-01");
  EXPECT_EQ(p.cabecera("content-type"), "application/json");
  EXPECT_EQ(p.cabecera("user-agent"), std::string(kv::AGENTE_HTTP));
  EXPECT_EQ(p.cabecera("expect"), std::nullopt);
  EXPECT_EQ(p.cabecera("authorization"), std::nullopt);
  const std::string esperado =
      R"({"fallbacks":"default","max_tokens":16000,"messages":[{"content":[{"text":"hola","type":"text"}],"role":"user"}],)"
      R"("model":"claude-opus-5","system":")" +
      en_json(kSistemaImagenes) + R"(","thinking":{"type":"adaptive"},"tools":[{"description":")" +
      kDescripcionComando + R"(","input_schema":)" + kEsquemaComando +
      R"(,"name":"ejecutar_comando","strict":true},{"description":"Pide al técnico una captura de la pantalla del equipo )"
      R"(asistido. Úsala sólo si el texto de los comandos no basta; el técnico puede negarse.","input_schema":)"
      R"({"additionalProperties":false,"properties":{"motivo":{"description":"Por qué necesitas ver la pantalla, en una )"
      R"(frase para el técnico.","type":"string"}},"required":["motivo"],"type":"object"},"name":"ver_pantalla",)"
      R"("strict":true}]})";
  EXPECT_EQ(p.cuerpo, esperado);
  // A blank model is the default, which uses the fallbacks; so does a later version.
  EXPECT_EQ(JsonIA::parse(v[1].cuerpo)["model"], "claude-opus-5");
  EXPECT_EQ(JsonIA::parse(v[2].cuerpo)["fallbacks"], "default");
  EXPECT_EQ(v[2].cabecera("anthropic-beta"), "server-side-fallback-2026-07-01");
}

TEST_F(Clientes, PeticionAnthropicSinRespaldoYOtroIgual) {
  ProveedorFalso srv([](const auto&) { return responder(200, R"({"content":[]})"); });
  ContextoIA c = contexto(Proveedor::Claude, " claude-sonnet-5 ", srv);
  ContextoIA o = contexto(Proveedor::Otro, " claude-sonnet-5 ", srv);
  ASSERT_TRUE(pedir(c).has_value());
  ASSERT_TRUE(pedir(o).has_value());
  const auto v = srv.peticiones();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].cabecera("anthropic-beta"), std::nullopt);
  const JsonIA cuerpo = JsonIA::parse(v[0].cuerpo);
  EXPECT_FALSE(cuerpo.contains("fallbacks"));
  EXPECT_EQ(cuerpo["model"], "claude-sonnet-5");
  // Otro is served exactly like Claude.
  EXPECT_EQ(v[1].ruta, v[0].ruta);
  EXPECT_EQ(v[1].cuerpo, v[0].cuerpo);
  EXPECT_EQ(v[1].cabeceras, v[0].cabeceras);
}

TEST(ModelosRespaldo, Prefijos) {
  for (auto [modelo, si] : std::initializer_list<std::pair<const char*, bool>>{{"claude-opus-5", true},
                                                                               {"claude-fable-5", true},
                                                                               {"claude-opus-5-1", true},
                                                                               {"Claude-opus-5", false},
                                                                               {"claude-opus-", false},
                                                                               {"claude-fable-4", false},
                                                                               {"", false}})
    EXPECT_EQ(model_uses_fallbacks(modelo), si) << modelo;
}

TEST_F(Clientes, PeticionDeepSeekExacta) {
  ProveedorFalso srv([](const auto&) {
    return responder(200, R"({"choices":[{"message":{"content":"hola","role":"assistant"}}]})");
  });
  ContextoIA c = contexto(Proveedor::DeepSeek, "", srv);
  c.equipo = "srv1";
  c.unix = true;
  c.mensajes = {JsonIA::parse(R"({"role":"user","content":"hola"})")};
  auto r = pedir(c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->texto, "hola");
  const auto v = srv.peticiones();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].metodo, "POST");
  EXPECT_EQ(v[0].ruta, "/chat/completions");
  EXPECT_EQ(v[0].cabecera("authorization"), "Bearer sk-ds-123");
  EXPECT_EQ(v[0].cabecera("x-api-key"), std::nullopt);
  EXPECT_EQ(v[0].cabecera("content-type"), "application/json");
  const std::string esperado =
      R"({"messages":[{"content":")" + en_json(kSistemaTexto) +
      R"(","role":"system"},{"content":"hola","role":"user"}],"model":"deepseek-chat",)"
      R"("tools":[{"function":{"description":")" +
      kDescripcionComando + R"(","name":"ejecutar_comando","parameters":)" + kEsquemaComando +
      R"(},"type":"function"}]})";
  EXPECT_EQ(v[0].cuerpo, esperado);
  // The assistant's turn: content as received, no tool_calls member without a list.
  ASSERT_EQ(c.mensajes.size(), 2u);
  EXPECT_EQ(json_compacto(c.mensajes[1]), R"({"content":"hola","role":"assistant"})");

  // An empty transcript still starts with the system message.
  ContextoIA vacio = contexto(Proveedor::DeepSeek, "deepseek-reasoner", srv);
  vacio.mensajes.clear();
  EXPECT_EQ(JsonIA::parse(deepseek_request_for(vacio).json.value())["messages"].size(), 1u);
}

TEST(Indicaciones, PrimerParrafoSinTocarYPowerShell) {
  EXPECT_EQ(system_prompt(false, false, "PC de \"Ana\""), kSistemaImagenes);
  EXPECT_EQ(system_prompt(true, true, "srv1"), kSistemaTexto);
  EXPECT_NE(system_prompt(false, false, " x{} ").find("« x{} »"), std::string::npos);
}

TEST(Indicaciones, BloqueDeImagen) {
  EXPECT_EQ(json_compacto(image_block("")),
            R"({"source":{"data":"","media_type":"image/jpeg","type":"base64"},"type":"image"})");
  EXPECT_EQ(image_block("\xff\xd8\xff")["source"]["data"], "/9j/");
  EXPECT_EQ(image_block("ab")["source"]["data"], "YWI=");
}

// Replies of status 2xx, each through the stand-in: text, calls and the turn kept.
TEST_F(Clientes, LecturaDeRespuestasAnthropic) {
  std::string cuerpo;
  int estado = 200;
  ProveedorFalso srv([&](const auto&) { return responder(estado, cuerpo); });
  auto leer = [&](std::string b) {
    cuerpo = std::move(b);
    ContextoIA c = contexto(Proveedor::Claude, "claude-opus-5", srv);
    auto r = pedir(c);
    return std::make_pair(r, c.mensajes);
  };

  auto [a, ma] = leer(R"({"content":[{"type":"thinking","thinking":"…"},{"type":"text","text":"A"},)"
                      R"({"type":"text","text":"B"}],"stop_reason":"end_turn"})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->texto, "A\n\nB");
  ASSERT_EQ(ma.size(), 2u);
  EXPECT_EQ(ma[1]["role"], "assistant");
  EXPECT_EQ(ma[1]["content"].size(), 3u);

  auto [b, mb] = leer(
      R"({"content":[{"type":"text","text":""},{"type":"text","text":"B"},)"
      R"({"type":"tool_use","id":"t1","name":"ver_pantalla","input":{"motivo":"ver error"}},)"
      R"({"type":"tool_use","id":"t2","name":"borrar_todo","input":{}},)"
      R"({"type":"tool_use","id":"t3","name":"ejecutar_comando","input":{"comando":"ipconfig","motivo":"red"}}],)"
      R"("stop_reason":"max_tokens"})");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->texto, "B");  // an empty first block adds no separator; calls: no suffix
  ASSERT_EQ(b->llamadas.size(), 3u);
  EXPECT_EQ(b->llamadas[0], (Llamada{"t1", "", "ver error", true, std::nullopt}));
  EXPECT_EQ(b->llamadas[1], (Llamada{"t2", "", "", false, "borrar_todo"}));
  EXPECT_EQ(b->llamadas[2], (Llamada{"t3", "ipconfig", "red", false, std::nullopt}));
  EXPECT_EQ(mb[1]["content"].size(), 5u);  // the unknown tool stays in the transcript

  auto [c, mc] = leer(R"({"content":[],"stop_reason":"max_tokens"})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->texto, "\n\n[respuesta cortada por largo]");

  // Status 2xx with a body that is no JSON: no failure, an empty turn.
  estado = 201;
  auto [d, md] = leer("<html>ok</html>");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, RespuestaIA{});
  ASSERT_EQ(md.size(), 2u);
  EXPECT_EQ(json_compacto(md[1]), R"({"content":[],"role":"assistant"})");

  // A refusal fails and leaves the transcript as it was, content or not.
  estado = 200;
  auto [e, me] = leer(R"({"content":[{"type":"text","text":"no"}],"stop_reason":"refusal"})");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().completo(), "Claude no quiso responder a eso. Reformule la petición.");
  EXPECT_EQ(me.size(), 1u);
}

TEST_F(Clientes, LecturaDeRespuestasDeepSeek) {
  std::string cuerpo;
  ProveedorFalso srv([&](const auto&) { return responder(200, cuerpo); });
  auto leer = [&](std::string b) {
    cuerpo = std::move(b);
    ContextoIA c = contexto(Proveedor::DeepSeek, "", srv);
    auto r = pedir(c);
    return std::make_pair(r, c.mensajes);
  };
  auto [a, ma] = leer(
      R"({"choices":[{"message":{"content":null,"reasoning_content":"x","tool_calls":[)"
      R"({"id":"c1","type":"function","function":{"name":"ejecutar_comando","arguments":" {\"comando\":\"df -h\",\"motivo\":\"disco\"} "}},)"
      R"({"id":"c2","type":"function","function":{"name":"ver_pantalla","arguments":"{}"}},)"
      R"({"id":"c3","type":"function","function":{"name":"ejecutar_comando","arguments":{"comando":"x"}}},)"
      R"({"id":"c4","type":"function","function":{"name":"ejecutar_comando","arguments":"{\"comando\":\"x\"} y"}}]}}]})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->texto, "");
  ASSERT_EQ(a->llamadas.size(), 4u);
  EXPECT_EQ(a->llamadas[0], (Llamada{"c1", "df -h", "disco", false, std::nullopt}));
  // The screenshot tool was never offered to DeepSeek.
  EXPECT_EQ(a->llamadas[1], (Llamada{"c2", "", "", false, "ver_pantalla"}));
  EXPECT_EQ(a->llamadas[2], (Llamada{"c3", "", "", false, std::nullopt}));
  EXPECT_EQ(a->llamadas[3], (Llamada{"c4", "", "", false, std::nullopt}));
  ASSERT_EQ(ma.size(), 2u);
  EXPECT_TRUE(ma[1]["content"].is_null());
  EXPECT_EQ(ma[1]["tool_calls"].size(), 4u);
  EXPECT_FALSE(ma[1].contains("reasoning_content"));

  auto [b, mb] = leer(R"({"choices":[{"message":{"role":"assistant"}}]})");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(json_compacto(mb[1]), R"({"content":null,"role":"assistant"})");

  for (const char* sin : {R"({"choices":[]})", R"({"choices":[{}]})", R"({"x":1})", "no json"}) {
    auto [c, mc] = leer(sin);
    ASSERT_FALSE(c.has_value()) << sin;
    EXPECT_EQ(c.error().completo(), "DeepSeek no devolvió respuesta.");
    EXPECT_EQ(mc.size(), 1u);
  }
}

struct CasoError {
  Proveedor proveedor;
  int estado;
  const char* cuerpo;
  const char* texto;
};

TEST_F(Clientes, TextosDeErrorPorEstado) {
  const CasoError casos[] = {
      {Proveedor::Claude, 401, "",
       "La API key de Claude (Anthropic) no es válida o no tiene permiso. Revísela en Ajustes → Asistente de "
       "IA."},
      {Proveedor::Claude, 403, "{}",
       "La API key de Claude (Anthropic) no es válida o no tiene permiso. Revísela en Ajustes → Asistente de "
       "IA."},
      {Proveedor::Otro, 401, "",
       "La API key de Claude (Anthropic) no es válida o no tiene permiso. Revísela en Ajustes → Asistente de "
       "IA."},
      {Proveedor::Claude, 402, "",
       "Su cuenta de Claude (Anthropic) no tiene saldo. Recárguela con el proveedor."},
      {Proveedor::DeepSeek, 402, "", "Su cuenta de DeepSeek no tiene saldo. Recárguela con el proveedor."},
      {Proveedor::Claude, 404, R"({"error":{"message":"model: x"}})",
       "Ese modelo no existe en Claude (Anthropic) o su cuenta no tiene acceso: model: x"},
      {Proveedor::DeepSeek, 404, "{}", "Ese modelo no existe en DeepSeek o su cuenta no tiene acceso: "},
      {Proveedor::Claude, 429, "",
       "Límite de uso de Claude (Anthropic) alcanzado. Espere un momento o revise su saldo con el "
       "proveedor."},
      {Proveedor::Claude, 500, "",
       "Claude (Anthropic) está saturado o falló. Intente de nuevo en un momento."},
      {Proveedor::Claude, 529, "",
       "Claude (Anthropic) está saturado o falló. Intente de nuevo en un momento."},
      {Proveedor::DeepSeek, 418, R"({"error":{"message":"tetera"}})", "Error de DeepSeek (418): tetera"},
      {Proveedor::Claude, 400, R"({"error":{"message":7}})", "Error de Claude (Anthropic) (400): "},
      {Proveedor::Claude, 302, "", "Error de Claude (Anthropic) (302): "},
  };
  const CasoError* actual = nullptr;
  ProveedorFalso srv([&](const auto&) { return responder(actual->estado, actual->cuerpo); });
  for (const auto& caso : casos) {
    actual = &caso;
    ContextoIA c = contexto(caso.proveedor, "", srv);
    auto r = pedir(c);
    ASSERT_FALSE(r.has_value()) << caso.estado;
    EXPECT_EQ(r.error().completo(), caso.texto);
    EXPECT_EQ(c.mensajes.size(), 1u);  // unchanged
  }
}

TEST_F(Clientes, SinRespuesta) {
  // A port where nobody listens.
  std::string cerrado;
  {
    ProveedorFalso srv([](const auto&) { return responder(200, ""); });
    cerrado = srv.base();
  }
  ProveedorFalso srv([](const auto&) { return Guion{200, "", Guion::Modo::Cerrar}; });
  for (Proveedor p : {Proveedor::Claude, Proveedor::Otro, Proveedor::DeepSeek}) {
    for (const std::string& base : {cerrado, srv.base()}) {
      ContextoIA c = contexto(p, "", srv);
      c.destinos = {base, base};
      auto r = pedir(c);
      ASSERT_FALSE(r.has_value());
      const std::string prefijo = p == Proveedor::DeepSeek ? "No se pudo contactar a DeepSeek: "
                                                           : "No se pudo contactar a Anthropic: ";
      EXPECT_TRUE(r.error().completo().starts_with(prefijo)) << r.error().completo();
      EXPECT_GT(r.error().completo().size(), prefijo.size());
      EXPECT_EQ(c.mensajes.size(), 1u);
    }
  }
}

TEST_F(Clientes, CuerpoCortadoEsIlegible) {
  ProveedorFalso srv([](const auto&) {
    return Guion{200, R"({"content":[{"type":"text","text":"a"}]})", Guion::Modo::Cortar};
  });
  ContextoIA c = contexto(Proveedor::Claude, "", srv);
  auto r = pedir(c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->texto, "");
  EXPECT_EQ(json_compacto(c.mensajes.back()), R"({"content":[],"role":"assistant"})");
}

// A key that would break the header goes nowhere, and no failure text shows it.
TEST_F(Clientes, ClaveConSaltoDeLineaNoSeEnvia) {
  ProveedorFalso srv([](const auto&) { return responder(200, "{}"); });
  for (Proveedor p : {Proveedor::Claude, Proveedor::DeepSeek}) {
    ContextoIA c = contexto(p, "", srv);
    c.clave = "sk-secreta\r\nX-Otra: 1";
    auto r = pedir(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().completo().find("secreta"), std::string::npos) << r.error().completo();
  }
  EXPECT_EQ(srv.cuantas(), 0u);
}

// Aborting the wait stops the transfer: the stand-in sees the connection closed.
TEST_F(Clientes, AbortarCierraLaConexion) {
  ProveedorFalso srv([](const auto&) { return Guion{200, "", Guion::Modo::Colgar}; });
  ContextoIA c = contexto(Proveedor::Claude, "", srv);
  auto tarea = lanzar(rt_.ejecutor(), "pedir", [](ContextoIA& c, PoolBloqueo& b) -> Tarea<void> {
    co_await deepseek_request(c, b);
  }(c, rt_.bloqueo()));
  ASSERT_TRUE(prueba::esperar_que([&] { return srv.cuantas() == 1; }));
  tarea.abortar();
  ASSERT_TRUE(prueba::esperar_que([&] { return tarea.terminada(); }));
  EXPECT_TRUE(prueba::esperar_que([&] { return srv.abandonadas() == 1; }));
  EXPECT_EQ(c.mensajes.size(), 1u);
}

TEST(Modelos, ElegirYEfectivo) {
  const std::vector<ModeloIA> lista = {{"m1", "M1"}, {"claude-opus-5", "Opus"}, {"deepseek-chat", "Chat"}};
  EXPECT_EQ(pick_model(Proveedor::Claude, lista, "  m1 "), "m1");
  EXPECT_EQ(pick_model(Proveedor::Claude, lista, "otro"), "claude-opus-5");
  EXPECT_EQ(pick_model(Proveedor::Otro, lista, ""), "claude-opus-5");
  EXPECT_EQ(pick_model(Proveedor::DeepSeek, lista, ""), "deepseek-chat");
  EXPECT_EQ(pick_model(Proveedor::DeepSeek, {{"x", "X"}, {"y", "Y"}}, "z"), "x");
  EXPECT_EQ(pick_model(Proveedor::DeepSeek, {}, "z"), "deepseek-chat");
  EXPECT_EQ(pick_model(Proveedor::Claude, {}, "m1"), "claude-opus-5");
  ContextoIA c;
  c.modelo = "   ";
  EXPECT_EQ(effective_model(c), "claude-opus-5");
  c.proveedor = Proveedor::DeepSeek;
  EXPECT_EQ(effective_model(c), "deepseek-chat");
  c.modelo = " no-ofrecido\t";
  EXPECT_EQ(effective_model(c), "no-ofrecido");
}

class ListaModelos : public ::testing::Test {
 protected:
  EstadoModelos traer(const std::string& base, Proveedor p, bool validar, std::string clave = "sk-1") {
    prueba::correr(rt_, fetch_model_list(clave, modelos_, gui_, validar, p, rt_.bloqueo(), {base, base}));
    std::lock_guard l(modelos_->m);
    return modelos_->estado_modelos;
  }
  Runtime rt_{2, 4};
  std::shared_ptr<ModelosIA> modelos_ = std::make_shared<ModelosIA>();
  std::shared_ptr<prueba::Repintos> gui_ = std::make_shared<prueba::Repintos>();
};

TEST_F(ListaModelos, AnthropicYOtro) {
  ProveedorFalso srv([](const auto&) {
    return responder(
        200, R"({"data":[{"id":"a"},{"id":5,"display_name":"N"},{"id":"c","display_name":"C"},"x"]})");
  });
  EXPECT_EQ(traer(srv.base(), Proveedor::Otro, true).tipo, EstadoModelos::Tipo::Cargado);
  EXPECT_EQ(gui_->n, 1);
  const auto v = srv.peticiones();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].metodo, "GET");
  EXPECT_EQ(v[0].ruta, "/v1/models?limit=100");
  EXPECT_EQ(v[0].cabecera("x-api-key"), "sk-1");
  EXPECT_EQ(v[0].cabecera("anthropic-version"), "2023-06-01");
  EXPECT_EQ(v[0].cabecera("user-agent"), std::string(kv::AGENTE_HTTP));
  std::lock_guard l(modelos_->m);
  EXPECT_EQ(modelos_->lista_claude, (std::vector<ModeloIA>{{"a", "a"}, {"c", "C"}}));
  EXPECT_FALSE(modelos_->lista_deepseek.has_value());
  EXPECT_EQ(modelos_->validada, (std::pair<Proveedor, std::string>{Proveedor::Otro, "sk-1"}));
}

TEST_F(ListaModelos, DeepSeekYFallos) {
  int estado = 200;
  std::string cuerpo = R"({"data":[{"id":"deepseek-chat","object":"model"}]})";
  ProveedorFalso srv([&](const auto&) { return responder(estado, cuerpo); });
  EXPECT_EQ(traer(srv.base(), Proveedor::DeepSeek, false).tipo, EstadoModelos::Tipo::Cargado);
  EXPECT_EQ(srv.peticiones()[0].ruta, "/models");
  EXPECT_EQ(srv.peticiones()[0].cabecera("authorization"), "Bearer sk-1");
  {
    std::lock_guard l(modelos_->m);
    EXPECT_EQ(modelos_->lista_deepseek, (std::vector<ModeloIA>{{"deepseek-chat", "deepseek-chat"}}));
    EXPECT_FALSE(modelos_->validada.has_value());
  }
  // Only 200 succeeds here; failures leave the lists and the validated key alone.
  estado = 201;
  EXPECT_EQ(traer(srv.base(), Proveedor::DeepSeek, true),
            (EstadoModelos{EstadoModelos::Tipo::Error, "Error de DeepSeek (201): "}));
  estado = 401;
  EXPECT_EQ(traer(srv.base(), Proveedor::Claude, true).error,
            "La API key de Claude (Anthropic) no es válida o no tiene permiso. Revísela en Ajustes → "
            "Asistente de IA.");
  estado = 200;
  for (const char* vacio : {"no json", R"({"object":"list"})", R"({"data":[{"id":1}]})"}) {
    cuerpo = vacio;
    EXPECT_EQ(traer(srv.base(), Proveedor::Claude, true).error,
              "La API key funciona, pero Anthropic no ofrece ningún modelo a su cuenta.");
  }
  {
    std::lock_guard l(modelos_->m);
    EXPECT_EQ(modelos_->lista_deepseek->size(), 1u);
    EXPECT_FALSE(modelos_->lista_claude.has_value());
    EXPECT_FALSE(modelos_->validada.has_value());
  }
  std::string cerrado;
  {
    ProveedorFalso otro([](const auto&) { return responder(200, ""); });
    cerrado = otro.base();
  }
  EXPECT_EQ(traer(cerrado, Proveedor::DeepSeek, true).error,
            "No se pudo contactar a DeepSeek. Revise su conexión a internet.");
}

TEST(ListaModelosPasos, RecorridoDeData) {
  const JsonIA data = JsonIA::parse(R"([{"id":"a"},{"id":null},{"id":"b","display_name":3}])");
  std::size_t i = 0;
  EXPECT_EQ(parse_model_list(data, i), (ModeloIA{"a", "a"}));
  EXPECT_EQ(parse_model_list(data, i), (ModeloIA{"b", "b"}));
  EXPECT_EQ(parse_model_list(data, i), std::nullopt);
  std::size_t j = 0;
  EXPECT_EQ(parse_model_list(JsonIA::object(), j), std::nullopt);
}

TEST(JsonAcotado, ProfundidadYBasura) {
  EXPECT_TRUE(
      json_acotado(std::string(PROFUNDIDAD_JSON_IA, '[') + std::string(PROFUNDIDAD_JSON_IA, ']')).is_array());
  EXPECT_TRUE(
      json_acotado(std::string(PROFUNDIDAD_JSON_IA + 1, '[') + std::string(PROFUNDIDAD_JSON_IA + 1, ']'))
          .is_null());
  EXPECT_TRUE(json_acotado(R"({"a":"[[[[["})").is_object());
  EXPECT_TRUE(json_acotado("{} x").is_null());
  EXPECT_TRUE(json_acotado("\"\xff\"").is_null());
}

}  // namespace
}  // namespace kv
