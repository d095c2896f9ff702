// One server process under 1,000 simulated computers, each from its own loopback address:
// they register, join the relay, keep alive and exchange a packet, while lookups run
// throughout. Checks correctness and bounded memory, not speed (speed lives in bench/).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/codigo.h"
#include "base/prefijos.h"
#include "cliente_relevo.h"
#include "proceso.h"

namespace kv::servidor::prueba {
namespace {

using Json = nlohmann::json;

constexpr int EQUIPOS = 1000;
constexpr int HILOS = 8;
constexpr int RONDAS_KEEPALIVE = 3;

std::string ip_equipo(int i) {
  return "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
}

struct Simulado {
  explicit Simulado(int i) : cliente(ip_equipo(i)), ip(ip_equipo(i)) {
    std::array<std::uint8_t, 32> pk{};
    crypto_sign_seed_keypair(pk.data(), secreta.data(), cliente.semilla.data());
    variante = static_cast<std::uint8_t>(i % 16);
    codigo = derive_short_code(cliente.llave, variante);
  }
  std::string registro() const {
    const std::string id = hex(cliente.llave);
    const std::int64_t ts =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string texto =
        std::string(PREFIJO_REGISTRO) + "|" + id + "|" + std::to_string(variante) + "|" + std::to_string(ts);
    std::array<std::uint8_t, 64> f{};
    crypto_sign_detached(f.data(), nullptr, reinterpret_cast<const unsigned char*>(texto.data()),
                         texto.size(), secreta.data());
    return Json{{"firma", hex(f)}, {"id", id}, {"ts", ts}, {"variante", variante}, {"version", "1.0.3"}}
        .dump();
  }

  ClienteRelevo cliente;
  std::string ip;
  std::array<std::uint8_t, 64> secreta{};
  std::uint8_t variante = 0;
  std::string codigo;
};

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string linea;
  while (std::getline(in, linea)) {
    if (linea.rfind("VmRSS:", 0) == 0) return std::stol(linea.substr(6));
  }
  return -1;
}

TEST(ServidorCargaTest, MilEquiposRegistranMantienenYSeEncuentran) {
  // 1,000 sockets and more: raise the soft descriptor limit as far as allowed.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &rl);
  ASSERT_GE(rl.rlim_cur, 2048u) << "too few file descriptors for this test";

  Carpeta c("kv-servidor-carga");
  Proceso p(c.ruta());
  ASSERT_TRUE(p.listo());

  std::vector<std::unique_ptr<Simulado>> equipos;
  for (int i = 0; i < EQUIPOS; ++i) equipos.push_back(std::make_unique<Simulado>(i));
  std::vector<std::atomic<bool>> registrado(EQUIPOS);

  std::atomic<int> registros_ok{0}, unidos{0}, acks{0}, entregas{0}, fallos{0};
  std::atomic<bool> fin_consultas{false};
  std::atomic<int> consultas{0}, consultas_ok{0};

  // Lookups of already registered codes all through, from addresses of their own
  // (at most 20 per address, under the 30-a-minute limit).
  std::thread consultor([&] {
    std::mt19937 rng(7);
    int n = 0;
    while (!fin_consultas.load()) {
      const int i = static_cast<int>(rng() % EQUIPOS);
      if (!registrado[i].load()) continue;
      const std::string ip = "127.2." + std::to_string(n / 20 / 200) + "." + std::to_string(n / 20 % 200 + 1);
      auto r = http(p.http(), "GET", "/v1/equipo/" + equipos[i]->codigo, {}, ip);
      ++n;
      ++consultas;
      if (r.estado == 200 &&
          Json::parse(r.cuerpo, nullptr, false).value("id", "") == hex(equipos[i]->cliente.llave)) {
        ++consultas_ok;
      } else {
        ADD_FAILURE() << "lookup " << r.estado << " " << r.cuerpo;
      }
    }
  });

  auto en_paralelo = [&](auto f) {
    std::vector<std::thread> hilos;
    for (int h = 0; h < HILOS; ++h) {
      hilos.emplace_back([&, h] {
        for (int i = h; i < EQUIPOS; i += HILOS) f(i);
      });
    }
    for (auto& t : hilos) t.join();
  };

  // Register and join the relay.
  en_paralelo([&](int i) {
    auto& e = *equipos[i];
    auto r = http(p.http(), "POST", "/v1/registro", e.registro(), e.ip);
    if (r.estado == 200 && Json::parse(r.cuerpo, nullptr, false).value("codigo", "") == e.codigo) {
      ++registros_ok;
      registrado[i] = true;
    } else {
      ++fallos;
    }
    if (e.cliente.autenticar(p.relevo())) ++unidos;
  });
  EXPECT_EQ(registros_ok.load(), EQUIPOS);
  EXPECT_EQ(unidos.load(), EQUIPOS);

  // Keep alive, a few rounds.
  for (int ronda = 0; ronda < RONDAS_KEEPALIVE; ++ronda) {
    en_paralelo([&](int i) {
      auto& cl = equipos[i]->cliente;
      for (int intento = 0; intento < 3; ++intento) {
        cl.udp.enviar(p.relevo(), net::codificar(net::Keepalive{cl.llave}));
        auto m = cl.mensaje(std::chrono::seconds(3));
        if (m && std::holds_alternative<net::KeepaliveAck>(*m) &&
            std::get<net::KeepaliveAck>(*m).observada == cl.udp.local()) {
          ++acks;
          return;
        }
      }
    });
  }
  EXPECT_EQ(acks.load(), EQUIPOS * RONDAS_KEEPALIVE);

  // Each sends one packet to the next, which receives exactly that. One packet in flight per
  // worker, so nothing overflows a socket buffer; a lost datagram is sent again.
  en_paralelo([&](int i) {
    const int siguiente = (i + 1) % EQUIPOS;
    auto& receptor = equipos[siguiente]->cliente;
    Bytes carga(200);
    std::memcpy(carga.data(), &i, sizeof i);
    for (int intento = 0; intento < 3; ++intento) {
      equipos[i]->cliente.send(p.relevo(), receptor.llave, carga);
      auto m = receptor.mensaje(std::chrono::seconds(3));
      if (!m || !std::holds_alternative<net::Recv>(*m)) continue;
      const auto& r = std::get<net::Recv>(*m);
      int de = -1;
      if (r.carga.size() == 200) std::memcpy(&de, r.carga.data(), sizeof de);
      if (r.origen == equipos[i]->cliente.llave && de == i) ++entregas;
      return;
    }
  });
  EXPECT_EQ(entregas.load(), EQUIPOS);

  fin_consultas = true;
  consultor.join();
  EXPECT_GT(consultas.load(), 0);
  EXPECT_EQ(consultas_ok.load(), consultas.load());
  EXPECT_EQ(fallos.load(), 0);

  // Every code is still answered after the load.
  for (int i = 0; i < EQUIPOS; i += 97) {
    auto r = http(p.http(), "GET", "/v1/equipo/" + equipos[i]->codigo, {},
                  "127.3.0." + std::to_string(i / 97 + 1));
    EXPECT_EQ(r.estado, 200);
  }
  const long rss = rss_kib(p.pid());
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, 256 * 1024) << "server memory after the load: " << rss << " KiB";
  EXPECT_EQ(p.parar(), 0);
}

}  // namespace
}  // namespace kv::servidor::prueba
