// Helpers for transport tests: run coroutines on a runtime, make endpoints on loopback.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include "../apoyo/correr.h"
#include "transporte/transporte.h"

namespace kv::net::prueba {

using namespace std::chrono_literals;

using kv::prueba::correr;

inline SecretKey llave_aleatoria() {
  SecretKey k;
  randombytes_buf(k.seed.data(), k.seed.size());
  return k;
}

inline EndpointConfig config(std::string relevo = "") {
  EndpointConfig c;
  c.secret = llave_aleatoria();
  c.relay_url = std::move(relevo);
  c.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  return c;
}

inline asio::ip::udp::endpoint loopback(const Endpoint& e) {
  return {asio::ip::make_address("127.0.0.1"), e.local_endpoint().port()};
}

// Waits until both are online, then dials `b` as the program does (its key plus our own
// home relay, nothing else) and accepts on `b`: both ends of the new connection.
inline std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> conectar_por_relevo(
    Runtime& rt, std::shared_ptr<Endpoint> a, std::shared_ptr<Endpoint> b) {
  return correr(rt,
                [](std::shared_ptr<Endpoint> a, std::shared_ptr<Endpoint> b)
                    -> Tarea<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>> {
                  using namespace asio::experimental::awaitable_operators;
                  co_await (a->online() && b->online());
                  auto aceptar = [](std::shared_ptr<Endpoint> b) -> Tarea<std::shared_ptr<Connection>> {
                    auto inc = co_await b->accept();
                    co_return co_await inc->complete();
                  };
                  NodeAddr d{b->id(), a->addr().relay_url, {}};
                  auto [x, y] = co_await (a->connect(d, std::string(ALPN_KIVOTEL)) && aceptar(b));
                  co_return std::pair{x, y};
                }(a, b));
}

// Expects `f` to throw a kv::Error with code `c`.
template <class F>
void espera_error(F&& f, Errc c) {
  try {
    f();
    ADD_FAILURE() << "no hubo error";
  } catch (const kv::Error& e) {
    EXPECT_EQ(codigo_de(e), c) << e.completo();
  }
}

// Accepts the next uni stream of `cb` and checks that it carries `total` bytes whose
// SHA-256 is `esperado`.
inline Tarea<void> recibir_comprobado(std::shared_ptr<Connection> cb, std::size_t total,
                                      std::array<std::uint8_t, 32> esperado) {
  auto rx = co_await cb->accept_uni();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<std::uint8_t> buf(256 << 10);
  std::size_t leidos = 0;
  for (;;) {
    const auto k = co_await rx.read_some(buf);
    if (k == 0) break;
    crypto_hash_sha256_update(&st, buf.data(), k);
    leidos += k;
  }
  std::array<std::uint8_t, 32> h;
  crypto_hash_sha256_final(&st, h.data());
  EXPECT_EQ(leidos, total);
  EXPECT_EQ(h, esperado);
}

// Sends 100,000 bytes from `ca` to `cb` on a stream of their own and checks that they arrive
// whole and are acknowledged: a connection that still carries data.
inline void enviar_cien_mil(Runtime& rt, std::shared_ptr<Connection> ca, std::shared_ptr<Connection> cb) {
  correr(rt, [](std::shared_ptr<Connection> ca, std::shared_ptr<Connection> cb) -> Tarea<void> {
    using namespace asio::experimental::awaitable_operators;
    auto enviar = [](std::shared_ptr<Connection> ca) -> Tarea<void> {
      auto tx = co_await ca->open_uni();
      co_await tx.write_all(Bytes(100000, 7));
      co_await tx.finish();
      co_await tx.acknowledged();
    };
    auto recibir = [](std::shared_ptr<Connection> cb) -> Tarea<void> {
      auto rx = co_await cb->accept_uni();
      Bytes d(100000);
      co_await rx.read_exact(d);
      EXPECT_EQ(d, Bytes(100000, 7));
    };
    co_await (enviar(ca) && recibir(cb));
  }(std::move(ca), std::move(cb)));
}

}  // namespace kv::net::prueba
