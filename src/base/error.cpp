/*
 * Turns a captured exception into an Error, letting cancellation, panics and allocation failures
 * keep propagating.
 */
#include "base/error.h"

#include <new>

#include "base/panico.h"
#include "base/runtime.h"

namespace kv {

Error error_de(std::exception_ptr e) {
  // Cancellation is rethrown before the try block, so the catch-all below never swallows it.
  if (es_cancelacion(e)) std::rethrow_exception(e);
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    return err;
  } catch (const Panico&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& err) {
    return Error(err.what());
  } catch (...) {
    return Error("error desconocido");
  }
}

Error error_actual() { return error_de(std::current_exception()); }

}  // namespace kv
