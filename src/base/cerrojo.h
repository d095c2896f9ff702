// An asynchronous lock: a semaphore with one permit. Waiters get the permit in the order they
// asked (the assistant's stop must run before the request that follows it). Waits honour
// cancellation; a cancelled waiter leaves the line. The permit is released when its guard is
// dropped.
#pragma once

#include "base/semaforo.h"

namespace kv {

class CerrojoAsincrono : public SemaforoAsincrono {
 public:
  CerrojoAsincrono() : SemaforoAsincrono(1) {}
};

}  // namespace kv
