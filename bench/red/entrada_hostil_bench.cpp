// What strangers and a hostile technician can make the assisted computer hold, measured on a
// separate assisted process (the program's network core, headless) with a real
// kivotel-servidor on loopback:
//  1. 100 technicians at once, each announcing a 60 MiB greeting and sending it: the assisted
//     process's peak resident memory;
//  2. an accepted (remembered) technician sending 50,000 chat lines of 4,000 bytes: the
//     assisted process's resident memory before and after;
//  3. 100 silent connections from 127.0.0.2 (over ten keys) and one from each of 127.0.0.3 to
//     127.0.0.18, re-dialled as they close, while a remembered technician greets ten times:
//     the time each greeting takes to be welcomed, and the assisted process's peak memory.
// Prints figures; asserts nothing. Run by hand ("inundacion" as the argument runs only 3).
#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "../../tests/red/inundacion.h"
#include "../../tests/servidor/proceso.h"
#include "estado/local.h"
#include "red/clave.h"
#include "red/red.h"

// Passed to `posix_spawn`, so the child inherits this process's environment, including the HOME
// and XDG values set just before.
extern char** environ;

using namespace kv;
using namespace std::chrono_literals;
using kv::servidor::prueba::Proceso;

namespace {

constexpr int HOSTILES = 100;
// 60 << 20 = 62,914,560 bytes. This is the length each hostile greeting announces in its 4-byte
// header and also the amount it tries to send.
constexpr std::uint32_t SALUDO_HOSTIL = 60u << 20;
constexpr int LINEAS = 50'000;

// The assisted process has no window, so repaint requests are ignored.
struct SinRepintado final : Repintador {
  void pedir_repintado() noexcept override {}
};

// Finds the line in /proc/<pid>/status that starts with `campo`. `stol` skips the spaces and stops
// at " kB", so "VmRSS:   12345 kB" gives 12345. Returns -1 when no such line is read.
long status_kib(pid_t pid, const char* campo) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind(campo, 0) == 0) return std::stol(l.substr(std::string(campo).size()));
  return -1;
}

// ---- The assisted process -----------------------------------------------------------------

// argv: asistido RELAY_URL DISCOVERY_PORT BASE [REMEMBERED_KEY_HEX]. Prints "listo <address>"
// once online and "fin-chat" when the chat's last line is "FIN"; ends when stdin closes.
int asistido(int argc, char** argv) {
  // Fewer than five arguments means the relay, discovery port or base is missing, and the function
  // returns 2.
  if (argc < 5) return 2;
  Runtime rt(4, 4);
  ContextoRed ctx;
  ctx.estado = crear_estado();
  ctx.gui = std::make_shared<SinRepintado>();
  ctx.bloqueo = &rt.bloqueo();
  // A random device key for each run; its public key is what the process prints after "listo".
  LlaveEquipo::Semilla s{};
  randombytes_buf(s.data(), s.size());
  const LlaveEquipo llave(s);
  {
    // Under the state lock, creates the access key and, when a remembered key is given as hex,
    // adds an access entry for it with default permissions.
    GuardaEstado g = lock_state(ctx.estado);
    new_access_key(*g, Reloj::now());
    if (argc > 5) {
      auto k = desde_hex(argv[5]);
      LlavePublica pk{};
      if (k && k->size() == 32) std::copy(k->begin(), k->end(), pk.begin());
      g->accesos.push_back(Acceso{address_text(pk), "Banco", unix_now(), unix_now(), Permisos{}});
    }
  }
  OpcionesRed op;
  op.llave = llave;
  op.relevo = argv[2];
  op.puerto_descubrimiento = static_cast<std::uint16_t>(std::stoi(argv[3]));
  op.enlace = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  lanzar(rt.ejecutor(), "red", start_network(argv[4], ctx, op));
  std::atomic<bool> fin{false};
  // Blocks reading stdin; when the parent closes its end the read returns 0 and the loop below
  // stops.
  std::thread entrada([&] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    fin = true;
  });
  bool listo = false, chat = false;
  // Every 50 ms, under the state lock, prints "listo" once when online with a node, and "fin-chat"
  // once, with the chat's line count, when the last line is "FIN".
  while (!fin) {
    std::this_thread::sleep_for(50ms);
    GuardaEstado g = lock_state(ctx.estado);
    if (!listo && g->en_linea == 1 && g->nodo) {
      listo = true;
      std::printf("listo %s\n", hex(llave.publica()).c_str());
      std::fflush(stdout);
    }
    if (!chat && !g->chat.empty() && g->chat.back().texto == "FIN") {
      chat = true;
      std::printf("fin-chat %zu\n", g->chat.size());
      std::fflush(stdout);
    }
  }
  entrada.join();
  // `_Exit` skips destructors and stdio flushing; each line was already flushed when it was
  // printed.
  std::_Exit(0);  // the measurement is over; no orderly teardown needed
}

// ---- The measuring side -------------------------------------------------------------------

class Asistido {
 public:
  // Both pipes are close-on-exec; `dup2` onto 0 and 1 gives the child its own stdin and stdout,
  // which stay open across exec. The child is this same binary run with "asistido", so `main`
  // sends it to `asistido()`.
  Asistido(const std::filesystem::path& hogar, const Proceso& srv, const std::string& recordado = "") {
    int salida[2], entrada[2];
    if (::pipe2(salida, O_CLOEXEC) != 0 || ::pipe2(entrada, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, salida[1], 1);
    posix_spawn_file_actions_adddup2(&fa, entrada[0], 0);
    std::vector<std::string> args{
        "/proc/self/exe", "asistido", "kivotel://127.0.0.1:" + std::to_string(srv.relevo()),
        std::to_string(srv.descubrimiento()), "http://127.0.0.1:" + std::to_string(srv.http())};
    // The remembered key's hex becomes the child's fifth argument, `argv[5]`.
    if (!recordado.empty()) args.push_back(recordado);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv("HOME", hogar.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (hogar / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (hogar / "data").c_str(), 1);
    // `setenv` above changes this process's environment too, and `environ` passes it on.
    // Afterwards the parent closes the child's pipe ends, so it can see end of file when the child
    // exits.
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(salida[1]);
    ::close(entrada[0]);
    salida_ = salida[0];
    entrada_ = entrada[1];
  }
  // Closing stdin first is what makes the child leave its loop and exit; calling `waitpid` before
  // the close would wait forever.
  ~Asistido() {
    ::close(entrada_);
    ::waitpid(pid_, nullptr, 0);
    ::close(salida_);
  }
  // The next line the process prints, within `limite`.
  std::string linea(std::chrono::seconds limite = 30s) {
    // Returns a complete buffered line first. Otherwise it polls in 200 ms steps and reads up to
    // 256 bytes at a time, keeping anything after the newline in `buf_` for the next call. End of
    // file, a read error or the time limit gives an empty string.
    const auto fin = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fin) {
      if (auto p = buf_.find('\n'); p != std::string::npos) {
        std::string l = buf_.substr(0, p);
        buf_.erase(0, p + 1);
        return l;
      }
      pollfd p{salida_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char b[256];
      const auto n = ::read(salida_, b, sizeof b);
      if (n <= 0) break;
      buf_.append(b, std::size_t(n));
    }
    return {};
  }
  pid_t pid() const { return pid_; }
  // The process's address once it is online (its first line), or none.
  std::optional<net::NodeAddr> destino(const Proceso& srv) {
    // Expects the first line to be "listo <hex>". The 32-byte key becomes the node id, and only
    // the relay URL is filled in; no direct address is given.
    const std::string listo = linea();
    auto k = listo.starts_with("listo ") ? desde_hex(listo.substr(6)) : std::nullopt;
    if (!k || k->size() != 32) {
      std::printf("el asistido no quedó listo\n");
      return std::nullopt;
    }
    net::NodeAddr d;
    std::copy(k->begin(), k->end(), d.id.begin());
    d.relay_url = "kivotel://127.0.0.1:" + std::to_string(srv.relevo());
    return d;
  }

 private:
  pid_t pid_ = -1;
  int salida_ = -1, entrada_ = -1;
  std::string buf_;
};

Tarea<std::shared_ptr<net::Endpoint>> punto(const Proceso& srv, net::SecretKey secreta) {
  net::EndpointConfig c;
  c.secret = secreta;
  c.relay_url = "kivotel://127.0.0.1:" + std::to_string(srv.relevo());
  c.discovery_port = srv.descubrimiento();
  c.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto e = co_await net::Endpoint::bind(co_await asio::this_coro::executor, c);
  co_await con_limite(e->online(), 10s);
  co_return e;
}

net::SecretKey secreta_nueva() {
  net::SecretKey k;
  randombytes_buf(k.seed.data(), k.seed.size());
  return k;
}

// One hostile technician: announces a 60 MiB greeting and sends all of it, as fast as the
// assisted side lets it. Returns the bytes it got to send.
Tarea<std::uint64_t> hostil(const Proceso& srv, net::NodeAddr destino) {
  // Any exception, such as a refused connection or a reset stream, ends the loop quietly.
  // `enviados` counts only whole 1 MiB chunks that were written, out of 60 in all.
  std::uint64_t enviados = 0;
  std::shared_ptr<net::Endpoint> e;
  try {
    e = co_await punto(srv, secreta_nueva());
    auto c = co_await e->connect(destino, std::string(net::ALPN_KIVOTEL));
    auto [tx, rx] = co_await c->open_bi();
    const std::uint32_t n = SALUDO_HOSTIL;
    // The announced length in little-endian byte order: 62,914,560 is sent as 00 00 C0 03.
    const std::array<std::uint8_t, 4> cab{std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16),
                                          std::uint8_t(n >> 24)};
    co_await tx.write_all(cab);
    const std::vector<std::uint8_t> trozo(1 << 20, 'x');
    for (std::uint32_t i = 0; i < SALUDO_HOSTIL / trozo.size(); ++i) {
      co_await tx.write_all(trozo);
      enviados += trozo.size();
    }
  } catch (const std::exception&) {
  }
  if (e) co_await e->close();
  co_return enviados;
}

// Greets with the same greeting as `entrar`. After `Bienvenida` it sends the lines and then "FIN",
// which the assisted process watches for; write results are ignored.
Tarea<void> chat(const Proceso& srv, net::SecretKey secreta, net::NodeAddr destino) {
  auto e = co_await punto(srv, secreta);
  auto c = co_await e->connect(destino, std::string(net::ALPN_KIVOTEL));
  auto [tx, rx] = co_await c->open_bi();
  SalidaQuic salida(std::move(tx));
  EntradaQuic entrada(std::move(rx));
  Mensaje saludo = proto::Saludo{proto::VERSION_PROTOCOLO, "Banco", "", 8192, ""};
  (void)co_await proto::write_message(salida, saludo);
  auto r = co_await proto::read_message(entrada);
  if (!r || !std::holds_alternative<proto::Bienvenida>(*r)) {
    std::printf("el técnico no fue aceptado\n");
    co_return;
  }
  Mensaje linea = proto::Chat{std::string(4000, 'a')};
  for (int i = 0; i < LINEAS; ++i) (void)co_await proto::write_message(salida, linea);
  Mensaje fin = proto::Chat{"FIN"};
  (void)co_await proto::write_message(salida, fin);
  co_await dormir(20s);  // kept open until the measurement is done (the task is then dropped)
}

// One greeting of a remembered technician through the flood: the time until `Bienvenida`
// (none when refused or not answered within 10 s, with the reason in `motivo`); the session
// is ended at once.
Tarea<std::optional<double>> entrar(std::shared_ptr<net::Endpoint> e, net::NodeAddr destino,
                                    std::string& motivo) {
  // `t0` is taken before `connect`, so the time includes setting up the connection. A reply that
  // is neither `Rechazo` nor `Bienvenida` falls through to none and leaves `motivo` untouched.
  const auto t0 = std::chrono::steady_clock::now();
  std::shared_ptr<net::Connection> c;
  try {
    c = co_await e->connect(destino, std::string(net::ALPN_KIVOTEL));
    auto [tx, rx] = co_await c->open_bi();
    SalidaQuic salida(std::move(tx));
    EntradaQuic entrada(std::move(rx));
    Mensaje saludo = proto::Saludo{proto::VERSION_PROTOCOLO, "Banco", "", 8192, ""};
    (void)co_await proto::write_message(salida, saludo);
    // An empty outer result means the 10 s limit passed. An inner error means the read failed.
    auto r = co_await con_limite(proto::read_message(entrada), 10s);
    if (!r) {
      motivo = "sin respuesta en 10 s";
    } else if (!*r) {
      motivo = r->error().completo();
    } else if (auto* no = std::get_if<proto::Rechazo>(&**r)) {
      motivo = no->motivo;
    } else if (std::holds_alternative<proto::Bienvenida>(**r)) {
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      Mensaje fin = proto::Fin{};
      (void)co_await proto::write_message(salida, fin);
      // After `Fin`, a 300 ms pause before closing the connection.
      co_await dormir(300ms);
      c->close(0, "fin");
      co_return s;
    }
  } catch (const std::exception& x) {
    motivo = x.what();
  }
  if (c) c->close(0, "fin");
  co_return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // A child started by `Asistido` takes this branch before any of the measuring side's setup runs.
  if (argc > 1 && std::string_view(argv[1]) == "asistido") return asistido(argc, argv);
  if (sodium_init() < 0) return 1;
  kv::servidor::prueba::Carpeta carpeta("kv-entrada-hostil-bench");
  kv::servidor::prueba::Proceso srv(carpeta.ruta() / "servidor");
  if (!srv.listo()) {
    std::printf("el servidor no arrancó\n");
    return 1;
  }
  Runtime rt(4, 4);
  // With "inundacion" as the argument, parts 1 and 2 are skipped.
  const bool todo = !(argc > 1 && std::string_view(argv[1]) == "inundacion");

  // 1. Hostile greetings.
  if (todo) {
    // Each part starts its own assisted process in its own home folder, so memory figures from one
    // part do not carry into the next.
    Asistido a(carpeta.ruta() / "asistido1", srv);
    const auto destino = a.destino(srv);
    if (!destino) return 1;
    // VmRSS is the current resident size and VmHWM its peak so far, both in KiB.
    const long inicio = status_kib(a.pid(), "VmRSS:");
    std::vector<std::future<std::uint64_t>> hostiles;
    const auto t0 = std::chrono::steady_clock::now();
    // All 100 run at once on the runtime. Each `get()` blocks until that task ends and adds the
    // bytes it sent.
    for (int i = 0; i < HOSTILES; ++i)
      hostiles.push_back(asio::co_spawn(rt.ejecutor(), hostil(srv, *destino), asio::use_future));
    std::uint64_t total = 0;
    for (auto& f : hostiles) total += f.get();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf(
        "saludos hostiles: %d técnicos anunciaron %u MiB cada uno y enviaron %.1f MiB en total en %.1f s\n",
        HOSTILES, SALUDO_HOSTIL >> 20, double(total) / (1 << 20), s);
    std::printf("memoria del asistido: %ld KiB al empezar, pico %ld KiB, %ld KiB al final\n", inicio,
                status_kib(a.pid(), "VmHWM:"), status_kib(a.pid(), "VmRSS:"));
  }

  // 2. An accepted technician's chat.
  if (todo) {
    const auto secreta = secreta_nueva();
    // The assisted process remembers this technician's public key, so the chat's greeting is
    // welcomed.
    Asistido a(carpeta.ruta() / "asistido2", srv, hex(secreta.public_key()));
    const auto destino = a.destino(srv);
    if (!destino) return 1;
    const long inicio = status_kib(a.pid(), "VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    auto tarea = lanzar(rt.ejecutor(), "chat", chat(srv, secreta, *destino));
    // Waits up to 120 s for "fin-chat N". `substr(9)` drops "fin-chat " and leaves the count.
    const std::string fin = a.linea(120s);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long despues = status_kib(a.pid(), "VmRSS:");
    std::printf("chat: %d líneas de 4.000 bytes en %.1f s; el asistido guarda %s líneas\n", LINEAS, s,
                fin.empty() ? "?" : fin.substr(9).c_str());
    std::printf("memoria del asistido: %ld KiB al empezar, %ld KiB después (+%ld KiB), pico %ld KiB\n",
                inicio, despues, despues - inicio, status_kib(a.pid(), "VmHWM:"));
    // Drops the chat task, which is still in its 20 s sleep.
    tarea.abortar();
  }

  // 3. A flood of silent connections.
  {
    const auto secreta = secreta_nueva();
    Asistido a(carpeta.ruta() / "asistido3", srv, hex(secreta.public_key()));
    const auto destino = a.destino(srv);
    if (!destino) return 1;
    const long inicio = status_kib(a.pid(), "VmRSS:");
    prueba::Inundacion inundacion("kivotel://127.0.0.1:" + std::to_string(srv.relevo()), srv.descubrimiento(),
                                  *destino);
    inundacion.desde("127.0.0.2", 10, 100);
    for (int i = 3; i <= 18; ++i) inundacion.desde("127.0.0." + std::to_string(i), 1, 1);
    while (inundacion.logradas() < 16) std::this_thread::sleep_for(50ms);
    // One endpoint with the remembered key is reused for all ten greetings.
    auto tecnico = prueba::correr(rt, punto(srv, secreta), 30s);
    int dentro = 0;
    double peor = 0;
    for (int i = 0; i < 10; ++i) {
      std::string motivo;
      // Each greeting may take up to 60 s in all. `entrar` gives up on the reply itself after 10
      // s.
      const auto s = prueba::correr(rt, entrar(tecnico, *destino, motivo), 60s);
      if (s) {
        ++dentro;
        peor = std::max(peor, *s);
        std::printf("inundación: intento %d, dentro en %.2f s\n", i, *s);
      } else {
        std::printf("inundación: intento %d, fuera: %s\n", i, motivo.c_str());
      }
      std::this_thread::sleep_for(1s);  // the assisted session ends
    }
    std::printf("inundación: %d de 10 dentro en 10 s, el peor en %.2f s\n", dentro, peor);
    std::printf("memoria del asistido: %ld KiB al empezar, pico %ld KiB, %ld KiB al final\n", inicio,
                status_kib(a.pid(), "VmHWM:"), status_kib(a.pid(), "VmRSS:"));
    // Stops the flood before closing the technician's endpoint. The runtime is then stopped,
    // waiting up to 30 s.
    inundacion.parar();
    prueba::correr(rt, tecnico->close(), 30s);
  }
  rt.detener(30s);
  return 0;
}
