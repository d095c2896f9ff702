#include "red/flujos.h"

#include <array>

#include "proto/marco.h"
#include "red/archivos.h"
#include "transporte/transporte.h"

namespace kv {

namespace {

Tarea<void> despachar(net::RecvStream flujo, ContextoRed ctx, LadoSesion lado) {
  std::array<std::uint8_t, 1> tipo{};
  try {
    co_await flujo.read_exact(tipo);
  } catch (...) {
    (void)error_actual();  // ended or failed before its first byte: dropped
    co_return;
  }
  switch (tipo[0]) {
    case static_cast<std::uint8_t>(TipoFlujo::Archivo): {
      proto::EntradaDe<net::RecvStream> entrada(std::move(flujo));
      // The transfer's own record already carries any failure after the header.
      (void)co_await receive_file(entrada, ctx);
      co_return;
    }
    case static_cast<std::uint8_t>(TipoFlujo::Imagen):
      // Screen frames: taken on the technician side only, by the screen receiver. This build
      // has none, so the stream is stopped.
      (void)lado;
      break;
    default:
      break;
  }
  flujo.stop(0);
}

}  // namespace

Tarea<void> accept_file_streams(std::shared_ptr<net::Connection> conexion, ContextoRed ctx, LadoSesion lado,
                                bool archivos) {
  auto ex = co_await asio::this_coro::executor;
  const bool sin_permiso = lado == LadoSesion::Entrante && !archivos;
  for (;;) {
    std::optional<net::RecvStream> flujo;
    try {
      flujo.emplace(co_await conexion->accept_uni());
    } catch (...) {
      (void)error_actual();  // the connection has ended
      co_return;
    }
    if (sin_permiso) {
      flujo->stop(0);
      continue;
    }
    lanzar(ex, "flujo de sesión", despachar(std::move(*flujo), ctx, lado));
  }
}

}  // namespace kv
