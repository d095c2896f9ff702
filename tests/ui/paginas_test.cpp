// The main window's pages and periphery: history search and counts, naming outcomes, the
// settings page's texts, the transferred-files list and the demonstration scenes; the frame
// rules run headless through the real per-frame update.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <fstream>

#include "base/codigo.h"
#include "cuadro.h"
#include "estado/local.h"
#include "plataforma/carpetas.h"
#include "ui/ajustes_pagina.h"
#include "ui/demo.h"
#include "ui/formatos.h"
#include "ui/historial.h"
#include "ui/nombrar.h"
#include "ui/pagina.h"
#include "ui/transferencias.h"
#include "volcado_cuadro.h"

namespace kv::ui {
namespace {

using namespace std::chrono_literals;

Conexion entrada(std::string id, std::string equipo, std::string alias, std::string codigo = "") {
  Conexion c;
  c.id = std::move(id);
  c.equipo = std::move(equipo);
  c.alias = std::move(alias);
  c.codigo = std::move(codigo);
  return c;
}

std::string leer(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// ---------------------------------------------------------------------------------------------
// Page frames.

TEST(Paginas, AnchosYAlturaDelArea) {
  for (float maximo : {500.0f, 440.0f, 560.0f}) EXPECT_EQ(ancho_pagina(500, maximo), 404.0f);
  EXPECT_EQ(ancho_pagina(1000, 500), 500.0f);
  EXPECT_EQ(ancho_pagina(1000, 440), 440.0f);
  EXPECT_EQ(ancho_pagina(1000, 560), 560.0f);
  EXPECT_EQ(alto_desplazable(150), 120.0f);  // a short page still gets 120 points
  EXPECT_EQ(alto_desplazable(500), 420.0f);
}

// ---------------------------------------------------------------------------------------------
// History search and counts.

TEST(Historial, BusquedaPorNombreEquipoOCodigo) {
  const Conexion c = entrada("id", "CAJA1-CENTRO", "Caja 1 \u2014 Sucursal \u00c1REA", "Kq7-Zt3-M9b-Hn4");
  struct Caso {
    const char* busqueda;
    bool coincide;
  } casos[] = {
      {"caja 1", true},  {"  CENTRO ", true}, {"sucursal \u00e1rea", true},  // alias, lower-cased
      {"kq7-zt3", true}, {"KQ7ZT3M9B", true}, {"zt3-m9bhn4", true},          // with or without hyphens
      {"bodega", false}, {"kq7 zt3", false},
  };
  for (const auto& k : casos)
    EXPECT_EQ(history_matches_search(c, normalizar_busqueda(k.busqueda)), k.coincide) << k.busqueda;
  EXPECT_EQ(normalizar_busqueda("   "), "");  // only spaces: no search at all
}

TEST(Historial, LineasDeCuentaYDeFila) {
  EXPECT_EQ(linea_conteo(0, 0, false), "0 equipos. Pulse uno para conectarse.");
  EXPECT_EQ(linea_conteo(1, 1, false), "1 equipo. Pulse uno para conectarse.");
  EXPECT_EQ(linea_conteo(5, 5, false), "5 equipos. Pulse uno para conectarse.");
  EXPECT_EQ(linea_conteo(2, 7, true), "2 de 7");

  const LlavePublica k = demo_key(9);
  const std::string codigo = format_code(derive_short_code(k, 0));
  Conexion c = entrada(address_text(k), "CONTA-PC", "Oficina contabilidad");
  EXPECT_EQ(linea_equipo(c), "CONTA-PC \u00b7 " + codigo);  // the code comes from the id
  c.alias = "CONTA-PC";
  EXPECT_EQ(linea_equipo(c), codigo);
  c.alias = "   ";
  EXPECT_EQ(linea_equipo(c), codigo);

  c.ultima = 86400 * 365;
  c.veces = 1;
  const std::string fecha = format_local_date(std::int64_t(c.ultima));
  EXPECT_EQ(linea_ultima(c), "\u00daltima: " + fecha + " \u00b7 1 vez");
  c.veces = 2;
  c.recordado = true;
  EXPECT_EQ(linea_ultima(c), "\u00daltima: " + fecha + " \u00b7 2 veces \u00b7 acceso recordado");
}

// ---------------------------------------------------------------------------------------------
// Naming outcome.

TEST(Nombrar, EscapeGanaAIntroYALosBotones) {
  using R = ResultadoNombrar;
  struct Caso {
    bool omitir, guardar, intro, escape;
    R r;
  } casos[] = {
      {false, false, false, false, R::Seguir}, {true, false, false, false, R::Omitir},
      {false, true, false, false, R::Guardar}, {false, false, true, false, R::Guardar},
      {false, false, true, true, R::Omitir},   {false, true, false, true, R::Omitir},
  };
  for (const auto& k : casos) EXPECT_EQ(decidir_nombrar(k.omitir, k.guardar, k.intro, k.escape), k.r);
}

TEST(Nombrar, PistaDelCampo) {
  const std::vector<Conexion> h = {entrada("a", "LAPTOP-GERENCIA", ""), entrada("b", "", "")};
  EXPECT_EQ(pista_nombrar(h, "a"), "LAPTOP-GERENCIA");
  EXPECT_EQ(pista_nombrar(h, "b"), "Nombre");
  EXPECT_EQ(pista_nombrar(h, "c"), "Nombre");
}

// ---------------------------------------------------------------------------------------------
// Settings page texts.

TEST(Ajustes, FraseDePermisos) {
  struct Caso {
    Permisos p;
    const char* frase;
  } casos[] = {
      {{false, false, false}, "s\u00f3lo ver"},
      {{false, false, true}, "ver y portapapeles"},
      {{true, true, false}, "ver, control y archivos"},
      {{true, true, true}, "ver, control, archivos y portapapeles"},
  };
  for (const auto& k : casos) EXPECT_EQ(frase_permisos(k.p), k.frase);
}

TEST(Ajustes, CodigoDeAccesoConVariante0) {
  const LlavePublica k = demo_key(1);
  EXPECT_EQ(codigo_de_acceso(address_text(k)), format_code(derive_short_code(k, 0)));
  EXPECT_EQ(codigo_de_acceso("no es una direcci\u00f3n"), "");
  EXPECT_EQ(aviso_inicio_automatico("No se pudo escribir."),
            "No se pudo cambiar el inicio autom\u00e1tico: No se pudo escribir.");
}

// ---------------------------------------------------------------------------------------------
// Transferred files.

TEST(Transferencias, LimpiarDejaLasQueSiguen) {
  std::vector<Transferencia> v(3);
  v[0].nombre = "a";
  v[0].terminado = true;
  v[1].nombre = "b";
  v[2].nombre = "c";
  v[2].terminado = true;
  v[2].error = "fall\u00f3";
  clear_finished_transfers(v);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].nombre, "b");
}

TEST(Transferencias, FraccionYTextoDelProgreso) {
  EXPECT_EQ(transfer_fraction(0, 0), 0.0f);  // nothing announced: an empty bar
  EXPECT_EQ(transfer_fraction(5, 10), 0.5f);
  EXPECT_EQ(transfer_fraction(20, 10), 1.0f);
  EXPECT_EQ(transfer_fraction(19500000, 52000000), 0.375f);
  EXPECT_EQ(transfer_progress_text(19500000, 52000000), "18.6 MB de 49.6 MB");
}

// ---------------------------------------------------------------------------------------------
// Demonstration scenes.

TEST(Escenas, QueEligeCadaLista) {
  struct Caso {
    const char* lista;
    EscenasDemo e;
  } casos[] = {
      {"", {}},
      {"terminal,ia", {.ia = true, .terminal = true}},
      {"terminal, ia", {.terminal = true}},  // " ia" is not exactly "ia"
      {"ia", {.ia = true}},
      {",ia,", {.ia = true}},
      {"media", {}},
      {"historial-sesion", {.lista_historial = true, .historial = true, .sesion = true}},
      {"recientes", {.lista_historial = true}},
      {"nombrar", {.lista_historial = true, .nombrar = true}},
      {"ajustes,ia,accesos", {.ia = true, .accesos = true, .ajustes = true}},
      {"ayuda,solicitud,archivos", {.solicitud = true, .archivos = true, .ayuda = true}},
  };
  for (const auto& k : casos) EXPECT_EQ(elegir_escenas(k.lista), k.e) << k.lista;
}

class EscenasDemoCuadro : public Cuadro {
 protected:
  std::unique_ptr<Aplicacion> en_captura(std::string lista) {
    setenv("KIVOTEL_CAPTURA", (dir_.ruta() / "c.png").c_str(), 1);
    return crear({.captura = (dir_.ruta() / "c.png").string(), .demo = std::move(lista)});
  }
};

TEST_F(EscenasDemoCuadro, ContenidoDeTodas) {
  const std::uint64_t antes = unix_now();
  auto app = en_captura("terminal,accesos,solicitud,nombrar,archivos,ajustes,ayuda,historial,sesion,ia");
  const std::uint64_t despues = unix_now();

  EXPECT_EQ(app->clave_api, std::optional<std::string>(kClaveDemo));
  EXPECT_EQ(kClaveDemo.size(), 16u);
  EXPECT_TRUE(kClaveDemo.starts_with("sk-ant-"));
  EXPECT_TRUE(app->demo_terminal);
  EXPECT_TRUE(app->ajustes_abierto && app->ayuda_abierta && app->historial_abierto);
  EXPECT_EQ(app->ajustes.tecnico, kTecnicoDemo);

  // History: seven entries, their codes derived from their ids, three days apart.
  const auto& h = app->ajustes.historial;
  ASSERT_EQ(h.size(), 7u);
  const char* equipos[] = {"CAJA1-CENTRO", "CONTA-PC",  "LAPTOP-GERENCIA", "DESKTOP-7F2K9QL",
                           "CAJA2-CENTRO", "RECEPCION", "DESKTOP-QA81"};
  const std::uint32_t veces[] = {14, 6, 3, 2, 9, 1, 1};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(h[i].equipo, equipos[i]);
    EXPECT_EQ(h[i].veces, veces[i]);
    EXPECT_EQ(h[i].recordado, i == 0);
    auto k = decode_address_text(h[i].id);
    ASSERT_TRUE(k);
    EXPECT_EQ(h[i].codigo, format_code(derive_short_code(*k, 0)));
    EXPECT_GE(h[i].ultima, antes - i * 259200 - 3600);
    EXPECT_LE(h[i].ultima, despues - i * 259200 - 3600);
    EXPECT_EQ(h[i].ultima - h[i].primera, 2592000u);
  }
  EXPECT_EQ(h[0].alias, "Caja 1 \u2014 Sucursal Centro");
  EXPECT_EQ(h[2].alias, "");
  ASSERT_TRUE(app->nombrar_conexion);
  EXPECT_EQ(*app->nombrar_conexion, (std::pair{h[2].id, std::string("LAPTOP-GERENCIA")}));

  ASSERT_TRUE(app->demo_sesion);
  EXPECT_EQ(app->demo_sesion->first, kTecnicoDemo);
  EXPECT_NEAR(std::chrono::duration<double>(Reloj::now() - app->demo_sesion->second).count(), 754, 5);

  GuardaEstado g = lock_state(app->estado_compartido);
  // Terminal: five entries, the last one a proposal waiting for the technician.
  ASSERT_EQ(g->consola.entradas.size(), 5u);
  EXPECT_EQ(std::get<EntradaUsuario>(g->consola.entradas[0]).texto,
            "La impresora de la caja no imprime los tickets, revisa por qu\u00e9.");
  const auto& hecho = std::get<ComandoConsola>(g->consola.entradas[2]);
  EXPECT_EQ(hecho.salida, "Name      : Spooler\nStatus    : Stopped\nStartType : Automatic");
  EXPECT_EQ(hecho.codigo_salida, 0);
  EXPECT_EQ(hecho.estado, EstadoComando::Hecho);
  const auto& propuesta = std::get<ComandoConsola>(g->consola.entradas[4]);
  EXPECT_EQ(propuesta.texto, "Start-Service Spooler");
  EXPECT_EQ(propuesta.id, 2u);
  EXPECT_TRUE(propuesta.propuesto_por_ia);
  EXPECT_FALSE(propuesta.codigo_salida);
  EXPECT_EQ(propuesta.estado, EstadoComando::EsperandoAprobacion);
  {
    std::lock_guard l(g->remoto.imagen->m);
    const auto& img = g->remoto.imagen->imagen;
    ASSERT_TRUE(img);
    EXPECT_EQ(img->ancho, 1280u);
    EXPECT_EQ(img->alto, 720u);
    const std::uint8_t* p = &img->pixeles[(30 * 1280 + 100) * 4];
    EXPECT_EQ((std::array{p[0], p[1], p[2], p[3]}), (std::array<std::uint8_t, 4>{20, 10, 120, 255}));
  }
  // Two remembered technicians with different keys and the given distances in time.
  ASSERT_EQ(g->accesos.size(), 2u);
  EXPECT_NE(g->accesos[0].llave, g->accesos[1].llave);
  EXPECT_EQ(g->accesos[0].ultimo - g->accesos[0].desde, 40 * 86400u - 5 * 3600u);
  EXPECT_EQ(g->accesos[1].ultimo - g->accesos[1].desde, 12 * 86400u - 6 * 3600u);
  EXPECT_EQ(g->accesos[0].permisos, (Permisos{true, true, true}));
  EXPECT_EQ(g->accesos[1].permisos, (Permisos{false, true, false}));
  // A request without an answer channel.
  ASSERT_TRUE(g->solicitud);
  EXPECT_FALSE(g->solicitud->respuesta);
  EXPECT_EQ(g->solicitud->codigo, kCodigoSolicitudDemo);
  EXPECT_EQ(g->solicitud->tecnico, kTecnicoDemo);
  // One received file, finished; one being sent.
  ASSERT_EQ(g->transferencias.size(), 2u);
  EXPECT_TRUE(g->transferencias[0].recibido && g->transferencias[0].terminado);
  EXPECT_FALSE(g->transferencias[1].recibido || g->transferencias[1].terminado);
  ASSERT_EQ(g->chat.size(), 3u);
  EXPECT_TRUE(g->chat[1].propio);
  EXPECT_EQ(g->chat[2].hora, "10:43");
}

TEST_F(EscenasDemoCuadro, SinListaSoloElNombreYUnHistorialVacio) {
  std::filesystem::create_directories(dir_.config());
  std::ofstream(dir_.config() / "ajustes.json") << R"({"tecnico": "Ana", "historial": [{"id": "x"}]})";
  auto app = en_captura("");
  EXPECT_TRUE(app->ajustes.historial.empty());
  EXPECT_EQ(app->ajustes.tecnico, kTecnicoDemo);
  EXPECT_FALSE(app->nombrar_conexion || app->demo_sesion || app->clave_api);
  cuadro(*app);
  EXPECT_EQ(leer(dir_.config() / "ajustes.json"), R"({"tecnico": "Ana", "historial": [{"id": "x"}]})");
}

TEST_F(EscenasDemoCuadro, CadaArranqueDaOtrasLlaves) {
  auto a = en_captura("recientes");
  auto b = en_captura("recientes");
  EXPECT_FALSE(a->historial_abierto);  // "recientes" only fills the entries
  ASSERT_EQ(a->ajustes.historial.size(), 7u);
  EXPECT_NE(a->ajustes.historial[0].id, b->ajustes.historial[0].id);
}

TEST_F(Cuadro, EscenasSinModoCapturaNoSeLlenan) {
  auto app = crear({.demo = "historial,nombrar,ia"});
  EXPECT_FALSE(app->historial_abierto);
  EXPECT_FALSE(app->nombrar_conexion);
  EXPECT_FALSE(app->clave_api);
}

// ---------------------------------------------------------------------------------------------
// Frame rules of the history and naming dialogs.

void pulsar(int tecla, bool abajo) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[tecla == 41 ? ImGuiKey_Escape : ImGuiKey_Enter] = tecla;
  io.KeysDown[tecla] = abajo;
}
constexpr int kEscape = 41, kIntro = 40;

TEST_F(Cuadro, HistorialNoSeCierraConEscapeMientrasSeEdita) {
  auto app = crear({});
  app->ajustes.historial = {entrada("a", "PC-A", "")};
  app->historial_abierto = true;
  app->renombrando = std::pair{std::string("a"), std::string()};
  cuadro(*app);
  pulsar(kEscape, true);
  cuadro(*app);
  pulsar(kEscape, false);
  cuadro(*app);
  EXPECT_TRUE(app->historial_abierto);
  EXPECT_TRUE(app->renombrando);
  app->renombrando.reset();
  app->por_quitar = "a";
  pulsar(kEscape, true);
  cuadro(*app);
  EXPECT_TRUE(app->historial_abierto);
  app->por_quitar.reset();
  pulsar(kEscape, false);
  cuadro(*app);
  pulsar(kEscape, true);
  cuadro(*app);
  EXPECT_FALSE(app->historial_abierto);
}

TEST_F(Cuadro, ResultadosDelHistorial) {
  auto app = crear({});
  app->ajustes.historial = {entrada("a", "PC-A", ""), entrada("b", "PC-B", ""), entrada("a", "PC-A2", "")};
  app->historial_abierto = true;
  app->renombrando = std::pair{std::string("a"), std::string()};

  apply_history_outcomes(*app, {.renombrar = std::pair{std::string("a"), std::string(70, 'x')}});
  EXPECT_EQ(app->ajustes.historial[0].alias, std::string(60, 'x'));  // cut to 60 and saved
  EXPECT_NE(leer(dir_.config() / "ajustes.json").find(std::string(60, 'x')), std::string::npos);
  EXPECT_FALSE(app->renombrando);

  app->por_quitar = "b";
  apply_history_outcomes(*app, {.quitar = std::string()});  // "No"
  EXPECT_EQ(app->ajustes.historial.size(), 3u);
  EXPECT_FALSE(app->por_quitar);
  apply_history_outcomes(*app, {.quitar = std::string("a")});  // every entry with that id
  ASSERT_EQ(app->ajustes.historial.size(), 1u);
  EXPECT_EQ(app->ajustes.historial[0].id, "b");
  EXPECT_EQ(leer(dir_.config() / "ajustes.json").find("PC-A"), std::string::npos);

  apply_history_outcomes(*app, {.conectar = std::pair{std::string("Kq7-Zt3-M9b-Hn4"), std::string("b")}});
  EXPECT_EQ(app->campo_codigo, "Kq7-Zt3-M9b-Hn4");
  EXPECT_EQ(app->destino_elegido->second, "b");
  EXPECT_FALSE(app->historial_abierto);
}

class NombrarCuadro : public Cuadro {
 protected:
  std::unique_ptr<Aplicacion> con_pregunta(std::string texto) {
    auto app = crear({});
    app->ajustes.historial = {entrada("a", "LAPTOP-GERENCIA", "Gerencia")};
    app->nombrar_conexion = std::pair{std::string("a"), std::move(texto)};
    cuadro(*app);  // the field asks for the focus
    cuadro(*app);  // and has it
    return app;
  }
};

TEST_F(NombrarCuadro, IntroGuardaRecortado) {
  auto app = con_pregunta("  Caja nueva  ");
  pulsar(kIntro, true);
  cuadro(*app);
  pulsar(kIntro, false);
  EXPECT_FALSE(app->nombrar_conexion);
  EXPECT_EQ(app->ajustes.historial[0].alias, "Caja nueva");
}

TEST_F(NombrarCuadro, EscapeGanaAIntroEnElMismoCuadro) {
  auto app = con_pregunta("Otro nombre");
  pulsar(kIntro, true);
  pulsar(kEscape, true);
  cuadro(*app);
  pulsar(kIntro, false);
  pulsar(kEscape, false);
  EXPECT_FALSE(app->nombrar_conexion);
  EXPECT_EQ(app->ajustes.historial[0].alias, "Gerencia");
  EXPECT_FALSE(std::filesystem::exists(dir_.config() / "ajustes.json"));  // nothing saved on skip
}

TEST_F(NombrarCuadro, SinTeclasSigueAbiertoConLoEscrito) {
  auto app = con_pregunta("a medias");
  cuadro(*app);
  ASSERT_TRUE(app->nombrar_conexion);
  EXPECT_EQ(app->nombrar_conexion->second, "a medias");
}

TEST_F(Cuadro, GuardarElNombreDelEquipoBorraElAlias) {
  auto app = crear({});
  app->ajustes.historial = {entrada("a", "LAPTOP-GERENCIA", "Gerencia")};
  std::optional<std::pair<std::string, std::string>> pendiente;
  apply_naming_outcome(app->ajustes, pendiente, {"a", " LAPTOP-GERENCIA "}, ResultadoNombrar::Guardar);
  EXPECT_EQ(app->ajustes.historial[0].alias, "");
  app->ajustes.historial[0].alias = "Gerencia";
  apply_naming_outcome(app->ajustes, pendiente, {"a", ""}, ResultadoNombrar::Guardar);
  EXPECT_EQ(app->ajustes.historial[0].alias, "");  // an empty name clears it too
  apply_naming_outcome(app->ajustes, pendiente, {"a", "x"}, ResultadoNombrar::Seguir);
  EXPECT_EQ(pendiente, (std::pair{std::string("a"), std::string("x")}));
  // An entry that is gone: nothing changes.
  apply_naming_outcome(app->ajustes, pendiente, {"zz", "Nuevo"}, ResultadoNombrar::Guardar);
  EXPECT_EQ(app->ajustes.historial.size(), 1u);
  EXPECT_EQ(app->ajustes.historial[0].alias, "");
}

TEST_F(Cuadro, AjustesGuardanElNombreAlCerrarConEscape) {
  auto app = crear({});
  app->ajustes_abierto = true;
  cuadro(*app);
  app->ajustes.tecnico = "Mar\u00eda";
  pulsar(kEscape, true);
  cuadro(*app);
  pulsar(kEscape, false);
  EXPECT_FALSE(app->ajustes_abierto);
  EXPECT_NE(leer(dir_.config() / "ajustes.json").find("\"tecnico\": \"Mar\u00eda\""), std::string::npos);
}

TEST_F(Cuadro, CajaDeArchivosEnElInicio) {
  auto app = crear({});
  {
    GuardaEstado g = lock_state(app->estado_compartido);
    g->transferencias = demo_transfers();
    Transferencia vacio;
    vacio.nombre = "vac\u00edo.bin";
    vacio.recibido = true;
    Transferencia fallo;
    fallo.nombre = "roto\x07.txt";
    fallo.terminado = true;
    fallo.error = "el archivo cambi\u00f3 mientras se enviaba";
    g->transferencias.push_back(vacio);
    g->transferencias.push_back(fallo);
  }
  for (int i = 0; i < 3; ++i) cuadro(*app);  // the list's area settles on its content
  EXPECT_EQ(lock_state(app->estado_compartido)->transferencias.size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// Clicked and typed where the frame drew it.

TEST_F(CuadroVolcado, EscapeEnElNombreDelTecnicoCierraYGuardaLoEscrito) {
  auto app = crear({});
  app->ajustes.tecnico = "Ana";
  app->ajustes_abierto = true;
  cuadro(*app);
  cuadro(*app);  // the dialog becomes the topmost one
  ASSERT_TRUE(clic(*app, "campo_tecnico"));
  escribir(*app, " G\u00f3mez");
  EXPECT_EQ(app->ajustes.tecnico, "Ana G\u00f3mez");
  tecla(*app, kEscape);
  EXPECT_FALSE(app->ajustes_abierto);
  EXPECT_EQ(app->ajustes.tecnico, "Ana G\u00f3mez");
  EXPECT_NE(leer(dir_.config() / "ajustes.json").find("\"tecnico\": \"Ana G\u00f3mez\""), std::string::npos);
}

// In the compact window the notices stand above the message field and "Terminar sesión",
// never over them.
TEST_F(CuadroVolcado, AvisosSobreLosControlesDeLaVentanaCompacta) {
  auto app = asistido();
  ImGui::GetIO().DisplaySize = ImVec2(360, 460);
  for (const char* t :
       {"Se copi\u00f3 el texto.", "No se pudo enviar: el archivo cambi\u00f3 mientras se enviaba"})
    lock_state(app->estado_compartido)->avisos.push_back({t, Reloj::now(), AVISO_ADVERTENCIA});
  cuadro(*app);
  cuadro(*app);
  ASSERT_TRUE(zonas().contains("terminar_sesion") && zonas().contains("campo_chat"));
  const float boton =
      std::min(zonas()["terminar_sesion"][1].get<float>(), zonas()["campo_chat"][1].get<float>());
  ImGuiWindow* w = ImGui::FindWindowByName("avisos");
  ASSERT_TRUE(w && w->Active);
  // The frames end 8 points above the button (the area's 8-point padding holds their shadows).
  EXPECT_LE(w->Pos.y + w->Size.y - 8, boton - 8);
  EXPECT_GT(w->Pos.y, 0);
  // The home view keeps its corner: 38 points from the bottom.
  lock_state(app->estado_compartido)->sesion_entrante.reset();
  ImGui::GetIO().DisplaySize = ImVec2(880, 500);
  cuadro(*app);
  cuadro(*app);
  EXPECT_EQ(w->Pos.y + w->Size.y, 500 - 38 + 8);
}

// Each row as the person reads it, newest on top: a received file under the name it was
// stored under, a refused one with its reason, one still on its way.
TEST_F(CuadroVolcado, CajaDeArchivosDiceLoQueCadaFilaMuestra) {
  auto app = crear({});
  auto fila = [](std::string nombre, bool recibido, bool terminado, std::optional<std::string> error = {}) {
    Transferencia t;
    t.nombre = std::move(nombre);
    t.recibido = recibido;
    t.terminado = terminado;
    t.error = std::move(error);
    t.total = 2048;
    t.hecho = terminado ? 2048 : 1024;
    if (recibido) t.ruta = "/tmp/" + t.nombre;
    return t;
  };
  lock_state(app->estado_compartido)->transferencias = {
      fila("informe.pdf", true, true),
      fila("informe (2).pdf", true, true),
      fila("grande.bin", false, true, "el otro equipo no tiene espacio suficiente en el disco"),
      fila("lento.bin", false, false),
  };
  ImGui::GetIO().DisplaySize = ImVec2(880, 900);  // as the window grows to its content
  for (int i = 0; i < 3; ++i) cuadro(*app);
  EXPECT_EQ(texto("fila_archivo_0"), "Enviado \u00b7 lento.bin \u00b7 1 KB de 2 KB");
  EXPECT_EQ(texto("fila_archivo_1"),
            "Enviado \u00b7 grande.bin \u00b7 el otro equipo no tiene espacio suficiente en el disco");
  EXPECT_EQ(texto("fila_archivo_2"), "Recibido \u00b7 informe (2).pdf \u00b7 2 KB \u00b7 Abrir");
  EXPECT_EQ(texto("fila_archivo_3"), "Recibido \u00b7 informe.pdf \u00b7 2 KB \u00b7 Abrir");
}

// In a narrow window a long name and a long reason are cut to the list's width, never drawn
// past its edge where nobody can read them; the dump still holds the whole row.
TEST_F(CuadroVolcado, CajaDeArchivosEstrechaRecortaNombreYMotivo) {
  auto app = crear({});
  Transferencia t;
  t.nombre = "informe trimestral de ventas y gastos del departamento comercial.pdf";
  t.error = "no se pudo guardar: el disco de destino no admite archivos de ese tamaño";
  t.terminado = true;
  lock_state(app->estado_compartido)->transferencias = {t};
  ImGui::GetIO().DisplaySize = ImVec2(560, 900);
  for (int i = 0; i < 3; ++i) cuadro(*app);
  EXPECT_EQ(texto("fila_archivo_0"), "Enviado \u00b7 " + t.nombre + " \u00b7 " + *t.error);
  const json lista = zonas()["##lista_archivos"], fila = zonas()["fila_archivo_0"];
  EXPECT_GT(fila[2].get<float>(), 0.5f * lista[2].get<float>());
  EXPECT_LE(fila[0].get<float>() + fila[2].get<float>(), lista[0].get<float>() + lista[2].get<float>());
}

// Ten thousand rows: the box keeps its 110 points and lays out only the rows in view, the
// newest first.
TEST_F(CuadroVolcado, CajaDeArchivosConDiezMilFilas) {
  auto app = crear({});
  {
    GuardaEstado g = lock_state(app->estado_compartido);
    for (int i = 1; i <= 10000; ++i) {
      Transferencia t;
      t.nombre = i == 1 ? "x.txt" : "x (" + std::to_string(i) + ").txt";
      t.recibido = t.terminado = true;
      t.ruta = "/tmp/" + t.nombre;
      g->transferencias.push_back(std::move(t));
    }
  }
  ImGui::GetIO().DisplaySize = ImVec2(880, 900);  // as the window grows to its content
  for (int i = 0; i < 3; ++i) cuadro(*app);
  EXPECT_EQ(texto("fila_archivo_0"), "Recibido \u00b7 x (10000).txt \u00b7 0 B \u00b7 Abrir");
  int filas = 0;
  const json textos = volcado()["textos"];
  for (auto it = textos.begin(); it != textos.end(); ++it) filas += it.key().starts_with("fila_archivo_");
  EXPECT_GE(filas, 4);
  EXPECT_LE(filas, 6);
  EXPECT_LE(zonas()["##lista_archivos"][3].get<float>(), 110.0f);
}

TEST_F(CuadroVolcado, CajaDeArchivosLimpiaALaDerechaYAbreLaCarpeta) {
  // A stand-in for xdg-open that writes down what it was asked to open.
  const std::filesystem::path bin = dir_.ruta() / "bin", abierto = dir_.ruta() / "abierto";
  std::filesystem::create_directories(bin);
  {
    std::ofstream f(bin / "xdg-open");
    f << "#!/bin/sh\nprintf %s \"$1\" > " << abierto << ".tmp && mv " << abierto << ".tmp " << abierto
      << "\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  prueba::usar_entorno({{"PATH", bin.string() + ":" + path}});

  auto app = crear({});
  lock_state(app->estado_compartido)->transferencias = demo_transfers();
  for (int i = 0; i < 3; ++i) cuadro(*app);
  // From the right: clearing at the right end, the folder to its left.
  ASSERT_TRUE(zonas().contains("carpeta_recibidos") && zonas().contains("limpiar_archivos"));
  EXPECT_LT(centro("carpeta_recibidos").x, centro("limpiar_archivos").x);
  EXPECT_EQ(centro("carpeta_recibidos").y, centro("limpiar_archivos").y);

  const std::filesystem::path carpeta = received_files_folder();
  ASSERT_FALSE(std::filesystem::exists(carpeta));
  ASSERT_TRUE(clic(*app, "carpeta_recibidos"));
  EXPECT_TRUE(
      prueba::esperar_que([&] { return std::filesystem::exists(abierto); }, std::chrono::seconds(30)));
  EXPECT_EQ(leer(abierto), carpeta.string());
  EXPECT_TRUE(std::filesystem::is_directory(carpeta));

  ASSERT_TRUE(clic(*app, "limpiar_archivos"));
  {
    GuardaEstado g = lock_state(app->estado_compartido);
    ASSERT_EQ(g->transferencias.size(), 1u);  // the one still running stays
    EXPECT_FALSE(g->transferencias[0].terminado);
  }
  prueba::usar_entorno({{"PATH", path}});
}

}  // namespace
}  // namespace kv::ui
