// A flood of connections that never greet, from many loopback addresses and re-dialled as they
// close, against a real assisted core behind a real kivotel-servidor: a technician with the
// right key still gets in, what the assisted core holds for strangers stays bounded, and a
// technician refused for lack of room reads why.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "red/red.h"
#include "inundacion.h"
#include "nucleo.h"
#include "../apoyo/correr.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using prueba::esperar_que;
using prueba::Nucleo;
using prueba::Inundacion;
using prueba::Servidor;

// Resident memory of this process in KiB (VmRSS), 0 when unknown.
long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string l;
  while (std::getline(f, l))
    if (l.starts_with("VmRSS:")) return std::stol(l.substr(6));
  return 0;
}

class Inundaciones : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    raiz_ = std::filesystem::temp_directory_path() / ("kv-inundacion-" + std::to_string(::getpid()));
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
    ASSERT_TRUE(esperar_que([&] { return asistido_->en_linea() && tecnico_->en_linea(); })) << "la red no quedó lista";
  }
  void TearDown() override {
    inundacion_.reset();
    tecnico_.reset();
    asistido_.reset();
    rt_->detener(30s);
    rt_.reset();
    srv_.reset();
  }

  net::NodeAddr destino() const { return {net::PublicKey{asistido_->llave->publica()}, srv_->relevo(), {}}; }
  bool sesion_saliente() {
    return tecnico_->con_estado([](Estado& e) { return e.sesion_saliente.has_value(); });
  }
  bool sesion_entrante() {
    return asistido_->con_estado([](Estado& e) { return e.sesion_entrante.has_value(); });
  }

  static inline std::filesystem::path raiz_;
  static inline int n_ = 0;
  std::unique_ptr<Servidor> srv_;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<Nucleo> asistido_;
  std::unique_ptr<Nucleo> tecnico_;
  std::unique_ptr<Inundacion> inundacion_;
};

// 100 silent connections from one address (over ten keys) and one from each of 16 other
// addresses hold what they can; a technician with the right key gets in every time, and the
// assisted core never holds more for strangers than its fixed bounds.
TEST_F(Inundaciones, ElTecnicoEntraPeseAConexionesMudas) {
  inundacion_ = std::make_unique<Inundacion>(srv_->relevo(), srv_->descubrimiento(), destino());
  inundacion_->desde("127.0.0.2", 10, 100);
  for (int i = 3; i <= 18; ++i) inundacion_->desde("127.0.0." + std::to_string(i), 1, 1);
  // The flood is in: at least as many dials completed as there are places.
  ASSERT_TRUE(esperar_que([&] { return inundacion_->logradas() >= MAX_ENTRANTES_A_LA_VEZ; }, 60s));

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
          return sesion_saliente() || t.terminada();
        },
        10s) && sesion_saliente();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio);
    std::printf("intento %d: %s en %lld ms\n", intento, entro ? "entró" : "no entró", (long long)ms.count());
    if (!entro) {
      auto v = tecnico_->avisos();
      std::printf("  aviso: %s\n", v.empty() ? "" : v.back().c_str());
    }
    EXPECT_TRUE(entro);
    if (entro) {
      // The technician ends the session.
      std::shared_ptr<net::Connection> enlace;
      tecnico_->con_estado([&](Estado& e) {
        e.sesion_saliente->salida.enviar(Mensaje(proto::Fin{}));
        enlace = e.sesion_saliente->enlace;
      });
      lanzar(rt_->ejecutor(), "cierre", close_after_delay(enlace));
    } else {
      t.abortar();
      GuardaEstado g = lock_state(asistido_->ctx.estado);
      if (g->solicitud && g->solicitud->respuesta) {
        g->solicitud->respuesta->enviar(std::nullopt);
        g->solicitud->respuesta.reset();
      }
    }
    persona.join();
    ASSERT_TRUE(esperar_que([&] { return t.terminada() && !sesion_entrante(); }, 30s));
  }
  std::printf("memoria: %ld KiB antes de los intentos, %ld KiB como máximo durante ellos\n", rss_antes, rss_max);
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
TEST_F(Inundaciones, SinSitioElTecnicoLeeQueElEquipoEstaOcupado) {
  inundacion_ = std::make_unique<Inundacion>(srv_->relevo(), srv_->descubrimiento(), destino());
  // From the technician's own address.
  inundacion_->desde("127.0.0.1", 1, MAX_ENTRANTES_POR_ORIGEN);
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

}  // namespace
}  // namespace kv
