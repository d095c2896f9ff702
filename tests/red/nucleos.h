// Two program cores in one process (each with its own state, key and session hooks) on a
// real kivotel-servidor over loopback QUIC, the technician remembered by the assisted one so
// that a session opens without a prompt. Shared by the screen-stream tests and benchmark.
#pragma once

#include <sodium.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "estado/local.h"
#include "red/red.h"

namespace kv::prueba {

struct RepintosNulos final : Repintador {
  void pedir_repintado() noexcept override {}
};

template <class F>
bool esperar_condicion(F cond, std::chrono::milliseconds limite) {
  const auto fin = Reloj::now() + limite;
  while (Reloj::now() < fin) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// One core: `start_network` with these hooks on the given relay and directory.
class NucleoPrograma {
 public:
  NucleoPrograma(Runtime& rt, const std::string& base, const std::string& relevo, std::uint16_t descubrimiento,
                 std::shared_ptr<const ServiciosRed> servicios)
      : rt_(rt) {
    LlaveEquipo::Semilla s{};
    randombytes_buf(s.data(), s.size());
    llave_.emplace(s);
    ctx_.estado = crear_estado();
    ctx_.gui = std::make_shared<RepintosNulos>();
    ctx_.bloqueo = &rt.bloqueo();
    ctx_.servicios = std::move(servicios);
    OpcionesRed op;
    op.llave = *llave_;
    op.relevo = relevo;
    op.puerto_descubrimiento = descubrimiento;
    op.enlace = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    red_ = lanzar(rt.ejecutor(), "red", start_network(base, ctx_, op));
  }
  ~NucleoPrograma() {
    std::shared_ptr<net::Endpoint> nodo;
    {
      GuardaEstado g = lock_state(ctx_.estado);
      nodo = g->nodo;
      g->nodo.reset();
    }
    if (nodo) {
      std::promise<void> p;
      asio::co_spawn(rt_.ejecutor(), nodo->close(), [&p](std::exception_ptr) { p.set_value(); });
      p.get_future().wait_for(std::chrono::seconds(10));
    }
    red_.abortar();
  }
  NucleoPrograma(const NucleoPrograma&) = delete;
  NucleoPrograma& operator=(const NucleoPrograma&) = delete;

  template <class F>
  auto con_estado(F f) {
    GuardaEstado g = lock_state(ctx_.estado);
    return f(*g);
  }
  bool en_linea() {
    return con_estado([](Estado& e) { return e.en_linea == 1 && e.nodo != nullptr; });
  }
  std::string direccion() const { return address_text(llave_->publica()); }
  // Lets `tecnico` in without key or prompt, with no permission beyond seeing the screen.
  void recordar(const NucleoPrograma& tecnico) {
    con_estado([&](Estado& e) { e.accesos.push_back(Acceso{tecnico.direccion(), "Técnico", 1, 1, Permisos{}}); });
  }
  // Starts a connect attempt to `otro` by its address; the handle ends with the session.
  ManejadorTarea conectar(const NucleoPrograma& otro, const std::string& base) {
    std::shared_ptr<net::Endpoint> nodo = con_estado([](Estado& e) { return e.nodo; });
    return lanzar(rt_.ejecutor(), "conectar", connect_by_code(otro.direccion(), "Técnico", "", base, nodo, ctx_));
  }
  bool en_sesion() {
    return con_estado([](Estado& e) { return e.sesion_saliente.has_value() || e.sesion_entrante.has_value(); });
  }
  ContextoRed& contexto() { return ctx_; }

 private:
  Runtime& rt_;
  std::optional<LlaveEquipo> llave_;
  ContextoRed ctx_;
  ManejadorTarea red_;
};

}  // namespace kv::prueba
