// Starting the peer network for the application object.
#pragma once

namespace kv::ui {

class Aplicacion;

// Spawns `start_network` on the runtime for the whole run, with the directory of the
// settings. A build without the QUIC transport has no network and this does nothing.
void arrancar_red(Aplicacion& app);

}  // namespace kv::ui
