#include "asistente/http_ia.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "asistente/bloqueo.h"
#include "directorio/http.h"

namespace kv {

namespace {

struct Recepcion {
  std::string cuerpo;
  bool excedido = false;
};

std::size_t recibir(char* datos, std::size_t, std::size_t n, void* usuario) {
  auto* r = static_cast<Recepcion*>(usuario);
  if (r->cuerpo.size() + n > LIMITE_RESPUESTA_IA) {
    r->excedido = true;
    return 0;  // aborts the transfer
  }
  r->cuerpo.append(datos, n);
  return n;
}

int progreso(void* usuario, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(usuario)->load() ? 1 : 0;
}

// A header value goes out only when it holds no control character (a line break in a key
// would start a header of its own).
bool valor_de_cabecera_valido(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// Plain HTTP only to this computer (tests); everything else over HTTPS.
std::optional<bool> es_local(std::string_view url) {
  if (url.starts_with("https://")) return false;
  for (std::string_view p : {"http://127.", "http://localhost:", "http://localhost/", "http://[::1]"})
    if (url.starts_with(p)) return true;
  return std::nullopt;
}

}  // namespace

ClienteHttpIA::~ClienteHttpIA() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}
ClienteHttpIA::ClienteHttpIA(ClienteHttpIA&& o) noexcept : curl_(std::exchange(o.curl_, nullptr)) {}
ClienteHttpIA& ClienteHttpIA::operator=(ClienteHttpIA&& o) noexcept {
  if (this != &o) {
    if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
    curl_ = std::exchange(o.curl_, nullptr);
  }
  return *this;
}

Resultado<ClienteHttpIA> ai_http_client() {
  // The TLS layer's process-wide setup, once; later calls find it in place.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return fallo("no se pudo preparar el cliente HTTP", {curl_easy_strerror(global)});
  CURL* c = curl_easy_init();
  if (!c) return fallo("no se pudo preparar el cliente HTTP");
  ClienteHttpIA cliente(c);
  const std::string agente(AGENTE_HTTP);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agente.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(LIMITE_PETICION_IA).count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  return cliente;
}

Resultado<RespuestaHttpIA> ClienteHttpIA::realizar(const PeticionIA& p, const std::atomic<bool>& parar) {
  auto* c = static_cast<CURL*>(curl_);
  const auto local = es_local(p.url);
  if (!local) return fallo("dirección no permitida para el asistente");
  for (const auto& [nombre, valor] : p.cabeceras)
    if (!valor_de_cabecera_valido(valor)) return fallo("valor de cabecera HTTP no válido");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> cabeceras(nullptr, curl_slist_free_all);
  auto anadir = [&](const std::string& linea) {
    curl_slist* l = curl_slist_append(cabeceras.get(), linea.c_str());
    if (l) {
      (void)cabeceras.release();
      cabeceras.reset(l);
    }
  };
  for (const auto& [nombre, valor] : p.cabeceras) anadir(nombre + ": " + valor);
  // Large transcripts go out at once, without waiting for "100 Continue".
  anadir("Expect:");
  if (p.json) anadir("content-type: application/json");

  Recepcion rec;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, p.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, *local ? "http" : "https");
  // A local plain-HTTP base never goes through a proxy; HTTPS keeps the system's proxy,
  // which only ever sees an encrypted tunnel to the provider.
  if (*local) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, cabeceras.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, recibir);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &rec);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progreso);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &parar);
  curl_easy_setopt(
      c, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(p.limite).count()));
  if (p.json) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, p.json->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.json->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode e = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  long codigo = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &codigo);
  if (e != CURLE_OK && (codigo == 0 || parar.load())) {
    return fallo(error[0] ? std::string(error) : std::string(curl_easy_strerror(e)));
  }
  RespuestaHttpIA r;
  r.estado = static_cast<std::uint16_t>(std::clamp(codigo, 0L, 999L));
  // A reply whose body broke off (time-out, lost connection, too large) has no body.
  if (e == CURLE_OK && !rec.excedido) r.cuerpo = json_acotado(rec.cuerpo);
  return r;
}

Tarea<Resultado<RespuestaHttpIA>> enviar_peticion(ClienteHttpIA cliente, PeticionIA peticion,
                                                  PoolBloqueo& bloqueo) {
  // A named job, not a lambda inside the co_await expression: GCC 12 destroys such a
  // temporary twice.
  auto trabajo = [c = std::move(cliente), p = std::move(peticion)](const std::atomic<bool>& parar) mutable {
    return c.realizar(p, parar);
  };
  auto espera = en_bloqueo_cancelable(bloqueo, std::move(trabajo));
  co_return co_await std::move(espera);
}

Tarea<Resultado<RespuestaHttpIA>> consultar(PeticionIA peticion, PoolBloqueo& bloqueo,
                                            Error (*sin_respuesta)(const Error&)) {
  auto cliente = ai_http_client();
  if (!cliente) co_return std::unexpected(cliente.error());
  auto r = co_await enviar_peticion(std::move(*cliente), std::move(peticion), bloqueo);
  if (!r) co_return std::unexpected(sin_respuesta(r.error()));
  co_return r;
}

JsonIA json_acotado(std::string_view texto) {
  // Nesting is counted outside strings before parsing, so a hostile body cannot make any
  // later recursive walk (writing it back out, comparing) exhaust the stack.
  int nivel = 0;
  bool cadena = false;
  bool escape = false;
  for (char ch : texto) {
    if (cadena) {
      if (escape)
        escape = false;
      else if (ch == '\\')
        escape = true;
      else if (ch == '"')
        cadena = false;
    } else if (ch == '"') {
      cadena = true;
    } else if (ch == '[' || ch == '{') {
      if (++nivel > PROFUNDIDAD_JSON_IA) return nullptr;
    } else if (ch == ']' || ch == '}') {
      --nivel;
    }
  }
  JsonIA j = JsonIA::parse(texto, nullptr, false);
  if (j.is_discarded()) return nullptr;
  return j;
}

std::string json_compacto(const JsonIA& j) {
  return j.dump(-1, ' ', false, JsonIA::error_handler_t::replace);
}

JsonIA miembro(const JsonIA& o, std::string_view clave) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(clave);
  return it != o.end() ? *it : JsonIA();
}

std::string texto_de(const JsonIA& o, std::string_view clave) {
  if (!o.is_object()) return {};
  auto it = o.find(clave);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace kv
