// A scripted HTTP/1.1 server on 127.0.0.1 for client tests: it records each request and
// answers with what the test's function returns. One connection at a time, then closes it.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::prueba {

// One request as recorded: `cuerpo` holds exactly Content-Length bytes, or is empty when that
// header is absent.
struct Peticion {
  std::string metodo;
  std::string ruta;
  std::map<std::string, std::string> cabeceras;  // names in lower case
  std::string cuerpo;
};

struct Respuesta {
  int estado = 200;
  std::string cuerpo;
};

class ServidorGuion {
 public:
  // The acceptor binds port 0 so the OS picks a free port, which base() reads back. The serving
  // thread starts in the body, after `guion_` and `aceptor_` exist.
  explicit ServidorGuion(std::function<Respuesta(const Peticion&)> guion)
      : guion_(std::move(guion)), aceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    hilo_ = std::thread([this] { atender(); });
  }
  ~ServidorGuion() {
    // Wake the blocking accept with one last connection, then stop.
    parar_ = true;
    asio::error_code ec;
    asio::ip::tcp::socket despertar(io_);
    // This connection makes the blocking accept return, so atender sees `parar_` and exits, and
    // join cannot hang. Connect errors are ignored.
    despertar.connect(aceptor_.local_endpoint(), ec);
    hilo_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(aceptor_.local_endpoint().port()); }
  std::vector<Peticion> peticiones() {
    std::lock_guard l(m_);
    return peticiones_;
  }

 private:
  void atender() {
    for (;;) {
      asio::ip::tcp::socket s(io_);
      asio::error_code ec;
      aceptor_.accept(s, ec);
      // A connection accepted after `parar_` is set is the destructor's wake-up call, not a
      // request.
      if (ec || parar_) return;
      Peticion p;
      std::string buf;
      // read_until may read past the blank line. `n` counts only through the terminator, so what
      // stays in `buf` after the erase is the start of the body.
      std::size_t n = asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
      if (ec) continue;
      std::string cabeza = buf.substr(0, n);
      buf.erase(0, n);
      std::size_t fin = cabeza.find("\r\n");
      std::string primera = cabeza.substr(0, fin);
      p.metodo = primera.substr(0, primera.find(' '));
      // For "GET /x HTTP/1.1" the method is "GET" and the path is everything between the first and
      // the last space, "/x".
      p.ruta = primera.substr(p.metodo.size() + 1, primera.rfind(' ') - p.metodo.size() - 1);
      std::size_t i = fin + 2;
      // `cabeza` ends in a blank line, so the last pass yields an empty line with no colon, which
      // is skipped. A repeated header keeps its last value.
      while (i < cabeza.size()) {
        std::size_t f = cabeza.find("\r\n", i);
        std::string linea = cabeza.substr(i, f - i);
        i = f + 2;
        auto dp = linea.find(':');
        if (dp == std::string::npos) continue;
        std::string nombre = linea.substr(0, dp);
        for (auto& c : nombre) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string valor = linea.substr(dp + 1);
        while (!valor.empty() && valor.front() == ' ') valor.erase(0, 1);
        p.cabeceras[nombre] = valor;
      }
      std::size_t largo =
          p.cabeceras.contains("content-length") ? std::stoul(p.cabeceras["content-length"]) : 0;
      // Only the bytes still missing are read; the body is then cut to exactly `largo` bytes.
      if (buf.size() < largo)
        asio::read(s, asio::dynamic_buffer(buf), asio::transfer_exactly(largo - buf.size()), ec);
      p.cuerpo = buf.substr(0, largo);
      // The script runs before the request is stored, so peticiones() lists only requests whose
      // answers were already computed.
      Respuesta r = guion_(p);
      {
        std::lock_guard l(m_);
        peticiones_.push_back(p);
      }
      // The reason phrase is a fixed "X". Connection: close and the shutdown below make every
      // exchange use its own connection.
      std::string salida = "HTTP/1.1 " + std::to_string(r.estado) +
                           " X\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                           std::to_string(r.cuerpo.size()) + "\r\nConnection: close\r\n\r\n" + r.cuerpo;
      asio::write(s, asio::buffer(salida), ec);
      s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  std::function<Respuesta(const Peticion&)> guion_;
  asio::io_context io_;
  asio::ip::tcp::acceptor aceptor_;
  std::thread hilo_;
  std::atomic<bool> parar_{false};
  std::mutex m_;
  std::vector<Peticion> peticiones_;
};

}  // namespace kv::prueba
