/*
 * Wraps one libcurl easy handle per client, set up for HTTP(S) with certificate and host checks, a
 * request timeout and the program's user agent. build_http_client initializes libcurl's global
 * state once per process and then makes a configured handle. get and post_json both go through
 * enviar, which points the handle at the URL and collects the body into the response, with a size
 * cap. It then performs the transfer and reads the status. The handle is owned by one client at a
 * time: moves pass it on, and destruction frees it.
 */
#include "directorio/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace kv {

namespace {

// libcurl always passes an element size of 1, so `n` is the byte count. Returning anything other
// than `n` makes libcurl fail the transfer with a write error.
std::size_t recibir(char* datos, std::size_t, std::size_t n, void* usuario) {
  auto* cuerpo = static_cast<std::string*>(usuario);
  // Checks the cap before appending. A body that crosses 1 MiB partway through aborts the transfer
  // instead of being kept truncated.
  if (cuerpo->size() + n > LIMITE_CUERPO_HTTP) return 0;  // aborts the transfer
  cuerpo->append(datos, n);
  return n;
}

}  // namespace

ClienteHttp::~ClienteHttp() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}
// Leaves the source with a null handle, so its destructor does nothing.
ClienteHttp::ClienteHttp(ClienteHttp&& o) noexcept : curl_(std::exchange(o.curl_, nullptr)) {}
ClienteHttp& ClienteHttp::operator=(ClienteHttp&& o) noexcept {
  if (this != &o) {
    // Frees this client's own handle before taking the other's, so neither handle leaks. The
    // self-check keeps a handle from being freed and then reused.
    if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
    curl_ = std::exchange(o.curl_, nullptr);
  }
  return *this;
}

Resultado<ClienteHttp> build_http_client() {
  // A function-local static runs curl_global_init once, even across threads. A failure is cached
  // and refused on every later call.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return fallo("no se pudo preparar el cliente HTTP", {curl_easy_strerror(global)});
  CURL* c = curl_easy_init();
  if (!c) return fallo("no se pudo preparar el cliente HTTP");
  // Wrapped at once so that any later return frees the handle.
  ClienteHttp cliente(c);
  const std::string agente(AGENTE_HTTP);
  // libcurl copies string options, so the local string may go away after this call.
  curl_easy_setopt(c, CURLOPT_USERAGENT, agente.c_str());
  // The 10-s limit becomes 10000 ms and covers the whole transfer, connection included.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(LIMITE_HTTP).count()));
  // Keeps libcurl from using signals for timeouts, which matters when requests run on pool
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 makes libcurl check that the certificate names the host asked for, in addition to the chain
  // check above.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Limits the handle to HTTP and HTTPS.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  return cliente;
}

Resultado<RespuestaHttp> ClienteHttp::get(const std::string& url) { return enviar(url, nullptr); }

Resultado<RespuestaHttp> ClienteHttp::post_json(const std::string& url, std::string_view cuerpo) {
  return enviar(url, &cuerpo);
}

// A null body means GET. Options stay set on the handle between calls, so each call resets the
// method, URL and body target.
Resultado<RespuestaHttp> ClienteHttp::enviar(const std::string& url, const std::string_view* cuerpo_post) {
  auto* c = static_cast<CURL*>(curl_);
  RespuestaHttp r;
  curl_slist* cabeceras = nullptr;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, recibir);
  // The body is written into this call's response. The pointer is refreshed on each call, so it
  // never refers to a finished call's local.
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.cuerpo);
  if (cuerpo_post) {
    cabeceras = curl_slist_append(cabeceras, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, cabeceras);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so the caller's body must stay alive until perform
    // returns, which holds for the view passed in here.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, cuerpo_post->data());
    // The explicit size lets the body be a string_view without a terminating NUL.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(cuerpo_post->size()));
  } else {
    // Switches back from POST in case the same handle was used for one before.
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode e = curl_easy_perform(c);
  // The header list is detached before it is freed, so the handle never points at freed memory.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(cabeceras);
  // Only transport failures end here. A 404 or 500 is a completed transfer and is returned with
  // its status.
  if (e != CURLE_OK) return fallo("no hubo respuesta", {curl_easy_strerror(e)});
  // CURLINFO_RESPONSE_CODE writes a long, which matches the type of estado.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.estado);
  return r;
}

std::string sin_barras_finales(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// Status numbers in the table get the standard phrase after the number, such as 409 → "409
// Conflict". Numbers not in the table, like 599, take the default branch.
std::string texto_estado_http(long estado) {
  const char* frase = nullptr;
  switch (estado) {
    case 100:
      frase = "Continue";
      break;
    case 101:
      frase = "Switching Protocols";
      break;
    case 102:
      frase = "Processing";
      break;
    case 103:
      frase = "Early Hints";
      break;
    case 200:
      frase = "OK";
      break;
    case 201:
      frase = "Created";
      break;
    case 202:
      frase = "Accepted";
      break;
    case 203:
      frase = "Non-Authoritative Information";
      break;
    case 204:
      frase = "No Content";
      break;
    case 205:
      frase = "Reset Content";
      break;
    case 206:
      frase = "Partial Content";
      break;
    case 207:
      frase = "Multi-Status";
      break;
    case 208:
      frase = "Already Reported";
      break;
    case 226:
      frase = "IM Used";
      break;
    case 300:
      frase = "Multiple Choices";
      break;
    case 301:
      frase = "Moved Permanently";
      break;
    case 302:
      frase = "Found";
      break;
    case 303:
      frase = "See Other";
      break;
    case 304:
      frase = "Not Modified";
      break;
    case 305:
      frase = "Use Proxy";
      break;
    case 307:
      frase = "Temporary Redirect";
      break;
    case 308:
      frase = "Permanent Redirect";
      break;
    case 400:
      frase = "Bad Request";
      break;
    case 401:
      frase = "Unauthorized";
      break;
    case 402:
      frase = "Payment Required";
      break;
    case 403:
      frase = "Forbidden";
      break;
    case 404:
      frase = "Not Found";
      break;
    case 405:
      frase = "Method Not Allowed";
      break;
    case 406:
      frase = "Not Acceptable";
      break;
    case 407:
      frase = "Proxy Authentication Required";
      break;
    case 408:
      frase = "Request Timeout";
      break;
    case 409:
      frase = "Conflict";
      break;
    case 410:
      frase = "Gone";
      break;
    case 411:
      frase = "Length Required";
      break;
    case 412:
      frase = "Precondition Failed";
      break;
    case 413:
      frase = "Content Too Large";
      break;
    case 414:
      frase = "URI Too Long";
      break;
    case 415:
      frase = "Unsupported Media Type";
      break;
    case 416:
      frase = "Range Not Satisfiable";
      break;
    case 417:
      frase = "Expectation Failed";
      break;
    case 421:
      frase = "Misdirected Request";
      break;
    case 422:
      frase = "Unprocessable Content";
      break;
    case 423:
      frase = "Locked";
      break;
    case 424:
      frase = "Failed Dependency";
      break;
    case 425:
      frase = "Too Early";
      break;
    case 426:
      frase = "Upgrade Required";
      break;
    case 428:
      frase = "Precondition Required";
      break;
    case 429:
      frase = "Too Many Requests";
      break;
    case 431:
      frase = "Request Header Fields Too Large";
      break;
    case 451:
      frase = "Unavailable For Legal Reasons";
      break;
    case 500:
      frase = "Internal Server Error";
      break;
    case 501:
      frase = "Not Implemented";
      break;
    case 502:
      frase = "Bad Gateway";
      break;
    case 503:
      frase = "Service Unavailable";
      break;
    case 504:
      frase = "Gateway Timeout";
      break;
    case 505:
      frase = "HTTP Version Not Supported";
      break;
    case 506:
      frase = "Variant Also Negotiates";
      break;
    case 507:
      frase = "Insufficient Storage";
      break;
    case 508:
      frase = "Loop Detected";
      break;
    case 510:
      frase = "Not Extended";
      break;
    case 511:
      frase = "Network Authentication Required";
      break;
    default:
      break;
  }
  return frase ? fmt::format("{} {}", estado, frase) : fmt::format("{} <unknown status code>", estado);
}

}  // namespace kv
