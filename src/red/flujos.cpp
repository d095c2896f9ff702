#include "red/flujos.h"

#include <atomic>
#include <stop_token>
#include <utility>

#include "base/semaforo.h"
#include "red/archivos.h"
#include "red/pantalla.h"
#include "red/red.h"

namespace kv {

namespace {

std::atomic<std::size_t> recibiendo{0}, esperando{0}, max_recibiendo{0};

// Counts one file stream as waiting (or receiving) while it lives.
struct Contado {
  std::atomic<std::size_t>& n;
  explicit Contado(std::atomic<std::size_t>& n) : n(n) { ++n; }
  ~Contado() { --n; }
  Contado(const Contado&) = delete;
  Contado& operator=(const Contado&) = delete;
};

Tarea<void> leer_pantalla(std::unique_ptr<EntradaQuic> entrada, ContextoRed ctx, std::stop_token parar) {
  // Its end is not reported: the picture just stops changing.
  const std::shared_ptr<const ServiciosRed> srv = ctx.servicios;
  const Resultado<void> r =
      co_await receive_screen_frames(std::move(entrada), std::move(ctx), std::move(parar));
  if (srv->pantalla_terminada_for_testing) srv->pantalla_terminada_for_testing(r);
}

// Receives one file stream once a place of the session is free; until then the stream is not
// read, and flow control holds its sender.
Tarea<void> recibir_archivo(std::unique_ptr<EntradaQuic> entrada, ContextoRed ctx,
                            std::shared_ptr<SemaforoAsincrono> plazas) {
  SemaforoAsincrono::Permiso plaza;
  {
    Contado en_espera(esperando);
    plaza = co_await plazas->tomar();
  }
  Contado en_curso(recibiendo);
  for (std::size_t n = recibiendo.load(), m = max_recibiendo.load();
       n > m && !max_recibiendo.compare_exchange_weak(m, n);) {
  }
  // The transfer's own record already carries any failure after the header.
  (void)co_await receive_file(*entrada, ctx);
}

// The technician's one screen reader: a new screen stream replaces the one before, whose
// reading and decoding stop. The last one stops with the acceptor.
class LectorPantalla {
 public:
  LectorPantalla() = default;
  LectorPantalla(const LectorPantalla&) = delete;
  LectorPantalla& operator=(const LectorPantalla&) = delete;
  ~LectorPantalla() { parar(); }

  void reemplazar(const asio::any_io_executor& ex, std::unique_ptr<EntradaQuic> entrada,
                  const ContextoRed& ctx) {
    parar();
    parar_ = std::stop_source();
    tarea_ = lanzar(ex, "pantalla remota", leer_pantalla(std::move(entrada), ctx, parar_.get_token()));
  }

 private:
  void parar() {
    parar_.request_stop();
    if (tarea_.valido()) tarea_.abortar();
  }
  std::stop_source parar_;
  ManejadorTarea tarea_;
};

}  // namespace

CuentaArchivosEntrantes archivos_entrantes_for_testing() {
  return {recibiendo.load(), esperando.load(), max_recibiendo.load()};
}

Tarea<void> accept_file_streams(std::shared_ptr<net::Connection> conexion, ContextoRed ctx, LadoSesion lado,
                                bool archivos) {
  auto ex = co_await asio::this_coro::executor;
  auto plazas = std::make_shared<SemaforoAsincrono>(ARCHIVOS_A_LA_VEZ);
  LectorPantalla pantalla;
  for (;;) {
    net::RecvStream flujo;
    try {
      flujo = co_await conexion->accept_uni();
    } catch (...) {
      if (es_cancelacion(std::current_exception())) throw;
      co_return;  // the connection has ended
    }
    if (lado == LadoSesion::Entrante && !archivos) {
      flujo.stop(std::to_underlying(MotivoRechazo::SinPermiso));
      continue;
    }
    std::uint8_t tipo = 0xff;
    try {
      co_await flujo.read_exact(std::span(&tipo, 1));
    } catch (...) {
      if (es_cancelacion(std::current_exception())) throw;
      continue;  // ended or failed before its kind: dropped
    }
    switch (static_cast<TipoFlujo>(tipo)) {
      case TipoFlujo::Imagen:
        if (lado == LadoSesion::Saliente)
          pantalla.reemplazar(ex, std::make_unique<EntradaQuic>(std::move(flujo)), ctx);
        else
          flujo.stop(0);  // the assisted side never expects one
        break;
      case TipoFlujo::Archivo:
        lanzar(ex, "archivo recibido",
               recibir_archivo(std::make_unique<EntradaQuic>(std::move(flujo)), ctx, plazas));
        break;
      default:
        break;  // unknown kind: dropped
    }
  }
}

}  // namespace kv
