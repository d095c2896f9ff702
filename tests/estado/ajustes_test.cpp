/*
 * Tests the settings record: its exact JSON layout, which texts the reader accepts or rejects,
 * defaults on a missing or invalid file, file modes, capture mode, history order with its
 * 500-entry cap, alias renaming, and migration of the old recent list into the history. They also
 * cover the directory URL and effective model choices and how the reader holds up against deep
 * nesting and random mutation. Tests that touch the disk use the config() folder of an
 * EntornoPrueba, where ajustes.json lives. The recientes list is read but never written, so
 * comparisons after a round trip clear it first.
 */
#include "estado/ajustes.h"

#include <gtest/gtest.h>

#include "../apoyo/entorno_prueba.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using prueba::EntornoPrueba;

// This is what a default record writes: empty strings, empty history, and the default provider
// with no model.
const char* const kVacio =
    "{\n"
    "  \"tecnico\": \"\",\n"
    "  \"historial\": [],\n"
    "  \"directorio\": \"\",\n"
    "  \"ia\": {\n"
    "    \"proveedor\": \"Claude\",\n"
    "    \"modelo\": \"\"\n"
    "  }\n"
    "}";

const char* const kCompleto =
    "{\n"
    "  \"tecnico\": \"Ana \\\"la\\\" técnica\\\\\\n\\u0001\",\n"
    "  \"historial\": [\n"
    "    {\n"
    "      \"id\": \"47pjoycnsrfmxikm95jh13y88e8qnhzu5kungjpxyepgt7a8krpy\",\n"
    "      \"codigo\": \"bh3-FYL-GDQ-Pg6\",\n"
    "      \"equipo\": \"Oficina\",\n"
    "      \"alias\": \"Caja ñ\",\n"
    "      \"primera\": 1700000000,\n"
    "      \"ultima\": 18446744073709551615,\n"
    "      \"veces\": 4294967295,\n"
    "      \"recordado\": true\n"
    "    },\n"
    "    {\n"
    "      \"id\": \"b\",\n"
    "      \"codigo\": \"\",\n"
    "      \"equipo\": \"\",\n"
    "      \"alias\": \"\",\n"
    "      \"primera\": 0,\n"
    "      \"ultima\": 0,\n"
    "      \"veces\": 0,\n"
    "      \"recordado\": false\n"
    "    }\n"
    "  ],\n"
    "  \"directorio\": \"https://dir.ejemplo\",\n"
    "  \"ia\": {\n"
    "    \"proveedor\": \"DeepSeek\",\n"
    "    \"modelo\": \"deepseek-chat\"\n"
    "  }\n"
    "}";

Ajustes completo() {
  Ajustes a;
  a.tecnico = "Ana \"la\" técnica\\\n\x01";
  a.historial = {
      {"47pjoycnsrfmxikm95jh13y88e8qnhzu5kungjpxyepgt7a8krpy", "bh3-FYL-GDQ-Pg6", "Oficina", "Caja ñ",
       1700000000, UINT64_MAX, UINT32_MAX, true},
      {"b", "", "", "", 0, 0, 0, false},
  };
  a.directorio = "https://dir.ejemplo";
  a.ia = {Proveedor::DeepSeek, "deepseek-chat"};
  return a;
}

TEST(AjustesTest, FormaExactaDelArchivo) {
  EXPECT_EQ(settings_json(Ajustes{}), kVacio);
  EXPECT_EQ(settings_json(completo()), kCompleto);
}

TEST(AjustesTest, IdaYVuelta) {
  auto a = parse_settings(kCompleto);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, completo());
  auto v = parse_settings(kVacio);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Ajustes{});
}

TEST(AjustesTest, RecientesSeLeenPeroNoSeEscriben) {
  Ajustes a;
  a.recientes = {{"x", "PC", "c"}};
  EXPECT_EQ(settings_json(a), kVacio);
  // Entries may be objects or positional arrays; a missing third element leaves codigo empty.
  auto leido = parse_settings(R"({"recientes":[{"id":"x","nombre":"PC","codigo":"c"},["y","Otro"]]})");
  ASSERT_TRUE(leido);
  ASSERT_EQ(leido->recientes.size(), 2u);
  EXPECT_EQ(leido->recientes[0], (Reciente{"x", "PC", "c"}));
  EXPECT_EQ(leido->recientes[1], (Reciente{"y", "Otro", ""}));
}

TEST(AjustesTest, LecturasAceptadas) {
  struct Caso {
    const char* texto;
    Ajustes esperado;
  };
  Ajustes con_otro;
  con_otro.ia.proveedor = Proveedor::Otro;
  Ajustes deepseek;
  deepseek.ia.proveedor = Proveedor::DeepSeek;
  Ajustes nombre;
  nombre.tecnico = "Luis";
  Ajustes arreglo;
  arreglo.tecnico = "Eva";
  arreglo.historial = {{"i", "c", "", "", 0, 0, 0, false}};
  arreglo.ia = {Proveedor::Claude, "m"};
  // Provider names match case-sensitively, and unknown ones become Otro. A provider may also be
  // written as a one-key object or a one-element array, and the whole record may be a positional
  // array.
  const Caso casos[] = {
      {"{}", Ajustes{}},
      {" \n{ } \n", Ajustes{}},
      {R"({"tecnico":"Luis","desconocido":[1,{"a":2}]})", nombre},
      {R"({"ia":{"proveedor":"claude"}})", con_otro},
      {R"({"ia":{"proveedor":"Gemini"}})", con_otro},
      {R"({"ia":{"proveedor":{"DeepSeek":null}}})", deepseek},
      {R"({"ia":["DeepSeek"]})", deepseek},
      {R"(["Eva",[["i","c"]],"",["Claude","m"]])", arreglo},
      {R"({"tecnico":"Luis","ia":{"modelo":"","x":{"x":1}}})", nombre},
  };
  for (const auto& c : casos) {
    auto a = parse_settings(c.texto);
    ASSERT_TRUE(a) << c.texto;
    EXPECT_EQ(*a, c.esperado) << c.texto;
  }
}

TEST(AjustesTest, LecturasRechazadas) {
  // Rejected: truncated or trailing text, a top level that is neither object nor array, and
  // duplicate keys at any depth, even under unknown keys. Also rejected are wrong types including
  // null, negative, fractional or exponent numbers, values above 64 or 32 bits, and extra array
  // elements. So are a provider object with two keys or a non-null value, and invalid UTF-8, lone
  // surrogates or raw control characters in strings.
  const char* const casos[] = {
      "",
      "{",
      "{} x",
      "[]x",
      "null",
      "\"texto\"",
      R"({"tecnico":"a","tecnico":"b"})",
      R"({"historial":[{"id":"a","id":"b"}]})",
      R"({"ia":{"modelo":"a","modelo":"a"}})",
      R"({"x":{"y":1,"y":2}})",
      R"({"tecnico":1})",
      R"({"tecnico":null})",
      R"({"historial":{}})",
      R"({"historial":[{"veces":-1}]})",
      R"({"historial":[{"primera":1.0}]})",
      R"({"historial":[{"primera":1e3}]})",
      R"({"historial":[{"ultima":18446744073709551616}]})",
      R"({"historial":[{"veces":4294967296}]})",
      R"({"historial":[{"recordado":1}]})",
      R"({"historial":[["a","b","c","d",1,2,3,true,"extra"]]})",
      R"(["a",[],"",{},[],"extra"])",
      R"({"ia":{"proveedor":1}})",
      R"({"ia":{"proveedor":{"Claude":null,"DeepSeek":null}}})",
      R"({"ia":{"proveedor":{"Claude":1}}})",
      "{\"tecnico\":\"\xff\"}",
      "{\"tecnico\":\"\\ud800\"}",
      "{\"tecnico\":\"a\x01\"}",
  };
  for (const char* c : casos) EXPECT_FALSE(parse_settings(c).has_value()) << c;
}

TEST(AjustesTest, ArchivoAusenteOInvalidoDaLosValoresPorDefectoYSeConservaHastaGuardar) {
  EntornoPrueba entorno;
  const fs::path ruta = entorno.config() / "ajustes.json";
  EXPECT_EQ(load_settings(), Ajustes{});
  // The duplicate key makes the file invalid. Loading returns defaults but leaves the bytes alone
  // until save_settings replaces them.
  prueba::escribir_todo(ruta, R"({"tecnico":"a","tecnico":"b"})");
  EXPECT_EQ(load_settings(), Ajustes{});
  EXPECT_EQ(prueba::leer_todo(ruta), R"({"tecnico":"a","tecnico":"b"})");
  save_settings(completo());
  EXPECT_EQ(prueba::leer_todo(ruta), kCompleto);
  EXPECT_EQ(load_settings(), completo());
}

TEST(AjustesTest, PrimerGuardadoCreaLaCarpetaPrivada) {
  EntornoPrueba entorno;
  save_settings(Ajustes{});
  const fs::path ruta = entorno.config() / "ajustes.json";
  EXPECT_EQ(prueba::leer_todo(ruta), kVacio);
  // The first save creates the config folder with mode 0700 and the file with 0600.
  EXPECT_EQ(prueba::modo(entorno.config()), 0700u);
  EXPECT_EQ(prueba::modo(ruta), 0600u);
  // No temporary file is left behind.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(entorno.config())) ++n;
  EXPECT_EQ(n, 1u);
}

TEST(AjustesTest, ModoCapturaNoEscribe) {
  EntornoPrueba entorno;
  // KIVOTEL_CAPTURA set even to an empty value turns off writing, yet renaming still changes the
  // record in memory.
  entorno.poner("KIVOTEL_CAPTURA", "");
  save_settings(completo());
  Ajustes a = completo();
  rename_history_entry(a, "b", "nuevo");
  EXPECT_EQ(a.historial[1].alias, "nuevo");
  EXPECT_FALSE(fs::exists(entorno.config() / "ajustes.json"));
}

TEST(AjustesTest, OrdenYLimiteDelHistorial) {
  Ajustes a;
  // 501 entries: ultima 1..499 once, and 1000 three times (ties) placed among them.
  for (std::uint64_t i = 1; i <= 498; ++i)
    a.historial.push_back({"e" + std::to_string(i), "", "", "", 0, i, 1, false});
  a.historial.insert(a.historial.begin() + 10, {"t1", "", "", "", 0, 1000, 1, false});
  a.historial.insert(a.historial.begin() + 200, {"t2", "", "", "", 0, 1000, 1, false});
  a.historial.push_back({"t3", "", "", "", 0, 1000, 1, false});
  ASSERT_EQ(a.historial.size(), 501u);
  // Sorting is by ultima descending with ties kept in their original order, and everything past
  // 500 is cut. Here t1, t2, t3 (1000) lead, followed by e498 down to e2, and e1 falls off the
  // end.
  sort_history(a);
  ASSERT_EQ(a.historial.size(), 500u);
  EXPECT_EQ(a.historial[0].id, "t1");
  EXPECT_EQ(a.historial[1].id, "t2");
  EXPECT_EQ(a.historial[2].id, "t3");
  EXPECT_EQ(a.historial[3].id, "e498");
  EXPECT_EQ(a.historial.back().id, "e2");  // the oldest entry was dropped
}

TEST(AjustesTest, EmpatesEnElCorteConservanLosPrimeros) {
  Ajustes a;
  // With every ultima equal, the stable order keeps e0 to e499 and cuts e500.
  for (int i = 0; i < 501; ++i) a.historial.push_back({"e" + std::to_string(i), "", "", "", 0, 5, 1, false});
  sort_history(a);
  ASSERT_EQ(a.historial.size(), 500u);
  EXPECT_EQ(a.historial.front().id, "e0");
  EXPECT_EQ(a.historial.back().id, "e499");
}

TEST(AjustesTest, RenombrarCortaA60EscalaresYGuarda) {
  EntornoPrueba entorno;
  Ajustes a;
  // Two entries share id x. Only the first is renamed, and each rename is saved and read back from
  // disk.
  a.historial = {{"x", "", "", "viejo", 0, 1, 1, false}, {"x", "", "", "otro", 0, 1, 1, false}};
  std::string setenta;
  for (int i = 0; i < 70; ++i) setenta += "é";
  struct Caso {
    std::string nombre;
    std::string alias;
  } const casos[] = {
      {setenta, setenta.substr(0, 120)},
      {"  Caja 2 \t", "Caja 2"},
      {"   ", ""},
      {"\xe3\x80\x80Oficina\xe2\x80\x83", "Oficina"},
  };
  for (const auto& c : casos) {
    rename_history_entry(a, "x", c.nombre);
    EXPECT_EQ(a.historial[0].alias, c.alias);
    EXPECT_EQ(a.historial[1].alias, "otro");
    EXPECT_EQ(load_settings().historial[0].alias, c.alias);
  }
}

TEST(AjustesTest, RenombrarUnIdAusenteNoGuarda) {
  EntornoPrueba entorno;
  Ajustes a;
  a.historial = {{"x", "", "", "", 0, 1, 1, false}};
  // Unknown id: the alias stays unchanged and no file is written.
  rename_history_entry(a, "y", "nombre");
  EXPECT_FALSE(fs::exists(entorno.config() / "ajustes.json"));
  EXPECT_EQ(a.historial[0].alias, "");
}

TEST(AjustesTest, MigracionDeLaListaAntigua) {
  Ajustes a;
  a.historial = {{"h", "c0", "PC0", "alias", 5, 2000000, 3, true}};
  a.recientes = {{"r0", "Uno", "c1"}, {"h", "Repetida", "cx"}, {"r2", "Dos", "c2"}, {"r0", "Doble", "c3"}};
  // Each old entry whose id is new becomes a history entry with its codigo and equipo, veces 1 and
  // no alias; the copies of h and the second r0 are dropped. Times start at 1000000 and fall by
  // one per position in the old list, so r0 at index 0 gets 1000000 and r2 at index 2 gets 999998.
  migrate_recent_list(a);
  sort_history(a);
  EXPECT_TRUE(a.recientes.empty());
  ASSERT_EQ(a.historial.size(), 3u);
  EXPECT_EQ(a.historial[0], (Conexion{"h", "c0", "PC0", "alias", 5, 2000000, 3, true}));
  EXPECT_EQ(a.historial[1], (Conexion{"r0", "c1", "Uno", "", 1000000, 1000000, 1, false}));
  EXPECT_EQ(a.historial[2], (Conexion{"r2", "c2", "Dos", "", 999998, 999998, 1, false}));
}

TEST(AjustesTest, SoloRecientesDesapareceAlGuardar) {
  EntornoPrueba entorno;
  prueba::escribir_todo(entorno.config() / "ajustes.json",
                        R"({"recientes":[{"id":"r","nombre":"N","codigo":"C"}]})");
  Ajustes a = load_settings();
  migrate_recent_list(a);
  sort_history(a);
  save_settings(a);
  const std::string texto = prueba::leer_todo(entorno.config() / "ajustes.json");
  // After migration and saving, recientes is gone from the file and its entry lives on in
  // historial.
  EXPECT_EQ(texto.find("recientes"), std::string::npos);
  auto b = parse_settings(texto);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->historial.size(), 1u);
  EXPECT_EQ(b->historial[0].equipo, "N");
}

TEST(AjustesTest, BuscarEntrada) {
  // Lookup returns the first exact, case-sensitive id match, and nullptr when nothing matches,
  // including for the empty id.
  std::vector<Conexion> h = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
  ASSERT_NE(find_history_entry(h, "a"), nullptr);
  EXPECT_EQ(find_history_entry(h, "a")->codigo, "1");
  EXPECT_EQ(find_history_entry(h, "A"), nullptr);
  EXPECT_EQ(find_history_entry(h, ""), nullptr);
}

TEST(AjustesTest, DireccionDelDirectorio) {
  EntornoPrueba entorno;
  // Whitespace is trimmed. A blank setting falls back to a built-in default, which
  // KIVOTEL_DIRECTORIO replaces, while a non-blank setting wins over both.
  EXPECT_EQ(directory_base_url("  https://mi.dir/x/ \n"), "https://mi.dir/x/");
  const std::string defecto = directory_base_url("   ");
  EXPECT_FALSE(defecto.empty());
  EXPECT_EQ(directory_base_url(""), defecto);
  entorno.poner("KIVOTEL_DIRECTORIO", "http://127.0.0.1:9");
  EXPECT_EQ(directory_base_url(" "), "http://127.0.0.1:9");
  EXPECT_EQ(directory_base_url("https://propio"), "https://propio");
}

TEST(AjustesTest, ModeloEfectivo) {
  struct Caso {
    Config config;
    const char* modelo;
  } const casos[] = {
      {{Proveedor::Claude, ""}, "claude-opus-5"},
      {{Proveedor::Otro, "  "}, "claude-opus-5"},
      {{Proveedor::DeepSeek, ""}, "deepseek-chat"},
      {{Proveedor::DeepSeek, " deepseek-reasoner\n"}, "deepseek-reasoner"},
      {{Proveedor::Claude, "mi-modelo"}, "mi-modelo"},
  };
  for (const auto& c : casos) EXPECT_EQ(effective_model(c.config), c.modelo);
}

TEST(AjustesTest, AnidamientoProfundoNoRompeElLector) {
  // 200000 nested arrays at the top level must be refused without crashing, while 100000 levels
  // inside an unknown key are accepted.
  const std::string hondo = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_FALSE(parse_settings(hondo).has_value());
  const std::string hondo_obj = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(parse_settings(hondo_obj).has_value());
}

// Random byte changes of a valid file: the reader never crashes, and whatever it accepts
// writes back to a text that reads as the same record.
TEST(AjustesTest, MutacionesAleatorias) {
  // A fixed seed makes the xorshift sequence, and so every run, repeatable.
  std::uint64_t semilla = 0x9e3779b97f4a7c15ull;
  auto azar = [&] {
    semilla ^= semilla << 13;
    semilla ^= semilla >> 7;
    semilla ^= semilla << 17;
    return semilla;
  };
  const std::string base = kCompleto;
  // The alphabet mixes JSON syntax, digits, letters of true, false and null, a control byte, and
  // bytes that are not valid UTF-8 on their own.
  const char alfabeto[] = "{}[]\",:0123456789-.eE \\ntrufalsn\x01\xff\xc3";
  int aceptados = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string t = base;
    const int cambios = 1 + static_cast<int>(azar() % 4);
    for (int k = 0; k < cambios; ++k) {
      const std::size_t pos = azar() % t.size();
      // Each of the 1 to 4 edits either replaces one byte, erases 1 to 3 bytes, or inserts one
      // byte at a random position.
      switch (azar() % 3) {
        case 0:
          t[pos] = alfabeto[azar() % (sizeof alfabeto - 1)];
          break;
        case 1:
          t.erase(pos, 1 + azar() % 3);
          break;
        default:
          t.insert(pos, 1, alfabeto[azar() % (sizeof alfabeto - 1)]);
          break;
      }
      // An emptied text is reset so the next `azar() % t.size()` never divides by zero.
      if (t.empty()) t = "{";
    }
    auto a = parse_settings(t);
    if (!a) continue;
    ++aceptados;
    // recientes is never written, so it is cleared before the rewritten record is compared with
    // the accepted one.
    a->recientes.clear();
    auto b = parse_settings(settings_json(*a));
    ASSERT_TRUE(b) << t;
    EXPECT_EQ(*b, *a) << t;
  }
  // Fails if the reader rejects every mutation, which would otherwise let the loop pass without
  // checking anything.
  EXPECT_GT(aceptados, 0);
}

}  // namespace
}  // namespace kv
