#include "servidor/almacen.h"

#include <sqlite3.h>

#include <cstring>

namespace kv::servidor {

// Owns one prepared statement and finalizes it on destruction, so every statement is finalized
// before ~Almacen closes the connection.
class Almacen::Sentencia {
 public:
  explicit Sentencia(sqlite3_stmt* s) : s_(s) {}
  ~Sentencia() { sqlite3_finalize(s_); }
  sqlite3_stmt* get() const { return s_; }
  // Resets the statement for its next use (bindings cleared).
  void reiniciar() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  sqlite3_stmt* s_;
};

namespace {

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer only has to live for the
// bind call itself.
void ligar_texto(sqlite3_stmt* s, int i, std::string_view t) {
  sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}
void ligar_llave(sqlite3_stmt* s, int i, const LlavePublica& k) {
  sqlite3_bind_blob(s, i, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
}

// Resets a statement whatever way the scope is left.
struct Reinicio {
  sqlite3_stmt* s;
  ~Reinicio() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

}  // namespace

// Pairs the failing step with SQLite's last message; db_ is null only when sqlite3_open_v2 could
// not allocate a handle at all.
Error Almacen::error(std::string_view que) const {
  return Error("Error de la base de datos del directorio",
               {std::string(que), db_ ? sqlite3_errmsg(db_) : "sin memoria"});
}

Resultado<std::unique_ptr<Almacen>> Almacen::abrir(const std::filesystem::path& archivo) {
  std::unique_ptr<Almacen> a(new Almacen());
  // On most failures SQLite still returns a handle, which error() reads for the message and the
  // destructor closes when the early return drops `a`.
  const int rc = sqlite3_open_v2(archivo.c_str(), &a->db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(a->error("abrir " + archivo.string()));
  // Waits up to 5000 ms for locks held by other connections before a step reports busy.
  sqlite3_busy_timeout(a->db_, 5000);
  for (const char* sql : {
           "PRAGMA journal_mode=WAL",
           "PRAGMA synchronous=NORMAL",
           "CREATE TABLE IF NOT EXISTS equipos ("
           " codigo TEXT PRIMARY KEY NOT NULL,"
           " llave BLOB NOT NULL UNIQUE,"
           " variante INTEGER NOT NULL,"
           " visto INTEGER NOT NULL)",
           "CREATE INDEX IF NOT EXISTS equipos_visto ON equipos(visto)",
           "CREATE TABLE IF NOT EXISTS firmas ("
           " llave BLOB NOT NULL, variante INTEGER NOT NULL, ts INTEGER NOT NULL,"
           " PRIMARY KEY (llave, variante, ts)) WITHOUT ROWID",
           "CREATE INDEX IF NOT EXISTS firmas_ts ON firmas(ts)",
       }) {
    if (auto r = a->ejecutar(sql); !r) return std::unexpected(r.error());
  }
  // Pairs each statement member with its SQL, so preparation is one loop; on a failure, the
  // members already filled are finalized by ~Almacen when `a` goes out of scope.
  struct {
    std::unique_ptr<Sentencia>* destino;
    const char* sql;
  } sentencias[] = {
      {&a->por_codigo_, "SELECT codigo, llave, variante, visto FROM equipos WHERE codigo = ?1"},
      {&a->por_llave_, "SELECT codigo, llave, variante, visto FROM equipos WHERE llave = ?1"},
      {&a->borrar_llave_, "DELETE FROM equipos WHERE llave = ?1"},
      {&a->borrar_codigo_, "DELETE FROM equipos WHERE codigo = ?1"},
      {&a->insertar_, "INSERT INTO equipos (codigo, llave, variante, visto) VALUES (?1, ?2, ?3, ?4)"},
      {&a->anotar_, "INSERT OR IGNORE INTO firmas (llave, variante, ts) VALUES (?1, ?2, ?3)"},
      {&a->podar_entradas_, "DELETE FROM equipos WHERE visto < ?1"},
      {&a->podar_firmas_, "DELETE FROM firmas WHERE ts < ?1"},
      {&a->contar_, "SELECT count(*) FROM equipos"},
      {&a->empezar_, "BEGIN IMMEDIATE"},
      {&a->confirmar_, "COMMIT"},
      {&a->deshacer_, "ROLLBACK"},
  };
  for (auto& s : sentencias) {
    auto p = a->preparar(s.sql);
    if (!p) return std::unexpected(p.error());
    *s.destino = std::move(*p);
  }
  return a;
}

Almacen::~Almacen() {
  // Statements first: a database with live statements does not close.
  for (auto* s : {&por_codigo_, &por_llave_, &borrar_llave_, &borrar_codigo_, &insertar_, &anotar_,
                  &podar_entradas_, &podar_firmas_, &contar_, &empezar_, &confirmar_, &deshacer_}) {
    // Resetting a null pointer does nothing, so this also works for an Almacen whose abrir failed
    // partway.
    s->reset();
  }
  sqlite3_close(db_);
}

Resultado<void> Almacen::ejecutar(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    // SQLite allocates the message, so it is copied before sqlite3_free releases it.
    std::string t = msg ? msg : "desconocido";
    sqlite3_free(msg);
    return fallo("Error de la base de datos del directorio", {sql, t});
  }
  return {};
}

Resultado<std::unique_ptr<Almacen::Sentencia>> Almacen::preparar(const char* sql) {
  sqlite3_stmt* s = nullptr;
  // SQLITE_PREPARE_PERSISTENT hints that each statement is kept and reused for the connection's
  // whole life.
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    return std::unexpected(error(sql));
  }
  return std::make_unique<Sentencia>(s);
}

// The statement must already have its parameters bound; it yields at most one row because codigo
// is the primary key and llave is UNIQUE.
Resultado<std::optional<Entrada>> Almacen::leer_entrada(Sentencia& st) {
  sqlite3_stmt* s = st.get();
  Reinicio r{s};
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::optional<Entrada>();
  if (rc != SQLITE_ROW) return std::unexpected(error("leer"));
  Entrada e;
  const auto* t = sqlite3_column_text(s, 0);
  // The text is copied while the row is current, because the Reinicio reset runs after the return
  // value is built and invalidates the column pointers.
  e.codigo.assign(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
  // A blob of any length other than 32 bytes is reported as a corrupt key rather than partly
  // copied into the fixed-size array.
  if (sqlite3_column_bytes(s, 1) != 32)
    return fallo("Error de la base de datos del directorio", {"llave dañada"});
  std::memcpy(e.llave.data(), sqlite3_column_blob(s, 1), 32);
  const auto v = sqlite3_column_int64(s, 2);
  if (v < 0 || v >= VARIANTES_CODIGO)
    return fallo("Error de la base de datos del directorio", {"variante dañada"});
  e.variante = static_cast<std::uint8_t>(v);
  e.visto = sqlite3_column_int64(s, 3);
  return std::optional<Entrada>(std::move(e));
}

Resultado<std::optional<Entrada>> Almacen::por_codigo(std::string_view codigo) {
  ligar_texto(por_codigo_->get(), 1, codigo);
  return leer_entrada(*por_codigo_);
}

Resultado<std::optional<Entrada>> Almacen::por_llave(const LlavePublica& llave) {
  ligar_llave(por_llave_->get(), 1, llave);
  return leer_entrada(*por_llave_);
}

Resultado<void> Almacen::guardar(const Entrada& e) {
  auto paso = [&](Sentencia& st) -> bool {
    Reinicio r{st.get()};
    return sqlite3_step(st.get()) == SQLITE_DONE;
  };
  // BEGIN IMMEDIATE takes the write lock up front, so the deletes and the insert see no
  // interleaved writer.
  if (!paso(*empezar_)) return std::unexpected(error("empezar"));
  ligar_llave(borrar_llave_->get(), 1, e.llave);
  ligar_texto(borrar_codigo_->get(), 1, e.codigo);
  ligar_texto(insertar_->get(), 1, e.codigo);
  ligar_llave(insertar_->get(), 2, e.llave);
  sqlite3_bind_int64(insertar_->get(), 3, e.variante);
  sqlite3_bind_int64(insertar_->get(), 4, e.visto);
  // Deleting by key and then by code first keeps the insert clear of both the UNIQUE key and the
  // code primary key. The result is that the key's old code and the code's old holder are both
  // dropped.
  if (!paso(*borrar_llave_) || !paso(*borrar_codigo_) || !paso(*insertar_)) {
    // The message is captured before ROLLBACK runs, because the rollback would replace
    // sqlite3_errmsg.
    auto err = error("guardar");
    paso(*deshacer_);
    return std::unexpected(err);
  }
  if (!paso(*confirmar_)) {
    auto err = error("confirmar");
    paso(*deshacer_);
    return std::unexpected(err);
  }
  return {};
}

Resultado<bool> Almacen::anotar_firma(const LlavePublica& llave, std::uint8_t variante, std::int64_t ts) {
  sqlite3_stmt* s = anotar_->get();
  Reinicio r{s};
  ligar_llave(s, 1, llave);
  sqlite3_bind_int64(s, 2, variante);
  sqlite3_bind_int64(s, 3, ts);
  if (sqlite3_step(s) != SQLITE_DONE) return std::unexpected(error("anotar firma"));
  // INSERT OR IGNORE changes no row when the (key, variant, ts) primary key already exists, so one
  // change means a first use and zero means a repeat.
  return sqlite3_changes(db_) == 1;
}

Resultado<void> Almacen::podar(std::int64_t visto_min, std::int64_t ts_min) {
  // Prunes entries first and then signatures, and stops at the first failure without running the
  // second delete.
  for (auto [st, v] : {std::pair{podar_entradas_.get(), visto_min}, std::pair{podar_firmas_.get(), ts_min}}) {
    Reinicio r{st->get()};
    sqlite3_bind_int64(st->get(), 1, v);
    if (sqlite3_step(st->get()) != SQLITE_DONE) return std::unexpected(error("podar"));
  }
  return {};
}

Resultado<std::int64_t> Almacen::contar_entradas() {
  Reinicio r{contar_->get()};
  // count(*) with no GROUP BY always yields exactly one row, so anything but SQLITE_ROW is an
  // error.
  if (sqlite3_step(contar_->get()) != SQLITE_ROW) return std::unexpected(error("contar"));
  return sqlite3_column_int64(contar_->get(), 0);
}

}  // namespace kv::servidor
