/*
 * Tests the remembered-access list: its exact JSON file layout, reading back what is written, the
 * alternate shapes the reader accepts and the inputs it rejects. Entries may be objects in any
 * field order with unknown keys, or positional arrays, and the same holds for their permissions.
 * Tests that touch the disk first create an EntornoPrueba. Loading never fails: a missing or
 * invalid file gives an empty list and stays untouched until the next save, and removing an entry
 * always saves.
 */
#include "estado/accesos.h"

#include <gtest/gtest.h>

#include "../apoyo/entorno_prueba.h"
#include "plataforma/carpetas.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using prueba::EntornoPrueba;

// Every byte of the key is b, so different values of b give different addresses.
LlavePublica llave_de(std::uint8_t b) {
  LlavePublica k{};
  k.fill(b);
  return k;
}

// The layout is indented by two spaces with a fixed key order. The second entry covers an escaped
// quote, zero and the largest 64-bit value.
const char* const kDos =
    "[\n"
    "  {\n"
    "    \"llave\": \"aaaa\",\n"
    "    \"tecnico\": \"Ana\",\n"
    "    \"desde\": 1700000000,\n"
    "    \"ultimo\": 1700000500,\n"
    "    \"permisos\": {\n"
    "      \"control\": true,\n"
    "      \"archivos\": false,\n"
    "      \"portapapeles\": true\n"
    "    }\n"
    "  },\n"
    "  {\n"
    "    \"llave\": \"bbbb\",\n"
    "    \"tecnico\": \"Luis \\\"L\\\"\",\n"
    "    \"desde\": 0,\n"
    "    \"ultimo\": 18446744073709551615,\n"
    "    \"permisos\": {\n"
    "      \"control\": false,\n"
    "      \"archivos\": true,\n"
    "      \"portapapeles\": false\n"
    "    }\n"
    "  }\n"
    "]";

std::vector<Acceso> dos() {
  return {{"aaaa", "Ana", 1700000000, 1700000500, {true, false, true}},
          {"bbbb", "Luis \"L\"", 0, UINT64_MAX, {false, true, false}}};
}

TEST(AccesosTest, FormaExactaDelArchivo) {
  EXPECT_EQ(accesses_json({}), "[]");
  EXPECT_EQ(accesses_json(dos()), kDos);
}

TEST(AccesosTest, IdaYVuelta) {
  auto v = parse_accesses(kDos);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, dos());
  auto vacio = parse_accesses("[]");
  ASSERT_TRUE(vacio);
  EXPECT_TRUE(vacio->empty());
}

TEST(AccesosTest, LecturasAceptadas) {
  // Permissions as an array are read in the order control, archivos, portapapeles; as an object
  // they are read by name. So the second entry yields {false, false, true}.
  auto v = parse_accesses(
      R"([{"x":1,"permisos":[true,true,false],"ultimo":2,"desde":1,"tecnico":"T","llave":"k"},)"
      R"(["k2","T2",3,4,{"portapapeles":true,"archivos":false,"control":false,"otro":null}]])");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[0], (Acceso{"k", "T", 1, 2, {true, true, false}}));
  EXPECT_EQ((*v)[1], (Acceso{"k2", "T2", 3, 4, {false, false, true}}));
}

TEST(AccesosTest, LecturasRechazadas) {
  // Each case breaks one rule: empty or non-array text, trailing data, a missing field or
  // permission, a duplicate key, a negative, fractional or above-64-bit number, a wrong type, a
  // wrong array length, or invalid UTF-8 in a string.
  const char* const casos[] = {
      "",
      "{}",
      "[",
      "[] []",
      R"([{"llave":"k","tecnico":"T","desde":1,"permisos":{"control":true,"archivos":true,"portapapeles":true}}])",
      R"([{"llave":"k","tecnico":"T","desde":1,"ultimo":2,"permisos":{"control":true,"archivos":true}}])",
      R"([{"llave":"k","llave":"k","tecnico":"T","desde":1,"ultimo":2,"permisos":[true,true,true]}])",
      R"([{"llave":"k","tecnico":"T","desde":-1,"ultimo":2,"permisos":[true,true,true]}])",
      R"([{"llave":"k","tecnico":"T","desde":1.5,"ultimo":2,"permisos":[true,true,true]}])",
      R"([{"llave":"k","tecnico":"T","desde":1,"ultimo":18446744073709551616,"permisos":[true,true,true]}])",
      R"([{"llave":1,"tecnico":"T","desde":1,"ultimo":2,"permisos":[true,true,true]}])",
      R"([{"llave":"k","tecnico":"T","desde":1,"ultimo":2,"permisos":[true,true,"si"]}])",
      R"([["k","T",1,2]])",
      R"([["k","T",1,2,[true,true,true],"extra"]])",
      R"([["k","T",1,2,[true,true]]])",
      "[{\"llave\":\"\xc3\",\"tecnico\":\"T\",\"desde\":1,\"ultimo\":2,\"permisos\":[true,true,true]}]",
  };
  for (const char* c : casos) EXPECT_FALSE(parse_accesses(c).has_value()) << c;
}

TEST(AccesosTest, ArchivoAusenteOInvalidoDaListaVaciaYSeConservaHastaGuardar) {
  EntornoPrueba entorno;
  EXPECT_TRUE(load_accesses().empty());
  const std::string malo = R"([{"llave":"k","tecnico":"T","desde":1}])";
  prueba::escribir_todo(accesses_path(), malo);
  EXPECT_TRUE(load_accesses().empty());
  EXPECT_EQ(prueba::leer_todo(accesses_path()), malo);
  save_accesses(dos());
  EXPECT_EQ(prueba::leer_todo(accesses_path()), kDos);
  EXPECT_EQ(prueba::modo(accesses_path()), 0600u);
  EXPECT_EQ(load_accesses(), dos());
}

TEST(AccesosTest, ModoCapturaNiLeeNiEscribe) {
  EntornoPrueba entorno;
  prueba::escribir_todo(accesses_path(), kDos);
  // With KIVOTEL_CAPTURA set, even to a path that is never used, loading returns nothing and
  // saving writes nothing. Removal still edits the list in memory.
  entorno.poner("KIVOTEL_CAPTURA", "/tmp/no-se-usa.png");
  EXPECT_TRUE(load_accesses().empty());
  auto lista = dos();
  save_accesses({});
  remove_remembered_access(lista, "aaaa");
  EXPECT_EQ(lista.size(), 1u);
  EXPECT_EQ(prueba::leer_todo(accesses_path()), kDos);
}

TEST(AccesosTest, BuscarComparaLaDireccionExacta) {
  const std::string dir = address_text(llave_de(9));
  std::string mayusculas = dir;
  for (auto& c : mayusculas) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Matching is exact on the text, so the upper-case copy is skipped and the first of the two
  // equal entries wins.
  std::vector<Acceso> lista = {
      {mayusculas, "Mayus", 1, 1, {}}, {dir, "Primero", 2, 2, {}}, {dir, "Segundo", 3, 3, {}}};
  auto a = find_remembered_access(lista, llave_de(9));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->tecnico, "Primero");
  EXPECT_FALSE(find_remembered_access(lista, llave_de(8)));
}

TEST(AccesosTest, QuitarBorraTodasLasCoincidenciasYSiempreGuarda) {
  EntornoPrueba entorno;
  std::vector<Acceso> lista = {{"k", "A", 1, 1, {}}, {"j", "B", 2, 2, {}}, {"k", "C", 3, 3, {}}};
  remove_remembered_access(lista, "k");
  ASSERT_EQ(lista.size(), 1u);
  EXPECT_EQ(lista[0].tecnico, "B");
  EXPECT_EQ(load_accesses(), lista);
  fs::remove(accesses_path());
  // Removing an absent key still writes the file, which the reappearance of the deleted file
  // proves.
  remove_remembered_access(lista, "no-esta");
  EXPECT_EQ(lista.size(), 1u);
  EXPECT_TRUE(fs::exists(accesses_path()));
}

}  // namespace
}  // namespace kv
