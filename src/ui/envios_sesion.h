// How the user interface puts messages on a session. Queueing never waits, so
// every call here may be made on the user-interface thread, from tasks, and with the state
// lock held where noted.
#pragma once

#include "estado/estado.h"
#include "proto/mensaje.h"

namespace kv::ui {

// Puts `m` at the end of the session's queue; a closed queue drops it without a word, and so
// does a full one (the peer has stopped reading).
void send_on_session_channel(const Emisor<Mensaje>& salida, Mensaje m);

// Queues `m` on the technician session; dropped when there is none. Takes the state lock
// for the moment of queueing (the caller must not hold it).
void send_to_session(const ManejadorEstado& h, Mensaje m);

// A tap of the character key `c`: pressed, then released, with no modifier of its own.
void send_key_tap(const ManejadorEstado& h, char32_t c);

}  // namespace kv::ui
