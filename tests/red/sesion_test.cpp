// Two program cores in one process (separate states and keys), a real kivotel-servidor on
// loopback, real QUIC between them: connect by code or address, the handshake's answers,
// remote commands and both ends of a session, a flood of silent connections from many
// loopback addresses; and a session whose input and clipboard threads act on two private X
// displays.
#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <tuple>

#include "../apoyo/correr.h"
#include "../apoyo/entorno_prueba.h"
#include "base/area_captura.h"
#include "base/hilos.h"
#include "consulta_x11.h"
#include "control/control.h"
#include "estado/local.h"
#include "inundacion.h"
#include "nucleo.h"
#include "portapapeles/portapapeles.h"
#include "proceso.h"
#include "red/clave.h"
#include "red/comandos.h"
#include "red/red.h"
#include "ui/demo.h"
#include "ui/salida.h"

extern char** environ;

namespace kv {
namespace {

using namespace std::chrono_literals;
using prueba::correr;
using prueba::esperar_que;
using prueba::Inundacion;
using prueba::Nucleo;
using prueba::Repintos;
using prueba::Servidor;

// ---- Pure helpers ----------------------------------------------------------------------------

TEST(Identidades, LlaveYDireccionDirecta) {
  LlavePublica k{};
  k[0] = 0xab;
  const std::string llave = "llave:ab" + std::string(62, '0');
  net::PathSnapshot relevo{{{1, net::PathKind::Relay, std::nullopt, {}}}, 1};
  EXPECT_EQ(lockout_identities(k, relevo), std::vector<std::string>{llave});
  net::PathSnapshot directo{{{1, net::PathKind::Relay, std::nullopt, {}},
                             {2,
                              net::PathKind::Direct,
                              asio::ip::udp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), 4000),
                              {}}},
                            2};
  EXPECT_EQ(lockout_identities(k, directo), (std::vector<std::string>{llave, "ip:127.0.0.1"}));
  net::PathSnapshot v6{
      {{3, net::PathKind::Direct, asio::ip::udp::endpoint(asio::ip::make_address("2001:db8::1"), 1), {}}}, 3};
  EXPECT_EQ(lockout_identities(k, v6), (std::vector<std::string>{llave, "ip:2001:db8::1"}));
  net::PathSnapshot directo_no_elegido = directo;
  directo_no_elegido.selected = 1;
  EXPECT_EQ(lockout_identities(k, directo_no_elegido), std::vector<std::string>{llave});
}

// How a session ended, as each side words it: who asked for the end comes first, then the
// peer's `Fin`, then how the connection closed.
TEST(FinDeSesion, CadaCausaEnCadaLado) {
  using K = net::CloseReason::Kind;
  auto razon = [](K k, std::string r = "fin") {
    return std::optional<net::CloseReason>({k, 0, std::move(r)});
  };
  struct Caso {
    const char* causa;
    bool aqui, fin_leido;
    std::optional<net::CloseReason> razon;
    const char* tecnico;
    const char* asistido;
  };
  const Caso casos[] = {
      {"terminada aquí, cerrada aquí", true, false, razon(K::LocalApplication), "Usted terminó la sesión.",
       "Usted terminó la sesión."},
      {"terminada aquí, el otro cerró antes", true, false, razon(K::PeerApplication),
       "Usted terminó la sesión.", "Usted terminó la sesión."},
      {"terminada aquí y por el otro a la vez", true, true, std::nullopt, "Usted terminó la sesión.",
       "Usted terminó la sesión."},
      {"Fin del otro", false, true, std::nullopt, "La persona del equipo terminó la sesión.",
       "El técnico terminó la sesión."},
      {"el otro cerró sin que llegara su Fin", false, false, razon(K::PeerApplication),
       "La persona del equipo terminó la sesión.", "El técnico terminó la sesión."},
      {"el otro cerró su programa", false, false, razon(K::PeerApplication, "programa cerrado"),
       "La persona del equipo terminó la sesión.", "El técnico terminó la sesión."},
      {"este programa se cierra", false, false, razon(K::LocalApplication, "programa cerrado"),
       "Usted terminó la sesión.", "Usted terminó la sesión."},
      {"silencio", false, false, razon(K::IdleTimeout, ""), "Se perdió la conexión con el equipo.",
       "Se perdió la conexión con el técnico."},
      {"reinicio sin estado", false, false, razon(K::StatelessReset, ""),
       "Se perdió la conexión con el equipo.", "Se perdió la conexión con el técnico."},
      {"error de transporte del otro", false, false, razon(K::PeerTransport, ""),
       "Se perdió la conexión con el equipo.", "Se perdió la conexión con el técnico."},
      {"error de transporte propio", false, false, razon(K::LocalTransport, ""),
       "Se perdió la conexión con el equipo.", "Se perdió la conexión con el técnico."},
      {"mensaje que no se lee, conexión abierta", false, false, std::nullopt,
       "Se perdió la conexión con el equipo.", "Se perdió la conexión con el técnico."},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.causa);
    const FinSesion f = how_session_ended(c.aqui, c.fin_leido, c.razon);
    EXPECT_EQ(session_end_text(LadoSesion::Saliente, f), c.tecnico);
    EXPECT_EQ(session_end_text(LadoSesion::Entrante, f), c.asistido);
  }
}

class Sesiones : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    raiz_ = std::filesystem::temp_directory_path() / ("kv-sesion-" + std::to_string(::getpid()));
    std::filesystem::create_directories(raiz_ / "home");
    ::setenv("HOME", (raiz_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (raiz_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (raiz_ / "data").c_str(), 1);
    ::unsetenv("KIVOTEL_CAPTURA");
    if (sodium_init() < 0) std::abort();
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(raiz_); }

  void SetUp() override {
    srv_ = std::make_unique<Servidor>(raiz_ / ("servidor-" + std::to_string(++n_)));
    rt_ = std::make_unique<Runtime>(4, 8);
    asistido_ = std::make_unique<Nucleo>(*rt_, *srv_);
    tecnico_ = std::make_unique<Nucleo>(*rt_, *srv_);
    ASSERT_TRUE(esperar_que([&] { return asistido_->listo() && tecnico_->listo(); }))
        << "la red no quedó lista";
    asistido_->con_estado([&](Estado& e) {
      EXPECT_EQ(e.texto_estado, "Listo para recibir asistencia");
      EXPECT_EQ(e.mi_id, address_text(asistido_->llave->publica()));
      EXPECT_EQ(e.mi_codigo->size(), 12u);
    });
  }
  void TearDown() override {
    tecnico_.reset();
    asistido_.reset();
    rt_->detener(30s);
    rt_.reset();
    srv_.reset();
    // The threads a session started end with it; joined here, as the program does at exit.
    EXPECT_TRUE(unir_hilos(std::chrono::steady_clock::now() + 60s).empty());
  }

  // Waits for the technician's attempt to end and returns its notice.
  std::string fin_de_intento(Nucleo& n, ManejadorTarea& t) {
    EXPECT_TRUE(esperar_que([&] { return t.terminada(); }, 60s));
    auto v = n.avisos();
    return v.empty() ? std::string() : v.back();
  }

  // The person at `n` ends its session, as "Desconectar" and "Terminar sesión" do; returns the
  // session's connection.
  std::shared_ptr<net::Connection> terminar(Nucleo& n) {
    return n.con_estado([&](Estado& e) -> std::shared_ptr<net::Connection> {
      auto& s = e.sesion_saliente ? e.sesion_saliente : e.sesion_entrante;
      if (!s) return nullptr;
      end_session_here(*s, rt_->ejecutor());
      return s->enlace;
    });
  }

  net::NodeAddr destino() const { return {asistido_->llave->publica(), srv_->relevo(), {}}; }
  bool en_sesion_saliente() {
    return tecnico_->con_estado([](Estado& e) { return e.sesion_saliente.has_value(); });
  }
  bool en_sesion_entrante() {
    return asistido_->con_estado([](Estado& e) { return e.sesion_entrante.has_value(); });
  }

  static inline std::filesystem::path raiz_;
  static inline int n_ = 0;
  std::unique_ptr<Servidor> srv_;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<Nucleo> asistido_;
  std::unique_ptr<Nucleo> tecnico_;
};

TEST_F(Sesiones, PorCodigoConClaveYAceptacionConComandoYFin) {
  const std::string clave = asistido_->clave();
  auto persona = asistido_->responder(Permisos{true, false, false});
  auto intento = tecnico_->conectar(format_code(asistido_->codigo()), " " + clave + " ");
  ASSERT_TRUE(esperar_que(
      [&] { return tecnico_->con_estado([](Estado& e) { return e.sesion_saliente.has_value(); }); }));
  persona.join();
  ASSERT_EQ(asistido_->pedidos.size(), 1u);
  EXPECT_EQ(asistido_->pedidos[0], "Ana|" + format_code(tecnico_->codigo()));
  ASSERT_TRUE(esperar_que(
      [&] { return asistido_->con_estado([](Estado& e) { return e.sesion_entrante.has_value(); }); }));

  tecnico_->con_estado([&](Estado& e) {
    EXPECT_TRUE(std::holds_alternative<EnSesion>(e.remoto.fase));
    EXPECT_EQ(e.sesion_saliente->nombre, computer_name());
    EXPECT_EQ(e.sesion_saliente->sistema, "linux");
    EXPECT_TRUE(e.sesion_saliente->permisos.control);
    EXPECT_FALSE(e.sesion_saliente->permisos.archivos);
    EXPECT_FALSE(e.sesion_saliente->recordado);
    ASSERT_TRUE(e.conectado_a.has_value());
    EXPECT_EQ(e.conectado_a->first, address_text(asistido_->llave->publica()));
  });
  asistido_->con_estado([&](Estado& e) {
    EXPECT_EQ(e.sesion_entrante->nombre, "Ana");
    EXPECT_NE(e.clave, clave);  // a new key at session start
    EXPECT_FALSE(e.entrante_reservada);
  });
  EXPECT_TRUE(asistido_->tiene_aviso("Ana está conectado a este equipo"));

  // A remote command.
  EXPECT_EQ(correr(*rt_, run_command_on_peer(tecnico_->ctx.estado, "echo hola; exit 3"), 30s),
            (SalidaComando{"hola", 3}));
  EXPECT_TRUE(esperar_que([&] {
    return asistido_->con_estado([](Estado& e) {
      return !e.chat.empty() && e.chat.back().texto == "Comando ejecutado por el técnico: echo hola; exit 3";
    });
  }));

  // Chat both ways.
  tecnico_->con_estado([](Estado& e) { e.sesion_saliente->salida.enviar(Mensaje(proto::Chat{"¿me ve?"})); });
  EXPECT_TRUE(esperar_que([&] {
    return asistido_->con_estado(
        [](Estado& e) { return !e.chat.empty() && e.chat.back().texto == "¿me ve?"; });
  }));
  asistido_->con_estado([](Estado& e) { e.sesion_entrante->salida.enviar(Mensaje(proto::Chat{"sí"})); });
  EXPECT_TRUE(esperar_que([&] {
    return tecnico_->con_estado([](Estado& e) { return !e.chat.empty() && e.chat.back().texto == "sí"; });
  }));

  // The technician ends the session: each side tells its person who ended it.
  const std::shared_ptr<net::Connection> enlace = terminar(*tecnico_);
  EXPECT_EQ(fin_de_intento(*tecnico_, intento), "Usted terminó la sesión.");
  ASSERT_TRUE(esperar_que([&] { return asistido_->tiene_aviso("El técnico terminó la sesión."); }));
  EXPECT_FALSE(asistido_->tiene_aviso("Se perdió la conexión con el técnico."));
  asistido_->con_estado([](Estado& e) {
    EXPECT_FALSE(e.sesion_entrante.has_value());
    EXPECT_EQ(e.texto_estado, "Listo para recibir asistencia");
  });
  tecnico_->con_estado([](Estado& e) {
    EXPECT_FALSE(e.sesion_saliente.has_value());
    EXPECT_TRUE(std::holds_alternative<Fallo>(e.remoto.fase));
  });
  auto razon = enlace->close_reason();
  ASSERT_TRUE(razon.has_value());
  EXPECT_EQ(razon->code, 0u);
  EXPECT_EQ(razon->reason, "fin");
}

TEST_F(Sesiones, ElAsistidoTerminaPorDireccionCompletaSinControl) {
  auto persona = asistido_->responder(Permisos{false, false, false});
  auto intento = tecnico_->conectar(address_text(asistido_->llave->publica()), asistido_->clave());
  ASSERT_TRUE(esperar_que(
      [&] { return asistido_->con_estado([](Estado& e) { return e.sesion_entrante.has_value(); }); }));
  persona.join();
  ASSERT_TRUE(esperar_que(
      [&] { return tecnico_->con_estado([](Estado& e) { return e.sesion_saliente.has_value(); }); }));
  // Without control no command runs.
  EXPECT_EQ(correr(*rt_, run_command_on_peer(tecnico_->ctx.estado, "touch /tmp/no-deberia"), 30s),
            (SalidaComando{"La persona del equipo no autorizó el control; no se ejecutó.", std::nullopt}));

  // The person ends it ("Terminar sesión"): the technician's answering close may arrive before
  // this side's own, and the person is still told that they ended it.
  terminar(*asistido_);
  EXPECT_EQ(fin_de_intento(*tecnico_, intento), "La persona del equipo terminó la sesión.");
  ASSERT_TRUE(esperar_que(
      [&] { return asistido_->con_estado([](Estado& e) { return !e.sesion_entrante.has_value(); }); }));
  EXPECT_TRUE(asistido_->tiene_aviso("Usted terminó la sesión."));
  EXPECT_FALSE(asistido_->tiene_aviso("Se perdió la conexión con el técnico."));
}

// Closing the program ends the session: the other side reads that it was ended, never that the
// connection was lost, whichever side closes.
TEST_F(Sesiones, CerrarElProgramaTerminaLaSesion) {
  for (const bool cierra_tecnico : {true, false}) {
    SCOPED_TRACE(cierra_tecnico ? "cierra el técnico" : "cierra la persona");
    auto persona = asistido_->responder(Permisos{true, false, false});
    auto intento = tecnico_->conectar(asistido_->codigo(), asistido_->clave());
    ASSERT_TRUE(esperar_que([&] { return en_sesion_saliente() && en_sesion_entrante(); }));
    persona.join();
    Nucleo& cierra = cierra_tecnico ? *tecnico_ : *asistido_;
    ui::run_exit(rt_->ejecutor(), cierra.ctx.estado, ui::pasos_salida_reales());
    const std::string del_tecnico = fin_de_intento(*tecnico_, intento);
    ASSERT_TRUE(esperar_que([&] { return !en_sesion_entrante(); }));
    if (cierra_tecnico) {
      EXPECT_EQ(del_tecnico, "Usted terminó la sesión.");
      EXPECT_TRUE(esperar_que([&] { return asistido_->tiene_aviso("El técnico terminó la sesión."); }));
    } else {
      EXPECT_EQ(del_tecnico, "La persona del equipo terminó la sesión.");
      EXPECT_TRUE(esperar_que([&] { return asistido_->tiene_aviso("Usted terminó la sesión."); }));
    }
    EXPECT_FALSE(asistido_->tiene_aviso("Se perdió la conexión con el técnico."));
    // The closed program's endpoint is gone: a new one for the next round.
    if (cierra_tecnico) {
      tecnico_ = std::make_unique<Nucleo>(*rt_, *srv_);
      ASSERT_TRUE(esperar_que([&] { return tecnico_->listo(); }));
    }
  }
}

TEST_F(Sesiones, RespuestasDelSaludo) {
  // No key and not remembered.
  auto a = tecnico_->conectar(asistido_->codigo(), "   ");
  EXPECT_EQ(fin_de_intento(*tecnico_, a), "Este equipo pide la clave.");
  tecnico_->con_estado([&](Estado& e) {
    ASSERT_TRUE(e.conectado_a.has_value());
    EXPECT_FALSE(e.conectado_a->second);
  });
  // The person refuses.
  auto persona = asistido_->responder(std::nullopt);
  auto b = tecnico_->conectar(asistido_->codigo(), asistido_->clave());
  EXPECT_EQ(fin_de_intento(*tecnico_, b), "La persona del equipo no aceptó la conexión.");
  persona.join();
  asistido_->con_estado([](Estado& e) { EXPECT_FALSE(e.solicitud.has_value()); });
  // Its own code and its own address.
  auto c = tecnico_->conectar(tecnico_->codigo(), "x");
  EXPECT_EQ(fin_de_intento(*tecnico_, c), "Ese es el código de este mismo equipo.");
  auto d = tecnico_->conectar(address_text(tecnico_->llave->publica()), "x");
  EXPECT_EQ(fin_de_intento(*tecnico_, d), "Ese es el código de este mismo equipo.");
}

TEST_F(Sesiones, PreguntaSinRespuestaYTecnicoQueSeVa) {
  // The technician cancels while the prompt is shown (the full 60 s): the request goes at once.
  auto b = tecnico_->conectar(asistido_->codigo(), asistido_->clave());
  ASSERT_TRUE(
      esperar_que([&] { return asistido_->con_estado([](Estado& e) { return e.solicitud.has_value(); }); }));
  b.abortar();
  EXPECT_TRUE(
      esperar_que([&] { return asistido_->con_estado([](Estado& e) { return !e.solicitud.has_value(); }); }));

  // Nobody answers: a computer whose prompt waits 1 s instead of 60 s refuses after it.
  asistido_ = std::make_unique<Nucleo>(*rt_, *srv_, nullptr, 1s);
  ASSERT_TRUE(esperar_que([&] { return asistido_->listo(); })) << "la red no quedó lista";
  auto a = tecnico_->conectar(asistido_->codigo(), asistido_->clave());
  ASSERT_TRUE(
      esperar_que([&] { return asistido_->con_estado([](Estado& e) { return e.solicitud.has_value(); }); }));
  EXPECT_EQ(fin_de_intento(*tecnico_, a), "La persona del equipo no aceptó la conexión.");
  asistido_->con_estado([](Estado& e) { EXPECT_FALSE(e.solicitud.has_value()); });
}

TEST_F(Sesiones, ClavesEquivocadasYBloqueo) {
  const std::string clave = asistido_->clave();
  std::string mala = clave;
  mala[0] = mala[0] == 'A' ? 'B' : 'A';
  for (int i = 1; i <= 4; ++i) {
    auto t = tecnico_->conectar(asistido_->codigo(), mala);
    EXPECT_EQ(fin_de_intento(*tecnico_, t), "Clave incorrecta.") << i;
  }
  auto t5 = tecnico_->conectar(asistido_->codigo(), mala);
  EXPECT_EQ(fin_de_intento(*tecnico_, t5), "Demasiados intentos fallidos. Intente de nuevo en 5 min.");
  EXPECT_TRUE(
      asistido_->tiene_aviso("Se bloqueó 5 min a un equipo que probó claves equivocadas. La clave cambió."));
  EXPECT_NE(asistido_->clave(), clave);
  // Counted per identity: the key, and on a direct loopback path the plain IPv4 address.
  asistido_->con_estado([&](Estado& e) {
    const std::string llave = "llave:" + hex(tecnico_->llave->publica());
    ASSERT_TRUE(e.intentos.contains(llave));
    EXPECT_EQ(e.intentos[llave].bloqueos, 1u);
    for (const auto& [id, entrada] : e.intentos) EXPECT_TRUE(id == llave || id == "ip:127.0.0.1") << id;
  });
  // While locked even the right key is refused.
  auto t6 = tecnico_->conectar(asistido_->codigo(), asistido_->clave());
  EXPECT_EQ(fin_de_intento(*tecnico_, t6), "Demasiados intentos fallidos. Intente de nuevo en 5 min.");
}

TEST_F(Sesiones, TecnicoRecordadoYOcupado) {
  asistido_->con_estado([&](Estado& e) {
    e.accesos.push_back(
        Acceso{address_text(tecnico_->llave->publica()), "Ana", 1, 1, Permisos{true, true, true}});
  });
  auto t = tecnico_->conectar(asistido_->codigo(), "");
  ASSERT_TRUE(esperar_que(
      [&] { return tecnico_->con_estado([](Estado& e) { return e.sesion_saliente.has_value(); }); }));
  EXPECT_TRUE(asistido_->tiene_aviso("Ana entró con acceso recordado"));
  EXPECT_TRUE(asistido_->pedidos.empty());
  tecnico_->con_estado([](Estado& e) {
    EXPECT_TRUE(e.sesion_saliente->recordado);
    EXPECT_TRUE(e.sesion_saliente->permisos.portapapeles);
  });

  // A second technician while the session runs: a wrong key is still a wrong key, a right
  // key gets the busy answer.
  Nucleo otro(*rt_, *srv_);
  ASSERT_TRUE(esperar_que([&] { return otro.listo(); }));
  std::string mala = asistido_->clave();
  mala[0] = mala[0] == 'A' ? 'B' : 'A';
  auto m = otro.conectar(asistido_->codigo(), mala, "Luis");
  EXPECT_EQ(fin_de_intento(otro, m), "Clave incorrecta.");
  auto o = otro.conectar(asistido_->codigo(), asistido_->clave(), "Luis");
  EXPECT_EQ(fin_de_intento(otro, o), "El equipo ya está atendiendo otra solicitud.");
  asistido_->con_estado([](Estado& e) { EXPECT_TRUE(e.sesion_entrante.has_value()); });

  t.abortar();
}

// Capture mode stages the demonstration scenes, whose remembered technicians have keys built
// from fixed seeds that anybody can rebuild. It accepts no connection at all: a technician
// with such a key is refused there with no prompt and no session, while an ordinary computer
// that remembers the same key lets it in.
TEST_F(Sesiones, ModoCapturaNoDejaEntrarConLlaveDeDemostracion) {
  const std::uint64_t ahora = unix_now();
  const Acceso recordado =
      ui::demo_access(ahora, 5, "Mart\u00edn Rold\u00e1n", Permisos{true, true, true}, 40);
  Nucleo demo(*rt_, *srv_, nullptr, 60s, ui::demo_seed(5));
  ASSERT_EQ(demo.direccion(), recordado.llave);
  ASSERT_TRUE(esperar_que([&] { return demo.listo(); }));

  {
    struct ModoCaptura {
      ModoCaptura() { ::setenv("KIVOTEL_CAPTURA", "1", 1); }
      ~ModoCaptura() { ::unsetenv("KIVOTEL_CAPTURA"); }
    } modo;
    Nucleo captura(*rt_, *srv_);
    captura.con_estado([&](Estado& e) {
      e.accesos = {recordado, ui::demo_access(ahora, 6, "Sof\u00eda Ben\u00edtez", {false, true, false}, 12)};
    });
    ASSERT_TRUE(esperar_que([&] { return captura.en_linea(); }));
    auto t = demo.conectar(captura);
    const std::string aviso = fin_de_intento(demo, t);
    // Closed at once, with no answer: while the technician's side still finishes the handshake
    // (a slow machine, as under ThreadSanitizer) or right after it.
    EXPECT_TRUE(aviso.find("la conexión") != std::string::npos ||
                aviso.find("no se completó el enlace seguro") != std::string::npos)
        << aviso;
    EXPECT_FALSE(demo.en_sesion());
    EXPECT_FALSE(captura.en_sesion());
    captura.con_estado([](Estado& e) {
      EXPECT_FALSE(e.solicitud.has_value());
      EXPECT_TRUE(e.avisos.empty());
    });
  }

  asistido_->con_estado([&](Estado& e) { e.accesos.push_back(recordado); });
  auto control = demo.conectar(*asistido_);
  ASSERT_TRUE(
      esperar_que([&] { return demo.con_estado([](Estado& e) { return e.sesion_saliente.has_value(); }); }));
  EXPECT_TRUE(asistido_->pedidos.empty());
  control.abortar();
}

// Before anybody is let in, a stranger's greeting is read under a small limit of its own: one
// just under it is answered, one over it is refused unread and the connection closes.
TEST_F(Sesiones, SaludoSobreSuLimiteNoSeLee) {
  struct Caso {
    std::size_t nombre;  // bytes of the technician's name
    bool contestado;
  };
  for (const Caso& c : {Caso{60'000, true}, Caso{LIMITE_SALUDO, false}, Caso{1'000'000, false}}) {
    SCOPED_TRACE(c.nombre);
    auto t = tecnico_->conectar(address_text(asistido_->llave->publica()), "", std::string(c.nombre, 'x'));
    const std::string aviso = fin_de_intento(*tecnico_, t);
    // Refused unread, the connection closes with no answer: the technician sees that while
    // waiting for the answer, or while still writing a long greeting.
    if (c.contestado)
      EXPECT_EQ(aviso, "Este equipo pide la clave.");
    else
      EXPECT_TRUE(aviso.starts_with("El equipo cerró la conexión: la conexión se cerró") ||
                  aviso.starts_with("el otro equipo cerró la conexión"))
          << aviso;
  }
}

// The places for incoming handshakes come back: more handshakes one after another than there
// are places are all answered.
TEST_F(Sesiones, LasPlazasDeEntradaSeDevuelven) {
  for (int i = 0; i < MAX_ENTRANTES_A_LA_VEZ + 4; ++i) {
    auto t = tecnico_->conectar(address_text(asistido_->llave->publica()), "");
    ASSERT_EQ(fin_de_intento(*tecnico_, t), "Este equipo pide la clave.") << i;
  }
}

// At most so many handshakes at once: with every place held by silent connections from as many
// addresses, one more from another address waits in line instead of being closed, and once the
// oldest holder's grace has passed it takes that holder's place; the total never grows.
TEST_F(Sesiones, PlazasDeEntradaLimitadas) {
  const net::NodeAddr asistido{asistido_->llave->publica(), srv_->relevo(), {}};
  auto abrir = [](Servidor& srv, asio::any_io_executor ex,
                  std::string ip) -> Tarea<std::shared_ptr<net::Endpoint>> {
    net::EndpointConfig c;
    randombytes_buf(c.secret.seed.data(), c.secret.seed.size());
    c.relay_url = srv.relevo();
    c.discovery_port = srv.descubrimiento();
    c.bind = asio::ip::udp::endpoint(asio::ip::make_address(ip), 0);
    c.test.handshake_timeout = 10'000ms;
    auto e = co_await net::Endpoint::bind(ex, c);
    co_await con_limite(e->online(), 10s);
    co_return e;
  };
  auto marcar = [](std::shared_ptr<net::Endpoint> e,
                   net::NodeAddr d) -> Tarea<std::shared_ptr<net::Connection>> {
    try {
      co_return co_await e->connect(d, std::string(net::ALPN_KIVOTEL));
    } catch (const Error&) {
      co_return nullptr;
    }
  };
  const auto& plazas = asistido_->admision->plazas;
  // The holders dial at the same time, each from its own address.
  std::vector<std::shared_ptr<net::Endpoint>> puntos;
  std::vector<std::future<std::shared_ptr<net::Connection>>> marcados;
  for (int i = 0; i <= MAX_ENTRANTES_A_LA_VEZ; ++i) {
    puntos.push_back(correr(*rt_, abrir(*srv_, rt_->ejecutor(), "127.0.0." + std::to_string(i + 2)), 30s));
  }
  for (int i = 0; i < MAX_ENTRANTES_A_LA_VEZ; ++i)
    marcados.push_back(
        asio::co_spawn(rt_->ejecutor(), marcar(puntos[std::size_t(i)], asistido), asio::use_future));
  std::vector<std::shared_ptr<net::Connection>> ocupantes;
  for (auto& f : marcados) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    ocupantes.push_back(f.get());
    ASSERT_TRUE(ocupantes.back()) << "un ocupante no pudo entrar";
  }
  ASSERT_TRUE(esperar_que([&] { return plazas.ocupadas() == MAX_ENTRANTES_A_LA_VEZ; }));
  auto otro = asio::co_spawn(rt_->ejecutor(), marcar(puntos.back(), asistido), asio::use_future);
  ASSERT_EQ(otro.wait_for(30s), std::future_status::ready);
  auto ultimo = otro.get();
  ASSERT_TRUE(ultimo) << "la conexión de más se cerró en vez de esperar";
  // It takes the place of a holder, which closes; the total stays.
  EXPECT_TRUE(esperar_que([&] {
    return std::any_of(ocupantes.begin(), ocupantes.end(),
                       [](auto& c) { return c->close_reason().has_value(); });
  }));
  EXPECT_FALSE(ultimo->close_reason());
  EXPECT_EQ(plazas.max_ocupadas(), MAX_ENTRANTES_A_LA_VEZ);
  ocupantes.clear();
  ultimo.reset();
  for (auto& e : puntos) {
    auto f = asio::co_spawn(rt_->ejecutor(), e->close(), asio::use_future);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  }
}

// Resident memory of this process in KiB (VmRSS), 0 when unknown.
long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string l;
  while (std::getline(f, l))
    if (l.starts_with("VmRSS:")) return std::stol(l.substr(6));
  return 0;
}

// 100 silent connections from one address (over ten keys) and one from each of 16 other
// addresses hold what they can; a technician with the right key gets in every time, and the
// assisted core never holds more for strangers than its fixed bounds.
TEST_F(Sesiones, ElTecnicoEntraPeseAConexionesMudas) {
  auto inundacion = std::make_unique<Inundacion>(srv_->relevo(), srv_->descubrimiento(), destino());
  inundacion->desde("127.0.0.2", 10, 100);
  for (int i = 3; i <= 18; ++i) inundacion->desde("127.0.0." + std::to_string(i), 1, 1);
  // The flood is in: at least as many dials completed as there are places.
  ASSERT_TRUE(esperar_que([&] { return inundacion->logradas() >= MAX_ENTRANTES_A_LA_VEZ; }, 60s));

  const long rss_antes = rss_kib();
  long rss_max = rss_antes;
  for (int intento = 0; intento < 10; ++intento) {
    SCOPED_TRACE(intento);
    auto persona = asistido_->responder(Permisos{false, false, false});
    const auto inicio = std::chrono::steady_clock::now();
    auto t = tecnico_->conectar(asistido_->direccion(), asistido_->clave());
    const bool entro = esperar_que(
                           [&] {
                             rss_max = std::max(rss_max, rss_kib());
                             return en_sesion_saliente() || t.terminada();
                           },
                           10s) &&
                       en_sesion_saliente();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio);
    std::printf("intento %d: %s en %lld ms\n", intento, entro ? "entró" : "no entró", (long long)ms.count());
    if (!entro) {
      auto v = tecnico_->avisos();
      std::printf("  aviso: %s\n", v.empty() ? "" : v.back().c_str());
    }
    EXPECT_TRUE(entro);
    if (entro) {
      // The technician ends the session.
      terminar(*tecnico_);
    } else {
      t.abortar();
      GuardaEstado g = lock_state(asistido_->ctx.estado);
      if (g->solicitud && g->solicitud->respuesta) {
        g->solicitud->respuesta->enviar(std::nullopt);
        g->solicitud->respuesta.reset();
      }
    }
    persona.join();
    ASSERT_TRUE(esperar_que([&] { return t.terminada() && !en_sesion_entrante(); }, 30s));
  }
  std::printf("memoria: %ld KiB antes de los intentos, %ld KiB como máximo durante ellos\n", rss_antes,
              rss_max);
  // What strangers held at most: the handshake places (each reading a greeting of at most
  // LIMITE_SALUDO bytes), the line (connections not yet read at all) and the refusals.
  const auto& a = *asistido_->admision;
  std::printf("plazas: %d de %d; en fila: %d de %d; rechazos: %d de %d\n", a.plazas.max_ocupadas(),
              MAX_ENTRANTES_A_LA_VEZ, a.plazas.max_fila(), MAX_ENTRANTES_EN_FILA, a.rechazos.max_ocupadas(),
              MAX_RECHAZOS_A_LA_VEZ);
  EXPECT_LE(a.plazas.max_ocupadas(), MAX_ENTRANTES_A_LA_VEZ);
  EXPECT_LE(a.plazas.max_fila(), MAX_ENTRANTES_EN_FILA);
  EXPECT_LE(a.rechazos.max_ocupadas(), MAX_RECHAZOS_A_LA_VEZ);
  // The flood did fill the places and the line, so the technician got in past it.
  EXPECT_EQ(a.plazas.max_ocupadas(), MAX_ENTRANTES_A_LA_VEZ);
  EXPECT_GT(a.plazas.max_fila(), 0);
}

// A source that already holds its share of places: one more connection from it reads that
// the computer is busy, with the same path as every other refusal.
TEST_F(Sesiones, SinSitioElTecnicoLeeQueElEquipoEstaOcupado) {
  auto inundacion = std::make_unique<Inundacion>(srv_->relevo(), srv_->descubrimiento(), destino());
  // From the technician's own address.
  inundacion->desde("127.0.0.1", 1, MAX_ENTRANTES_POR_ORIGEN);
  const auto& plazas = asistido_->admision->plazas;
  std::string aviso;
  // The silent ones give their places back after a few seconds and dial again; a try that
  // falls in such a gap is made again.
  for (int i = 0; i < 5 && aviso != TEXTO_SATURADO; ++i) {
    ASSERT_TRUE(esperar_que([&] { return plazas.de("ip:127.0.0.1") == MAX_ENTRANTES_POR_ORIGEN; }, 60s));
    auto t = tecnico_->conectar(asistido_->direccion(), asistido_->clave());
    ASSERT_TRUE(esperar_que([&] { return t.terminada(); }, 60s));
    auto v = tecnico_->avisos();
    aviso = v.empty() ? "" : v.back();
    std::printf("aviso: %s\n", aviso.c_str());
  }
  EXPECT_EQ(aviso, TEXTO_SATURADO);
  asistido_->con_estado([](Estado& e) { EXPECT_FALSE(e.solicitud.has_value()); });
}

TEST(RedSinRelevo, DireccionDeRelevoInvalidaNoArrancaNada) {
  Runtime rt(2, 2);
  ContextoRed ctx;
  ctx.estado = crear_estado();
  ctx.gui = std::make_shared<Repintos>();
  ctx.bloqueo = &rt.bloqueo();
  OpcionesRed op;
  LlaveEquipo::Semilla s{};
  s[0] = 1;
  op.llave.emplace(s);
  op.relevo = "esto no es una dirección";
  correr(rt, start_network("http://127.0.0.1:9", ctx, op), 30s);
  GuardaEstado g = lock_state(ctx.estado);
  EXPECT_TRUE(g->texto_estado.starts_with("No se pudo iniciar la red: ")) << g->texto_estado;
  EXPECT_FALSE(g->nodo);
  EXPECT_FALSE(g->mi_id.has_value());
  EXPECT_EQ(g->en_linea, 2);
  EXPECT_EQ(g->registrado, 2);
}

// The server goes, then comes back on the same ports: `en_linea` and the status line follow the
// relay each time. The relay asks for a beat every second, so its silence shows within seconds.
// The ports are held for the test, so nothing else takes them while the server is away.
TEST(RedYServidor, EnLineaSigueAlServidorQueSeVaYVuelve) {
  prueba::EntornoPrueba entorno;
  const auto datos = entorno.raiz() / "servidor";
  const servidor::prueba::PuertosServidor puertos;
  ASSERT_TRUE(puertos.listos()) << "no se pudieron reservar puertos";
  const std::vector<std::string> latido = {"--relevo-latido", "1"};
  auto srv = std::make_unique<servidor::prueba::Proceso>(datos, puertos, latido);
  ASSERT_TRUE(srv->listo()) << "el servidor no arrancó";
  Runtime rt(2, 4);
  {
    Nucleo n(rt, "http://127.0.0.1:" + std::to_string(srv->http()),
             "kivotel://127.0.0.1:" + std::to_string(srv->relevo()), srv->descubrimiento());
    // The pill's value, the status line and the code's mark.
    using Visto = std::tuple<int, std::string, int>;
    auto estado = [&] {
      return n.con_estado([](Estado& e) { return Visto(e.en_linea, e.texto_estado, e.registrado); });
    };
    auto texto = [](const Visto& v) {
      return std::to_string(std::get<0>(v)) + " " + std::get<1>(v) + " " + std::to_string(std::get<2>(v));
    };
    ASSERT_TRUE(esperar_que([&] { return n.listo() && std::get<2>(estado()) == 1; })) << texto(estado());
    ASSERT_EQ(srv->parar(), 0);
    EXPECT_TRUE(esperar_que([&] { return estado() == Visto(0, TEXTO_SIN_INTERNET, 0); }, 30s))
        << texto(estado());
    srv = std::make_unique<servidor::prueba::Proceso>(datos, puertos, latido);
    ASSERT_TRUE(srv->listo()) << "el servidor no arrancó en sus puertos de antes";
    // Registered again at once, not after the minute that follows a failed registration.
    EXPECT_TRUE(esperar_que([&] { return estado() == Visto(1, TEXTO_LISTO, 1); }, 30s)) << texto(estado());
  }
  rt.detener(30s);
}

// A dial by the full address that runs out of time, on two computers at once. One's server was
// stopped a moment before: with beats a minute apart, its relay still counts as there, but the
// dial hears nothing from it and says so, and the computer is offline from then on. The other's
// server is up and nobody has that address: the other computer was looked for and not found.
TEST(RedYServidor, ElMarcadoQueElServidorNoOyoLoDice) {
  prueba::EntornoPrueba entorno;
  const std::vector<std::string> latido = {"--relevo-latido", "60"};
  // The stopped server's ports are held, so that no other server of the run answers there.
  const servidor::prueba::PuertosServidor puertos;
  ASSERT_TRUE(puertos.listos()) << "no se pudieron reservar puertos";
  auto caido = std::make_unique<servidor::prueba::Proceso>(entorno.raiz() / "caido", puertos, latido);
  servidor::prueba::Proceso vivo(entorno.raiz() / "vivo", latido);
  ASSERT_TRUE(caido->listo() && vivo.listo()) << "el servidor no arrancó";
  auto base = [](const servidor::prueba::Proceso& p) {
    return "http://127.0.0.1:" + std::to_string(p.http());
  };
  auto relevo = [](const servidor::prueba::Proceso& p) {
    return "kivotel://127.0.0.1:" + std::to_string(p.relevo());
  };
  auto nadie = [] {
    LlavePublica pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    return address_text(pk);
  };
  Runtime rt(2, 4);
  {
    Nucleo a(rt, base(*caido), relevo(*caido), caido->descubrimiento());
    Nucleo b(rt, base(vivo), relevo(vivo), vivo.descubrimiento());
    ASSERT_TRUE(esperar_que([&] { return a.listo() && b.listo(); })) << "no quedaron en línea";
    ASSERT_EQ(caido->parar(), 0);
    auto ta = a.conectar(nadie(), "");
    auto tb = b.conectar(nadie(), "");
    auto paso = [](Nucleo& n) {
      return n.con_estado([](Estado& e) {
        const auto* c = std::get_if<Conectando>(&e.remoto.fase);
        return c ? c->paso : std::string();
      });
    };
    // The word after 10 s already tells the two apart.
    EXPECT_TRUE(esperar_que([&] { return paso(a) == TEXTO_SIN_SERVIDOR; }, 30s)) << paso(a);
    EXPECT_TRUE(esperar_que([&] { return paso(b) == TEXTO_SIN_RESPUESTA; }, 30s)) << paso(b);
    ASSERT_TRUE(esperar_que([&] { return ta.terminada() && tb.terminada(); }, 60s))
        << "el intento no terminó";
    using Visto = std::pair<int, std::string>;
    auto estado = [](Nucleo& n) {
      return n.con_estado([](Estado& e) { return Visto(e.en_linea, e.texto_estado); });
    };
    EXPECT_EQ(a.avisos(), std::vector<std::string>{std::string(TEXTO_SERVIDOR_INALCANZABLE)});
    EXPECT_EQ(estado(a), Visto(0, std::string(TEXTO_SIN_INTERNET)));
    EXPECT_FALSE(a.nodo()->is_online());
    EXPECT_EQ(b.avisos(), std::vector<std::string>{std::string(TEXTO_NO_ENCONTRADO)});
    EXPECT_EQ(estado(b), Visto(1, std::string(TEXTO_LISTO)));
  }
  rt.detener(30s);
}

// ---- With the real input and clipboard threads, each core on its own Xvfb --------------------

// A clipboard service that counts the reads it has answered.
class PortapapelesContado final : public portapapeles::Sistema {
 public:
  explicit PortapapelesContado(std::unique_ptr<portapapeles::Sistema> s) : s_(std::move(s)) {}
  std::optional<std::string> leer() override {
    auto t = s_->leer();
    ++lecturas_;
    return t;
  }
  bool escribir(std::string texto) override { return s_->escribir(std::move(texto)); }
  int lecturas() const { return lecturas_; }

 private:
  std::unique_ptr<portapapeles::Sistema> s_;
  std::atomic<int> lecturas_{0};
};

class SesionX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(asistida_.lista() && tecnica_.lista()) << "Xvfb no arrancó";
    raiz_ = std::filesystem::temp_directory_path() / ("kv-sesion-x11-" + std::to_string(::getpid()));
    std::filesystem::create_directories(raiz_ / "home");
    ::setenv("HOME", (raiz_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (raiz_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (raiz_ / "data").c_str(), 1);
    ::unsetenv("KIVOTEL_CAPTURA");
    ASSERT_GE(sodium_init(), 0);
    auto a = portapapeles::crear_servicio_x11(asistida_.display());
    auto t = portapapeles::crear_servicio_x11(tecnica_.display());
    ASSERT_TRUE(a && t);
    portapapeles_asistido_ = std::make_unique<PortapapelesContado>(std::move(*a));
    portapapeles_tecnico_ = std::make_unique<PortapapelesContado>(std::move(*t));

    auto srv_asistido = std::make_shared<ServiciosRed>();
    srv_asistido->iniciar_control = [d = asistida_.display()](Receptor<Mensaje> cola,
                                                              std::function<bool()> callado) {
      control::iniciar_hilo_control(std::move(cola), d, std::move(callado));
    };
    srv_asistido->iniciar_portapapeles = [s = portapapeles_asistido_.get()](Receptor<std::string> r,
                                                                            Emisor<Mensaje> e) {
      portapapeles::iniciar_hilo_portapapeles(std::move(r), std::move(e), *s);
    };
    auto srv_tecnico = std::make_shared<ServiciosRed>();
    srv_tecnico->iniciar_portapapeles = [s = portapapeles_tecnico_.get()](Receptor<std::string> r,
                                                                          Emisor<Mensaje> e) {
      portapapeles::iniciar_hilo_portapapeles(std::move(r), std::move(e), *s);
    };

    servidor_ = std::make_unique<Servidor>(raiz_ / "servidor");
    rt_ = std::make_unique<Runtime>(4, 8);
    asistido_ = std::make_unique<Nucleo>(*rt_, *servidor_, srv_asistido);
    tecnico_ = std::make_unique<Nucleo>(*rt_, *servidor_, srv_tecnico);
    ASSERT_TRUE(esperar_que([&] { return asistido_->listo() && tecnico_->listo(); }))
        << "la red no quedó lista";
    publicar_area_capturada(AreaCaptura{0, 0, 1920, 1080});
  }
  void TearDown() override {
    tecnico_.reset();
    asistido_.reset();
    if (rt_) rt_->detener();
    rt_.reset();
    servidor_.reset();
    // The input and clipboard threads end with their session; joined before the clipboard
    // services they use go, as the program does at exit.
    EXPECT_TRUE(unir_hilos(std::chrono::steady_clock::now() + 60s).empty());
    publicar_area_capturada(AreaCaptura{});
    std::filesystem::remove_all(raiz_);
  }

  prueba::Entorno en(const prueba::PantallaConGestor& p) const { return {{"DISPLAY", p.display()}}; }
  void copiar(const prueba::PantallaConGestor& p, const std::string& texto) {
    const std::filesystem::path archivo = raiz_ / ("copia-" + std::to_string(++copias_));
    std::ofstream(archivo, std::ios::binary) << texto;
    const pid_t pid = prueba::lanzar({"xclip", "-selection", "clipboard", "-i", archivo.string()}, en(p),
                                     std::filesystem::path("/dev/null"));
    ASSERT_EQ(prueba::esperar(pid, 20s), 0) << "xclip no copió";
  }
  std::string pegar(const prueba::PantallaConGestor& p) {
    return prueba::leer_salida({"xclip", "-selection", "clipboard", "-o"}, en(p));
  }
  bool se_pega(const prueba::PantallaConGestor& p, const std::string& texto) {
    return esperar_que([&] { return pegar(p) == texto; });
  }
  void enviar(Mensaje m) {
    tecnico_->con_estado([&](Estado& e) { ASSERT_TRUE(e.sesion_saliente->salida.enviar(std::move(m))); });
  }

  std::pair<int, int> puntero() { return prueba::puntero_x(asistida_.display()); }
  bool alguna_pulsada() { return prueba::alguna_tecla_pulsada_x(asistida_.display()); }

  prueba::PantallaConGestor asistida_{false};
  prueba::PantallaConGestor tecnica_{false};
  std::filesystem::path raiz_;
  int copias_ = 0;
  std::unique_ptr<PortapapelesContado> portapapeles_asistido_, portapapeles_tecnico_;
  std::unique_ptr<Servidor> servidor_;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<Nucleo> asistido_, tecnico_;
};

TEST_F(SesionX11, EntradaYPortapapelesEntreDosProgramas) {
  copiar(asistida_, "antes de la sesión");  // on the clipboard at the start: not sent
  ASSERT_TRUE(se_pega(asistida_, "antes de la sesión"));
  auto persona = asistido_->responder(Permisos{true, false, true});
  auto intento = tecnico_->conectar(asistido_->codigo(), asistido_->clave());
  ASSERT_TRUE(esperar_que(
      [&] { return tecnico_->con_estado([](Estado& e) { return e.sesion_saliente.has_value(); }); }));
  persona.join();

  // Input: the pointer lands on the mapped pixel; a key held down stays down until the end.
  enviar(proto::Puntero{0.25f, 0.5f});
  EXPECT_TRUE(esperar_que([&] { return puntero() == std::pair{480, 540}; })) << puntero().first;
  enviar(proto::Modificadores{false, true, false, false});
  enviar(proto::EventoTecla{proto::Tecla::de_caracter(U'a'), true});
  EXPECT_TRUE(esperar_que([&] { return alguna_pulsada(); }));

  // Clipboard both ways, once each side's clipboard thread has read what was there when its
  // session started (a text there then is not sent): a copy made before that is such a text.
  ASSERT_TRUE(esperar_que(
      [&] { return portapapeles_asistido_->lecturas() > 0 && portapapeles_tecnico_->lecturas() > 0; }));
  copiar(tecnica_, "del técnico");
  EXPECT_TRUE(se_pega(asistida_, "del técnico"));
  copiar(asistida_, "del equipo asistido");
  EXPECT_TRUE(se_pega(tecnica_, "del equipo asistido"));

  // The technician ends the session: keys go up, the last text stays on both clipboards.
  tecnico_->con_estado([&](Estado& e) { end_session_here(*e.sesion_saliente, rt_->ejecutor()); });
  ASSERT_TRUE(esperar_que([&] { return intento.terminada(); }, 60s));
  EXPECT_TRUE(esperar_que([&] { return !alguna_pulsada(); })) << "quedaron teclas pulsadas";
  EXPECT_EQ(pegar(asistida_), "del equipo asistido");
  EXPECT_EQ(pegar(tecnica_), "del equipo asistido");
}

// Threads of this process whose system name is `nombre`.
std::size_t tareas_llamadas(const std::string& nombre) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(e.path() / "comm"), comm);
    if (comm == nombre) ++n;
  }
  return n;
}

TEST_F(SesionX11, LaSalidaNoDejaHilosDeSesionVivos) {
  auto persona = asistido_->responder(Permisos{true, false, true});
  auto intento = tecnico_->conectar(asistido_->codigo(), asistido_->clave());
  ASSERT_TRUE(esperar_que(
      [&] { return tecnico_->con_estado([](Estado& e) { return e.sesion_saliente.has_value(); }); }));
  persona.join();
  ASSERT_TRUE(
      esperar_que([] { return hilos_activos("control") == 1 && hilos_activos("portapapeles") == 2; }));
  // A thread takes its system name once it runs.
  EXPECT_TRUE(
      esperar_que([] { return tareas_llamadas("control") == 1 && tareas_llamadas("portapapeles") == 2; }));

  // The program's exit, in its order: the network, the threads told to stop, the cores and
  // the runtime gone, then the join.
  ui::run_exit(rt_->ejecutor(), tecnico_->ctx.estado, ui::pasos_salida_reales());
  ui::run_exit(rt_->ejecutor(), asistido_->ctx.estado, ui::pasos_salida_reales());
  parar_hilos();
  intento = {};
  tecnico_.reset();
  asistido_.reset();
  rt_->detener();
  rt_.reset();
  // A generous bound: the program's own is one second, this only must not hang.
  EXPECT_TRUE(unir_hilos(std::chrono::steady_clock::now() + 60s).empty());
  EXPECT_EQ(hilos_activos(), 0u);
  EXPECT_EQ(tareas_llamadas("control"), 0u);
  EXPECT_EQ(tareas_llamadas("portapapeles"), 0u);
}

}  // namespace
}  // namespace kv
