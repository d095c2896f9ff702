// A file through the program's own file path (send_file on one side, the session's stream
// acceptor and receive_file on the other) over a poor link between two network namespaces.
// Needs root. The link is a shaper of our own: a TUN device in each namespace and one thread
// that carries IP packets between them with a fixed one-way delay, random loss from a fixed
// seed, an optional rate (packets queue behind it, up to 300 ms) and an outage switch.
//
//   enlace_bench [--retardo MS] [--perdida P] [--tasa KBIT] [--mib N] [--corte S]
//
// Default: 50 ms each way (100 ms round trip), 2 % loss each way, no rate limit, 8 MiB.
// Prints the file's rate, when the sender's progress reached 100 % and when the receiver had
// the whole file. With --corte S the path goes down for S seconds during a larger file and
// the time from the path coming back to the receiver's next progress is printed; the outage
// begins 5 s into the transfer, so the file must last that long (e.g. --mib 64 on a fast path).
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "../../tests/servidor/proceso.h"
#include "estado/estado.h"
#include "red/archivos.h"
#include "red/flujos.h"
#include "transporte/transporte.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::Reloj;
using kv::Tarea;

void sh(const std::string& c) {
  if (std::system(c.c_str()) != 0) throw std::runtime_error("falló: " + c);
}

// Moves the calling thread into the named network namespace.
void entrar(const std::string& ns) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
  ::close(fd);
}

// A TUN device "kv0" made inside `ns` (on a thread of its own, so the caller stays put).
int tun_en(const std::string& ns) {
  return std::async(std::launch::async,
                    [&] {
                      entrar(ns);
                      const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
                      if (fd < 0) throw std::runtime_error("/dev/net/tun");
                      ifreq ifr{};
                      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
                      std::strcpy(ifr.ifr_name, "kv0");
                      if (::ioctl(fd, TUNSETIFF, &ifr) != 0) throw std::runtime_error("TUNSETIFF");
                      return fd;
                    })
      .get();
}

struct Parametros {
  int retardo_ms = 50;
  double perdida = 0.02;
  std::uint64_t tasa_kbit = 0;  // 0 = unlimited
};

class Enlace {
 public:
  Enlace(Parametros p, std::string a, std::string b) : p_(p), a_(std::move(a)), b_(std::move(b)) {
    for (const auto* ns : {&a_, &b_}) {
      sh("ip netns del " + *ns + " 2>/dev/null; ip netns add " + *ns);
      sh("ip -n " + *ns + " link set lo up");
    }
    fd_[0] = tun_en(a_);
    fd_[1] = tun_en(b_);
    sh("ip -n " + a_ + " addr add 10.77.0.1/24 dev kv0 && ip -n " + a_ + " link set kv0 up");
    sh("ip -n " + b_ + " addr add 10.77.0.2/24 dev kv0 && ip -n " + b_ + " link set kv0 up");
    hilo_ = std::thread([this] { correr(); });
  }
  ~Enlace() {
    fin_ = true;
    hilo_.join();
    ::close(fd_[0]);
    ::close(fd_[1]);
    const std::string quitar = "ip netns del " + a_ + "; ip netns del " + b_;
    if (std::system(quitar.c_str()) != 0) std::fprintf(stderr, "falló: %s\n", quitar.c_str());
  }
  void cortar(bool v) { cortado_ = v; }

 private:
  struct Paquete {
    Reloj::time_point sale;
    std::vector<std::uint8_t> datos;
  };

  void correr() {
    std::mt19937_64 azar(26);
    std::bernoulli_distribution perder(p_.perdida);
    std::array<std::deque<Paquete>, 2> cola;   // towards the other side
    std::array<Reloj::time_point, 2> libre{};  // when the rate lets the next one go
    std::vector<std::uint8_t> buf(65536);
    while (!fin_) {
      const auto ahora = Reloj::now();
      for (int lado = 0; lado < 2; ++lado) {
        auto& q = cola[lado];
        while (!q.empty() && q.front().sale <= ahora) {
          // A packet the device refuses is lost, as on a real link.
          [[maybe_unused]] const auto n =
              ::write(fd_[1 - lado], q.front().datos.data(), q.front().datos.size());
          q.pop_front();
        }
      }
      int espera = 50;
      for (auto& q : cola) {
        if (q.empty()) continue;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(q.front().sale - ahora).count();
        espera = std::min<int>(espera, int(std::max<long>(0, ms)));
      }
      pollfd pf[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
      if (::poll(pf, 2, espera) <= 0) continue;
      for (int lado = 0; lado < 2; ++lado) {
        if (!(pf[lado].revents & POLLIN)) continue;
        for (;;) {
          const ssize_t n = ::read(fd_[lado], buf.data(), buf.size());
          if (n <= 0) break;
          if (cortado_ || perder(azar)) continue;
          const auto t = Reloj::now();
          auto sale = t + std::chrono::milliseconds(p_.retardo_ms);
          if (p_.tasa_kbit) {
            const auto tx = std::chrono::nanoseconds(std::uint64_t(n) * 8'000'000 / p_.tasa_kbit);
            const auto inicio = std::max(t, libre[lado]);
            if (inicio - t > 300ms) continue;  // the queue is full
            libre[lado] = inicio + tx;
            sale = libre[lado] + std::chrono::milliseconds(p_.retardo_ms);
          }
          cola[lado].push_back({sale, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
        }
      }
    }
  }

  Parametros p_;
  std::string a_, b_;
  int fd_[2] = {-1, -1};
  std::atomic<bool> fin_{false}, cortado_{false};
  std::thread hilo_;
};

struct Repintos final : kv::Repintador {
  void pedir_repintado() noexcept override {}
};

template <class T>
T correr(kv::Runtime& rt, Tarea<T> t) {
  return asio::co_spawn(rt.ejecutor(), std::move(t), asio::use_future).get();
}

// One side: its runtime's loop thread lives in namespace `ns`, so its sockets are made there.
struct Lado {
  kv::Runtime rt{1, 8};
  kv::ContextoRed ctx;
  std::shared_ptr<kv::net::Endpoint> nodo;

  Lado(const std::string& ns, const char* ip, const std::string& relevo, std::uint16_t descubrimiento) {
    asio::post(rt.ejecutor(), asio::use_future([ns] { entrar(ns); })).get();
    ctx.estado = kv::crear_estado();
    ctx.gui = std::make_shared<Repintos>();
    ctx.bloqueo = &rt.bloqueo();
    kv::net::EndpointConfig c;
    randombytes_buf(c.secret.seed.data(), c.secret.seed.size());
    c.relay_url = relevo;
    c.discovery_port = descubrimiento;
    c.bind = asio::ip::udp::endpoint(asio::ip::make_address(ip), 0);
    nodo = correr(rt, kv::net::Endpoint::bind(rt.ejecutor(), c));
    correr(rt, nodo->online());
  }
  ~Lado() {
    correr(rt, nodo->close());
    rt.detener(10s);
  }
  std::optional<kv::Transferencia> registro() {
    kv::GuardaEstado g = kv::lock_state(ctx.estado);
    if (g->transferencias.empty()) return std::nullopt;
    return g->transferencias.back();
  }
};

double seg(Reloj::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (sodium_init() < 0) return 1;
  Parametros p;
  std::size_t mib = 8;
  int corte_s = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string o = argv[i];
    if (o == "--retardo")
      p.retardo_ms = std::atoi(argv[i + 1]);
    else if (o == "--perdida")
      p.perdida = std::atof(argv[i + 1]);
    else if (o == "--tasa")
      p.tasa_kbit = std::strtoull(argv[i + 1], nullptr, 10);
    else if (o == "--mib")
      mib = std::size_t(std::atoi(argv[i + 1]));
    else if (o == "--corte")
      corte_s = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "opción desconocida: %s\n", o.c_str());
      return 2;
    }
  }
  try {
    char plantilla[] = "/tmp/kv-bench-enlace-XXXXXX";
    const fs::path raiz = ::mkdtemp(plantilla);
    fs::create_directories(raiz / "home");
    ::setenv("HOME", (raiz / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (raiz / "config").c_str(), 1);
    const std::size_t total = mib << 20;
    const fs::path origen = raiz / "origen.bin";
    {
      std::vector<std::uint8_t> b(total);
      randombytes_buf(b.data(), b.size());
      std::ofstream(origen, std::ios::binary)
          .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }

    const auto sufijo = std::to_string(::getpid());
    Enlace enlace(p, "kvenl-a" + sufijo, "kvenl-b" + sufijo);
    // The relay beside the sender: the receiver reaches it over the link too.
    kv::servidor::prueba::Proceso srv(std::vector<std::string>{
        "/usr/sbin/ip", "netns", "exec", "kvenl-a" + sufijo, KIVOTEL_SERVIDOR_BIN, "--http", "10.77.0.1:0",
        "--relay-udp", "10.77.0.1:0", "--discovery-udp", "10.77.0.1:0", "--datos",
        (raiz / "servidor").string(), "--relevo-bytes-llave", "0", "--relevo-bytes-ip", "0"});
    if (!srv.listo()) throw std::runtime_error("no arrancó kivotel-servidor");
    const std::string relevo = "kivotel://10.77.0.1:" + std::to_string(srv.relevo());
    Lado emisor("kvenl-a" + sufijo, "10.77.0.1", relevo, srv.descubrimiento());
    Lado receptor("kvenl-b" + sufijo, "10.77.0.2", relevo, srv.descubrimiento());

    auto aceptar = [&]() -> Tarea<void> {
      auto entrante = co_await receptor.nodo->accept();
      auto c = co_await entrante->complete();
      kv::lanzar(co_await asio::this_coro::executor, "archivos",
                 kv::accept_file_streams(c, receptor.ctx, kv::LadoSesion::Entrante, true));
      co_await c->closed();
    };
    auto t_aceptar = kv::lanzar(receptor.rt.ejecutor(), "aceptar", aceptar());
    kv::net::NodeAddr destino{receptor.nodo->id(), relevo, {receptor.nodo->local_endpoint()}};
    auto conexion = correr(emisor.rt, emisor.nodo->connect(destino, std::string(kv::net::ALPN_KIVOTEL)));

    const auto t0 = Reloj::now();
    kv::lanzar(emisor.rt.ejecutor(), "envío", kv::send_file(conexion, origen, emisor.ctx));
    std::optional<Reloj::time_point> cien_emisor, fin_receptor, fin_emisor, vuelta, reanuda;
    std::uint64_t hecho_al_volver = 0;
    const auto limite = t0 + 900s;
    bool cortado = false;
    while (Reloj::now() < limite && !(fin_receptor && fin_emisor)) {
      std::this_thread::sleep_for(2ms);
      const auto ahora = Reloj::now();
      const auto e = emisor.registro();
      const auto r = receptor.registro();
      if (e && !cien_emisor && e->hecho == e->total) cien_emisor = ahora;
      if (e && e->terminado && !fin_emisor) fin_emisor = ahora;
      if (r && r->terminado && !fin_receptor) fin_receptor = ahora;
      if (corte_s && r && !cortado && ahora - t0 > 5s) {
        enlace.cortar(true);
        cortado = true;
        std::this_thread::sleep_for(std::chrono::seconds(corte_s));
        enlace.cortar(false);
        vuelta = Reloj::now();
        hecho_al_volver = receptor.registro()->hecho;
      }
      if (vuelta && !reanuda && r && r->hecho > hecho_al_volver) reanuda = ahora;
    }
    const auto e = emisor.registro();
    const auto r = receptor.registro();
    if (!e || !r || !fin_receptor || e->error || r->error) {
      std::fprintf(stderr, "la transferencia falló: %s / %s\n", e && e->error ? e->error->c_str() : "-",
                   r && r->error ? r->error->c_str() : "-");
      return 1;
    }
    std::printf("enlace: %d ms por sentido, pérdida %.1f %%, tasa %s; archivo %zu MiB\n", p.retardo_ms,
                p.perdida * 100, p.tasa_kbit ? (std::to_string(p.tasa_kbit) + " kbit/s").c_str() : "libre",
                mib);
    const double s = seg(*fin_receptor - t0);
    std::printf("receptor completo: %.2f s (%.0f KB/s%s)\n", s, double(total) / s / 1e3,
                corte_s ? ", corte incluido" : "");
    std::printf("emisor al 100 %%:   %.2f s; emisor terminado: %.2f s\n",
                cien_emisor ? seg(*cien_emisor - t0) : -1.0, seg(*fin_emisor - t0));
    if (corte_s)
      std::printf("tras %d s de corte, datos de nuevo a los %.2f s de volver el camino\n", corte_s,
                  reanuda ? seg(*reanuda - *vuelta) : -1.0);
    conexion->close(0, "fin");
    t_aceptar.abortar();
    fs::remove_all(raiz);
    return 0;
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "falló: %s\n", ex.what());
    return 1;
  }
}
