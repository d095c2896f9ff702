#include "ui/red_arranque.h"

namespace kv::ui {

// This build has no QUIC transport, hence no network to start.
void arrancar_red(Aplicacion&) {}

}  // namespace kv::ui
