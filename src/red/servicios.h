// What a session uses of the subsystems built around it: screen stream, file streams, path
// diagnosis, input and clipboard threads, voice. Each hook is optional; a missing one means
// that piece is not available in this build and the session runs without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/compartidos.h"
#include "base/runtime.h"
#include "captura/celdas.h"
#include "estado/estado.h"
#include "plataforma/archivos.h"
#include "proto/mensaje.h"

namespace kv {

namespace net {
class Connection;
class Endpoint;
}  // namespace net

enum class LadoSesion { Entrante, Saliente };

struct ContextoRed;

// One screen frame applied on the technician's side.
struct CuadroAplicado {
  std::uint64_t bytes = 0;                  // screen-stream bytes received so far, this frame included
  std::size_t mosaicos = 0;                 // tiles in the frame
  std::uint64_t cpu_decodificacion_ns = 0;  // thread CPU time of decoding its tiles
  // Wall time spent reading the frame off the stream, and from handing its tiles to the
  // blocking pool until they came back decoded.
  std::uint64_t ns_lectura = 0;
  std::uint64_t ns_decodificacion = 0;
};

struct ServiciosRed {
  // Session record pieces (route text, voice), used under the state lock.
  ServiciosSesion sesion;
  // The five network facts of the endpoint; without it no `InfoRed` is sent.
  std::function<InfoRed(const net::Endpoint&)> banderas_red;
  // The assisted computer's screens for `Bienvenida`; none without it.
  std::function<std::vector<Pantalla>()> listar_pantallas;
  // The largest texture side of the technician's display.
  std::function<std::uint32_t()> textura_max;
  // Starts the screen sender of an assisted session.
  std::function<Tarea<void>(std::shared_ptr<net::Connection>, std::shared_ptr<CeldasPantalla>, std::uint32_t)>
      enviar_pantalla;
  // Accepts the session's unidirectional streams (files; on the technician side also screen).
  // One acceptor reads each stream's kind byte and hands the stream to its receiver.
  std::function<Tarea<void>(std::shared_ptr<net::Connection>, ContextoRed, LadoSesion, bool archivos)>
      aceptar_flujos;
  // The technician's texture "pantalla-remota" in the window layer. Both are called with the
  // state lock held (the window layer's own texture lock is taken after it).
  // Creates the texture from this whole picture, replacing the previous one.
  std::function<std::shared_ptr<Textura>(ImagenRgba imagen)> crear_textura_remota;
  // Writes an RGBA picture into that texture with its top-left corner at (x, y).
  std::function<void(std::uint32_t x, std::uint32_t y, ImagenRgba parche)> actualizar_textura_remota;
  // Told after each received screen frame is in the picture (the screen benchmark measures
  // with it).
  std::function<void(const CuadroAplicado&)> cuadro_aplicado_for_testing;
  // Tests: told how a screen stream's reader ended, unless a newer stream cut it off.
  std::function<void(const Resultado<void>&)> pantalla_terminada_for_testing;
  // Refreshes the route texts of one side's session every second.
  std::function<Tarea<void>(std::shared_ptr<net::Connection>, ManejadorEstado, LadoSesion)>
      diagnosticar_camino;
  // Starts the thread "control" with the input queue, and what tells it that the technician
  // has gone silent (nothing heard from it for SILENCIO_ENTRADA): it then injects nothing.
  std::function<void(Receptor<Mensaje>, std::function<bool()> callado)> iniciar_control;
  // Starts the thread "portapapeles" with its text queue and the session's outgoing queue.
  std::function<void(Receptor<std::string>, Emisor<Mensaje>)> iniciar_portapapeles;
  // The firewall check at network start, run on the blocking pool.
  std::function<void()> comprobar_firewall;
  // Stands in for the free space of the disk that holds the received-files folder (tests of a
  // full disk); none: the file system's own figures.
  std::function<Resultado<EspacioDisco>(const std::filesystem::path&)> espacio_disco_for_testing;
  // Tests: told when an assisted session's command runner starts, with a sender of its queue
  // (to watch what the queue holds), and when that runner has ended.
  std::function<void(Emisor<proto::Ejecutar>)> comandos_iniciados_for_testing;
  std::function<void()> comandos_terminados_for_testing;
};

// The largest texture side assumed when the window layer does not say.
inline constexpr std::uint32_t TEXTURA_MAX_DEFECTO = 8192;

// The technician's largest texture side: `textura_max`'s, else TEXTURA_MAX_DEFECTO. The greeting
// announces it and the screen reader bounds frames by it, so that the frames of the capture,
// which scales to it, are never refused.
inline std::uint32_t textura_maxima(const ServiciosRed& srv) {
  return srv.textura_max ? srv.textura_max() : TEXTURA_MAX_DEFECTO;
}

// What every network task shares.
struct ContextoRed {
  ManejadorEstado estado;
  std::shared_ptr<Repintador> gui;
  PoolBloqueo* bloqueo = nullptr;
  std::shared_ptr<const ServiciosRed> servicios = std::make_shared<ServiciosRed>();
  // How long the permission prompt waits for the person; 60 s outside tests.
  Reloj::duration limite_pregunta_for_testing = std::chrono::seconds(60);
};

}  // namespace kv
