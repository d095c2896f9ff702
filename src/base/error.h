// Errors as values: a Spanish message plus the chain of causes that led to it.
// Shown to users as "mensaje: causa: causa".
#pragma once

#include <exception>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

class Error : public std::runtime_error {
 public:
  // `mensaje` is the outermost text; `causas` the inner ones, outermost first.
  explicit Error(std::string mensaje, std::vector<std::string> causas = {}, int codigo = 0)
      : std::runtime_error(mensaje),
        mensaje_(std::move(mensaje)),
        causas_(std::move(causas)),
        codigo_(codigo) {}

  const std::string& mensaje() const noexcept { return mensaje_; }
  const std::vector<std::string>& causas() const noexcept { return causas_; }
  // A machine-readable code for layers that need one (the transport's Errc); 0 otherwise.
  int codigo() const noexcept { return codigo_; }

  // The full text: the message followed by each cause after ": ".
  std::string completo() const {
    std::string s = mensaje_;
    for (const auto& c : causas_) {
      s += ": ";
      s += c;
    }
    return s;
  }

  // A new error that puts `contexto` in front of this one.
  Error con_contexto(std::string contexto) const {
    std::vector<std::string> c;
    c.reserve(causas_.size() + 1);
    c.push_back(mensaje_);
    c.insert(c.end(), causas_.begin(), causas_.end());
    return Error(std::move(contexto), std::move(c), codigo_);
  }

 private:
  std::string mensaje_;
  std::vector<std::string> causas_;
  int codigo_;
};

template <class T>
using Resultado = std::expected<T, Error>;

// An exception as the error of the operation that threw it: a kv::Error as it is, another
// exception with its what() ("error desconocido" for one that is no std::exception). What is
// no failure of the operation is rethrown as it is: a cancellation (Asio's operation_aborted),
// a panic (Panico) and std::bad_alloc.
[[nodiscard]] Error error_de(std::exception_ptr e);
// The same for the exception being handled; call it inside a catch block.
[[nodiscard]] Error error_actual();

inline std::unexpected<Error> fallo(std::string mensaje, std::vector<std::string> causas = {}) {
  return std::unexpected(Error(std::move(mensaje), std::move(causas)));
}

}  // namespace kv
