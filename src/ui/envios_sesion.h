// How the user interface puts messages on a session and ends it. Queueing never waits, so
// every call here may be made on the user-interface thread, from tasks, and with the state
// lock held where noted.
#pragma once

#include <asio/any_io_executor.hpp>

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

// Ends `s` (the caller holds the state lock): notes that the person here ended it, so that its
// end notice says so, queues `Fin`, then starts on `ex` the close of its connection 300 ms
// later with "fin". Returns at once; the session stays in `Estado` until the session loops
// remove it when the connection has closed.
void end_session(Sesion& s, const asio::any_io_executor& ex);

}  // namespace kv::ui
