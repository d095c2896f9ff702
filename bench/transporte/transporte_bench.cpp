// Transport throughput and connection set-up on loopback, side by side with plain TCP:
// 256 MiB one way over the direct path, through the relay (a real kivotel-servidor process),
// through the relay over TCP (plain and TLS, for endpoints whose UDP gets no answer) and over
// TCP; CPU seconds per GiB; dial-to-first-byte for new connections, and from a fresh endpoint
// whose UDP is blocked (the fallback wait included). Runs on the program's runtime (one loop
// thread); `--trabajadores N` runs it on N to compare.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/apoyo/proceso.h"
#include "../../tests/servidor/proceso.h"
#include "../../tests/transporte/certificado.h"
#include "base/runtime.h"
#include "transporte/transporte.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using kv::Tarea;
using namespace kv::net;
using Reloj = std::chrono::steady_clock;

constexpr std::size_t TOTAL = 256u << 20;

template <class T>
T correr(kv::Runtime& rt, Tarea<T> t) {
  return asio::co_spawn(rt.ejecutor(), std::move(t), asio::use_future).get();
}
void correr(kv::Runtime& rt, Tarea<void> t) {
  asio::co_spawn(rt.ejecutor(), std::move(t), asio::use_future).get();
}

double cpu_propio() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The real server on ephemeral loopback ports, without its rate limits (they would cap the
// relayed measurement). Its TCP relay gets a port number of its own, so that an endpoint sent
// there finds no UDP relay: a network that blocks UDP, as far as the endpoint can tell.
struct Servidor {
  std::filesystem::path datos;
  std::optional<kv::servidor::prueba::Proceso> proceso;
  pid_t pid = -1;
  std::uint16_t relevo = 0, descubrimiento = 0, relevo_tcp = 0;
  std::optional<kv::prueba::Certificado> cert;
  explicit Servidor(bool tls = false) {
    char plantilla[] = "/tmp/kv-bench-XXXXXX";
    datos = ::mkdtemp(plantilla);
    std::vector<std::string> extra = {"--relevo-bytes-llave", "0", "--relevo-bytes-ip", "0",
                                      "--relay-tcp",          "0"};
    if (tls) {
      cert = kv::prueba::certificado_propio(datos, "relevo", {"127.0.0.1"});
      extra.insert(extra.end(), {"--certificado", cert->cert.string(), "--llave-tls", cert->llave.string()});
    }
    proceso.emplace(datos / "servidor", std::move(extra));
    pid = proceso->pid();
    relevo = proceso->relevo();
    descubrimiento = proceso->descubrimiento();
    relevo_tcp = proceso->relevo_tcp();
  }
  ~Servidor() {
    proceso.reset();
    std::filesystem::remove_all(datos);
  }
};

EndpointConfig config(const std::string& relevo, std::uint16_t descubrimiento, bool sin_directa) {
  EndpointConfig c;
  randombytes_buf(c.secret.seed.data(), c.secret.seed.size());
  c.relay_url = relevo;
  c.discovery_port = descubrimiento;
  c.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  c.test.drop_direct = sin_directa;
  return c;
}

struct Medida {
  double segundos = 0, cpu = 0;
};

// One 256 MiB uni stream from a to b over a new connection; also the dial-to-first-byte time.
Tarea<std::pair<Medida, double>> transferir(std::shared_ptr<Endpoint> a, std::shared_ptr<Endpoint> b,
                                            NodeAddr d, const std::vector<std::uint8_t>& datos,
                                            pid_t servidor) {
  using namespace asio::experimental::awaitable_operators;
  const auto t0 = Reloj::now();
  double primer_byte = 0;
  auto enviar = [](std::shared_ptr<Endpoint> a, NodeAddr d, const std::vector<std::uint8_t>& datos,
                   double& cpu0, Reloj::time_point& inicio, pid_t servidor) -> Tarea<void> {
    auto c = co_await a->connect(d, std::string(ALPN_KIVOTEL));
    auto tx = co_await c->open_uni();
    co_await tx.write_all(std::span(datos).first(1));
    // Let the path settle before the bulk part is timed.
    co_await kv::dormir(300ms);
    cpu0 = cpu_propio() + kv::prueba::cpu_de_proceso(servidor);
    inicio = Reloj::now();
    co_await tx.write_all(std::span(datos).subspan(1));
    co_await tx.finish();
    co_await tx.stopped_or_acked();
    c->close(0, "fin");
  };
  auto recibir = [](std::shared_ptr<Endpoint> b, Reloj::time_point t0,
                    double& primer_byte) -> Tarea<std::size_t> {
    auto inc = co_await b->accept();
    auto c = co_await inc->complete();
    auto rx = co_await c->accept_uni();
    std::vector<std::uint8_t> buf(256 << 10);
    std::size_t total = 0;
    for (;;) {
      const auto k = co_await rx.read_some(buf);
      if (total == 0 && k > 0)
        primer_byte = std::chrono::duration<double, std::milli>(Reloj::now() - t0).count();
      if (k == 0) break;
      total += k;
    }
    co_return total;
  };
  double cpu0 = 0;
  Reloj::time_point inicio;
  auto total = co_await (enviar(a, d, datos, cpu0, inicio, servidor) && recibir(b, t0, primer_byte));
  Medida m;
  m.segundos = std::chrono::duration<double>(Reloj::now() - inicio).count();
  m.cpu = cpu_propio() + kv::prueba::cpu_de_proceso(servidor) - cpu0;
  if (total != datos.size())
    std::fprintf(stderr, "transferencia incompleta: %zu de %zu\n", total, datos.size());
  co_return std::pair{m, primer_byte};
}

// From binding a new endpoint whose UDP gets no answer to the first byte it sends arriving at
// `b`: the fallback to TCP, the relay's challenge, the QUIC handshake through it. Median of `n`.
double primer_byte_sin_udp(kv::Runtime& rt, const std::string& url, std::uint16_t puerto_tcp,
                           std::shared_ptr<Endpoint> b, int n) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<double> v;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Reloj::now();
    // Returns the connection too: dropping it at once would close it under the peer's accept.
    auto marcar = [](std::string url, std::uint16_t puerto, kv::LlavePublica destino)
        -> Tarea<std::pair<std::shared_ptr<Endpoint>, std::shared_ptr<Connection>>> {
      // Arguments named, not temporaries inside the co_await: GCC 12 may destroy those twice.
      auto ex = co_await asio::this_coro::executor;
      EndpointConfig cfg = config(url, puerto, true);
      auto a = co_await Endpoint::bind(ex, std::move(cfg));
      NodeAddr d{destino, url, {}};
      std::string alpn(ALPN_KIVOTEL);
      auto c = co_await a->connect(std::move(d), std::move(alpn));
      auto tx = co_await c->open_uni();
      const std::uint8_t x = 1;
      co_await tx.write_all(std::span(&x, 1));
      co_await tx.finish();
      co_await tx.stopped_or_acked();
      co_return std::pair{a, c};
    };
    // The first byte's arrival is the mark; the stream is then read to its end, so that the
    // sender's finish is acknowledged rather than stopped.
    auto esperar = [](std::shared_ptr<Endpoint> b,
                      Reloj::time_point& llegada) -> Tarea<std::shared_ptr<Connection>> {
      auto inc = co_await b->accept();
      auto c = co_await inc->complete();
      auto rx = co_await c->accept_uni();
      std::array<std::uint8_t, 1> x{};
      co_await rx.read_exact(x);
      llegada = Reloj::now();
      while (co_await rx.read_some(x) > 0) {
      }
      co_return c;
    };
    Reloj::time_point llegada{};
    auto [lado_a, c] =
        correr(rt,
               [](auto marcar, auto esperar, std::string url, std::uint16_t puerto,
                  std::shared_ptr<Endpoint> b, Reloj::time_point& llegada)
                   -> Tarea<std::pair<std::pair<std::shared_ptr<Endpoint>, std::shared_ptr<Connection>>,
                                      std::shared_ptr<Connection>>> {
                 auto r = co_await (marcar(url, puerto, b->id()) && esperar(b, llegada));
                 co_return std::pair{std::get<0>(r), std::get<1>(r)};
               }(marcar, esperar, url, puerto_tcp, b, llegada));
    v.push_back(std::chrono::duration<double, std::milli>(llegada - t0).count());
    c.reset();
    lado_a.second.reset();
    correr(rt, lado_a.first->close());
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median dial-to-first-byte over several new connections.
Tarea<double> primer_byte(std::shared_ptr<Endpoint> a, std::shared_ptr<Endpoint> b, NodeAddr d) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<double> v;
  for (int i = 0; i < 15; ++i) {
    const auto t0 = Reloj::now();
    auto marcar = [](std::shared_ptr<Endpoint> a, NodeAddr d) -> Tarea<std::shared_ptr<Connection>> {
      auto c = co_await a->connect(d, std::string(ALPN_KIVOTEL));
      auto tx = co_await c->open_uni();
      const std::uint8_t x = 1;
      co_await tx.write_all(std::span(&x, 1));
      co_await tx.finish();
      co_return c;
    };
    auto esperar = [](std::shared_ptr<Endpoint> b) -> Tarea<std::shared_ptr<Connection>> {
      auto inc = co_await b->accept();
      auto c = co_await inc->complete();
      auto rx = co_await c->accept_uni();
      std::array<std::uint8_t, 1> x{};
      co_await rx.read_exact(x);
      // Read on to the end: a stream dropped before it would stop the sender's finish.
      while (co_await rx.read_some(x) > 0) {
      }
      co_return c;
    };
    auto [c1, c2] = co_await (marcar(a, d) && esperar(b));
    v.push_back(std::chrono::duration<double, std::milli>(Reloj::now() - t0).count());
    c1->close(0, "fin");
  }
  std::sort(v.begin(), v.end());
  co_return v[v.size() / 2];
}

Medida tcp(const std::vector<std::uint8_t>& datos) {
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 1);
  socklen_t n = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
  const double cpu0 = cpu_propio();
  const auto t0 = Reloj::now();
  std::thread receptor([l] {
    const int s = ::accept(l, nullptr, nullptr);
    std::vector<std::uint8_t> buf(256 << 10);
    while (::recv(s, buf.data(), buf.size(), 0) > 0) {
    }
    ::close(s);
  });
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::size_t hecho = 0;
  while (hecho < datos.size()) {
    const auto k =
        ::send(c, datos.data() + hecho, std::min<std::size_t>(datos.size() - hecho, 256 << 10), MSG_NOSIGNAL);
    if (k <= 0) break;
    hecho += std::size_t(k);
  }
  ::shutdown(c, SHUT_WR);
  receptor.join();
  ::close(c);
  ::close(l);
  return {std::chrono::duration<double>(Reloj::now() - t0).count(), cpu_propio() - cpu0};
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::uint8_t> datos(TOTAL);
  for (std::size_t i = 0; i < datos.size(); ++i) datos[i] = std::uint8_t(i * 2654435761u >> 13);
  // The program's own runtime unless told otherwise (--trabajadores N), so that the figures are
  // what a session pays.
  unsigned trabajadores = kv::Runtime::TRABAJADORES;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--trabajadores") trabajadores = unsigned(std::atoi(argv[i + 1]));
  kv::Runtime rt(trabajadores, 4);
  Servidor srv;
  if (!srv.relevo) {
    std::fprintf(stderr, "no arrancó kivotel-servidor\n");
    return 1;
  }
  const std::string url = "kivotel://127.0.0.1:" + std::to_string(srv.relevo);

  auto par = [&](bool sin_directa) {
    auto a = correr(rt, Endpoint::bind(rt.ejecutor(), config(url, srv.descubrimiento, sin_directa)));
    auto b = correr(rt, Endpoint::bind(rt.ejecutor(), config(url, srv.descubrimiento, sin_directa)));
    correr(rt, a->online());
    correr(rt, b->online());
    return std::pair{a, b};
  };

  const double gib = double(TOTAL) / double(1u << 30);
  const auto t = tcp(datos);

  auto [da, db] = par(false);
  NodeAddr directo{
      db->id(),
      url,
      {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), db->local_endpoint().port())}};
  const auto [md, pbd] = correr(rt, transferir(da, db, directo, datos, -1));
  const double fbd = correr(rt, primer_byte(da, db, directo));

  if (std::getenv("KIVOTEL_BENCH_SOLO_DIRECTO")) {
    std::printf("QUIC directo: %.1f MB/s, %.2f CPU s/GiB; TCP %.1f MB/s\n", double(TOTAL) / md.segundos / 1e6,
                md.cpu / gib, double(TOTAL) / t.segundos / 1e6);
    for (auto& e : {da, db}) correr(rt, e->close());
    return 0;
  }
  auto [ra, rb] = par(true);
  NodeAddr relevado{rb->id(), url, {}};
  const auto [mr, pbr] = correr(rt, transferir(ra, rb, relevado, datos, srv.pid));
  const double fbr = correr(rt, primer_byte(ra, rb, relevado));
  (void)pbd;
  (void)pbr;

  // Both ends without UDP: the relay over TCP carries everything, in the clear and in TLS.
  auto sin_udp = [&](const std::string& u, std::uint16_t puerto) {
    auto a = correr(rt, Endpoint::bind(rt.ejecutor(), config(u, puerto, true)));
    auto b = correr(rt, Endpoint::bind(rt.ejecutor(), config(u, puerto, true)));
    correr(rt, a->online());
    correr(rt, b->online());
    return std::pair{a, b};
  };
  const std::string url_tcp = "kivotel://127.0.0.1:" + std::to_string(srv.relevo_tcp);
  auto [ta, tb] = sin_udp(url_tcp, srv.relevo_tcp);
  const NodeAddr por_tcp{tb->id(), url_tcp, {}};
  const auto [mt, pbt] = correr(rt, transferir(ta, tb, por_tcp, datos, srv.pid));
  (void)pbt;
  // Dial-to-first-byte from a fresh endpoint without UDP to one on UDP.
  const double fbt = primer_byte_sin_udp(rt, url_tcp, srv.relevo_tcp, rb, 5);

  Servidor srv_tls(true);
  ::setenv("KIVOTEL_RELEVO_CA", srv_tls.cert->cert.c_str(), 1);
  const std::string url_tls = "kivotel+tls://127.0.0.1:" + std::to_string(srv_tls.relevo_tcp);
  auto [sa, sb] = sin_udp(url_tls, srv_tls.relevo_tcp);
  const NodeAddr por_tls{sb->id(), url_tls, {}};
  const auto [ms, pbs] = correr(rt, transferir(sa, sb, por_tls, datos, srv_tls.pid));
  (void)pbs;

  auto mbps = [&](const Medida& m) { return double(TOTAL) / m.segundos / 1e6; };
  std::printf("%-22s %12s %10s %14s\n", "camino (256 MiB)", "MB/s", "x TCP", "CPU s/GiB");
  std::printf("%-22s %12.1f %10.2f %14.2f\n", "TCP loopback", mbps(t), 1.0, t.cpu / gib);
  std::printf("%-22s %12.1f %10.2f %14.2f\n", "QUIC directo", mbps(md), t.segundos / md.segundos,
              md.cpu / gib);
  std::printf("%-22s %12.1f %10.2f %14.2f\n", "QUIC por relevo", mbps(mr), t.segundos / mr.segundos,
              mr.cpu / gib);
  std::printf("%-22s %12.1f %10.2f %14.2f\n", "QUIC por relevo TCP", mbps(mt), t.segundos / mt.segundos,
              mt.cpu / gib);
  std::printf("%-22s %12.1f %10.2f %14.2f\n", "QUIC por relevo TLS", mbps(ms), t.segundos / ms.segundos,
              ms.cpu / gib);
  std::printf("marcado hasta el primer byte (mediana de 15): directo %.2f ms, por relevo %.2f ms\n", fbd,
              fbr);
  std::printf("sin UDP, de crear el punto al primer byte (mediana de 5, con la espera de 3 s): %.0f ms\n",
              fbt);
  std::printf("(la CPU del relevo incluye el proceso kivotel-servidor)\n");
  for (auto& e : {da, db, ra, rb, ta, tb, sa, sb}) correr(rt, e->close());
  return 0;
}
