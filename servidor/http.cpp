#include "servidor/http.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>

#include "base/panico.h"

namespace kv::servidor {

namespace {
constexpr std::size_t MAX_CUERPO = 4096;
constexpr const char* TIPO_JSON = "application/json";

void contestar(httplib::Response& res, const Respuesta& r) {
  res.status = r.estado;
  res.set_content(r.cuerpo, TIPO_JSON);
}
}  // namespace

Resultado<std::unique_ptr<ServidorHttp>> ServidorHttp::iniciar(std::shared_ptr<Directorio> directorio,
                                                             OpcionesHttp op) {
  std::unique_ptr<ServidorHttp> s(new ServidorHttp());
  s->directorio_ = std::move(directorio);
  if (op.certificado.empty() != op.llave_tls.empty()) {
    return fallo("No se pudo iniciar el directorio", {"faltan el certificado o su llave"});
  }
  if (!op.certificado.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(op.certificado.c_str(), op.llave_tls.c_str());
    if (!tls->is_valid()) {
      return fallo("No se pudo iniciar el directorio", {"no se pudieron leer el certificado o su llave"});
    }
    s->http_ = std::move(tls);
  } else {
    s->http_ = std::make_unique<httplib::Server>();
  }
  auto& h = *s->http_;
  const std::size_t hilos = op.hilos;
  h.new_task_queue = [hilos] { return new httplib::ThreadPool(hilos); };
  h.set_payload_max_length(MAX_CUERPO);
  h.set_read_timeout(10, 0);
  h.set_write_timeout(10, 0);
  h.set_keep_alive_timeout(5);
  h.set_keep_alive_max_count(100);

  Directorio* d = s->directorio_.get();
  h.Post("/v1/registro", [d](const httplib::Request& req, httplib::Response& res) {
    contestar(res, d->registrar(req.body, req.remote_addr));
  });
  h.Get(R"(/v1/equipo/([^/]*))", [d](const httplib::Request& req, httplib::Response& res) {
    contestar(res, d->consultar(req.matches[1].str(), req.remote_addr));
  });
  // One failed request answers 500 and leaves the server running.
  h.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr e) {
    std::fprintf(stderr, "kivotel-servidor: %s %s: %s\n", req.method.c_str(), req.path.c_str(),
                 texto_excepcion(e).c_str());
    contestar(res, {500, R"({"error":"error interno"})"});
  });

  if (op.puerto == 0) {
    const int p = h.bind_to_any_port(op.direccion);
    if (p <= 0) return fallo("No se pudo iniciar el directorio", {"no se pudo escuchar en " + op.direccion});
    s->puerto_ = static_cast<std::uint16_t>(p);
  } else {
    if (!h.bind_to_port(op.direccion, op.puerto)) {
      return fallo("No se pudo iniciar el directorio",
                   {"no se pudo escuchar en " + op.direccion + ":" + std::to_string(op.puerto)});
    }
    s->puerto_ = op.puerto;
  }
  s->hilo_ = std::thread([&h] { con_captura("servidor http", [&] { h.listen_after_bind(); }); });
  // stop() is a no-op until the loop runs, so only a running server counts as started.
  for (int i = 0; i < 5000 && !h.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!h.is_running()) {
    s->detener();
    return fallo("No se pudo iniciar el directorio", {"el servidor HTTP no arrancó"});
  }
  return s;
}

void ServidorHttp::detener() {
  if (!hilo_.joinable()) return;
  http_->stop();
  hilo_.join();
}

ServidorHttp::~ServidorHttp() { detener(); }

}  // namespace kv::servidor
