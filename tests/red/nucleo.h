// One program core for in-process session tests and benchmarks: its own state and device key,
// its network started against a real kivotel-servidor on loopback, the session hooks it is
// given, and the person at the computer who answers permission requests. Free of GoogleTest so
// that the benchmarks share it.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../apoyo/espera.h"
#include "../directorio/servidor_real.h"
#include "estado/local.h"
#include "red/clave.h"
#include "red/red.h"

namespace kv::prueba {

using namespace std::chrono_literals;

struct Repintos final : Repintador {
  std::atomic<int> n{0};
  void pedir_repintado() noexcept override { ++n; }
};

class Nucleo {
 public:
  // `servicios`: this core's session hooks; none means sessions without them.
  // `limite_pregunta` stands for the permission prompt's 60 s; it is part of the context the
  // network task copies at its start, so it is set before that. `semilla`: the device key's
  // seed; a random one when not given.
  Nucleo(Runtime& rt, std::string base, const std::string& relevo, std::uint16_t descubrimiento,
         std::shared_ptr<const ServiciosRed> servicios = nullptr, Reloj::duration limite_pregunta = 60s,
         std::optional<LlaveEquipo::Semilla> semilla = std::nullopt)
      : rt(rt), base(std::move(base)) {
    if (servicios) ctx.servicios = std::move(servicios);
    LlaveEquipo::Semilla s{};
    if (semilla)
      s = *semilla;
    else
      randombytes_buf(s.data(), s.size());
    llave.emplace(s);
    ctx.estado = crear_estado();
    ctx.gui = std::make_shared<Repintos>();
    ctx.bloqueo = &rt.bloqueo();
    ctx.limite_pregunta_for_testing = limite_pregunta;
    {
      GuardaEstado g = lock_state(ctx.estado);
      new_access_key(*g, Reloj::now());
    }
    OpcionesRed op;
    op.llave = *llave;
    op.relevo = relevo;
    op.puerto_descubrimiento = descubrimiento;
    op.enlace = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    op.admision = admision;
    red = kv::lanzar(rt.ejecutor(), "red", start_network(this->base, ctx, op));
  }
  Nucleo(Runtime& rt, const Servidor& srv, std::shared_ptr<const ServiciosRed> servicios = nullptr,
         Reloj::duration limite_pregunta = 60s, std::optional<LlaveEquipo::Semilla> semilla = std::nullopt)
      : Nucleo(rt, srv.base(), srv.relevo(), srv.descubrimiento(), std::move(servicios), limite_pregunta,
               semilla) {}
  ~Nucleo() {
    std::shared_ptr<net::Endpoint> nodo;
    {
      GuardaEstado g = lock_state(ctx.estado);
      nodo = g->nodo;
      g->nodo.reset();
    }
    if (nodo) {
      // Shared with the completion, which may come after this frame is gone.
      auto hecho = std::make_shared<std::promise<void>>();
      asio::co_spawn(rt.ejecutor(), nodo->close(), [hecho](std::exception_ptr) { hecho->set_value(); });
      if (hecho->get_future().wait_for(10s) != std::future_status::ready) {
        std::fprintf(stderr, "el punto de red no se cerró a tiempo\n");
        std::abort();
      }
    }
    red.abortar();
  }
  Nucleo(const Nucleo&) = delete;
  Nucleo& operator=(const Nucleo&) = delete;

  template <class F>
  auto con_estado(F f) {
    GuardaEstado g = lock_state(ctx.estado);
    return f(*g);
  }
  // Online with a code from the directory.
  bool listo() {
    return con_estado(
        [](Estado& e) { return e.en_linea == 1 && e.registrado == 1 && e.mi_codigo.has_value(); });
  }
  // Online on the relay, whether or not the directory answered.
  bool en_linea() {
    return con_estado([](Estado& e) { return e.en_linea == 1 && e.nodo != nullptr; });
  }
  bool en_sesion() {
    return con_estado(
        [](Estado& e) { return e.sesion_saliente.has_value() || e.sesion_entrante.has_value(); });
  }
  std::shared_ptr<net::Endpoint> nodo() {
    return con_estado([](Estado& e) { return e.nodo; });
  }
  std::string codigo() {
    return con_estado([](Estado& e) { return e.mi_codigo.value_or(""); });
  }
  std::string clave() {
    return con_estado([](Estado& e) { return e.clave; });
  }
  std::string direccion() const { return address_text(llave->publica()); }
  ContextoRed& contexto() { return ctx; }

  // Starts a connect attempt; the returned handle ends with the attempt.
  ManejadorTarea conectar(std::string destino, std::string clave, std::string nombre = "Ana") {
    return kv::lanzar(rt.ejecutor(), "conectar", connect_by_code(destino, nombre, clave, base, nodo(), ctx));
  }
  // Connects to `otro` by its address, as a technician it remembers (see `recordar`).
  ManejadorTarea conectar(const Nucleo& otro) { return conectar(otro.direccion(), "", "Técnico"); }
  // Lets `tecnico` in without key or prompt, with no permission beyond seeing the screen.
  void recordar(const Nucleo& tecnico) {
    con_estado([&](Estado& e) {
      e.accesos.push_back(Acceso{tecnico.direccion(), "Técnico", 1, 1, Permisos{}});
    });
  }

  std::vector<std::string> avisos() {
    return con_estado([](Estado& e) {
      std::vector<std::string> v;
      for (auto& a : e.avisos) v.push_back(a.texto);
      return v;
    });
  }
  bool tiene_aviso(const std::string& t) {
    auto v = avisos();
    return std::find(v.begin(), v.end(), t) != v.end();
  }
  // The person at the computer: answers the next request with `permisos` (none = refuse).
  std::thread responder(std::optional<Permisos> permisos, bool recordar = false) {
    return std::thread([this, permisos, recordar] {
      std::optional<EmisorUnico<std::optional<Permisos>>> r;
      std::string tecnico;
      LlavePublica llave_tecnico{};
      esperar_que([&] {
        GuardaEstado g = lock_state(ctx.estado);
        if (!g->solicitud || !g->solicitud->respuesta) return false;
        r = std::move(g->solicitud->respuesta);
        g->solicitud->respuesta.reset();
        tecnico = g->solicitud->tecnico;
        llave_tecnico = g->solicitud->llave;
        pedidos.push_back(g->solicitud->tecnico + "|" + g->solicitud->codigo);
        return true;
      });
      if (!r) return;
      if (permisos && recordar) {
        GuardaEstado g = lock_state(ctx.estado);
        g->accesos.push_back(Acceso{address_text(llave_tecnico), tecnico, unix_now(), unix_now(), *permisos});
      }
      r->enviar(permisos);
    });
  }

  Runtime& rt;
  std::string base;
  std::optional<LlaveEquipo> llave;
  ContextoRed ctx;
  // What strangers hold of this core now (places, line, refusals).
  std::shared_ptr<Admision> admision = std::make_shared<Admision>();
  ManejadorTarea red;
  std::vector<std::string> pedidos;
};

}  // namespace kv::prueba
