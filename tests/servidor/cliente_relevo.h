// A minimal relay client for the tests: a UDP socket and a device key.
#pragma once

#include <sodium.h>

#include "proceso.h"
#include "transporte/paquetes.h"

namespace kv::servidor::prueba {

class ClienteRelevo {
 public:
  explicit ClienteRelevo(const std::string& ip = "127.0.0.1") : udp(ip) {
    if (sodium_init() < 0) std::abort();
    randombytes_buf(semilla.data(), semilla.size());
    llave = net::llave_publica(semilla);
  }

  // The next relay message within `espera`, or none.
  std::optional<net::MensajeRelevo> mensaje(std::chrono::milliseconds espera = std::chrono::seconds(5)) {
    auto d = udp.recibir(espera);
    if (!d) return std::nullopt;
    ultimo = std::move(*d);
    return net::decodificar_relevo(ultimo);
  }

  // HELLO, CHALLENGE, AUTH, WELCOME, with a few retries for lost datagrams.
  bool autenticar(std::uint16_t puerto) {
    for (int intento = 0; intento < 4; ++intento) {
      udp.enviar(puerto, net::codificar(net::Hello{llave}));
      auto ch = mensaje();
      if (!ch || !std::holds_alternative<net::Challenge>(*ch)) continue;
      const auto n = std::get<net::Challenge>(*ch).nonce;
      udp.enviar(puerto, net::codificar(net::Auth{llave, n, net::firmar(semilla, net::mensaje_auth(n, llave))}));
      auto w = mensaje();
      if (w && std::holds_alternative<net::Welcome>(*w)) return true;
    }
    return false;
  }

  void send(std::uint16_t puerto, const net::Llave& a, const Bytes& carga) {
    udp.enviar(puerto, net::codificar(net::Send{a, carga}));
  }

  Udp udp;
  net::Semilla semilla{};
  net::Llave llave{};
  Bytes ultimo;  // the bytes that the spans of the last message point into
};

}  // namespace kv::servidor::prueba
