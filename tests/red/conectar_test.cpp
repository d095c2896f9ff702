// The technician's connect attempt when it is cancelled or its endpoint closes under it: a
// scripted directory on loopback that answers only when the test lets it, and an endpoint
// that never comes online (its relay does not exist).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "../directorio/servidor_guion.h"
#include "base/codigo.h"
#include "proceso.h"
#include "red/red.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

struct SinRepintado final : Repintador {
  void pedir_repintado() noexcept override {}
};

using prueba::esperar_que;

// A gate the directory's script waits at until the test opens it.
class Puerta {
 public:
  void esperar() {
    std::unique_lock l(m_);
    llegados_ = true;
    cv_.notify_all();
    cv_.wait_for(l, 20s, [&] { return abierta_; });
  }
  bool alguien_espera() {
    std::lock_guard l(m_);
    return llegados_;
  }
  void abrir() {
    std::lock_guard l(m_);
    abierta_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool llegados_ = false, abierta_ = false;
};

LlavePublica llave_aleatoria() {
  LlavePublica pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  return pk;
}

class Conectar : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    previo_ = instalar_gancho_panico([this](std::string_view lugar, std::string_view msg) {
      ++panicos_;
      std::fprintf(stderr, "panic en %.*s: %.*s\n", int(lugar.size()), lugar.data(), int(msg.size()),
                   msg.data());
    });
    ctx_.estado = crear_estado();
    ctx_.gui = std::make_shared<SinRepintado>();
    ctx_.bloqueo = &rt_.bloqueo();
    net::EndpointConfig c;
    randombytes_buf(c.secret.seed.data(), c.secret.seed.size());
    c.relay_url = "kivotel://127.0.0.1:9";  // nobody there: never online
    c.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    std::promise<std::shared_ptr<net::Endpoint>> p;
    asio::co_spawn(rt_.ejecutor(), net::Endpoint::bind(rt_.ejecutor(), c),
                   [&p](std::exception_ptr e, std::shared_ptr<net::Endpoint> n) {
                     if (e)
                       p.set_exception(e);
                     else
                       p.set_value(std::move(n));
                   });
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "el punto no se abrió a tiempo";
    nodo_ = f.get();
  }
  void TearDown() override {
    if (nodo_) {
      auto hecho = std::make_shared<std::promise<void>>();
      asio::co_spawn(rt_.ejecutor(), nodo_->close(), [hecho](std::exception_ptr) { hecho->set_value(); });
      EXPECT_EQ(hecho->get_future().wait_for(10s), std::future_status::ready)
          << "el punto no se cerró a tiempo";
    }
    rt_.detener();
    instalar_gancho_panico(previo_);
    EXPECT_EQ(panicos_.load(), 0);
  }

  ManejadorTarea conectar(std::string destino, std::string base) {
    return lanzar(rt_.ejecutor(), "conectar", connect_by_code(destino, "Ana", "clave", base, nodo_, ctx_));
  }
  template <class F>
  auto con_estado(F f) {
    GuardaEstado g = lock_state(ctx_.estado);
    return f(*g);
  }
  std::vector<std::string> avisos() {
    return con_estado([](Estado& e) {
      std::vector<std::string> v;
      for (auto& a : e.avisos) v.push_back(a.texto);
      return v;
    });
  }
  // The phase's text while connecting; empty in any other phase.
  std::string paso() {
    return con_estado([](Estado& e) {
      auto* c = std::get_if<Conectando>(&e.remoto.fase);
      return c ? c->paso : std::string();
    });
  }
  bool buscando() {
    return con_estado([](Estado& e) {
      auto* c = std::get_if<Conectando>(&e.remoto.fase);
      return c && c->paso == "Buscando el equipo…";
    });
  }

  std::atomic<int> panicos_{0};
  GanchoPanico previo_;
  Runtime rt_{2, 2};
  ContextoRed ctx_;
  std::shared_ptr<net::Endpoint> nodo_;
};

// "Cancelar" pressed while the attempt waits; whatever the wait then gives, the attempt writes
// nothing more: no notice, the phase stays as the caller will reset it.
TEST_F(Conectar, CanceladoNoEscribeNadaMas) {
  const LlavePublica otro = llave_aleatoria();
  const std::string codigo = derive_short_code(otro, 0);
  struct Caso {
    const char* nombre;
    bool directorio;  // a code looked up in the directory, else a full address
    int estado;       // the directory's late answer
  };
  for (const Caso& caso :
       {Caso{"consulta que luego falla", true, 404}, Caso{"consulta que luego acierta", true, 200},
        Caso{"espera de la red", false, 0}}) {
    SCOPED_TRACE(caso.nombre);
    con_estado([](Estado& e) { e.avisos.clear(); });
    Puerta puerta;
    prueba::ServidorGuion directorio([&](const prueba::Peticion&) {
      puerta.esperar();
      return prueba::Respuesta{caso.estado, caso.estado == 200 ? R"({"id":")" + hex(otro) + R"("})" : "{}"};
    });
    auto t = conectar(caso.directorio ? format_code(codigo) : address_text(otro), directorio.base());
    ASSERT_TRUE(esperar_que([&] { return buscando(); }, 20s));
    if (caso.directorio) {
      ASSERT_TRUE(esperar_que([&] { return puerta.alguien_espera(); }, 20s)) << "sin consulta";
    }
    t.abortar();
    puerta.abrir();
    ASSERT_TRUE(esperar_que([&] { return t.terminada(); }, 20s)) << "el intento no terminó";
    EXPECT_TRUE(avisos().empty()) << avisos().front();
    EXPECT_TRUE(buscando());
  }
}

// The endpoint closes while the attempt waits for it to come online: that wait ends quietly
// and the dial reports the closed network, as any failed attempt does.
TEST_F(Conectar, PuntoCerradoDuranteLaEsperaDeRed) {
  auto t = conectar(address_text(llave_aleatoria()), "http://127.0.0.1:9");
  ASSERT_TRUE(esperar_que([&] { return buscando(); }, 20s));
  auto hecho = std::make_shared<std::promise<void>>();
  asio::co_spawn(rt_.ejecutor(), nodo_->close(), [hecho](std::exception_ptr) { hecho->set_value(); });
  ASSERT_EQ(hecho->get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(esperar_que([&] { return t.terminada(); }, 20s)) << "el intento no terminó";
  EXPECT_EQ(avisos(), std::vector<std::string>{"No se pudo conectar con el equipo: la red se cerró"});
  con_estado([](Estado& e) { EXPECT_TRUE(std::holds_alternative<Fallo>(e.remoto.fase)); });
}

// With the server down, the attempt to reach a recent computer (by its address) keeps trying
// within its limits (10 s for the network, 30 s for the dial), but a word comes within about
// 10 s; the end is one notice and the phase Fallo.
TEST_F(Conectar, SinServidorLoDiceAntesDeRendirse) {
  auto t = conectar(address_text(llave_aleatoria()), "http://127.0.0.1:9");
  ASSERT_TRUE(esperar_que([&] { return buscando(); }, 20s));
  std::string texto;
  // Bounded well under the 40 s the whole attempt may take.
  EXPECT_TRUE(esperar_que([&] { return (texto = paso()) != TEXTO_BUSCANDO; }, 25s));
  EXPECT_EQ(texto, TEXTO_SIN_SERVIDOR);
  ASSERT_TRUE(esperar_que([&] { return t.terminada(); }, 90s)) << "el intento no terminó";
  // The end says so too: the other computer was never looked for, it may be fine.
  const auto v = avisos();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0] == TEXTO_SERVIDOR_INALCANZABLE || v[0].starts_with("No se pudo conectar con el equipo"))
      << v[0];
  con_estado([](Estado& e) { EXPECT_TRUE(std::holds_alternative<Fallo>(e.remoto.fase)); });
}

// A directory that accepts and never answers, and one where nobody listens: the lookup ends
// within its own limit with the notice that asks for the full address, and the computer no
// longer counts as online.
TEST_F(Conectar, DirectorioCaidoRespondeConElAviso) {
  const int mudo = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(mudo, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(::bind(mudo, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(mudo, 8), 0);  // the kernel accepts; nobody reads or answers
  ASSERT_EQ(::getsockname(mudo, reinterpret_cast<sockaddr*>(&a), &n), 0);
  const std::string codigo = format_code(derive_short_code(llave_aleatoria(), 0));
  for (const std::string& base :
       {"http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), std::string("http://127.0.0.1:9")}) {
    SCOPED_TRACE(base);
    con_estado([&](Estado& e) {
      e.avisos.clear();
      e.nodo = nodo_;
      e.en_linea = 1;  // as the relay last said
    });
    auto t = conectar(codigo, base);
    ASSERT_TRUE(esperar_que([&] { return t.terminada(); }, 30s)) << "el intento no terminó";
    EXPECT_EQ(avisos(),
              std::vector<std::string>{
                  "No se pudo consultar el c\u00f3digo. Pida al otro equipo su direcci\u00f3n completa."});
    con_estado([](Estado& e) {
      EXPECT_EQ(e.en_linea, 0);
      EXPECT_EQ(e.texto_estado, TEXTO_SIN_INTERNET);
    });
  }
  ::close(mudo);
}

}  // namespace
}  // namespace kv
