/*
 * Raises panics as Panico exceptions and hands uncaught exceptions to one process-wide hook, which
 * is kept behind its own mutex. The exception overload of informar_panico turns the exception into
 * text, stores a thread-local location, then calls the text overload, which invokes the hook.
 * While the hook runs, ubicacion_panico_actual reads that location. std::terminate is routed to
 * the same report before the process aborts.
 */
#include "base/panico.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace kv {
namespace {

std::mutex& mutex_gancho() {
  static std::mutex m;
  return m;
}

// A function-local static, so the default hook exists before any report no matter the order in
// which globals start.
GanchoPanico& gancho() {
  // Until the window installs its hook, panics go to standard error.
  static GanchoPanico g = [](std::string_view lugar, std::string_view mensaje) {
    std::fprintf(stderr, "panic en %.*s: %.*s\n", int(lugar.size()), lugar.data(), int(mensaje.size()),
                 mensaje.data());
  };
  return g;
}

std::optional<std::string>& ubicacion() {
  thread_local std::optional<std::string> u;
  return u;
}

}  // namespace

std::string ubicacion_panico_actual() { return ubicacion().value_or(std::string()); }

void panic(std::string mensaje, std::source_location donde) { throw Panico(mensaje, donde); }

std::string lugar_de_panico(std::string_view lugar, std::exception_ptr e) {
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const Panico& p) {
      return std::string(p.donde().file_name()) + ":" + std::to_string(p.donde().line()) + ":" +
             std::to_string(p.donde().column());
    } catch (...) {
    }
  }
  return std::string(lugar);
}

GanchoPanico instalar_gancho_panico(GanchoPanico nuevo) {
  std::lock_guard l(mutex_gancho());
  GanchoPanico previo = std::move(gancho());
  gancho() = std::move(nuevo);
  return previo;
}

std::string texto_excepcion(std::exception_ptr e) {
  if (!e) return "error desconocido";
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    return err.completo();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "excepción desconocida";
  }
}

void informar_panico(std::string_view lugar, std::string_view mensaje) noexcept {
  // Only the outermost call sets and clears the location: under the exception overload it already
  // holds the file:line:column, which this call keeps rather than replacing with `lugar`.
  const bool propia = !ubicacion();
  try {
    if (propia) ubicacion() = std::string(lugar);
    GanchoPanico g;
    {
      std::lock_guard l(mutex_gancho());
      // Copied under the lock and called after it is released, so the hook never runs with the
      // mutex held.
      g = gancho();
    }
    if (g) g(lugar, mensaje);
  } catch (...) {
    // Nothing escapes, because this function is noexcept.
    std::fputs("panic: el gancho de pánico falló\n", stderr);
  }
  if (propia) ubicacion().reset();
}

void informar_panico(std::string_view lugar, std::exception_ptr e) noexcept {
  std::string texto;
  try {
    texto = texto_excepcion(e);
    ubicacion() = lugar_de_panico(lugar, e);
  } catch (...) {
    texto = "excepción desconocida";
  }
  informar_panico(lugar, texto);
  ubicacion().reset();
}

void instalar_terminate() {
  std::set_terminate([] {
    // With no active exception, current_exception is null and the text becomes "error
    // desconocido".
    informar_panico("terminate", std::current_exception());
    std::abort();
  });
}

}  // namespace kv
