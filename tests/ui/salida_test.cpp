// The program's exit driven with fake transport steps: order, the wait only with sessions,
// and the limits that bound it.
#include "ui/salida.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "proto/mensaje.h"

namespace kv::ui {
namespace {

using namespace std::chrono_literals;

// Handles that stand for a connection or an endpoint; the fakes only compare them.
int kEntrante, kSaliente, kNodo;
// Builds a non-owning handle through the aliasing constructor with an empty owner: get() returns
// the address of the given int and no deleter ever runs, so the fakes can tell handles apart by
// address alone.
template <class T>
std::shared_ptr<T> marca(int& x) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), reinterpret_cast<T*>(&x));
}

// Each step appends one line to a log guarded by m_, and registro() copies it under the same lock,
// so a test can compare the whole sequence of steps with one expected vector.
class PasosFalsos final : public PasosSalida {
 public:
  void cerrar_enlace(const std::shared_ptr<net::Connection>& e) override {
    // Names the link by comparing its pointer with the addresses that marca handed out for
    // kEntrante and kSaliente.
    anotar(e.get() == reinterpret_cast<net::Connection*>(&kEntrante)   ? "cerrar entrante"
           : e.get() == reinterpret_cast<net::Connection*>(&kSaliente) ? "cerrar saliente"
                                                                       : "cerrar otro");
  }
  Tarea<void> cerrar_nodo(std::shared_ptr<net::Endpoint>) override {
    anotar("nodo");
    // With nodo_colgado set, the close sleeps an hour, so only the node limit can end it and "nodo
    // cerrado" is never logged.
    if (nodo_colgado) co_await kv::dormir(1h);
    anotar("nodo cerrado");
  }
  Tarea<void> dormir(Reloj::duration d) override {
    // Logs the wait in whole milliseconds; a 250 ms wait becomes "esperar 250".
    anotar("esperar " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    // The hook runs at the moment of the wait, so a test can check what was already queued before
    // any link closes.
    if (al_esperar) al_esperar();
    if (espera_colgada) co_await kv::dormir(1h);
  }
  std::vector<std::string> registro() {
    std::lock_guard l(m_);
    return registro_;
  }

  bool nodo_colgado = false;
  bool espera_colgada = false;
  std::function<void()> al_esperar;

 private:
  void anotar(std::string s) {
    std::lock_guard l(m_);
    registro_.push_back(std::move(s));
  }
  std::mutex m_;
  std::vector<std::string> registro_;
};

class Salida : public ::testing::Test {
 protected:
  // Runs the exit on the runtime's executor with limits that default to LimitesSalida{}, then
  // returns the steps in the order they were logged.
  std::vector<std::string> salir(LimitesSalida l = {}) {
    run_exit(rt_.ejecutor(), h_, pasos_, l);
    return pasos_->registro();
  }
  // Fills both sessions with a queue sender and a fake link, so the exit has two Fin messages to
  // send and two links to close.
  void sesiones() {
    GuardaEstado g = lock_state(h_);
    auto& e = g->sesion_entrante.emplace();
    e.salida = tx_entrante_;
    e.enlace = marca<net::Connection>(kEntrante);
    auto& s = g->sesion_saliente.emplace();
    s.salida = tx_saliente_;
    s.enlace = marca<net::Connection>(kSaliente);
  }
  void nodo() { lock_state(h_)->nodo = marca<net::Endpoint>(kNodo); }

  Runtime rt_{2, 1};
  ManejadorEstado h_ = crear_estado();
  std::shared_ptr<PasosFalsos> pasos_ = std::make_shared<PasosFalsos>();
  Emisor<Mensaje> tx_entrante_, tx_saliente_;
  Receptor<Mensaje> rx_entrante_, rx_saliente_;

  void SetUp() override {
    std::tie(tx_entrante_, rx_entrante_) = cola<Mensaje>();
    std::tie(tx_saliente_, rx_saliente_) = cola<Mensaje>();
  }
  void TearDown() override {
    // Sessions hold handles that stand for no real object: drop them before anything else.
    GuardaEstado g = lock_state(h_);
    g->sesion_entrante.reset();
    g->sesion_saliente.reset();
    g->nodo.reset();
  }
};

TEST_F(Salida, FinAntesDeLaEsperaYLuegoLosCierresEnOrden) {
  sesiones();
  nodo();
  bool fin_entrante = false, fin_saliente = false;
  pasos_->al_esperar = [&] {
    // Each check is true only if the first message queued on that session's receiver is Fin.
    fin_entrante = rx_entrante_.intentar_recibir() == std::optional<Mensaje>(Mensaje(proto::Fin{}));
    fin_saliente = rx_saliente_.intentar_recibir() == std::optional<Mensaje>(Mensaje(proto::Fin{}));
  };
  EXPECT_EQ(salir(), (std::vector<std::string>{"esperar 250", "cerrar entrante", "cerrar saliente", "nodo",
                                               "nodo cerrado"}));
  EXPECT_TRUE(fin_entrante);
  EXPECT_TRUE(fin_saliente);
}

TEST_F(Salida, SinSesionesNoSeEspera) {
  nodo();
  EXPECT_EQ(salir(), (std::vector<std::string>{"nodo", "nodo cerrado"}));
}

TEST_F(Salida, SinNadaNoHaceNada) { EXPECT_TRUE(salir().empty()); }

TEST_F(Salida, UnaColaCerradaNoImpideElCierre) {
  rx_entrante_.cerrar();  // that session's writer has stopped: its Fin is dropped
  sesiones();
  EXPECT_EQ(salir(), (std::vector<std::string>{"esperar 250", "cerrar entrante", "cerrar saliente"}));
  // The closed receiver yields nothing, yet the other session still gets its Fin and both links
  // close.
  EXPECT_FALSE(rx_entrante_.intentar_recibir());
  EXPECT_EQ(rx_saliente_.intentar_recibir(), std::optional<Mensaje>(Mensaje(proto::Fin{})));
}

TEST_F(Salida, ElCierreDelNodoTieneSuLimite) {
  nodo();
  pasos_->nodo_colgado = true;
  // The 50 ms node limit ends the hung close long before the 60 s total limit.
  EXPECT_EQ(salir({.nodo = 50ms, .total = 60s}), (std::vector<std::string>{"nodo"}));
}

TEST_F(Salida, TodoTieneSuLimite) {
  sesiones();
  nodo();
  pasos_->espera_colgada = true;
  // Cut short at the wait: nothing after it happens.
  EXPECT_EQ(salir({.nodo = 60s, .total = 100ms}), (std::vector<std::string>{"esperar 250"}));
}

}  // namespace
}  // namespace kv::ui
