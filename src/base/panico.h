// The panic model: a programming error or an uncaught exception in any thread or
// task ends that thread or task and is handed to one process-wide hook.
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kv {

// Thrown by `panic`; top-level catches of threads and tasks forward it to the hook.
class Panico : public std::logic_error {
 public:
  explicit Panico(const std::string& mensaje, std::source_location donde = std::source_location::current())
      : std::logic_error(mensaje), donde_(donde) {}
  // Where `panic` was called.
  const std::source_location& donde() const noexcept { return donde_; }

 private:
  std::source_location donde_;
};

// Raises a panic with `mensaje` (a programming error, never a user-facing failure).
[[noreturn]] void panic(std::string mensaje, std::source_location donde = std::source_location::current());

// "file:line:column" of a panic raised by `panic`, else `lugar` (the thread or task name).
std::string lugar_de_panico(std::string_view lugar, std::exception_ptr e);

// Inside a hook call: where the panic being reported was raised ("file:line:column"), or
// the thread or task name when it carries no source location.
std::string ubicacion_panico_actual();

// The hook receives the panic text ("panic en {lugar}: {mensaje}" style is the hook's choice)
// and the place it happened. It may be called from any thread, even concurrently.
using GanchoPanico = std::function<void(std::string_view lugar, std::string_view mensaje)>;

// Installs `nuevo` and returns the previous hook, so a hook can chain to it.
GanchoPanico instalar_gancho_panico(GanchoPanico nuevo);

// Hands the exception `e` caught at the top of thread or task `lugar` to the hook.
void informar_panico(std::string_view lugar, std::exception_ptr e) noexcept;
void informar_panico(std::string_view lugar, std::string_view mensaje) noexcept;

// The text of an exception: its what() or a fixed text for unknown throws.
std::string texto_excepcion(std::exception_ptr e);

// Installs std::set_terminate so that an exception escaping everything reaches the hook
// before the process ends.
void instalar_terminate();

// Runs `cuerpo` with a top-level catch that reports any escape to the hook.
template <class F>
void con_captura(std::string_view lugar, F&& cuerpo) noexcept {
  try {
    std::forward<F>(cuerpo)();
  } catch (...) {
    informar_panico(lugar, std::current_exception());
  }
}

}  // namespace kv
