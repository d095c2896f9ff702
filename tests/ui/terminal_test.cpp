// The terminal and assistant panel: its pure rules (output lines, card states, thumbnail
// sizes, texts), the writers behind its buttons, and the panel itself driven headless through
// the real per-frame update with mouse and key events, its items found in the test dump.
#include "ui/terminal.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <nlohmann/json.hpp>

#include "asistente/captura_ia.h"
#include "espera.h"
#include "panel_terminal.h"
#include "proto/mensaje.h"
#include "red/comandos.h"
#include "ui/campos.h"
#include "ui/entrada_ia.h"
#include "ui/tarjetas.h"

namespace kv::ui {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// ---- Pure rules -----------------------------------------------------------------------------

TEST(LineasDeSalida, CortesComoSeEspecifican) {
  using V = std::vector<std::string_view>;
  struct Caso {
    std::string_view salida;
    V lineas;
  };
  for (const Caso& c : {Caso{"", {}}, Caso{"a", {"a"}}, Caso{"a\n", {"a"}}, Caso{"a\r\nb\r\n", {"a", "b"}},
                        Caso{"a\n\nb", {"a", "", "b"}}, Caso{"\n", {""}}, Caso{"a\rb\n", {"a\rb"}},
                        Caso{"a\n\n", {"a", ""}}, Caso{"\r\n", {""}}})
    EXPECT_EQ(split_output_lines(c.salida), c.lineas) << c.salida;
}

std::string lineas(int n, std::string_view fin = "\n") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "l" + std::to_string(i) + std::string(fin);
  return s;
}

TEST(LineasDeSalida, CatorceSeVenEnterasYQuinceSeCortan) {
  const std::string catorce = lineas(14);
  EXPECT_EQ(visible_output(catorce, false), (SalidaVisible{catorce, 14, false}));
  const std::string quince = lineas(15, "\r\n");
  const SalidaVisible corta = visible_output(quince, false);
  EXPECT_EQ(corta.lineas, 15u);
  EXPECT_TRUE(corta.boton);
  EXPECT_EQ(corta.texto, "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\nl11\nl12\nl13\nl14");
  EXPECT_EQ(visible_output(quince, true), (SalidaVisible{quince, 15, true}));
}

ComandoConsola tarjeta(std::uint64_t id, EstadoComando estado,
                       std::optional<std::int32_t> codigo = std::nullopt, bool ia = true) {
  ComandoConsola c;
  c.id = id;
  c.texto = "cmd" + std::to_string(id);
  c.estado = estado;
  c.codigo_salida = codigo;
  c.propuesto_por_ia = ia;
  return c;
}

TEST(Tarjetas, TablaDeEstados) {
  using E = EstadoComando;
  struct Caso {
    E estado;
    std::optional<std::int32_t> codigo;
    EstadoVisible visto;
  };
  for (const Caso& c :
       {Caso{E::EsperandoAprobacion, {}, {"Esperando su aprobaci\u00f3n", 0xA16207, false}},
        Caso{E::Ejecutando, {}, {"Ejecutando\u2026", 0x5C6660, true}},
        Caso{E::Hecho, 0, {"Hecho", 0x0B5D29, false}}, Caso{E::Hecho, 1, {"C\u00f3digo 1", 0xB91C1C, false}},
        Caso{E::Hecho, -1073741510, {"C\u00f3digo -1073741510", 0xB91C1C, false}},
        Caso{E::Hecho, {}, {"Hecho", 0x5C6660, false}},
        Caso{E::Rechazado, {}, {"Rechazado", 0xB91C1C, false}},
        Caso{E::Detenido, {}, {"Detenido", 0x5C6660, false}}})
    EXPECT_EQ(command_status(tarjeta(1, c.estado, c.codigo)), c.visto) << int(c.estado);
  ComandoConsola t = tarjeta(1, E::Hecho, 0, false);
  EXPECT_EQ(card_title(t), "Usted");
  t.propuesto_por_ia = true;
  EXPECT_EQ(card_title(t), "La IA propone");
  t.pide_captura = true;
  EXPECT_EQ(card_title(t), "La IA pide ver la pantalla");
}

// On a computer that reports Windows every proposal waits, and its card says why.
TEST(Tarjetas, EnWindowsLaPropuestaDiceQuePorQueEspera) {
  using E = EstadoComando;
  const std::string_view nota =
      "En un equipo con Windows ning\u00fan comando corre solo: todos esperan su aprobaci\u00f3n.";
  ComandoConsola t = tarjeta(1, E::EsperandoAprobacion, {}, true);
  EXPECT_EQ(approval_note(t, false), nota);
  EXPECT_EQ(approval_note(t, true), std::nullopt);
  t.estado = E::Hecho;
  EXPECT_EQ(approval_note(t, false), std::nullopt);
  ComandoConsola propia = tarjeta(2, E::EsperandoAprobacion, {}, false);
  EXPECT_EQ(approval_note(propia, false), std::nullopt);
  ComandoConsola captura = tarjeta(3, E::EsperandoAprobacion, {}, true);
  captura.pide_captura = true;
  EXPECT_EQ(approval_note(captura, false), std::nullopt);
}

TEST(Miniatura, Tamanos) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  struct Caso {
    std::uint32_t w, h;
    P esperado;
  };
  for (const Caso& c : {Caso{1920, 1080, {160, 90}}, Caso{1568, 882, {160, 90}}, Caso{800, 1000, {80, 100}},
                        Caso{1280, 720, {160, 90}}, Caso{4000, 1, {160, 1}}, Caso{1, 4000, {1, 100}},
                        Caso{64, 48, {133, 100}}, Caso{1, 1, {100, 100}}, Caso{1366, 768, {160, 90}}})
    EXPECT_EQ(thumbnail_size(c.w, c.h), c.esperado) << c.w << "x" << c.h;
}

ImagenRgba imagen(std::uint32_t w, std::uint32_t h) {
  ImagenRgba img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::size_t i = 0; i < img.pixeles.size(); i += 4) {
    img.pixeles[i] = 200;
    img.pixeles[i + 1] = 40;
    img.pixeles[i + 2] = 90;
    img.pixeles[i + 3] = 255;
  }
  return img;
}

TEST(Miniatura, DeLaCapturaParaLaIA) {
  const auto jpeg = encode_for_assistant(imagen(1920, 1080));
  ASSERT_TRUE(jpeg);
  const auto mini = thumbnail_of(*jpeg);
  ASSERT_TRUE(mini);
  EXPECT_EQ(mini->ancho, 160u);
  EXPECT_EQ(mini->alto, 90u);
  const std::uint8_t* p = mini->pixeles.data() + (45 * 160 + 80) * 4;
  EXPECT_NEAR(p[0], 200, 4);
  EXPECT_NEAR(p[1], 40, 4);
  EXPECT_NEAR(p[2], 90, 4);
  EXPECT_EQ(p[3], 255);
  const auto retrato = thumbnail_of(*encode_for_assistant(imagen(800, 1000)));
  ASSERT_TRUE(retrato);
  EXPECT_EQ(std::pair(retrato->ancho, retrato->alto), std::pair(80u, 100u));
  EXPECT_FALSE(thumbnail_of("no es un jpeg"));
  EXPECT_FALSE(thumbnail_of(jpeg->substr(0, jpeg->size() / 2)));
}

TEST(EntradaIA, PistasYEnvios) {
  EXPECT_EQ(attach_hint(true, true), "DeepSeek no acepta im\u00e1genes");
  EXPECT_EQ(attach_hint(false, false), "Todav\u00eda no hay imagen de la pantalla");
  EXPECT_EQ(attach_hint(false, true),
            "Adjuntar la pantalla actual al siguiente mensaje (s\u00f3lo la ve la IA)");
  // (clic, perdió el foco, Intro, ocupado) → envío
  EXPECT_TRUE(submit_requested(true, false, false, true));
  EXPECT_TRUE(submit_requested(false, true, true, false));
  EXPECT_FALSE(submit_requested(false, true, true, true));
  EXPECT_FALSE(submit_requested(false, true, false, false));
  EXPECT_FALSE(submit_requested(false, false, true, false));
}

TEST(TextosDelPanel, TextosYAltoDeLaConversacion) {
  EXPECT_EQ(panel_heading("CAJA1\x07-CENTRO"), "Terminal \u00b7 CAJA1-CENTRO");
  EXPECT_EQ(shell_line(true).rfind("sh (Linux/macOS) \u00b7 ", 0), 0u);
  EXPECT_EQ(shell_line(false), "PowerShell (Windows) \u00b7 todos los comandos esperan su aprobaci\u00f3n.");
  EXPECT_NE(empty_hint(false).find("Ajustes \u2192 Asistente de IA"), std::string_view::npos);
  EXPECT_NE(empty_hint(true).find("\u00abla impresora no imprime\u00bb"), std::string_view::npos);
  EXPECT_EQ(assistant_caption(true), "IA \u00b7 DeepSeek");
  EXPECT_EQ(assistant_caption(false), "IA \u00b7 Claude (Anthropic)");
  EXPECT_EQ(conversation_height(600, false), 508);
  EXPECT_EQ(conversation_height(600, true), 458);
  EXPECT_EQ(conversation_height(150, true), 120);
}

// ---- The writers behind the buttons ---------------------------------------------------------

TEST(Ranura, CierraLaEdicionYDaLaDecision) {
  Edicion e{3, "editado"};
  EXPECT_FALSE(close_edit_for_slot(std::monostate{}, e));
  EXPECT_TRUE(e.texto);
  EXPECT_FALSE(close_edit_for_slot(DejarDeEditar{}, e));
  EXPECT_FALSE(e.texto);
  e.texto = "x";
  auto d = close_edit_for_slot(EjecutarPropuesta{3, "echo x"}, e);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, 3u);
  EXPECT_EQ(d->second.tipo, Decision::Tipo::Ejecutar);
  EXPECT_EQ(d->second.comando, "echo x");
  EXPECT_FALSE(e.texto);
  e.texto = "y";
  d = close_edit_for_slot(RechazarPropuesta{4}, e);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->second.tipo, Decision::Tipo::Rechazar);
  EXPECT_FALSE(e.texto);
}

TEST(Ranura, UnaPropuestaSeDecideUnaSolaVez) {
  auto estado = crear_estado();
  auto gui = std::make_shared<prueba::RepintadorFalso>();
  auto [tx, rx] = canal_unico<Decision>();
  lock_state(estado)->consola.aprobaciones.emplace(7, std::move(tx));
  Edicion e;
  carry_out_slot(EjecutarPropuesta{7, "ls"}, e, {estado, gui});
  carry_out_slot(RechazarPropuesta{7}, e, {estado, gui});  // a second click finds nothing
  EXPECT_TRUE(lock_state(estado)->consola.aprobaciones.empty());
  auto d = rx.recibir_bloqueando(1s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->tipo, Decision::Tipo::Ejecutar);
  EXPECT_EQ(d->comando, "ls");
  // A proposal stopped or reset meanwhile: nothing to send, nothing breaks.
  carry_out_slot(EjecutarPropuesta{8, "ls"}, e, {estado, gui});
}

// ---- The panel through the frame ------------------------------------------------------------

// A made-up technician session (its messages go to `salida`) with the panel open.
class Panel : public PanelTerminal {
 protected:
  void en_sesion(bool clave, bool windows = true, bool control = true) {
    app = crear({});
    abrir_panel(clave);
    auto [tx, rx] = cola<Mensaje>();
    salida = std::move(rx);
    GuardaEstado g = lock_state(app->estado_compartido);
    Sesion& s = instalar_tecnico(*g, std::move(tx), Permisos{control, true, true});
    s.nombre = "CONTA-PC";
    s.sistema = windows ? "windows" : "linux";
  }

  Receptor<Mensaje> salida;
};

TEST_F(Panel, SinClaveTodoEsUnComando) {
  en_sesion(false, false);
  app->modo_ia = true;  // held at false while no key is held
  cuadros();
  EXPECT_FALSE(app->modo_ia);
  EXPECT_TRUE(hay("campo_terminal"));
  EXPECT_FALSE(hay("modo_ia"));
  EXPECT_FALSE(hay("enviar_captura"));
  EXPECT_FALSE(hay("detener"));

  clic("campo_terminal");
  escribir("uname -a");
  tecla(kIntro);
  EXPECT_EQ(app->texto_terminal, "");
  auto m = salida.recibir_bloqueando(10s);
  ASSERT_TRUE(m);
  const auto* e = std::get_if<proto::Ejecutar>(&*m);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->comando, "uname -a");
  con_estado([](Estado& s) {
    ASSERT_EQ(s.consola.entradas.size(), 1u);
    const auto& c = std::get<ComandoConsola>(s.consola.entradas[0]);
    EXPECT_EQ(c.texto, "uname -a");
    EXPECT_EQ(c.id, 1u);
    EXPECT_FALSE(c.propuesto_por_ia);
  });
  // The assisted computer answers; the card shows what it said.
  deliver_command_result(app->estado_compartido, {e->id, "Linux conta-pc 6.1.0", 0});
  ASSERT_TRUE(prueba::esperar_que(
      [&] {
        return con_estado([](Estado& s) {
          return std::get<ComandoConsola>(s.consola.entradas[0]).estado == EstadoComando::Hecho;
        });
      },
      10s));
  EXPECT_EQ(command_status(con_estado([](Estado& s) {
              return std::get<ComandoConsola>(s.consola.entradas[0]);
            })).texto,
            "Hecho");
  // The field got the focus back for the next command.
  cuadros();
  EXPECT_EQ(volcado()["activa"], "campo_terminal");
}

TEST_F(Panel, SoloVerNoOfreceElCampoDeComandos) {
  for (const bool clave : {false, true}) {
    SCOPED_TRACE(clave);
    en_sesion(clave, true, false);
    cuadros();
    ASSERT_TRUE(hay("campo_terminal"));
    // The field takes neither the focus nor text, and the send button does nothing.
    clic("campo_terminal");
    EXPECT_NE(volcado()["activa"], "campo_terminal");
    escribir("uname -a");
    tecla(kIntro);
    EXPECT_EQ(app->texto_terminal, "");
    app->texto_terminal = "uname -a";
    clic("enviar_terminal");
    EXPECT_EQ(app->texto_terminal, "uname -a");
    EXPECT_TRUE(con_estado([](Estado& s) { return s.consola.entradas.empty(); }));
    EXPECT_FALSE(salida.intentar_recibir());
  }
}

TEST_F(Panel, TextoEnBlancoNoSeEnvia) {
  en_sesion(true);
  cuadros();
  clic("campo_terminal");
  escribir("   ");
  tecla(kIntro);
  clic("enviar_terminal");
  EXPECT_EQ(app->texto_terminal, "   ");
  EXPECT_TRUE(con_estado([](Estado& s) { return s.consola.entradas.empty(); }));
}

TEST_F(Panel, MientrasLaIATrabajaSoloCorrenComandos) {
  en_sesion(true);
  con_estado([&](Estado& s) {
    s.consola.ocupado = true;
    s.consola.tarea = lanzar(rt.ejecutor(), "espera", []() -> Tarea<void> { co_await dormir(1h); }());
  });
  cuadros();
  EXPECT_TRUE(hay("detener"));
  clic("campo_terminal");
  escribir("hola");
  tecla(kIntro);
  clic("enviar_terminal");  // disabled while the assistant works
  EXPECT_EQ(app->texto_terminal, "hola");
  EXPECT_TRUE(con_estado([](Estado& s) { return s.consola.entradas.empty(); }));

  clic("modo_comando");
  EXPECT_FALSE(app->modo_ia);
  clic("enviar_terminal");
  EXPECT_EQ(app->texto_terminal, "");
  con_estado([](Estado& s) {
    ASSERT_EQ(s.consola.entradas.size(), 1u);
    EXPECT_EQ(std::get<ComandoConsola>(s.consola.entradas[0]).texto, "hola");
  });
}

// What a paste into the command field runs: its lines and tabs as they were, or nothing at all
// when it holds what the field could not show; never the lines glued together.
TEST_F(Panel, LoPegadoCorreComoSeVeONoSePega) {
  en_sesion(false, false);
  cuadros();
  struct Caso {
    const char* nombre;
    std::string portapapeles;
    std::optional<std::string> corre;  // none: refused
  };
  const Caso casos[] = {
      {"saltos, CRLF y tabuladores", "echo uno\tdos\necho tres\r\necho cuatro",
       "echo uno\tdos\necho tres\necho cuatro"},
      {"dos l\u00edneas", "touch ~/a\ntouch ~/b", "touch ~/a\ntouch ~/b"},
      {"un CR solo", "touch ~/a\rtouch ~/b", "touch ~/a\ntouch ~/b"},
      {"salto al final", "ls -la\n", "ls -la"},
      {"Escape",
       "echo uno\tdos\necho tres\r\necho \"cuatro\x1b"
       "cinco\"",
       std::nullopt},
      {"DEL, que el campo guardar\u00eda", "ls\x7f", std::nullopt},
      {"C1", "ls \u0085-la", std::nullopt},
      {"campana", "echo \a", std::nullopt},
      {"car\u00e1cter de formato", "ls\u200b -la", std::nullopt},
      {"no es UTF-8", "ls \xff", std::nullopt},
  };
  auto tarjetas = [&] { return con_estado([](Estado& s) { return s.consola.entradas.size(); }); };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    clic("campo_terminal");
    pegar(c.portapapeles);
    EXPECT_EQ(hay("pegado_rechazado"), !c.corre);
    if (!c.corre) {
      EXPECT_EQ(app->texto_terminal, "");
      EXPECT_EQ(texto("pegado_rechazado"), TEXTO_PEGADO_RECHAZADO);
    }
    const std::size_t antes = tarjetas();
    tecla(kIntro);
    if (!c.corre) {
      // Nothing was entered: no card, so nothing goes out.
      EXPECT_EQ(tarjetas(), antes);
      EXPECT_TRUE(hay("pegado_rechazado"));  // until the field is taken up again
      continue;
    }
    EXPECT_FALSE(hay("pegado_rechazado"));
    ASSERT_EQ(tarjetas(), antes + 1);
    // The card shows what runs, line by line.
    con_estado(
        [&](Estado& s) { EXPECT_EQ(std::get<ComandoConsola>(s.consola.entradas.back()).texto, *c.corre); });
    // The command goes out from the network runtime.
    const auto m = salida.recibir_bloqueando(10s);
    ASSERT_TRUE(m);
    const auto* e = std::get_if<proto::Ejecutar>(&*m);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->comando, *c.corre);
  }
  EXPECT_FALSE(salida.intentar_recibir());
}

// The field is as many lines high as its text, up to its limit; the conversation gives way.
TEST_F(Panel, ElCampoCreceConSusLineas) {
  en_sesion(true);
  cuadros();
  const float campo = alto("campo_terminal"), conversacion = alto("conversacion");
  EXPECT_EQ(campo, 38);
  clic("campo_terminal");
  pegar("l\u00ednea uno\nl\u00ednea dos\nl\u00ednea tres");
  cuadros();
  EXPECT_EQ(app->texto_terminal, "l\u00ednea uno\nl\u00ednea dos\nl\u00ednea tres");  // a question too
  const float linea = tam::kCuerpo;
  EXPECT_NEAR(alto("campo_terminal"), campo + 2 * linea, 0.5);
  EXPECT_NEAR(alto("conversacion"), conversacion - 2 * linea, 0.5);
  pegar(std::string(20, '\n'));
  cuadros();
  EXPECT_NEAR(alto("campo_terminal"), campo + (MAX_LINEAS_CAMPO - 1) * linea, 0.5);
  // A refused paste: the line that says so takes its room from the conversation too.
  clic("conversacion");
  app->texto_terminal.clear();
  clic("campo_terminal");
  pegar("a\x1b");
  cuadros();
  ASSERT_TRUE(hay("pegado_rechazado"));
  EXPECT_FLOAT_EQ(alto("campo_terminal"), campo);
  EXPECT_NEAR(alto("conversacion") + alto("pegado_rechazado") + 8, conversacion, 0.5);
}

// A waiting proposal with its channel in `aprobaciones`.
ReceptorUnico<Decision> proponer(Estado& s, ComandoConsola c) {
  auto [tx, rx] = canal_unico<Decision>();
  s.consola.aprobaciones.emplace(c.id, std::move(tx));
  s.consola.contador = std::max(s.consola.contador, c.id);
  s.consola.entradas.emplace_back(std::move(c));
  return std::move(rx);
}

// A proposal with characters that would not show: the card and its editor show the mark in
// their place, so what runs after an edit is what the editor showed; the editor takes pasted
// lines and tabs, grows with them, and refuses what would not show.
TEST_F(Panel, ElEditorMuestraLoQueCorre) {
  en_sesion(true);
  ReceptorUnico<Decision> rx;
  con_estado([&](Estado& s) {
    ComandoConsola c = tarjeta(1, EstadoComando::EsperandoAprobacion);
    c.texto = "echo a\r\necho \x1b[0m";
    rx = proponer(s, std::move(c));
  });
  cuadros();
  const std::string visto = "echo a\ufffd\necho \ufffd[0m";
  EXPECT_EQ(texto("tarjeta_1_comando"), visto);
  clic("tarjeta_1_editar");
  EXPECT_EQ(app->edicion.texto, visto);
  const float dos_lineas = alto("tarjeta_1_editor");
  clic("tarjeta_1_editor");
  ImGui::GetIO().KeyCtrl = true;  // Ctrl+End: the end of the whole text
  tecla(kFin);
  ImGui::GetIO().KeyCtrl = false;
  pegar("\tuno\r\ndos");
  EXPECT_EQ(app->edicion.texto, visto + "\tuno\ndos");
  cuadros();
  EXPECT_NEAR(alto("tarjeta_1_editor"), dos_lineas + tam::kMono, 0.5);
  EXPECT_FALSE(hay("tarjeta_1_pegado_rechazado"));
  pegar(" \x1b[31m");
  EXPECT_EQ(app->edicion.texto, visto + "\tuno\ndos");
  EXPECT_TRUE(hay("tarjeta_1_pegado_rechazado"));
  clic("tarjeta_1_ejecutar_editado");
  const auto d = rx.recibir_bloqueando(1s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->comando, visto + "\tuno\ndos");
}

TEST_F(Panel, AprobarEditarYRechazarDesdeLasTarjetas) {
  en_sesion(true);
  std::vector<ReceptorUnico<Decision>> rx;
  con_estado([&](Estado& s) {
    for (std::uint64_t id = 1; id <= 4; ++id) {
      ComandoConsola c = tarjeta(id, EstadoComando::EsperandoAprobacion);
      c.pide_captura = id == 4;
      rx.push_back(proponer(s, std::move(c)));
    }
  });
  cuadros();
  EXPECT_FALSE(hay("tarjeta_4_editar"));  // a screenshot request is sent or refused

  clic("tarjeta_1_ejecutar");
  auto d = rx[0].recibir_bloqueando(1s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->tipo, Decision::Tipo::Ejecutar);
  EXPECT_EQ(d->comando, "cmd1");
  clic("tarjeta_1_ejecutar");  // clicked again before the task moved it on: nothing
  EXPECT_EQ(con_estado([](Estado& s) { return s.consola.aprobaciones.size(); }), 3u);

  clic("tarjeta_2_editar");
  ASSERT_TRUE(hay("tarjeta_2_editor"));
  clic("tarjeta_2_cancelar");
  EXPECT_FALSE(hay("tarjeta_2_editor"));
  EXPECT_FALSE(app->edicion.texto);
  EXPECT_TRUE(hay("tarjeta_2_ejecutar"));
  EXPECT_EQ(con_estado([](Estado& s) { return s.consola.aprobaciones.count(2); }), 1u);

  clic("tarjeta_2_editar");
  clic("tarjeta_2_editor");
  tecla(kFin);
  escribir(" -Force");
  EXPECT_EQ(app->edicion.texto, "cmd2 -Force");
  clic("tarjeta_2_ejecutar_editado");
  d = rx[1].recibir_bloqueando(1s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->comando, "cmd2 -Force");
  EXPECT_FALSE(app->edicion.texto);

  clic("tarjeta_3_rechazar");
  d = rx[2].recibir_bloqueando(1s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->tipo, Decision::Tipo::Rechazar);

  clic("tarjeta_4_enviar_captura");
  d = rx[3].recibir_bloqueando(1s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->tipo, Decision::Tipo::Ejecutar);
  EXPECT_EQ(d->comando, "");
  EXPECT_TRUE(con_estado([](Estado& s) { return s.consola.aprobaciones.empty(); }));
}

TEST_F(Panel, SalidaLargaVerTodoVerMenosYCopiar) {
  en_sesion(true);
  con_estado([](Estado& s) {
    ComandoConsola corta = tarjeta(1, EstadoComando::Hecho, 0, false);
    corta.salida = lineas(14);
    ComandoConsola larga = tarjeta(2, EstadoComando::Hecho, 0, false);
    larga.salida = lineas(15);
    s.consola.entradas = {corta, larga};
  });
  cuadros();
  EXPECT_FALSE(hay("tarjeta_1_ver_todo"));
  ASSERT_TRUE(hay("tarjeta_2_ver_todo"));
  const float cortada = alto("tarjeta_2_salida");
  clic("tarjeta_2_ver_todo");
  EXPECT_TRUE(app->salidas_completas.contains(2));
  cuadros();
  EXPECT_GT(alto("tarjeta_2_salida"), cortada);
  clic("tarjeta_2_ver_todo");
  EXPECT_FALSE(app->salidas_completas.contains(2));
  const float linea = (alto("tarjeta_2_salida") - 16) / 14;

  // A long output (12 KB) is shown whole, beyond any formatting buffer of the toolkit.
  con_estado([](Estado& s) {
    std::string larga;
    for (int i = 0; i < 400; ++i) larga += "l\u00ednea de la salida " + std::to_string(1000 + i) + "\n";
    std::get<ComandoConsola>(s.consola.entradas[1]).salida = larga;
  });
  app->salidas_completas.insert(2);
  cuadros();
  EXPECT_GT(alto("tarjeta_2_salida"), 399 * linea);
  app->salidas_completas.clear();
  con_estado([](Estado& s) { std::get<ComandoConsola>(s.consola.entradas[1]).salida = lineas(15); });
  cuadros();

  EXPECT_FALSE(hay("tarjeta_2_copiar"));
  mover("tarjeta_2_salida");
  cuadros();
  ASSERT_TRUE(hay("tarjeta_2_copiar"));
  clic("tarjeta_2_copiar");
  EXPECT_STREQ(ImGui::GetClipboardText(), lineas(15).c_str());
}

TEST_F(Panel, DetenerParaAlAsistenteYNoAlTecnico) {
  en_sesion(true);
  ReceptorUnico<Decision> espera;
  con_estado([&](Estado& s) {
    s.consola.entradas.emplace_back(tarjeta(1, EstadoComando::Hecho, 0));
    s.consola.entradas.emplace_back(tarjeta(2, EstadoComando::Ejecutando, {}, false));
    s.consola.entradas.emplace_back(tarjeta(3, EstadoComando::Ejecutando));
    espera = proponer(s, tarjeta(4, EstadoComando::EsperandoAprobacion));
    s.consola.ocupado = true;
    s.consola.llamadas_abiertas = {"t3", "t4"};
    s.consola.tarea = lanzar(rt.ejecutor(), "espera", []() -> Tarea<void> { co_await dormir(1h); }());
  });
  cuadros();
  clic("tarjeta_4_editar");
  ASSERT_TRUE(app->edicion.texto);
  ASSERT_TRUE(hay("detener"));

  clic("detener");
  EXPECT_FALSE(app->edicion.texto);
  EXPECT_FALSE(hay("detener"));
  con_estado([](Estado& s) {
    const Consola& c = s.consola;
    EXPECT_FALSE(c.ocupado);
    EXPECT_FALSE(c.tarea);
    EXPECT_TRUE(c.aprobaciones.empty());
    EXPECT_TRUE(c.llamadas_abiertas.empty());
    ASSERT_EQ(c.entradas.size(), 5u);
    EXPECT_EQ(std::get<ComandoConsola>(c.entradas[0]).estado, EstadoComando::Hecho);
    EXPECT_EQ(std::get<ComandoConsola>(c.entradas[1]).estado, EstadoComando::Ejecutando);  // the technician's
    EXPECT_EQ(std::get<ComandoConsola>(c.entradas[2]).estado, EstadoComando::Detenido);
    EXPECT_EQ(std::get<ComandoConsola>(c.entradas[3]).estado, EstadoComando::Detenido);
    EXPECT_EQ(std::get<EntradaNota>(c.entradas[4]).texto, "Asistente detenido.");
  });
  // The dropped channel reads as a refusal.
  EXPECT_FALSE(espera.recibir_bloqueando(1s));
  EXPECT_FALSE(hay("tarjeta_4_ejecutar"));
}

TEST_F(Panel, UnReinicioOlvidaLaEdicionYLasSalidasAbiertas) {
  en_sesion(true);
  ReceptorUnico<Decision> rx;
  con_estado([&](Estado& s) { rx = proponer(s, tarjeta(1, EstadoComando::EsperandoAprobacion)); });
  cuadros();
  clic("tarjeta_1_editar");
  app->salidas_completas.insert(1);
  ASSERT_TRUE(app->edicion.texto);
  // A new session: the console is emptied and its ids start again; the new card 1 waits too.
  con_estado([&](Estado& s) {
    reset_assistant_state(s.consola);
    rx = proponer(s, tarjeta(1, EstadoComando::EsperandoAprobacion));
  });
  cuadros();
  EXPECT_FALSE(app->edicion.texto);
  EXPECT_TRUE(app->salidas_completas.empty());
  EXPECT_TRUE(hay("tarjeta_1_ejecutar"));
  EXPECT_FALSE(hay("tarjeta_1_editor"));
}

TEST_F(Panel, CapturaAdjuntaMiniaturaYQuitar) {
  en_sesion(true);
  cuadros();
  clic("enviar_captura");  // no picture yet: nothing
  EXPECT_FALSE(app->adjunto);
  const float sin_adjunto = alto("conversacion");

  con_estado([](Estado& s) {
    std::lock_guard l(s.remoto.imagen->m);
    s.remoto.imagen->imagen = imagen(1920, 1080);
  });
  app->ajustes.ia.proveedor = Proveedor::DeepSeek;
  cuadros();
  clic("enviar_captura");  // DeepSeek takes no pictures
  EXPECT_FALSE(app->adjunto);

  app->ajustes.ia.proveedor = Proveedor::Claude;
  cuadros();
  clic("enviar_captura");
  ASSERT_TRUE(app->adjunto);
  const std::string jpeg = app->adjunto->jpeg;
  ASSERT_TRUE(thumbnail_of(jpeg));
  EXPECT_EQ(ui.tex.buscar(TEXTURA_ADJUNTO), app->adjunto->miniatura);
  EXPECT_TRUE(hay("miniatura"));
  EXPECT_EQ(alto("conversacion"), sin_adjunto - 50);
  clic("enviar_captura");  // disabled while one is attached
  EXPECT_EQ(app->adjunto->jpeg, jpeg);

  clic("quitar_captura");
  EXPECT_FALSE(app->adjunto);
  EXPECT_FALSE(ui.tex.buscar(TEXTURA_ADJUNTO));
  cuadros();
  EXPECT_EQ(alto("conversacion"), sin_adjunto);
}

TEST_F(Panel, LaCapturaSeQuedaConUnComandoYSeVaConLaPregunta) {
  en_sesion(true);
  con_estado([](Estado& s) {
    std::lock_guard l(s.remoto.imagen->m);
    s.remoto.imagen->imagen = imagen(640, 400);
  });
  cuadros();
  attach_screenshot(*app);
  ASSERT_TRUE(app->adjunto);
  app->modo_ia = false;
  app->texto_terminal = "  dir  ";
  ASSERT_TRUE(std::holds_alternative<ComandoManual>(take_submission(*app)));
  EXPECT_TRUE(app->adjunto);
  app->modo_ia = true;
  app->texto_terminal = " mira ";
  const Envio e = take_submission(*app);
  const auto* p = std::get_if<PreguntaIA>(&e);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->texto, "mira");
  EXPECT_TRUE(p->captura);
  EXPECT_FALSE(app->adjunto);
  EXPECT_FALSE(ui.tex.buscar(TEXTURA_ADJUNTO));
  EXPECT_EQ(app->texto_terminal, "");
}

TEST_F(Panel, CerrarNoTocaLaConversacion) {
  en_sesion(true);
  con_estado([](Estado& s) { s.consola.entradas.emplace_back(EntradaUsuario{"hola"}); });
  cuadros();
  clic("cerrar_terminal");
  EXPECT_FALSE(app->terminal_abierta);
  cuadros();
  EXPECT_FALSE(hay("campo_terminal"));
  EXPECT_EQ(con_estado([](Estado& s) { return s.consola.entradas.size(); }), 1u);
}

// The most vertices one draw call of the last frame reaches: from its vertex offset to the
// next offset, or to the end of its list. Its 16-bit indices name 65,536 at most; past that
// they wrap around and what follows is not drawn.
std::size_t mayor_tramo_de_vertices() {
  const ImDrawData* d = ImGui::GetDrawData();
  std::size_t mayor = 0;
  for (int n = 0; d && n < d->CmdListsCount; ++n) {
    const ImDrawList& l = *d->CmdLists[n];
    for (int i = 0; i < l.CmdBuffer.Size; ++i) {
      const unsigned desde = l.CmdBuffer[i].VtxOffset;
      unsigned hasta = unsigned(l.VtxBuffer.Size);
      for (int j = i + 1; j < l.CmdBuffer.Size; ++j)
        if (l.CmdBuffer[j].VtxOffset != desde) {
          hasta = l.CmdBuffer[j].VtxOffset;
          break;
        }
      mayor = std::max<std::size_t>(mayor, hasta - desde);
    }
  }
  return mayor;
}

// Long texts at the end of the list, each partly in sight: the whole output of a command
// (`seq` up to the kept limit, with its note) open, an output of one line of that length, and
// an answer of the assistant of 60 KB. Each frame fits what its draw calls can name.
TEST_F(Panel, TextosLargosCabenEnSusDibujos) {
  static_assert(sizeof(ImDrawIdx) == 2);
  en_sesion(true);
  std::string numeros;
  for (int i = 1; numeros.size() < 24576; ++i) numeros += std::to_string(i) + "\n";
  numeros.resize(24576);
  numeros += "\n[\u2026 salida recortada: 108894 bytes en total]";
  std::string palabras;
  while (palabras.size() < 60000) palabras += "palabra ";
  const std::string una_linea(24576, 'x');
  auto ultima = [&](EntradaConsola e) {
    con_estado([&](Estado& s) { s.consola.entradas = {EntradaUsuario{"hola"}, std::move(e)}; });
    cuadros(4);
  };
  ComandoConsola c = tarjeta(1, EstadoComando::Hecho, 0, false);
  c.salida = numeros;
  app->salidas_completas.insert(1);
  ultima(c);
  ASSERT_TRUE(hay("tarjeta_1_salida_vista"));
  EXPECT_LE(mayor_tramo_de_vertices(), 65536u);
  c.salida = una_linea;
  ultima(c);
  EXPECT_FALSE(hay("tarjeta_1_ver_todo"));
  EXPECT_LE(mayor_tramo_de_vertices(), 65536u);
  ultima(EntradaAsistente{palabras});
  EXPECT_LE(mayor_tramo_de_vertices(), 65536u);
}

TEST_F(Panel, LaListaSigueAbajoCuandoCrece) {
  en_sesion(true);
  con_estado([](Estado& s) {
    for (std::uint64_t id = 1; id <= 8; ++id) {
      ComandoConsola c = tarjeta(id, EstadoComando::Hecho, 0, false);
      c.salida = lineas(5);
      s.consola.entradas.emplace_back(std::move(c));
    }
  });
  cuadros(4);
  auto visible = [&](const std::string& zona) {
    const json z = zonas();
    const float fondo = z["conversacion"][1].get<float>() + z["conversacion"][3].get<float>();
    return z.contains(zona) && z[zona][1].get<float>() + z[zona][3].get<float>() <= fondo + 0.5f;
  };
  EXPECT_TRUE(visible("tarjeta_8_salida"));
  con_estado([](Estado& s) {
    ComandoConsola c = tarjeta(9, EstadoComando::Hecho, 0, false);
    c.salida = lineas(5);
    s.consola.entradas.emplace_back(std::move(c));
  });
  cuadros(4);
  EXPECT_TRUE(visible("tarjeta_9_salida"));
}

}  // namespace
}  // namespace kv::ui
