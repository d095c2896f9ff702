#include "red/pantalla.h"

#include <atomic>
#include <thread>

#include "base/hilos.h"
#include "captura/enlace.h"
#include "captura/mosaicos.h"
#include "captura/paralelo.h"
#include "red/flujos.h"
#include "red/red.h"

namespace kv {

namespace {

std::uint64_t ns_desde(std::chrono::steady_clock::time_point t) {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count());
}

// Starts the thread "captura"; false when the system refuses a thread. It ends when the screen
// stream drops its queue, which the runtime's shutdown does at exit.
bool iniciar_hilo_captura(std::shared_ptr<CeldasPantalla> celdas, captura::EmisorCuadros cola,
                          captura::AbrirFuente abrir, captura::OpcionesCaptura op) {
  return iniciar_hilo("captura", [celdas = std::move(celdas), cola = std::move(cola),
                                  abrir = std::move(abrir), op = std::move(op)](std::stop_token) mutable {
    captura::capture_loop(std::move(celdas), std::move(cola), std::move(abrir), std::move(op));
  });
}

std::atomic<std::size_t> lectores_vivos{0};

// Counts one screen reader from its start until it and its decoding jobs are done.
struct LectorVivo {
  LectorVivo() { ++lectores_vivos; }
  ~LectorVivo() { --lectores_vivos; }
  LectorVivo(const LectorVivo&) = delete;
  LectorVivo& operator=(const LectorVivo&) = delete;
};

// The tile decoding threads of every screen reader, started with the first one. A full-screen
// frame is hundreds of tiles: decoded over several threads, so that a busy machine does not
// leave the picture behind; shared, so that a new screen stream never adds threads. Never
// destroyed: a decoding job may still use them while the program exits.
captura::Trabajadores& decodificacion_de_mosaicos() {
  static captura::Trabajadores* const t = new captura::Trabajadores(
      captura::hilos_de_codificacion(std::thread::hardware_concurrency()), "decodificación de mosaicos");
  return *t;
}

}  // namespace

std::size_t hilos_captura_vivos_for_testing() { return hilos_activos("captura"); }

std::size_t lectores_pantalla_vivos_for_testing() { return lectores_vivos.load(); }

Tarea<Resultado<void>> send_screen_frames(proto::FlujoSalida& flujo, std::shared_ptr<CeldasPantalla> celdas,
                                          std::uint32_t textura_max, OpcionesEnvioPantalla op) {
  auto [tx, rx] = captura::cola_cuadros();
  if (!op.abrir_fuente) co_return fallo("no hay fuente de captura");
  captura::AbrirFuente abrir = std::move(op.abrir_fuente);
  const std::shared_ptr<captura::EstadisticasCaptura> est = op.estadisticas;
  captura::OpcionesCaptura opciones{textura_max, op.hilos, std::move(op.estadisticas)};
  if (!iniciar_hilo_captura(std::move(celdas), std::move(tx), std::move(abrir), std::move(opciones)))
    co_return fallo("no se pudo iniciar el hilo de captura");
  captura::RitmoEnlace ritmo;
  for (;;) {
    std::optional<captura::Cuadro> cuadro = co_await rx.tomar();
    if (!cuadro) co_return Resultado<void>{};
    const std::vector<std::uint8_t> cuerpo = captura::encode_frame(*cuadro);
    cuadro.reset();
    const auto t = std::chrono::steady_clock::now();
    const std::optional<std::uint64_t> confirmados_antes = flujo.confirmados();
    auto w = co_await proto::write_frame(flujo, cuerpo);
    if (!w) co_return std::unexpected(w.error());
    if (est) est->ns_escritura += ns_desde(t);
    // The next frame is asked for (and so grabbed) only once no more than this one waits to
    // be acknowledged, and on a link slow to carry a frame only once this one has nearly gone:
    // a slow link or a slow technician gets fewer, current pictures instead of a queue of old
    // ones in the stream's buffers.
    const auto t_confirmacion = std::chrono::steady_clock::now();
    try {
      co_await flujo.esperar_pendientes(ritmo.pendientes_para_pedir(4 + cuerpo.size()));
    } catch (...) {
      co_return std::unexpected(error_actual());
    }
    if (est) est->ns_espera_confirmacion += ns_desde(t_confirmacion);
    // What the link carried meanwhile, with frames waiting on it all along, sizes the next ones.
    if (const auto confirmados = flujo.confirmados(); confirmados && confirmados_antes) {
      ritmo.anotar(*confirmados - *confirmados_antes, std::chrono::steady_clock::now() - t);
      rx.fijar_presupuesto(ritmo.presupuesto());
    }
  }
}

Tarea<Resultado<void>> send_screen(std::shared_ptr<net::Connection> conexion,
                                   std::shared_ptr<CeldasPantalla> celdas, std::uint32_t textura_max,
                                   OpcionesEnvioPantalla op) {
  std::unique_ptr<SalidaQuic> salida;
  try {
    net::SendStream s = co_await conexion->open_uni();
    salida = std::make_unique<SalidaQuic>(std::move(s));
    const std::uint8_t tipo = static_cast<std::uint8_t>(TipoFlujo::Imagen);
    co_await salida->escribir_todo(std::span(&tipo, 1));
  } catch (...) {
    co_return std::unexpected(error_actual());
  }
  co_return co_await send_screen_frames(*salida, std::move(celdas), textura_max, std::move(op));
}

Tarea<Resultado<void>> receive_screen_frames(std::unique_ptr<proto::FlujoEntrada> entrada, ContextoRed ctx,
                                             std::stop_token parar) {
  const ServiciosRed& srv = *ctx.servicios;
  const std::uint32_t lado = captura::lado_maximo_aceptado(textura_maxima(srv));
  std::uint64_t bytes = 1;  // the kind byte
  captura::Trabajadores* const trabajadores = &decodificacion_de_mosaicos();
  const auto vivo = std::make_shared<LectorVivo>();
  for (;;) {
    if (parar.stop_requested()) co_return Resultado<void>{};
    const auto t_lectura = std::chrono::steady_clock::now();
    auto cuerpo = co_await proto::read_frame(*entrada);
    const std::uint64_t ns_lectura = ns_desde(t_lectura);
    if (!cuerpo) co_return std::unexpected(cuerpo.error());
    bytes += 4 + cuerpo->size();
    auto cuadro = captura::decode_frame(*cuerpo, lado);
    kv::Bytes().swap(*cuerpo);
    if (!cuadro) co_return std::unexpected(cuadro.error());

    const std::uint32_t ancho = cuadro->ancho, alto = cuadro->alto;
    std::shared_ptr<ImagenRemota> imagen;
    bool nuevo = false, entera = false;
    {
      GuardaEstado g = lock_state(ctx.estado);
      imagen = g->remoto.imagen;
      nuevo = g->remoto.ancho != ancho || g->remoto.alto != alto;  // 0 × 0 before the first frame
      entera = srv.crear_textura_remota && (nuevo || !g->remoto.textura);
    }
    // A picture of a new size (and its texture) is made only from a frame within the pixel
    // budget that paints all of it, as the capture's do: a few bytes announcing a huge screen are
    // refused before any of it is allocated. Whatever screens the welcome listed: a monitor may
    // grow during the session.
    if (nuevo) {
      if (auto tamano = captura::comprobar_tamano_nuevo(ancho, alto); !tamano)
        co_return std::unexpected(tamano.error());
      if (auto entero = captura::comprobar_cuadro_entero(*cuadro); !entero)
        co_return std::unexpected(entero.error());
    }
    const std::size_t n = cuadro->mosaicos.size();
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    std::uint64_t cpu = 0;
    auto trabajo = [imagen, ancho, alto, mosaicos = std::move(cuadro->mosaicos), trabajadores, vivo, parar,
                    entera, &cpu]() mutable {
      const std::uint64_t c0 = captura::cpu_del_hilo_ns();
      std::uint64_t cpu_trabajadores = 0;
      auto v = captura::decode_frame_tiles(*imagen, ancho, alto, std::move(mosaicos), trabajadores,
                                           &cpu_trabajadores, parar, entera);
      cpu = captura::cpu_del_hilo_ns() - c0 + cpu_trabajadores;
      return v;
    };
    std::vector<captura::ActualizacionTextura> cambios;
    const auto t_decodificacion = std::chrono::steady_clock::now();
    try {
      cambios = co_await en_bloqueo(*ctx.bloqueo, std::move(trabajo));
    } catch (...) {
      co_return std::unexpected(error_actual().con_contexto("no se pudo decodificar el cuadro"));
    }
    const std::uint64_t ns_decodificacion = ns_desde(t_decodificacion);
    if (parar.stop_requested()) co_return Resultado<void>{};  // replaced: its picture is not shown

    change_state(ctx.estado, *ctx.gui, [&](Estado& e) {
      Remoto& r = e.remoto;
      if (!r.textura || r.ancho != ancho || r.alto != alto) {
        // The texture is made from the whole picture, which the decoding gave when the state
        // said the texture was due; if the state changed meanwhile, the next frame makes it.
        if (srv.crear_textura_remota) {
          if (!entera || cambios.size() != 1) {
            r.cursor = cuadro->cursor;
            return;
          }
          r.textura = srv.crear_textura_remota(std::move(cambios.front().imagen));
          cambios.clear();
        }
        r.ancho = ancho;
        r.alto = alto;
      }
      for (auto& c : cambios) {
        if (std::uint64_t(c.x) + c.imagen.ancho > ancho || std::uint64_t(c.y) + c.imagen.alto > alto)
          continue;
        if (srv.actualizar_textura_remota) srv.actualizar_textura_remota(c.x, c.y, std::move(c.imagen));
      }
      r.cursor = cuadro->cursor;
    });
    if (srv.cuadro_aplicado_for_testing)
      srv.cuadro_aplicado_for_testing(CuadroAplicado{bytes, n, cpu, ns_lectura, ns_decodificacion});
  }
}

}  // namespace kv
