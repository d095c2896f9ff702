// A flood of silent connections for tests and benchmarks: endpoints of their own on chosen
// loopback addresses, against one destination through a relay. Free of GoogleTest.
#pragma once

#include <sodium.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "../apoyo/correr.h"
#include "transporte/transporte.h"

namespace kv::prueba {

using namespace std::chrono_literals;

// Endpoints of their own, each bound on one loopback address, whose connections complete the
// QUIC handshake and then say nothing; each one is dialled again as soon as it closes.
class Inundacion {
 public:
  Inundacion(std::string relevo, std::uint16_t descubrimiento, net::NodeAddr destino)
      : relevo_(std::move(relevo)), descubrimiento_(descubrimiento), destino_(std::move(destino)) {}
  ~Inundacion() { parar(); }

  // `conexiones` silent connections from `ip`, spread over `llaves` endpoints (keys).
  void desde(const std::string& ip, int llaves, int conexiones) {
    for (int k = 0; k < llaves; ++k) {
      net::EndpointConfig c;
      randombytes_buf(c.secret.seed.data(), c.secret.seed.size());
      c.relay_url = relevo_;
      c.discovery_port = descubrimiento_;
      c.bind = asio::ip::udp::endpoint(asio::ip::make_address(ip), 0);
      auto e = correr(rt_, abrir(rt_.ejecutor(), c), 30s);
      puntos_.push_back(e);
      for (int i = k; i < conexiones; i += llaves)
        tareas_.push_back(kv::lanzar(rt_.ejecutor(), "inundación", marcar_siempre(e)));
    }
  }
  // Dials that completed their QUIC handshake so far.
  int logradas() const { return logradas_.load(); }

  void parar() {
    if (parado_) return;
    parado_ = true;
    fin_ = true;
    for (auto& t : tareas_) t.abortar();
    for (auto& e : puntos_) {
      auto f = asio::co_spawn(rt_.ejecutor(), e->close(), asio::use_future);
      f.wait_for(10s);
    }
    puntos_.clear();
    rt_.detener(30s);
  }

 private:
  static Tarea<std::shared_ptr<net::Endpoint>> abrir(asio::any_io_executor ex, net::EndpointConfig c) {
    auto e = co_await net::Endpoint::bind(ex, c);
    co_await con_limite(e->online(), 10s);
    co_return e;
  }
  Tarea<void> marcar_siempre(std::shared_ptr<net::Endpoint> e) {
    while (!fin_) {
      std::shared_ptr<net::Connection> c;
      try {
        c = co_await e->connect(destino_, std::string(net::ALPN_KIVOTEL));
      } catch (const Error&) {
      }
      if (!c) {
        co_await dormir(5ms);  // refused during the handshake: straight back
        continue;
      }
      ++logradas_;
      (void)co_await c->closed();
    }
  }

  std::string relevo_;
  std::uint16_t descubrimiento_;
  net::NodeAddr destino_;
  Runtime rt_{2, 2};
  std::vector<std::shared_ptr<net::Endpoint>> puntos_;
  std::vector<ManejadorTarea> tareas_;
  std::atomic<bool> fin_{false};
  std::atomic<int> logradas_{0};
  bool parado_ = false;
};

}  // namespace kv::prueba
