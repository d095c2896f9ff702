// The directory under slow and hostile clients, against the real kivotel-servidor process:
//  - 1,000 connections from one address that send one header byte every 2 s (reconnecting when
//    closed) plus 200 silent connections, while another client makes 100 lookups: how long each
//    lookup waits;
//  - a POST announcing a 10^15-byte body: how long until its 413;
//  - requests on one kept-alive connection against one connection per request;
//  - the server's resident memory during all that;
//  - SIGTERM with 200 slow clients attached: exit status and time, then the database checked
//    and a registration made before still found after a restart.
// Prints figures; asserts nothing. Run by hand (raise `ulimit -n` to 4096 or more).
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "../../tests/servidor/apoyo.h"
#include "../../tests/servidor/proceso.h"

using namespace kv::servidor::prueba;
using Reloj = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms(Reloj::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long status_kib(pid_t pid, const char* campo) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind(campo, 0) == 0) return std::stol(l.substr(std::string(campo).size()));
  return -1;
}

int conectar(std::uint16_t puerto, const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto o = direccion_ipv4(ip, 0);
  auto d = direccion_ipv4("127.0.0.1", puerto);
  if (fd < 0) return -1;
  limite(fd, std::chrono::seconds(10));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&o), sizeof o) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof d) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool enviar(int fd, std::string_view s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
}

// Reads until the end of an answer's headers; the status, or 0.
int estado(int fd) {
  std::string t;
  char c;
  while (!t.ends_with("\r\n\r\n")) {
    if (::recv(fd, &c, 1, 0) != 1) return 0;
    t += c;
  }
  return t.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(t.substr(9, 3)) : 0;
}

// Reads whole answers (headers and Content-Length body) off a kept-alive connection, in bulk
// as a client would, keeping what belongs to the next answer.
struct Lector {
  int fd;
  std::string buf;
  int respuesta() {
    std::size_t fin;
    while ((fin = buf.find("\r\n\r\n")) == std::string::npos)
      if (!llenar()) return 0;
    std::string cab = buf.substr(0, fin + 4);
    for (auto& ch : cab) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::size_t largo = 0;
    if (auto p = cab.find("content-length:"); p != std::string::npos) largo = std::stoul(cab.substr(p + 15));
    while (buf.size() < fin + 4 + largo)
      if (!llenar()) return 0;
    const int e = std::stoi(buf.substr(9, 3));
    buf.erase(0, fin + 4 + largo);
    return e;
  }
  bool llenar() {
    char b[4096];
    const auto n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    buf.append(b, std::size_t(n));
    return true;
  }
};

}  // namespace

int main() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  std::printf("descriptores: %llu\n", static_cast<unsigned long long>(rl.rlim_cur));
  if (rl.rlim_cur < 2000) std::printf("aviso: pocos descriptores para 1.200 conexiones\n");

  Carpeta carpeta("kv-http-lento-bench");
  auto p = std::make_unique<Proceso>(carpeta.ruta());
  if (!p->listo()) {
    std::printf("el servidor no arrancó\n");
    return 1;
  }
  const std::uint16_t puerto = p->http();
  const long rss_inicio = status_kib(p->pid(), "VmRSS:");

  // A registration to find again after SIGTERM and a restart.
  Equipo equipo;
  const std::int64_t ts =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto reg = http(puerto, "POST", "/v1/registro", equipo.registro(0, ts), "127.0.20.1");
  const std::string codigo = kv::derive_short_code(equipo.publica, 0);
  std::printf("registro previo: %d\n", reg.estado);

  // --- attack: trickling and silent clients
  std::atomic<bool> fin{false};
  std::atomic<long> rss_max{0};
  std::atomic<int> goteo_reconexiones{0};
  std::thread goteo([&] {
    std::vector<int> fds(1000, -1);
    while (!fin) {
      for (auto& fd : fds) {
        if (fd >= 0 && !enviar(fd, "G")) {
          ::close(fd);
          fd = -1;
        }
        if (fd < 0) {
          fd = conectar(puerto, "127.0.10.1");
          ++goteo_reconexiones;
          if (fd >= 0 && !enviar(fd, "G")) {
            ::close(fd);
            fd = -1;
          }
        }
      }
      for (int i = 0; i < 20 && !fin; ++i) std::this_thread::sleep_for(100ms);
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  });
  std::vector<int> callados;
  for (int i = 0; i < 200; ++i) callados.push_back(conectar(puerto, "127.0.11." + std::to_string(i + 1)));
  std::thread memoria([&] {
    while (!fin) {
      rss_max = std::max(rss_max.load(), status_kib(p->pid(), "VmRSS:"));
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(1s);

  // 100 lookups during the attack, one every 100 ms, each on a new connection (at most 20
  // per address, under the per-address lookup rate).
  std::vector<double> esperas;
  int respondidas = 0, en_un_segundo = 0;
  for (int i = 0; i < 100; ++i) {
    const auto t0 = Reloj::now();
    const auto r = http(puerto, "GET", "/v1/equipo/" + codigo, {}, "127.0.12." + std::to_string(i / 20 + 1));
    const double e = ms(Reloj::now() - t0);
    esperas.push_back(e);
    respondidas += r.estado != 0;
    en_un_segundo += r.estado != 0 && e <= 1000;
    std::this_thread::sleep_for(100ms);
  }
  std::sort(esperas.begin(), esperas.end());
  std::printf(
      "consultas durante el ataque: %d respondidas, %d en 1 s o menos; espera mediana %.1f ms, máxima %.1f "
      "ms\n",
      respondidas, en_un_segundo, esperas[esperas.size() / 2], esperas.back());
  std::printf(
      "goteo: %d conexiones abiertas desde la misma dirección (las cerradas por el servidor se reabren)\n",
      goteo_reconexiones.load());

  // A body of 10^15 bytes announced: time to the 413.
  double peor_413 = 0;
  int con_413 = 0;
  for (int i = 0; i < 10; ++i) {
    const int fd = conectar(puerto, "127.0.13.1");
    const auto t0 = Reloj::now();
    enviar(fd,
           "POST /v1/registro HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
           "Content-Length: 1000000000000000\r\n\r\n");
    const int e = estado(fd);
    peor_413 = std::max(peor_413, ms(Reloj::now() - t0));
    con_413 += e == 413;
    ::close(fd);
  }
  std::printf("Content-Length 10^15: %d de 10 respondidas 413, la más lenta en %.2f ms\n", con_413, peor_413);

  // Kept-alive connection against a connection per request (an unknown path: no rate limit).
  {
    constexpr int N = 2000;
    const int fd = conectar(puerto, "127.0.14.1");
    Lector lector{fd, {}};
    const auto t0 = Reloj::now();
    int ok = 0;
    for (int i = 0; i < N; ++i) {
      enviar(fd, "GET /nada HTTP/1.1\r\nHost: x\r\n\r\n");
      ok += lector.respuesta() == 404;
    }
    const double s1 = std::chrono::duration<double>(Reloj::now() - t0).count();
    ::close(fd);
    const auto t1 = Reloj::now();
    int ok2 = 0;
    for (int i = 0; i < N; ++i) ok2 += http(puerto, "GET", "/nada", {}, "127.0.14.2").estado == 404;
    const double s2 = std::chrono::duration<double>(Reloj::now() - t1).count();
    std::printf(
        "misma conexión: %d/%d en %.2f s (%.0f/s); una conexión por petición: %d/%d en %.2f s (%.0f/s)\n", ok,
        N, s1, N / s1, ok2, N, s2, N / s2);
  }

  // SIGTERM with 200 slow clients attached (50 from each of 4 addresses, within their deadline).
  fin = true;
  goteo.join();
  memoria.join();
  for (int fd : callados)
    if (fd >= 0) ::close(fd);
  std::vector<int> lentos;
  for (int i = 0; i < 200; ++i) {
    const int fd = conectar(puerto, "127.0.15." + std::to_string(i % 4 + 1));
    if (fd >= 0 && enviar(fd, "GET /v1/equ")) lentos.push_back(fd);
  }
  const long rss_fin = status_kib(p->pid(), "VmRSS:");
  const long hwm = status_kib(p->pid(), "VmHWM:");
  std::printf(
      "memoria del servidor: %ld KiB al empezar, %ld KiB como máximo durante el ataque, %ld KiB al final, "
      "pico %ld KiB\n",
      rss_inicio, rss_max.load(), rss_fin, hwm);
  std::printf("clientes lentos conectados al SIGTERM: %zu\n", lentos.size());
  const auto t0 = Reloj::now();
  const int salida = p->parar(SIGTERM);
  std::printf("SIGTERM: salida %d en %.0f ms\n", salida, ms(Reloj::now() - t0));
  for (int fd : lentos) ::close(fd);

  // The database after the signal, then the registration through a new process.
  sqlite3* db = nullptr;
  std::string integridad = "no se pudo abrir";
  if (sqlite3_open_v2((carpeta.ruta() / "directorio.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* r, int, char** v, char**) {
          *static_cast<std::string*>(r) = v[0] ? v[0] : "";
          return 0;
        },
        &integridad, nullptr);
  }
  sqlite3_close(db);
  p = std::make_unique<Proceso>(carpeta.ruta());
  const auto otra_vez =
      p->listo() ? http(p->http(), "GET", "/v1/equipo/" + codigo, {}, "127.0.20.2").estado : 0;
  std::printf("base de datos: integrity_check %s; el registro previo se encuentra tras reiniciar: %d\n",
              integridad.c_str(), otra_vez);
  return 0;
}
