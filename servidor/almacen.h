// The directory's storage: one SQLite database (WAL) holding code → key entries and the
// signatures already used. Prepared statements only. Not thread-safe: the caller serialises.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/codigo.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kv::servidor {

struct Entrada {
  std::string codigo;
  LlavePublica llave{};
  std::uint8_t variante = 0;
  std::int64_t visto = 0;  // Unix seconds of the last registration
};

class Almacen {
 public:
  // Opens (creating if needed) the database file `archivo`.
  static Resultado<std::unique_ptr<Almacen>> abrir(const std::filesystem::path& archivo);
  ~Almacen();
  Almacen(const Almacen&) = delete;
  Almacen& operator=(const Almacen&) = delete;

  Resultado<std::optional<Entrada>> por_codigo(std::string_view codigo);
  Resultado<std::optional<Entrada>> por_llave(const LlavePublica& llave);

  // Makes `e` the one entry of its key and the one holder of its code, in one transaction.
  Resultado<void> guardar(const Entrada& e);

  // Records a signed request (key, variant, ts); false when it was recorded before.
  Resultado<bool> anotar_firma(const LlavePublica& llave, std::uint8_t variante, std::int64_t ts);

  // Forgets entries last seen before `visto_min` and signatures older than `ts_min`.
  Resultado<void> podar(std::int64_t visto_min, std::int64_t ts_min);

  Resultado<std::int64_t> contar_entradas();

 private:
  class Sentencia;
  Almacen() = default;
  Resultado<void> ejecutar(const char* sql);
  Resultado<std::unique_ptr<Sentencia>> preparar(const char* sql);
  Error error(std::string_view que) const;
  Resultado<std::optional<Entrada>> leer_entrada(Sentencia& s);

  sqlite3* db_ = nullptr;
  std::unique_ptr<Sentencia> por_codigo_, por_llave_, borrar_llave_, borrar_codigo_, insertar_, anotar_,
      podar_entradas_, podar_firmas_, contar_, empezar_, confirmar_, deshacer_;
};

}  // namespace kv::servidor
