// A stand-in for the AI providers' HTTP APIs on 127.0.0.1: every request is recorded exactly
// (method, path, headers in order, body) and answered as the test's script says: a status and
// a body, a connection closed without a reply, a reply cut in the middle of its body, or no
// reply at all until the client gives up. Runs on its own thread; many connections at once.
#pragma once

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kv::prueba {

// One request as the server parsed it; the script receives it before it is answered, and a copy is
// kept in the record.
struct PeticionVista {
  std::string metodo;
  std::string ruta;
  std::vector<std::pair<std::string, std::string>> cabeceras;  // names in lower case, in order
  std::string cuerpo;

  // Returns the value of the first header whose stored name equals `nombre` exactly, so `nombre`
  // must be lower case to match.
  std::optional<std::string> cabecera(std::string_view nombre) const {
    for (const auto& [n, v] : cabeceras)
      if (n == nombre) return v;
    return std::nullopt;
  }
};

struct Guion {
  // Responder sends `estado` and `cuerpo`; Cerrar drops the connection unanswered; Cortar sends
  // the body under a Content-Length 100 bytes larger, so the stream ends short; Colgar writes
  // nothing and waits for the client to close.
  enum class Modo { Responder, Cerrar, Cortar, Colgar };
  int estado = 200;
  std::string cuerpo;
  Modo modo = Modo::Responder;
};

inline Guion responder(int estado, std::string cuerpo) { return Guion{estado, std::move(cuerpo)}; }

class ProveedorFalso {
 public:
  explicit ProveedorFalso(std::function<Guion(const PeticionVista&)> guion)
      : guion_(std::move(guion)), aceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The accept loop is only queued here; it starts once the thread below runs the context.
    asio::co_spawn(io_, aceptar(), asio::detached);
    hilo_ = std::thread([this] { io_.run(); });
  }
  ~ProveedorFalso() {
    // Stopping the context makes run() return on the server thread, so suspended accepts and reads
    // are not resumed after this.
    io_.stop();
    hilo_.join();
  }
  ProveedorFalso(const ProveedorFalso&) = delete;
  ProveedorFalso& operator=(const ProveedorFalso&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(aceptor_.local_endpoint().port()); }
  std::vector<PeticionVista> peticiones() {
    std::lock_guard l(m_);
    return peticiones_;
  }
  std::size_t cuantas() {
    std::lock_guard l(m_);
    return peticiones_.size();
  }
  // Hung connections that the client has closed since.
  std::size_t abandonadas() const { return abandonadas_.load(); }

 private:
  asio::awaitable<void> aceptar() {
    for (;;) {
      asio::ip::tcp::socket s = co_await aceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, atender(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> atender(asio::ip::tcp::socket s) {
    try {
      std::string buf;
      // `n` counts up to and including the blank line; read_until may read past it, so bytes left
      // in buf after the erase are the start of the body.
      const std::size_t n =
          co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
      PeticionVista p;
      const std::string cabeza = buf.substr(0, n);
      buf.erase(0, n);
      std::size_t fin = cabeza.find("\r\n");
      const std::string primera = cabeza.substr(0, fin);
      p.metodo = primera.substr(0, primera.find(' '));
      // For "GET /v1/x HTTP/1.1": metodo is "GET", the path starts at 4 and runs to the last space
      // at 9, length 9 - 3 - 1 = 5, giving "/v1/x".
      p.ruta = primera.substr(p.metodo.size() + 1, primera.rfind(' ') - p.metodo.size() - 1);
      std::size_t largo = 0;
      for (std::size_t i = fin + 2; i < cabeza.size();) {
        const std::size_t f = cabeza.find("\r\n", i);
        const std::string linea = cabeza.substr(i, f - i);
        i = f + 2;
        const auto dp = linea.find(':');
        if (dp == std::string::npos) continue;
        std::string nombre = linea.substr(0, dp);
        std::transform(nombre.begin(), nombre.end(), nombre.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::string valor = linea.substr(dp + 1);
        while (!valor.empty() && valor.front() == ' ') valor.erase(0, 1);
        // A Content-Length that is not a number makes stoul throw; the catch below then drops the
        // connection before anything is recorded.
        if (nombre == "content-length") largo = std::stoul(valor);
        p.cabeceras.emplace_back(std::move(nombre), std::move(valor));
      }
      if (buf.size() < largo)
        co_await asio::async_read(s, asio::dynamic_buffer(buf), asio::transfer_exactly(largo - buf.size()),
                                  asio::use_awaitable);
      p.cuerpo = buf.substr(0, largo);
      // The script runs on the server thread, and the request is recorded before any reply is
      // written, so a test that has seen a reply also finds the request.
      const Guion g = guion_(p);
      {
        std::lock_guard l(m_);
        peticiones_.push_back(std::move(p));
      }
      switch (g.modo) {
        case Guion::Modo::Cerrar:
          co_return;
        case Guion::Modo::Colgar: {
          // Waits for the client to close its end.
          char c;
          asio::error_code ec;
          // The read ends on end of stream or error; redirect_error keeps that from throwing, so
          // each hung connection the client closes is counted.
          co_await s.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
          ++abandonadas_;
          co_return;
        }
        case Guion::Modo::Responder:
        case Guion::Modo::Cortar:
          break;
      }
      const std::size_t anunciado = g.cuerpo.size() + (g.modo == Guion::Modo::Cortar ? 100 : 0);
      const std::string salida =
          "HTTP/1.1 " + std::to_string(g.estado) +
          " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(anunciado) +
          "\r\nConnection: close\r\n\r\n" + g.cuerpo;
      co_await asio::async_write(s, asio::buffer(salida), asio::use_awaitable);
      asio::error_code ec;
      s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    } catch (const std::exception&) {
    }
  }

  std::function<Guion(const PeticionVista&)> guion_;
  // io_ must be declared before aceptor_, which is built from it in the constructor's initializer
  // list.
  asio::io_context io_;
  asio::ip::tcp::acceptor aceptor_;
  std::thread hilo_;
  std::mutex m_;
  std::vector<PeticionVista> peticiones_;
  std::atomic<std::size_t> abandonadas_{0};
};

}  // namespace kv::prueba
