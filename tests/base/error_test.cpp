/*
 * Checks that error_de, given an exception_ptr, and error_actual, inside a catch, turn an Error, a
 * standard exception or a non-exception value into an Error with the expected full text, while
 * cancellation, Panico and bad_alloc are rethrown unchanged.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <new>
#include <string>
#include <system_error>

#include "base/panico.h"

namespace kv {
namespace {

TEST(ErrorDe, LasFallasSeVuelvenErrores) {
  struct Caso {
    std::exception_ptr e;
    std::string texto;  // owned: the system_error's what() below is a temporary's
  } const casos[] = {
      {std::make_exception_ptr(Error("no se pudo", {"causa"})), "no se pudo: causa"},
      {std::make_exception_ptr(std::runtime_error("roto")), "roto"},
      {std::make_exception_ptr(std::system_error(asio::error::connection_reset)),
       std::system_error(asio::error::connection_reset).what()},
      {std::make_exception_ptr(42), "error desconocido"},
  };
  // Each case goes through both entry points, which must agree.
  for (const auto& c : casos) {
    EXPECT_EQ(error_de(c.e).completo(), c.texto);
    try {
      std::rethrow_exception(c.e);
    } catch (...) {
      EXPECT_EQ(error_actual().completo(), c.texto);
    }
  }
}

// Both functions must rethrow an exception of type E rather than wrap it.
template <class E>
void pasa_de_largo(const E& original) {
  const auto e = std::make_exception_ptr(original);
  EXPECT_THROW((void)error_de(e), E);
  try {
    std::rethrow_exception(e);
  } catch (...) {
    EXPECT_THROW((void)error_actual(), E);
  }
}

TEST(ErrorDe, CancelacionPanicoYFaltaDeMemoriaPasanDeLargo) {
  pasa_de_largo(std::system_error(asio::error::operation_aborted));
  pasa_de_largo(Panico("invariante roto"));
  pasa_de_largo(std::bad_alloc());
}

}  // namespace
}  // namespace kv
