// The owner of the program's own threads (voice, capture, clipboard, control, dialogs): each
// runs under the panic catch, is joined when it has ended and the next one starts, and is
// joined at exit within the exit's limit, so that none is left running unowned.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Starts the thread `nombre` (also its system name, cut to 15 bytes) running `cuerpo`; an
// exception escaping it goes to the panic hook. `cuerpo` is asked to stop through its token
// at exit; a thread that ends when its input channel closes may ignore it. False when the
// system refuses a thread.
bool iniciar_hilo(std::string nombre, std::move_only_function<void(std::stop_token)> cuerpo);

// At exit: asks every thread to stop through its token (idempotent).
void parar_hilos();

// At exit: asks every thread to stop and joins each one that ends before `limite`. The ones
// still running then are reported on standard error and left to end with the process; their
// names are returned.
std::vector<std::string> unir_hilos(std::chrono::steady_clock::time_point limite);

// Threads still running, all of them or those called `nombre`.
std::size_t hilos_activos(std::string_view nombre = {});

// Threads the registry still holds, ended or not (ended ones wait for the next start or exit).
std::size_t hilos_registrados_for_testing();

}  // namespace kv
