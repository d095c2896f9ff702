#include "red/flujos.h"

#include <atomic>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/semaforo.h"
#include "red/archivos.h"
#include "red/pantalla.h"
#include "red/red.h"
#include "transporte/transporte.h"

namespace kv {

// Files waiting for a place are among the streams the peer may open at once: some are always
// left for the others.
static_assert(ARCHIVOS_A_LA_VEZ < net::FLUJOS_UNI_A_LA_VEZ);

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
// reading and decoding stop. The streams' own tasks hand it their stream from any thread, in
// any order: the one the peer opened last wins. Once the acceptor has ended (`cerrar`) the last
// reader is stopped and a later screen stream is dropped.
class LectorPantalla {
 public:
  LectorPantalla() = default;
  LectorPantalla(const LectorPantalla&) = delete;
  LectorPantalla& operator=(const LectorPantalla&) = delete;
  ~LectorPantalla() { cerrar(); }

  void reemplazar(const asio::any_io_executor& ex, net::RecvStream flujo, const ContextoRed& ctx) {
    std::lock_guard l(m_);
    if (cerrado_ || flujo.id() < ultimo_) return;  // dropped: its stream is stopped
    ultimo_ = flujo.id();
    auto entrada = std::make_unique<EntradaQuic>(std::move(flujo));
    parar();
    parar_ = std::stop_source();
    tarea_ = lanzar(ex, "pantalla remota", leer_pantalla(std::move(entrada), ctx, parar_.get_token()));
  }
  void cerrar() {
    std::lock_guard l(m_);
    cerrado_ = true;
    parar();
  }

 private:
  void parar() {
    parar_.request_stop();
    if (tarea_.valido()) tarea_.abortar();
  }
  std::mutex m_;
  bool cerrado_ = false;
  std::int64_t ultimo_ = -1;  // the stream of the current reader
  std::stop_source parar_;
  ManejadorTarea tarea_;
};

// One stream of the peer, in a task of its own: its kind byte within `PLAZO_TIPO_FLUJO`, then
// its receiver. A stream that has said nothing by then is stopped; one that ends or fails
// first, or names a kind this side does not take, is dropped. No stream waits for another here.
Tarea<void> atender_flujo(net::RecvStream flujo, ContextoRed ctx, LadoSesion lado,
                          std::shared_ptr<SemaforoAsincrono> plazas,
                          std::shared_ptr<LectorPantalla> pantalla) {
  auto ex = co_await asio::this_coro::executor;
  std::uint8_t tipo = 0xff;
  try {
    if (!co_await con_limite(flujo.read_exact(std::span(&tipo, 1)), PLAZO_TIPO_FLUJO)) {
      flujo.stop(0);
      co_return;
    }
  } catch (...) {
    if (es_cancelacion(std::current_exception())) throw;
    co_return;  // ended or failed before its kind: dropped
  }
  switch (static_cast<TipoFlujo>(tipo)) {
    case TipoFlujo::Imagen:
      if (lado == LadoSesion::Saliente)
        pantalla->reemplazar(ex, std::move(flujo), ctx);
      else
        flujo.stop(0);  // the assisted side never expects one
      break;
    case TipoFlujo::Archivo:
      co_await recibir_archivo(std::make_unique<EntradaQuic>(std::move(flujo)), std::move(ctx),
                               std::move(plazas));
      break;
    default:
      break;  // unknown kind: dropped
  }
}

}  // namespace

CuentaArchivosEntrantes archivos_entrantes_for_testing() {
  return {recibiendo.load(), esperando.load(), max_recibiendo.load()};
}

Tarea<void> accept_file_streams(std::shared_ptr<net::Connection> conexion, ContextoRed ctx, LadoSesion lado,
                                bool archivos) {
  auto ex = co_await asio::this_coro::executor;
  auto plazas = std::make_shared<SemaforoAsincrono>(ARCHIVOS_A_LA_VEZ);
  auto pantalla = std::make_shared<LectorPantalla>();
  // However the acceptor ends, the screen reader ends with it.
  struct Cierre {
    std::shared_ptr<LectorPantalla> p;
    ~Cierre() { p->cerrar(); }
  } cierre{pantalla};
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
    lanzar(ex, "flujo de sesión", atender_flujo(std::move(flujo), ctx, lado, plazas, pantalla));
  }
}

}  // namespace kv
