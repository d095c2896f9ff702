#include "base/hilos.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/panico.h"

namespace kv {
namespace {

struct Hilo {
  std::string nombre;
  std::stop_source parar;
  std::thread hilo;
  bool terminado = false;
};

struct Registro {
  std::mutex m;
  std::condition_variable cv;
  std::list<Hilo> hilos;

  // The entries of ended threads, out of the list, for joining without the lock.
  std::list<Hilo> sacar_terminados() {
    std::list<Hilo> r;
    for (auto it = hilos.begin(); it != hilos.end();) {
      auto sig = std::next(it);
      if (it->terminado) r.splice(r.end(), hilos, it);
      it = sig;
    }
    return r;
  }
};

// Never destroyed: a thread left running past the exit's limit still reports its end here.
Registro& registro() {
  static Registro* const r = new Registro;
  return *r;
}

void unir(std::list<Hilo>& hilos) {
  for (auto& h : hilos)
    if (h.hilo.joinable()) h.hilo.join();
}

}  // namespace

bool iniciar_hilo(std::string nombre, std::move_only_function<void(std::stop_token)> cuerpo) {
  Registro& r = registro();
  std::list<Hilo> terminados;
  {
    std::lock_guard l(r.m);
    terminados = r.sacar_terminados();
    Hilo& h = r.hilos.emplace_back();
    h.nombre = std::move(nombre);
    try {
      h.hilo = std::thread([&r, &h, token = h.parar.get_token(), cuerpo = std::move(cuerpo)]() mutable {
        // `h` stays put: list nodes do not move, and it leaves the list only once ended.
        std::string nombre;
        {
          std::lock_guard l(r.m);
          nombre = h.nombre;
        }
        ::pthread_setname_np(::pthread_self(), nombre.substr(0, 15).c_str());
        con_captura(nombre, [&] { cuerpo(std::move(token)); });
        cuerpo = nullptr;  // what it holds goes before the thread counts as ended
        std::lock_guard l(r.m);
        h.terminado = true;
        r.cv.notify_all();
      });
    } catch (const std::system_error&) {
      r.hilos.pop_back();
      return false;
    }
  }
  unir(terminados);
  return true;
}

void parar_hilos() {
  Registro& r = registro();
  std::vector<std::stop_source> paradas;
  {
    std::lock_guard l(r.m);
    for (auto& h : r.hilos) paradas.push_back(h.parar);
  }
  // Outside the lock: a stop callback runs here and may wait for its thread.
  for (auto& p : paradas) p.request_stop();
}

std::vector<std::string> unir_hilos(std::chrono::steady_clock::time_point limite) {
  Registro& r = registro();
  parar_hilos();

  std::list<Hilo> terminados;
  std::vector<std::string> vivos;
  {
    std::unique_lock l(r.m);
    r.cv.wait_until(l, limite, [&] {
      for (const auto& h : r.hilos)
        if (!h.terminado) return false;
      return true;
    });
    terminados = r.sacar_terminados();
    for (const auto& h : r.hilos) vivos.push_back(h.nombre);
  }
  unir(terminados);
  for (const auto& n : vivos) std::fprintf(stderr, "hilo «%s»: sigue activo al salir\n", n.c_str());
  return vivos;
}

std::size_t hilos_activos(std::string_view nombre) {
  Registro& r = registro();
  std::lock_guard l(r.m);
  std::size_t n = 0;
  for (const auto& h : r.hilos)
    if (!h.terminado && (nombre.empty() || h.nombre == nombre)) ++n;
  return n;
}

std::size_t hilos_registrados_for_testing() {
  Registro& r = registro();
  std::lock_guard l(r.m);
  return r.hilos.size();
}

}  // namespace kv
