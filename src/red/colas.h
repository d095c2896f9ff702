// The queues of a session and their bounds. Whatever the peer sends that waits here for this
// computer lands in one of them, and each one is bounded: the receive loop waits for room
// before it reads on, so a peer that sends faster than this side takes its messages is read
// more slowly (QUIC flow control then holds it back) instead of growing memory here.
//
// Sizes are weights: the bytes an element holds (`bytes_retenidos` for messages).
#pragma once

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "base/runtime.h"
#include "proto/mensaje.h"
#include "transporte/transporte.h"

namespace kv {

// The outgoing queue of either side. The session's own code waits for room below
// CAPACIDAD_SALIDA (the answers to the peer's commands, `InfoRed`), so answers pile up no
// further than that while the peer does not read them. Senders that never wait (the window,
// the clipboard thread, the exit sequence) have what they send dropped once the queue holds
// TOPE_SALIDA: room for a few of the largest clipboard texts on a slow link, reached only when
// the peer has stopped reading.
inline constexpr std::size_t CAPACIDAD_SALIDA = 256 * 1024;
inline constexpr std::size_t TOPE_SALIDA = 16 * 1024 * 1024;
// The input queue of the thread "control": one `Texto` of the largest size (a second or two of
// typing at the pace plain characters are injected, thousands a second), or some hundred
// pointer events. What waits beyond it waits in QUIC's windows and the technician's sender.
inline constexpr std::size_t CAPACIDAD_ENTRADA = proto::MAX_CARACTERES_TEXTO * 4 + sizeof(Mensaje);
// The thread "control" injects nothing while the technician has not been heard from for
// SILENCIO_ENTRADA: whatever it left queued, a technician gone without a word (a crash, a cut
// cable) stops typing within that. A live technician is heard at least every LATIDO_ENTRADA,
// however quiet: the session's connection pings it when nothing else went by for that long, and
// its acknowledgement answers.
inline constexpr auto SILENCIO_ENTRADA = std::chrono::milliseconds(2000);
inline constexpr auto LATIDO_ENTRADA = std::chrono::milliseconds(500);
// The clipboard texts from the peer: two of the largest a sender cuts to.
inline constexpr std::size_t CAPACIDAD_PORTAPAPELES = 8 * 1024 * 1024;
// The technician's commands waiting for their turn on the assisted computer (the one running
// has left the queue): hundreds of ordinary command lines.
inline constexpr std::size_t CAPACIDAD_COMANDOS = 64 * 1024;

inline std::size_t bytes_de_texto(const std::string& t) { return sizeof(t) + t.size(); }
inline std::size_t bytes_de_comando(const proto::Ejecutar& e) { return sizeof(e) + e.comando.size(); }

inline std::pair<Emisor<Mensaje>, Receptor<Mensaje>> cola_salida() {
  return cola_acotada<Mensaje>(CAPACIDAD_SALIDA, TOPE_SALIDA, &proto::bytes_retenidos);
}
inline std::pair<Emisor<Mensaje>, Receptor<Mensaje>> cola_entrada() {
  return cola_acotada<Mensaje>(CAPACIDAD_ENTRADA, CAPACIDAD_ENTRADA, &proto::bytes_retenidos);
}
inline std::pair<Emisor<std::string>, Receptor<std::string>> cola_portapapeles() {
  return cola_acotada<std::string>(CAPACIDAD_PORTAPAPELES, CAPACIDAD_PORTAPAPELES, &bytes_de_texto);
}
inline std::pair<Emisor<proto::Ejecutar>, Receptor<proto::Ejecutar>> cola_comandos() {
  return cola_acotada<proto::Ejecutar>(CAPACIDAD_COMANDOS, CAPACIDAD_COMANDOS, &bytes_de_comando);
}

// Puts `v`, read from the peer, on one of the session's queues, waiting for room first. False
// when the queue no longer takes it, or when the connection closed while waiting (the receive
// loop's next read then fails and ends the session).
template <class T>
Tarea<bool> poner_esperando(const Emisor<T>& cola, T v, net::Connection& conexion) {
  using namespace asio::experimental::awaitable_operators;
  if (cola.intentar_enviar(v)) co_return true;
  if (!cola.abierta()) co_return false;
  // Named, not temporaries inside the co_await: GCC 12 destroys such temporaries twice.
  auto espera = cola.enviar_esperando(std::move(v));
  auto cierre = conexion.closed();
  auto r = co_await (std::move(espera) || std::move(cierre));
  co_return r.index() == 0 && std::get<0>(r);
}

}  // namespace kv
