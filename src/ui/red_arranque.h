// Starting the peer network for the application object.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/codigo.h"
#include "base/runtime.h"
#include "estado/estado.h"

namespace kv {
struct ServiciosRed;
class SistemaAudio;
}  // namespace kv

namespace kv::ui {

class Aplicacion;
class AccesoTexturas;

// The platform's backends the sessions use. The program hands in its own (X11 and SDL) from
// next to `main`; this library links none of them.
struct Plataforma {
  // Fills the input, clipboard and assisted-screen hooks of the sessions' services.
  std::function<void(ServiciosRed&)> completar;
  // The computer's audio for the voice channel; empty: sessions have no voice.
  std::function<std::shared_ptr<SistemaAudio>()> audio;
};

// Spawns `start_network` on the runtime for the whole run, with the directory of the
// settings and the backends of `plataforma`. A build without the QUIC transport has no
// network and this does nothing.
void arrancar_red(Aplicacion& app, const Plataforma& plataforma);

// Fills the screen reader's texture hooks of `srv` (`textura_max`, `crear_textura_remota`,
// `actualizar_textura_remota`) with the texture "pantalla-remota" of `texturas`.
void usar_texturas_remotas(ServiciosRed& srv, std::shared_ptr<AccesoTexturas> texturas);

// The transport's part of the window's work; without the transport there is nothing to close
// and no peer to name.
// Closes `enlace` (when present) at once with code 0 and `motivo`.
void cerrar_enlace(const std::shared_ptr<net::Connection>& enlace, std::string_view motivo);
// Closes the endpoint (when present) and waits until it has shut down.
Tarea<void> cerrar_nodo(std::shared_ptr<net::Endpoint> nodo);
// The peer's public key of `enlace`, as its TLS handshake proved it; none without a connection.
std::optional<LlavePublica> llave_del_otro(const std::shared_ptr<net::Connection>& enlace);

}  // namespace kv::ui
