/*
 * Handles directory requests. A registration passes the per-client rate limit, then parsing, the
 * timestamp window and the Ed25519 signature check. After that it records its signature to reject
 * replays and is given a short code. A lookup passes its own rate limit and a code-format check,
 * then reads the entry and reports whether it is retained and online. Every Almacen call happens
 * under m_, because the store requires serialised callers. podar trims the store and both
 * rate-limit tables.
 */
#include "servidor/directorio.h"

#include <sodium.h>

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/panico.h"
#include "base/prefijos.h"

namespace kv::servidor {

namespace {

using Json = nlohmann::ordered_json;

// Builds an error reply whose body is {"error": <text>}.
Respuesta respuesta(int estado, std::string_view error) { return {estado, Json{{"error", error}}.dump()}; }

// Accepts only lowercase digits, so each key has exactly one accepted id spelling; the empty
// string passes, but callers check the length first.
bool es_hex_minuscula(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A code is exactly 12 characters, all taken from ALFABETO_CODIGO.
bool es_codigo(std::string_view c) {
  if (c.size() != 12) return false;
  for (char x : c) {
    if (ALFABETO_CODIGO.find(x) == std::string_view::npos) return false;
  }
  return true;
}

struct Registro {
  LlavePublica llave{};
  std::array<std::uint8_t, 64> firma{};
  std::string id;
  std::uint8_t variante = 0;
  std::int64_t ts = 0;
};

// The request's members with exactly the expected JSON types and forms; none otherwise.
std::optional<Registro> leer_registro(std::string_view cuerpo) {
  // With exceptions off, invalid JSON parses to a discarded value, which is not an object and so
  // yields nullopt.
  const Json j = Json::parse(cuerpo, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto firma = j.find("firma");
  const auto id = j.find("id");
  const auto ts = j.find("ts");
  const auto variante = j.find("variante");
  const auto version = j.find("version");
  if (firma == j.end() || id == j.end() || ts == j.end() || variante == j.end() || version == j.end()) {
    return std::nullopt;
  }
  // is_number_unsigned rejects negative numbers and floats for ts and variante; version only has
  // to be present and be a string.
  if (!firma->is_string() || !id->is_string() || !ts->is_number_unsigned() ||
      !variante->is_number_unsigned() || !version->is_string()) {
    return std::nullopt;
  }
  Registro r;
  r.id = id->get<std::string>();
  // 64 lowercase hex digits decode to the 32 key bytes.
  if (r.id.size() != 64 || !es_hex_minuscula(r.id)) return std::nullopt;
  const auto llave = desde_hex(r.id);
  if (!llave || llave->size() != 32) return std::nullopt;
  std::memcpy(r.llave.data(), llave->data(), 32);
  if (!es_llave_valida(r.llave)) return std::nullopt;

  const auto f = desde_hex(firma->get_ref<const std::string&>());
  if (!f || f->size() != 64) return std::nullopt;
  std::memcpy(r.firma.data(), f->data(), 64);

  const auto v = variante->get<std::uint64_t>();
  if (v >= VARIANTES_CODIGO) return std::nullopt;
  r.variante = static_cast<std::uint8_t>(v);
  const auto t = ts->get<std::uint64_t>();
  // Values above INT64_MAX are rejected, so the cast below is exact.
  if (t > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  r.ts = static_cast<std::int64_t>(t);
  return r;
}

bool firma_valida(const Registro& r) {
  // The signed text is the prefix, the id, the variant and ts in decimal, joined by '|'. For
  // example, variant 3 with ts 1000 gives PREFIJO_REGISTRO|<id>|3|1000, so the id must be signed
  // in its lowercase form.
  const std::string texto = std::string(PREFIJO_REGISTRO) + "|" + r.id + "|" + std::to_string(r.variante) +
                            "|" + std::to_string(r.ts);
  // libsodium returns 0 only when the detached signature is valid for this text and key.
  return crypto_sign_verify_detached(r.firma.data(), reinterpret_cast<const unsigned char*>(texto.data()),
                                     texto.size(), r.llave.data()) == 0;
}

void informar(const Error& e) { std::fprintf(stderr, "kivotel-servidor: %s\n", e.completo().c_str()); }

}  // namespace

std::string cliente_de_ip(std::string_view ip) {
  asio::error_code ec;
  auto a = asio::ip::make_address(std::string(ip), ec);
  if (ec) return std::string(ip);
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    auto b = v6.to_bytes();
    std::fill(b.begin() + 8, b.end(), 0);
    return asio::ip::address_v6(b).to_string() + "/64";
  }
  return a.to_string();
}

Directorio::Directorio(std::unique_ptr<Almacen> almacen, std::shared_ptr<const Presencia> presencia,
                       OpcionesDirectorio opciones)
    : op_(std::move(opciones)),
      presencia_(std::move(presencia)),
      limite_consultas_(op_.consultas_rafaga, op_.consultas_por_s),
      limite_registros_(op_.registros_rafaga, op_.registros_por_s),
      almacen_(std::move(almacen)) {
  // sodium_init returns 1 when already initialised and a negative value only on failure, so
  // constructing several directories is fine.
  if (sodium_init() < 0) panic("libsodium no se pudo iniciar");
}

std::int64_t Directorio::ahora_unix() const {
  if (op_.reloj_unix) return op_.reloj_unix();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Instante Directorio::ahora() const { return op_.reloj ? op_.reloj() : std::chrono::steady_clock::now(); }

std::string Directorio::derivar(const LlavePublica& k, std::uint8_t v) const {
  return op_.derivar_para_pruebas ? op_.derivar_para_pruebas(k, v) : derive_short_code(k, v);
}

// The bound is inclusive: an entry seen exactly retencion_s seconds ago is still retained.
bool Directorio::retenida(const Entrada& e, std::int64_t ahora) const {
  return ahora - e.visto <= op_.retencion_s;
}

bool Directorio::en_linea(const Entrada& e, std::int64_t ahora) const {
  // A recent registration counts as online, and so does a key that presencia_ reports present,
  // judged on the steady clock rather than Unix time.
  return ahora - e.visto <= op_.en_linea_s || (presencia_ && presencia_->presente(e.llave, this->ahora()));
}

Respuesta Directorio::registrar(std::string_view cuerpo, std::string_view ip) {
  // The rate limit is taken before any parsing, so malformed requests also use up the client's
  // budget.
  if (!limite_registros_.tomar(cliente_de_ip(ip), 1, ahora()))
    return respuesta(429, "demasiadas solicitudes");
  const auto r = leer_registro(cuerpo);
  if (!r) return respuesta(400, "solicitud inválida");
  const std::int64_t t = ahora_unix();
  // With ventana_ts_s = 300 and t = 1000, only ts from 700 to 1300 pass.
  if (r->ts > t + op_.ventana_ts_s || r->ts < t - op_.ventana_ts_s)
    return respuesta(403, "hora fuera de plazo");
  // The signature is checked before anything is stored, so unsigned requests cannot use up a (key,
  // variant, ts) slot.
  if (!firma_valida(*r)) return respuesta(403, "firma inválida");

  // The lock covers both the replay record and the code assignment, so concurrent registrations
  // cannot claim the same code between the check and the write.
  std::lock_guard l(m_);
  const auto nueva = almacen_->anotar_firma(r->llave, r->variante, r->ts);
  if (!nueva) {
    informar(nueva.error());
    return respuesta(500, "error interno");
  }
  if (!*nueva) return respuesta(403, "solicitud repetida");
  return asignar(r->llave, r->variante, t);
}

Respuesta Directorio::asignar(const LlavePublica& llave, std::uint8_t variante, std::int64_t t) {
  auto guardar = [&](const std::string& codigo, std::uint8_t v) -> Respuesta {
    if (auto g = almacen_->guardar({codigo, llave, v, t}); !g) {
      informar(g.error());
      return respuesta(500, "error interno");
    }
    return {200, Json{{"codigo", codigo}, {"variante", v}}.dump()};
  };
  // Who holds each variant's code, when that is another computer whose entry is retained.
  auto ajeno = [&](const std::string& codigo) -> Resultado<std::optional<Entrada>> {
    auto e = almacen_->por_codigo(codigo);
    if (!e) return std::unexpected(e.error());
    // A code held by the same key, or by an entry past retention, counts as free.
    if (*e && ((*e)->llave == llave || !retenida(**e, t))) return std::optional<Entrada>();
    return e;
  };

  const std::string codigo = derivar(llave, variante);
  auto dueno = ajeno(codigo);
  if (!dueno) {
    informar(dueno.error());
    return respuesta(500, "error interno");
  }
  // guardar also deletes the key's previous entry, so a computer holds at most one code.
  if (!*dueno) return guardar(codigo, variante);

  // Taken. A 409 makes the client try its next variant; that only ends if some variant is free,
  // so when all sixteen are taken the longest-silent offline holder gives its code up.
  std::optional<std::pair<Entrada, std::uint8_t>> cedible;
  for (std::uint8_t v = 0; v < VARIANTES_CODIGO; ++v) {
    auto d = ajeno(derivar(llave, v));
    if (!d) {
      informar(d.error());
      return respuesta(500, "error interno");
    }
    // Any free variant ends the walk with 409, even before the remaining variants are checked.
    if (!*d) return respuesta(409, "código ocupado");
    // The offline holder with the smallest visto wins; the strict < keeps the lower variant on a
    // tie.
    if (!en_linea(**d, t) && (!cedible || (*d)->visto < cedible->first.visto)) cedible.emplace(**d, v);
  }
  // Every variant's holder is online, so none can be displaced.
  if (!cedible) return respuesta(503, "no hay ningún código libre");
  // The reply carries the variant taken over, which may differ from the one requested.
  return guardar(cedible->first.codigo, cedible->second);
}

Respuesta Directorio::consultar(std::string_view codigo, std::string_view ip) {
  if (!limite_consultas_.tomar(cliente_de_ip(ip), 1, ahora()))
    return respuesta(429, "demasiadas solicitudes");
  // A malformed code gets the same 404 as an unknown one.
  if (!es_codigo(codigo)) return respuesta(404, "código desconocido");
  const std::int64_t t = ahora_unix();
  std::optional<Entrada> e;
  {
    std::lock_guard l(m_);
    auto r = almacen_->por_codigo(codigo);
    if (!r) {
      informar(r.error());
      return respuesta(500, "error interno");
    }
    e = std::move(*r);
  }
  // Entries past retention that podar has not yet removed are still answered as unknown.
  if (!e || !retenida(*e, t)) return respuesta(404, "código desconocido");
  if (!en_linea(*e, t)) return respuesta(410, "equipo fuera de línea");
  return {200, Json{{"id", hex(e->llave)}}.dump()};
}

void Directorio::podar() {
  const std::int64_t t = ahora_unix();
  {
    std::lock_guard l(m_);
    // Signatures outside the time window can never be accepted again, so need no record.
    if (auto r = almacen_->podar(t - op_.retencion_s, t - 2 * op_.ventana_ts_s); !r) informar(r.error());
  }
  // The rate-limit tables use the steady clock and are trimmed outside the lock.
  limite_consultas_.podar(ahora());
  limite_registros_.podar(ahora());
}

}  // namespace kv::servidor
