// Two program cores in one process with the session hooks of this build (route, network
// facts, path diagnosis, voice) over real QUIC and a real kivotel-servidor on loopback; each
// core's audio is a fake whose callbacks the test runs. Directly and through the relay.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "../apoyo/entorno_prueba.h"
#include "../apoyo/espera.h"
#include "../directorio/servidor_real.h"
#include "audio_falso.h"
#include "estado/accesos.h"
#include "red/camino.h"
#include "red/red.h"
#include "voz/voz.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using prueba::AudioFalso;
using prueba::esperar_que;

struct Repintos final : Repintador {
  void pedir_repintado() noexcept override {}
};

// One program: its state, its network with this build's hooks, its fake audio.
struct Lado {
  Lado(Runtime& rt, prueba::Servidor& srv) : rt(rt), base(srv.base()) {
    LlaveEquipo::Semilla s{};
    randombytes_buf(s.data(), s.size());
    llave.emplace(s);
    audio->salida = prueba::config_voz();
    audio->entrada = prueba::config_voz();
    ctx.estado = crear_estado();
    ctx.gui = std::make_shared<Repintos>();
    ctx.bloqueo = &rt.bloqueo();
    auto srv_red = std::make_shared<ServiciosRed>();
    srv_red->sesion.describir_ruta = [](const std::shared_ptr<net::Connection>& c) {
      return describe_route(*c);
    };
    srv_red->sesion.iniciar_voz = [ex = rt.ejecutor(), a = audio](const std::shared_ptr<net::Connection>& c) {
      return start_voice(ex, c, a);
    };
    srv_red->banderas_red = [](const net::Endpoint& n) { return network_flags(n); };
    srv_red->diagnosticar_camino = [gui = ctx.gui](std::shared_ptr<net::Connection> c, ManejadorEstado h,
                                                   LadoSesion l) {
      return diagnose_path(std::move(c), std::move(h), gui, l);
    };
    ctx.servicios = srv_red;
    OpcionesRed op;
    op.llave = *llave;
    op.relevo = srv.relevo();
    op.puerto_descubrimiento = srv.descubrimiento();
    op.enlace = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    red = lanzar(rt.ejecutor(), "red", start_network(base, ctx, op));
  }
  ~Lado() {
    std::shared_ptr<net::Endpoint> n;
    {
      GuardaEstado g = lock_state(ctx.estado);
      n = std::exchange(g->nodo, nullptr);
    }
    if (n) {
      std::promise<void> p;
      asio::co_spawn(rt.ejecutor(), n->close(), [&p](std::exception_ptr) { p.set_value(); });
      p.get_future().wait_for(10s);
    }
    red.abortar();
  }
  template <class F>
  auto con_estado(F f) {
    GuardaEstado g = lock_state(ctx.estado);
    return f(*g);
  }
  std::shared_ptr<net::Endpoint> nodo() {
    return con_estado([](Estado& e) { return e.nodo; });
  }

  Runtime& rt;
  std::string base;
  std::optional<LlaveEquipo> llave;
  std::shared_ptr<AudioFalso> audio = std::make_shared<AudioFalso>();
  ContextoRed ctx;
  ManejadorTarea red;
};

// The session this side holds (incoming on the assisted computer, outgoing on the technician's).
Sesion& sesion_de(Estado& e, bool asistido) { return asistido ? *e.sesion_entrante : *e.sesion_saliente; }

class VozEnSesion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    entorno_ = std::make_unique<prueba::EntornoPrueba>();
    if (sodium_init() < 0) std::abort();
  }
  static void TearDownTestSuite() { entorno_.reset(); }

  void SetUp() override {
    srv_ = std::make_unique<prueba::Servidor>(entorno_->raiz() / ("servidor-" + std::to_string(++n_)));
    rt_ = std::make_unique<Runtime>(4, 8);
    asistido_ = std::make_unique<Lado>(*rt_, *srv_);
    tecnico_ = std::make_unique<Lado>(*rt_, *srv_);
    ASSERT_TRUE(esperar_que([&] {
      auto en_linea = [](Estado& e) { return e.en_linea == 1; };
      return asistido_->con_estado(en_linea) && tecnico_->con_estado(en_linea);
    })) << "la red no quedó lista";
    // The technician is remembered: no key and no question.
    const std::string llave_tecnico = address_text(tecnico_->llave->publica());
    asistido_->con_estado([&](Estado& e) {
      e.accesos.push_back(Acceso{llave_tecnico, "Ana", 1, 1, Permisos{}});
    });
  }
  void TearDown() override {
    intento_ = ManejadorTarea();  // its strand belongs to the runtime
    tecnico_.reset();
    asistido_.reset();
    rt_->detener();
    rt_.reset();
    srv_.reset();
  }

  void conectar() {
    intento_ = lanzar(rt_->ejecutor(), "conectar",
                      connect_by_code(address_text(asistido_->llave->publica()), "Ana", "", tecnico_->base,
                                      tecnico_->nodo(), tecnico_->ctx));
    ASSERT_TRUE(esperar_que([&] {
      return tecnico_->con_estado([](Estado& e) { return e.sesion_saliente.has_value(); }) &&
             asistido_->con_estado([](Estado& e) { return e.sesion_entrante.has_value(); });
    })) << "la sesión no empezó";
  }

  // Waits until both sides' route matches `patron` and each side holds the other's facts.
  void esperar_ruta(const std::string& patron) {
    const std::regex re(patron);
    for (bool asistido : {true, false}) {
      Lado& l = asistido ? *asistido_ : *tecnico_;
      std::string ruta;
      EXPECT_TRUE(esperar_que([&] {
        return l.con_estado([&](Estado& e) {
          const Sesion& s = sesion_de(e, asistido);
          ruta = s.ruta;
          return std::regex_match(s.ruta, re) && s.red_otro.informe != INFO_RED_SIN_RECIBIR.informe;
        });
      })) << (asistido ? "asistido: " : "técnico: ")
          << ruta;
    }
  }

  // Speaks `muestras` into the technician's open microphone and returns what the assisted
  // speaker plays of the whole datagrams it makes, silence left out.
  std::vector<std::int16_t> hablar(std::vector<std::int16_t> muestras) {
    const std::size_t enviadas = muestras.size() / MUESTRAS_DATAGRAMA * MUESTRAS_DATAGRAMA;
    EXPECT_TRUE(esperar_que([&] { return tecnico_->audio->hay_micro(); })) << "el micrófono no se abrió";
    EXPECT_TRUE(tecnico_->audio->alimentar(true, prueba::bytes_de(muestras)));
    std::vector<std::int16_t> oidas;
    esperar_que([&] {
      std::vector<std::int16_t> b(320);
      asistido_->audio->alimentar(false, prueba::bytes_de(b));
      for (auto s : b)
        if (s != 0) oidas.push_back(s);
      return oidas.size() >= enviadas;
    });
    return oidas;
  }

  void terminar() {
    tecnico_->con_estado([&](Estado& e) { end_session_here(*e.sesion_saliente, rt_->ejecutor()); });
    EXPECT_TRUE(esperar_que([&] { return intento_.terminada(); }));
    EXPECT_TRUE(esperar_que(
        [&] { return !asistido_->con_estado([](Estado& e) { return e.sesion_entrante.has_value(); }); }));
  }

  static inline std::unique_ptr<prueba::EntornoPrueba> entorno_;
  static inline int n_ = 0;
  std::unique_ptr<prueba::Servidor> srv_;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<Lado> asistido_;
  std::unique_ptr<Lado> tecnico_;
  ManejadorTarea intento_;
};

std::vector<std::int16_t> voz_de_prueba(std::size_t n) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int s = int(i * 173 % 24000) + 300;  // never near zero: silence stays apart
    v[i] = static_cast<std::int16_t>(i % 2 ? s : -s);
  }
  return v;
}

// What the assisted speaker plays of the first `n` samples that a 16-bit 16 kHz microphone
// delivered: the microphone's scale (32,767), then the mu-law round trip.
std::vector<std::int16_t> ida_y_vuelta(const std::vector<std::int16_t>& v, std::size_t n) {
  std::vector<std::int16_t> r;
  for (std::size_t i = 0; i < n; ++i) {
    const auto m = static_cast<std::int16_t>(float(v[i]) / 32768.0f * 32767.0f);
    r.push_back(mulaw_decode(mulaw_encode(m)));
  }
  return r;
}

TEST_F(VozEnSesion, DirectaConVozDelTecnico) {
  conectar();
  esperar_ruta("Directa P2P · [0-9]+ ms");
  for (bool asistido : {true, false}) {
    Lado& l = asistido ? *asistido_ : *tecnico_;
    Lado& otro = asistido ? *tecnico_ : *asistido_;
    const InfoRed suyas = network_flags(*otro.nodo());
    l.con_estado([&](Estado& e) {
      EXPECT_EQ(sesion_de(e, asistido).consejo, "");
      // Facts are sent once at session start; the report does not change on loopback.
      EXPECT_EQ(sesion_de(e, asistido).red_otro, suyas);
    });
  }
  // Both computers keep a speaker open; nothing is sent while the microphone is closed.
  EXPECT_TRUE(esperar_que(
      [&] { return asistido_->audio->bocinas_abiertas == 1 && tecnico_->audio->bocinas_abiertas == 1; }));
  auto& contadores = voice_counters();
  const auto enviados = contadores.datagramas_enviados.load();
  const auto bytes = contadores.bytes_enviados.load();
  const auto recibidos = contadores.datagramas_recibidos.load();

  // The microphone button, as the session window drives it: under the state lock.
  tecnico_->con_estado([](Estado& e) { e.sesion_saliente->voz->drive_microphone(true); });
  const auto voz = voz_de_prueba(700);  // two datagrams leave, 60 samples wait for more
  const auto oidas = hablar(voz);
  EXPECT_EQ(oidas, ida_y_vuelta(voz, 640));
  EXPECT_EQ(contadores.datagramas_enviados.load() - enviados, 2u);
  EXPECT_EQ(contadores.bytes_enviados.load() - bytes, 2u * 321u);
  EXPECT_EQ(contadores.datagramas_recibidos.load() - recibidos, 2u);
  int pico = 0;
  for (auto s : voz) pico = std::max(pico, std::abs(int(s)));
  tecnico_->con_estado([&](Estado& e) {
    EXPECT_TRUE(e.sesion_saliente->voz->micro_abierto->load());
    EXPECT_EQ(e.sesion_saliente->voz->nivel_micro->load(), std::uint32_t(float(pico) / 32768.0f * 100.0f));
  });
  asistido_->con_estado([](Estado& e) { EXPECT_GT(e.sesion_entrante->voz->nivel_remoto->load(), 0u); });

  // Closing it: the level goes to 0 and the stream closes.
  tecnico_->con_estado([](Estado& e) { e.sesion_saliente->voz->drive_microphone(false); });
  EXPECT_TRUE(esperar_que([&] {
    return tecnico_->audio->micros_cerrados == 1 &&
           tecnico_->con_estado([](Estado& e) { return e.sesion_saliente->voz->nivel_micro->load() == 0; });
  }));

  // The session ends with the microphone open: both tasks stop, then the thread drops its streams.
  std::array<ManejadorTarea, 2> tareas;
  tecnico_->con_estado([&](Estado& e) {
    e.sesion_saliente->voz->drive_microphone(true);
    tareas = e.sesion_saliente->voz->tareas;
  });
  ASSERT_TRUE(esperar_que([&] { return tecnico_->audio->micros_abiertos == 2; }));
  terminar();
  EXPECT_TRUE(esperar_que([&] { return tareas[0].terminada() && tareas[1].terminada(); }));
  EXPECT_TRUE(esperar_que([&] {
    return tecnico_->audio->micros_cerrados == 2 && tecnico_->audio->bocinas_cerradas == 1 &&
           asistido_->audio->bocinas_cerradas == 1;
  }));
}

TEST_F(VozEnSesion, PorRelevoConConsejoYVoz) {
  net::EndpointConfig::Test sin_directa;
  sin_directa.drop_direct = true;
  asistido_->nodo()->set_test_hooks_for_testing(sin_directa);
  tecnico_->nodo()->set_test_hooks_for_testing(sin_directa);
  conectar();
  esperar_ruta("Por relevo cifrado · [0-9]+ ms \\(buscando directa\\)");
  for (bool asistido : {true, false}) {
    Lado& l = asistido ? *asistido_ : *tecnico_;
    const InfoRed mias = network_flags(*l.nodo());
    l.con_estado([&](Estado& e) {
      const Sesion& s = sesion_de(e, asistido);
      EXPECT_EQ(s.consejo, choose_advice(false, mias, s.red_otro, s.nombre));
      EXPECT_FALSE(s.consejo.empty());
    });
  }
  // Voice datagrams cross the relay too.
  tecnico_->con_estado([](Estado& e) { e.sesion_saliente->voz->drive_microphone(true); });
  const auto voz = voz_de_prueba(320);
  EXPECT_EQ(hablar(voz), ida_y_vuelta(voz, 320));
  terminar();
}

}  // namespace
}  // namespace kv
