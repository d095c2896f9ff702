// The agent loop with a stand-in provider on loopback and a fake assisted computer that
// answers the remote commands: cards in order, answers sent back, the step limit, the stop,
// DeepSeek without pictures, unknown tools.
#include "asistente/agente.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "asistente/anthropic.h"
#include "comun.h"
#include "proto/mensaje.h"
#include "proveedor_falso.h"
#include "red/comandos.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using prueba::esperar_que;
using prueba::ProveedorFalso;
using prueba::responder;

// A reply of Anthropic with `texto` and tool calls (id, name, command).
std::string claude(std::string texto,
                   std::vector<std::tuple<std::string, std::string, std::string>> llamadas = {}) {
  JsonIA c = JsonIA::array();
  if (!texto.empty()) c.push_back({{"type", "text"}, {"text", texto}});
  for (auto& [id, nombre, comando] : llamadas) {
    JsonIA entrada = {{"motivo", "porque sí"}};
    if (nombre == "ejecutar_comando") entrada["comando"] = comando;
    c.push_back({{"type", "tool_use"}, {"id", id}, {"name", nombre}, {"input", entrada}});
  }
  return json_compacto({{"content", c}, {"stop_reason", llamadas.empty() ? "end_turn" : "tool_use"}});
}

std::string deepseek(std::string texto,
                     std::vector<std::tuple<std::string, std::string, std::string>> llamadas) {
  JsonIA tc = JsonIA::array();
  for (auto& [id, nombre, comando] : llamadas) {
    tc.push_back(
        {{"id", id},
         {"type", "function"},
         {"function",
          {{"name", nombre}, {"arguments", json_compacto({{"comando", comando}, {"motivo", "m"}})}}}});
  }
  JsonIA m = {{"role", "assistant"}, {"content", texto}};
  if (!llamadas.empty()) m["tool_calls"] = tc;
  return json_compacto({{"choices", JsonIA::array({{{"message", m}}})}});
}

class Agente : public ::testing::Test {
 protected:
  void SetUp() override { en_ = EntornoAsistente{estado_, gui_, &rt_.bloqueo(), rt_.ejecutor()}; }
  void TearDown() override {
    parar_par_ = true;
    if (par_.joinable()) par_.join();
    rt_.detener();
  }

  // A technician session whose peer answers each command with `responder(comando)`; a
  // command it answers with none stays unanswered.
  void con_sesion(std::string sistema,
                  std::function<std::optional<SalidaComando>(const std::string&)> responder = nullptr) {
    auto [tx, rx] = cola<Mensaje>();
    {
      GuardaEstado g = lock_state(estado_);
      g->sesion_saliente.emplace();
      g->sesion_saliente->salida = tx;
      g->sesion_saliente->nombre = "PC-ANA";
      g->sesion_saliente->sistema = std::move(sistema);
    }
    if (!responder)
      responder = [](const std::string& c) { return SalidaComando{"salida de " + c + "\n", 0}; };
    par_ = std::thread([this, rx = std::move(rx), responder]() mutable {
      while (!parar_par_) {
        auto m = rx.recibir_bloqueando(20ms);
        if (!m) continue;
        if (auto* ej = std::get_if<proto::Ejecutar>(&*m)) {
          {
            std::lock_guard l(m_);
            ejecutados_.push_back(ej->comando);
          }
          if (auto s = responder(ej->comando))
            deliver_command_result(estado_, proto::Resultado{ej->id, s->salida, s->codigo});
        }
      }
    });
  }

  // The stand-in provider answers the requests with `respuestas` in order (500 beyond them).
  void proveedor(std::vector<std::string> respuestas) {
    respuestas_ = std::move(respuestas);
    srv_ = std::make_unique<ProveedorFalso>([this](const prueba::PeticionVista&) {
      std::lock_guard l(m_);
      if (siguiente_ >= respuestas_.size()) return responder(500, "{}");
      return responder(200, respuestas_[siguiente_++]);
    });
  }

  void pedir(std::string texto, Proveedor p = Proveedor::Claude,
             std::optional<std::string> captura = std::nullopt) {
    submit_assistant_request(en_, std::move(texto), std::move(captura), Config{p, ""}, "sk-prueba",
                             DestinosIA{srv_->base(), srv_->base()});
  }

  template <class F>
  auto con_estado(F f) {
    GuardaEstado g = lock_state(estado_);
    return f(*g);
  }
  bool libre() {
    return con_estado(
        [](Estado& e) { return !e.consola.ocupado && e.consola.tarea && e.consola.tarea->terminada(); });
  }
  std::vector<ComandoConsola> tarjetas() {
    return con_estado([](Estado& e) {
      std::vector<ComandoConsola> v;
      for (auto& x : e.consola.entradas)
        if (auto* t = std::get_if<ComandoConsola>(&x)) v.push_back(*t);
      return v;
    });
  }
  std::size_t esperando() {
    return con_estado([](Estado& e) { return e.consola.aprobaciones.size(); });
  }
  // The messages of request `i` (from 0), as sent.
  JsonIA mensajes(std::size_t i) { return JsonIA::parse(srv_->peticiones().at(i).cuerpo)["messages"]; }
  std::vector<std::string> ejecutados() {
    std::lock_guard l(m_);
    return ejecutados_;
  }

  Runtime rt_{4, 8};
  ManejadorEstado estado_ = crear_estado();
  std::shared_ptr<prueba::Repintos> gui_ = std::make_shared<prueba::Repintos>();
  EntornoAsistente en_;
  std::unique_ptr<ProveedorFalso> srv_;
  std::mutex m_;
  std::vector<std::string> respuestas_;
  std::size_t siguiente_ = 0;
  std::vector<std::string> ejecutados_;
  std::thread par_;
  std::atomic<bool> parar_par_{false};
};

TEST_F(Agente, RespuestaDeTexto) {
  con_sesion("linux");
  proveedor({claude("  Hola, ¿qué pasa?\n")});
  pedir("hola");
  ASSERT_TRUE(esperar_que([&] { return libre(); }));
  con_estado([](Estado& e) {
    ASSERT_EQ(e.consola.entradas.size(), 2u);
    EXPECT_EQ(std::get<EntradaUsuario>(e.consola.entradas[0]).texto, "hola");
    EXPECT_EQ(std::get<EntradaAsistente>(e.consola.entradas[1]).texto, "Hola, ¿qué pasa?");
    EXPECT_TRUE(e.consola.llamadas_abiertas.empty());
    ASSERT_TRUE(e.consola.cliente);
    EXPECT_EQ(e.consola.cliente->contexto.equipo, "PC-ANA");
    EXPECT_TRUE(e.consola.cliente->contexto.unix);
  });
  EXPECT_EQ(json_compacto(mensajes(0)), R"([{"content":[{"text":"hola","type":"text"}],"role":"user"}])");
}

// Three calls where the first waits: each card appears only when the one before is done;
// the answers go back in call order.
TEST_F(Agente, TarjetasUnaTrasOtra) {
  con_sesion("linux", [](const std::string& c) -> std::optional<SalidaComando> {
    if (c == "uname -a") return SalidaComando{"Linux pc 6.1\n", 0};
    return SalidaComando{"", 0};
  });
  proveedor({claude("Reviso.", {{"t1", "ejecutar_comando", "rm -rf /tmp/x"},
                                {"t2", "ejecutar_comando", "uname -a"},
                                {"t3", "ver_pantalla", ""}}),
             claude("Listo.")});
  pedir("limpia");
  ASSERT_TRUE(esperar_que([&] { return esperando() == 1; }));
  auto v = tarjetas();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].id, 1u);
  EXPECT_EQ(v[0].estado, EstadoComando::EsperandoAprobacion);
  EXPECT_EQ(v[0].motivo, "porque sí");
  EXPECT_TRUE(v[0].propuesto_por_ia);
  con_estado([](Estado& e) {
    EXPECT_EQ(e.consola.llamadas_abiertas, (std::vector<std::string>{"t1", "t2", "t3"}));
  });
  EXPECT_TRUE(ejecutados().empty());

  decide_proposal(estado_, *gui_, 1, Decision{Decision::Tipo::Ejecutar, "rm -rf /tmp/y"});
  decide_proposal(estado_, *gui_, 1, Decision{Decision::Tipo::Rechazar, ""});  // already decided: nothing
  // The second call runs on its own; the screenshot request waits.
  ASSERT_TRUE(esperar_que([&] { return tarjetas().size() == 3 && esperando() == 1; }));
  v = tarjetas();
  EXPECT_EQ(v[0].estado, EstadoComando::Hecho);
  EXPECT_EQ(v[0].editado, "rm -rf /tmp/y");
  EXPECT_EQ(v[1].estado, EstadoComando::Hecho);
  EXPECT_EQ(v[1].salida, "Linux pc 6.1\n");
  EXPECT_EQ(v[1].codigo_salida, 0);
  EXPECT_TRUE(v[2].pide_captura);
  EXPECT_EQ(ejecutados(), (std::vector<std::string>{"rm -rf /tmp/y", "uname -a"}));

  decide_proposal(estado_, *gui_, 3, Decision{Decision::Tipo::Ejecutar, ""});
  ASSERT_TRUE(esperar_que([&] { return libre(); }));
  v = tarjetas();
  EXPECT_EQ(v[2].estado, EstadoComando::Hecho);
  EXPECT_EQ(v[2].salida, "Todavía no hay imagen de la pantalla.");

  const JsonIA m = mensajes(1);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1]["role"], "assistant");
  EXPECT_EQ(
      json_compacto(m[2]),
      R"({"content":[{"content":"El técnico lo cambió a: rm -rf /tmp/y\n[código de salida 0; sin salida]",)"
      R"("is_error":false,"tool_use_id":"t1","type":"tool_result"},)"
      R"({"content":"[código de salida 0]\nLinux pc 6.1\n","is_error":false,"tool_use_id":"t2","type":"tool_result"},)"
      R"({"content":"No hay imagen de la pantalla todavía.","is_error":true,"tool_use_id":"t3","type":"tool_result"}],)"
      R"("role":"user"})");
  con_estado([](Estado& e) {
    EXPECT_EQ(std::get<EntradaAsistente>(e.consola.entradas.back()).texto, "Listo.");
    EXPECT_TRUE(e.consola.llamadas_abiertas.empty());
  });
}

TEST_F(Agente, CapturaAprobadaYComandoRechazado) {
  con_sesion("windows");
  {
    GuardaEstado g = lock_state(estado_);
    std::lock_guard l(g->remoto.imagen->m);
    g->remoto.imagen->imagen = ImagenRgba{2, 2, std::vector<std::uint8_t>(16, 100)};
  }
  proveedor({claude("", {{"t1", "ver_pantalla", ""}, {"t2", "ejecutar_comando", "Restart-Computer"}}),
             claude("ok")});
  pedir("mira");
  ASSERT_TRUE(esperar_que([&] { return esperando() == 1; }));
  decide_proposal(estado_, *gui_, 1, Decision{Decision::Tipo::Ejecutar, ""});
  ASSERT_TRUE(esperar_que([&] { return tarjetas().size() == 2 && esperando() == 1; }));
  decide_proposal(estado_, *gui_, 2, Decision{Decision::Tipo::Rechazar, ""});
  ASSERT_TRUE(esperar_que([&] { return libre(); }));
  const auto v = tarjetas();
  EXPECT_EQ(v[0].salida, "Captura enviada a la IA.");
  EXPECT_EQ(v[1].estado, EstadoComando::Rechazado);
  EXPECT_TRUE(ejecutados().empty());
  const JsonIA r = mensajes(1)[2]["content"];
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["is_error"], false);
  EXPECT_EQ(r[0]["content"][0],
            (JsonIA{{"type", "text"}, {"text", "Captura de la pantalla del equipo asistido."}}));
  EXPECT_EQ(r[0]["content"][1]["type"], "image");
  EXPECT_EQ(r[0]["content"][1]["source"]["data"].get<std::string>().substr(0, 4), "/9j/");
  EXPECT_EQ(json_compacto(r[1]),
            R"({"content":"El técnico rechazó el comando; no se ejecutó.","is_error":true,)"
            R"("tool_use_id":"t2","type":"tool_result"})");
}

TEST_F(Agente, TopeDePasos) {
  con_sesion("linux");
  std::vector<std::string> r;
  for (int i = 1; i <= 26; ++i)
    r.push_back(claude("", {{"p" + std::to_string(i), "ejecutar_comando", "pwd"}}));
  r.push_back(claude("sigo"));
  proveedor(r);
  pedir("revisa todo");
  ASSERT_TRUE(esperar_que([&] { return libre(); }, 60s));
  EXPECT_EQ(srv_->cuantas(), 26u);
  EXPECT_EQ(ejecutados().size(), 25u);
  con_estado([](Estado& e) {
    EXPECT_EQ(std::get<EntradaNota>(e.consola.entradas.back()).texto,
              "Se llegó al tope de 25 pasos con comandos. Escríbale a la IA para que siga.");
    ASSERT_TRUE(e.consola.cliente);
    EXPECT_EQ(e.consola.cliente->contexto.pendientes.size(), 1u);
  });
  // The owed answer opens the next request.
  pedir("sigue");
  ASSERT_TRUE(esperar_que([&] { return srv_->cuantas() == 27 && libre(); }));
  EXPECT_EQ(
      json_compacto(mensajes(26).back()),
      R"({"content":[{"content":"No se ejecutó: se llegó al tope de pasos; el técnico decidirá si sigue.",)"
      R"("is_error":true,"tool_use_id":"p26","type":"tool_result"},{"text":"sigue","type":"text"}],"role":"user"})");
}

// Stopping while a proposal waits: the card stops, the note follows, and every call of the
// interrupted reply is answered at the start of the next request, also one that had run.
TEST_F(Agente, DetenerYPedirDeNuevo) {
  con_sesion("linux");
  proveedor(
      {claude("", {{"a1", "ejecutar_comando", "ls"}, {"a2", "ejecutar_comando", "reboot"}}), claude("vale")});
  pedir("uno");
  ASSERT_TRUE(esperar_que([&] { return esperando() == 1; }));
  press_stop_assistant(en_);
  con_estado([](Estado& e) {
    EXPECT_FALSE(e.consola.ocupado);
    EXPECT_TRUE(e.consola.aprobaciones.empty());
    EXPECT_TRUE(e.consola.llamadas_abiertas.empty());
    EXPECT_FALSE(e.consola.tarea.has_value());
    EXPECT_EQ(std::get<EntradaNota>(e.consola.entradas.back()).texto, "Asistente detenido.");
  });
  const auto v = tarjetas();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].estado, EstadoComando::Hecho);  // ran on its own before the stop
  EXPECT_EQ(v[1].estado, EstadoComando::Detenido);
  decide_proposal(estado_, *gui_, 2, Decision{Decision::Tipo::Ejecutar, "reboot"});  // stale: nothing

  pedir("dos");
  ASSERT_TRUE(esperar_que([&] { return srv_->cuantas() == 2 && libre(); }));
  EXPECT_EQ(
      json_compacto(mensajes(1).back()),
      R"({"content":[{"content":"No se ejecutó: el técnico detuvo al asistente.","is_error":true,)"
      R"("tool_use_id":"a1","type":"tool_result"},{"content":"No se ejecutó: el técnico detuvo al asistente.",)"
      R"("is_error":true,"tool_use_id":"a2","type":"tool_result"},{"text":"dos","type":"text"}],"role":"user"})");
  EXPECT_EQ(ejecutados(), std::vector<std::string>{"ls"});
  // The stopped run wrote nothing after the note but the new request's entries.
  con_estado([](Estado& e) {
    const auto n = e.consola.entradas.size();
    EXPECT_EQ(std::get<EntradaUsuario>(e.consola.entradas[n - 2]).texto, "dos");
    EXPECT_EQ(std::get<EntradaAsistente>(e.consola.entradas[n - 1]).texto, "vale");
  });
}

// Stopping while a command that ran on its own waits for the assisted computer.
TEST_F(Agente, DetenerDuranteUnComando) {
  con_sesion("linux", [](const std::string&) { return std::nullopt; });
  proveedor({claude("", {{"b1", "ejecutar_comando", "df -h"}}), claude("bien")});
  pedir("disco");
  ASSERT_TRUE(esperar_que([&] { return ejecutados().size() == 1; }));
  press_stop_assistant(en_);
  EXPECT_EQ(tarjetas()[0].estado, EstadoComando::Detenido);
  pedir("otra vez");
  ASSERT_TRUE(esperar_que([&] { return srv_->cuantas() == 2 && libre(); }));
  EXPECT_EQ(mensajes(1).back()["content"][0]["tool_use_id"], "b1");
  EXPECT_EQ(mensajes(1).back()["content"][0]["content"], "No se ejecutó: el técnico detuvo al asistente.");
  EXPECT_EQ(tarjetas()[0].estado, EstadoComando::Detenido);
}

TEST_F(Agente, DeepSeekSinImagenesYHerramientaDesconocida) {
  con_sesion("linux");
  proveedor(
      {deepseek("", {{"c1", "ejecutar_comando", "ls /"}, {"c2", "ver_pantalla", ""}}), deepseek("ya", {})});
  pedir("mira esto", Proveedor::DeepSeek, std::string("\xff\xd8jpeg"));
  ASSERT_TRUE(esperar_que([&] { return libre(); }));
  con_estado([](Estado& e) {
    EXPECT_EQ(std::get<EntradaUsuario>(e.consola.entradas[0]).texto,
              "mira esto\n[captura de la pantalla adjunta]");
  });
  EXPECT_EQ(tarjetas().size(), 1u);  // no card for the tool DeepSeek was never offered
  const JsonIA primero = mensajes(0);
  EXPECT_EQ(json_compacto(primero[1]), R"({"content":"mira esto","role":"user"})");
  const JsonIA segundo = mensajes(1);
  ASSERT_EQ(segundo.size(), 5u);
  EXPECT_EQ(json_compacto(segundo[3]),
            R"({"content":"[código de salida 0]\nsalida de ls /\n","role":"tool","tool_call_id":"c1"})");
  EXPECT_EQ(json_compacto(segundo[4]),
            R"({"content":"Herramienta desconocida: ver_pantalla","role":"tool","tool_call_id":"c2"})");
  EXPECT_EQ(srv_->peticiones()[1].cuerpo.find("image"), std::string::npos);
}

TEST_F(Agente, HerramientaDesconocidaEnAnthropic) {
  con_sesion("linux");
  proveedor({claude("", {{"x1", "borrar_todo", ""}}), claude("perdón")});
  pedir("hola");
  ASSERT_TRUE(esperar_que([&] { return libre(); }));
  EXPECT_TRUE(tarjetas().empty());
  EXPECT_EQ(
      json_compacto(mensajes(1).back()),
      R"({"content":[{"content":"Herramienta desconocida: borrar_todo","is_error":true,"tool_use_id":"x1",)"
      R"("type":"tool_result"}],"role":"user"})");
}

TEST_F(Agente, FalloDelProveedorYNotasManuales) {
  con_sesion("linux", [](const std::string&) { return SalidaComando{"pc-ana\r\nsegunda\n", 0}; });
  proveedor({});  // every request gets 500
  submit_manual_command(en_, "hostname");
  ASSERT_TRUE(esperar_que([&] { return con_estado([](Estado& e) { return e.consola.notas.size() == 1; }); }));
  EXPECT_EQ(tarjetas()[0].estado, EstadoComando::Hecho);
  EXPECT_FALSE(tarjetas()[0].propuesto_por_ia);
  pedir("hola");
  ASSERT_TRUE(esperar_que([&] { return libre(); }));
  con_estado([](Estado& e) {
    EXPECT_EQ(std::get<EntradaNota>(e.consola.entradas.back()).texto,
              "Claude (Anthropic) está saturado o falló. Intente de nuevo en un momento.");
    EXPECT_TRUE(e.consola.notas.empty());
  });
  EXPECT_EQ(mensajes(0)[0]["content"][0]["text"],
            "(El técnico ejecutó manualmente: hostname → pc-ana / segunda)\n\nhola");
}

// A reset while a proposal waits aborts the run; nothing of it lands in the new panel.
TEST_F(Agente, ReinicioDuranteUnaEspera) {
  con_sesion("linux");
  proveedor({claude("", {{"r1", "ejecutar_comando", "shutdown now"}})});
  pedir("hola");
  ASSERT_TRUE(esperar_que([&] { return esperando() == 1; }));
  ManejadorTarea vieja = con_estado([](Estado& e) { return *e.consola.tarea; });
  con_estado([](Estado& e) { reset_assistant_state(e.consola); });
  ASSERT_TRUE(esperar_que([&] { return vieja.terminada(); }));
  decide_proposal(estado_, *gui_, 1, Decision{Decision::Tipo::Ejecutar, "shutdown now"});
  con_estado([](Estado& e) {
    EXPECT_TRUE(e.consola.entradas.empty());
    EXPECT_FALSE(e.consola.ocupado);
    EXPECT_EQ(e.consola.contador, 0u);
  });
  EXPECT_TRUE(ejecutados().empty());
}

TEST(TextoDeResultado, Formas) {
  struct Caso {
    SalidaComando s;
    std::optional<std::string> editado;
    const char* texto;
  };
  const Caso casos[] = {
      {{"", 1}, std::nullopt, "[código de salida 1; sin salida]"},
      {{" \n", 0}, std::nullopt, "[código de salida 0; sin salida]"},
      {{"  a\n", 0}, std::nullopt, "[código de salida 0]\n  a\n"},
      {{"La sesión ya terminó; no se ejecutó.", std::nullopt},
       std::nullopt,
       "[sin código de salida]\nLa sesión ya terminó; no se ejecutó."},
      {{"x", -3}, std::string("ls -l"), "El técnico lo cambió a: ls -l\n[código de salida -3]\nx"},
  };
  for (const auto& c : casos) EXPECT_EQ(command_result_text(c.s, c.editado), c.texto);
  EXPECT_EQ(compose_request_text({}, "hola"), "hola");
  EXPECT_EQ(compose_request_text({"a → b", "c → (sin salida)"}, "x"),
            "(El técnico ejecutó manualmente: a → b; c → (sin salida))\n\nx");
}

}  // namespace
}  // namespace kv
