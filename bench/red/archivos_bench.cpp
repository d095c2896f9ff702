// A file through a real session on loopback against the raw transport: two program cores and a
// real kivotel-servidor (no rate limits), a session with the file permission, then one file
// of KIVOTEL_BENCH_MIB MiB (200 by default) sent with send_file into the received-files folder;
// beside it the same number of bytes on one bare QUIC stream between two fresh endpoints over
// the direct path, as bench/transporte measures it. Prints both rates, their ratio, whether the
// SHA-256 matches and how many progress updates each side showed.
#include <sodium.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "../../tests/red/nucleo.h"
#include "../../tests/servidor/proceso.h"
#include "base/codigo.h"
#include "plataforma/carpetas.h"
#include "red/archivos.h"
#include "red/flujos.h"
#include "red/red.h"
#include "transporte/transporte.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::Reloj;
using kv::Tarea;

// Polls `cond` every millisecond until it holds or `limite` passes, then checks it once more so a
// condition met right at the deadline still counts. Callers read the clock right after it returns,
// so the 1 ms step bounds how late the end of a timed run is seen.
template <class F>
bool esperar(F cond, std::chrono::seconds limite = 60s) {
  const auto fin = Reloj::now() + limite;
  while (Reloj::now() < fin) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);  // fine-grained: the file's end is timed by it
  }
  return cond();
}

// Spawns the task on the runtime's executor and blocks the calling thread on the future; an
// exception thrown inside the task is rethrown here by `get()`.
template <class T>
T correr(kv::Runtime& rt, Tarea<T> t) {
  return asio::co_spawn(rt.ejecutor(), std::move(t), asio::use_future).get();
}

// Both cores get these services, so either can accept incoming file streams through
// `accept_file_streams`.
std::shared_ptr<const kv::ServiciosRed> con_archivos() {
  auto s = std::make_shared<kv::ServiciosRed>();
  s->aceptar_flujos = kv::accept_file_streams;
  return s;
}

// Decimal megabytes per second: 200 MiB (209,715,200 bytes) in 2 s gives 104.9.
double mbps(std::uint64_t bytes, double s) { return double(bytes) / s / 1e6; }

// The bare transport: one uni stream of `total` bytes over a new direct connection.
double crudo(kv::Runtime& rt, const std::string& relevo, std::uint16_t descubrimiento, std::size_t total) {
  using namespace kv::net;
  auto config = [&] {
    EndpointConfig c;
    randombytes_buf(c.secret.seed.data(), c.secret.seed.size());
    c.relay_url = relevo;
    c.discovery_port = descubrimiento;
    c.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    return c;
  };
  auto a = correr(rt, Endpoint::bind(rt.ejecutor(), config()));
  auto b = correr(rt, Endpoint::bind(rt.ejecutor(), config()));
  correr(rt, a->online());
  correr(rt, b->online());
  // Gives `b`'s real loopback port as a direct address beside the relay URL, so the connection can
  // use the direct path the file session is also required to use.
  NodeAddr d{b->id(),
             relevo,
             {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), b->local_endpoint().port())}};
  std::vector<std::uint8_t> datos(total);
  randombytes_buf(datos.data(), datos.size());
  Reloj::time_point t0;
  auto enviar = [&]() -> Tarea<void> {
    auto c = co_await a->connect(d, std::string(ALPN_KIVOTEL));
    auto tx = co_await c->open_uni();
    // Writing one byte first opens the connection and the stream before timing starts; `t0` is set
    // only after the 300 ms pause.
    co_await tx.write_all(std::span(datos).first(1));
    co_await kv::dormir(300ms);  // the path settles before the timed part
    t0 = Reloj::now();
    co_await tx.write_all(std::span(datos).subspan(1));
    co_await tx.finish();
    // Waits for the peer to acknowledge every byte, so the sender finishes only once the data has
    // arrived.
    co_await tx.acknowledged();
    c->close(0, "fin");
  };
  // Reads in `TROZO_ARCHIVO`-sized pieces until `read_some` returns 0 at the end of the stream,
  // and returns the byte count.
  auto recibir = [&]() -> Tarea<std::size_t> {
    auto entrante = co_await b->accept();
    auto c = co_await entrante->complete();
    auto rx = co_await c->accept_uni();
    std::vector<std::uint8_t> buf(kv::TROZO_ARCHIVO);
    std::size_t n = 0;
    for (;;) {
      const auto k = co_await rx.read_some(buf);
      if (k == 0) co_return n;
      n += k;
    }
  };
  using namespace asio::experimental::awaitable_operators;
  // `&&` runs both coroutines concurrently and finishes when both have; the void sender adds
  // nothing, so the result is the receiver's count.
  auto ambos = [&]() -> Tarea<std::size_t> { co_return co_await (enviar() && recibir()); };
  const auto n = correr(rt, ambos());
  // The time runs from `t0` to the moment both sides have finished, including the final
  // acknowledgement.
  const double s = std::chrono::duration<double>(Reloj::now() - t0).count();
  if (n != total) std::fprintf(stderr, "flujo crudo incompleto: %zu de %zu\n", n, total);
  correr(rt, a->close());
  correr(rt, b->close());
  return mbps(total, s);
}

// Hashes in 1 MiB reads. The last, shorter read sets the stream's fail state, but `gcount()` still
// gives the bytes it got, so the tail is hashed before the loop stops.
std::array<std::uint8_t, 32> sha256(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<char> buf(1 << 20);
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                              static_cast<unsigned long long>(f.gcount()));
  }
  std::array<std::uint8_t, 32> h{};
  crypto_hash_sha256_final(&st, h.data());
  return h;
}

}  // namespace

// Declared ahead so `main` can call it inside a try block and turn any exception into exit code 1.
int medir();

int main() {
  try {
    return medir();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "falló: %s\n", e.what());
    return 1;
  }
}

int medir() {
  // With SIGPIPE ignored, a write to a closed socket returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  if (sodium_init() < 0) return 1;
  const char* mib = std::getenv("KIVOTEL_BENCH_MIB");
  // The MiB count shifted by 20: "50" gives 52,428,800 bytes.
  const std::size_t total = std::size_t(mib ? std::atoi(mib) : 200) << 20;
  const char* dir = std::getenv("KIVOTEL_BENCH_DIR");
  char plantilla[] = "/tmp/kv-bench-archivos-XXXXXX";
  // A folder named in KIVOTEL_BENCH_DIR is kept afterwards. Otherwise `mkdtemp` fills in the
  // XXXXXX and the folder is removed at the end.
  const fs::path raiz = dir ? fs::path(dir) : fs::path(::mkdtemp(plantilla));
  // HOME and the XDG folders point inside `raiz`, so the cores keep their configuration and data
  // away from the user's own.
  fs::create_directories(raiz / "home");
  ::setenv("HOME", (raiz / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (raiz / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (raiz / "data").c_str(), 1);
  ::unsetenv("KIVOTEL_CAPTURA");

  // The server runs under `raiz/servidor` with both relay byte limits given as 0.
  kv::servidor::prueba::Proceso srv(raiz / "servidor",
                                    {"--relevo-bytes-llave", "0", "--relevo-bytes-ip", "0"});
  if (!srv.listo()) {
    std::fprintf(stderr, "no arrancó kivotel-servidor\n");
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.http());
  const std::string relevo = "kivotel://127.0.0.1:" + std::to_string(srv.relevo());
  kv::Runtime rt(4, 8);

  // The file, in the page cache before the clock starts.
  const fs::path origen = raiz / "origen.bin";
  {
    // Writes random 8 MiB blocks and cuts the last one short: 10 MiB is one full block plus 2 MiB,
    // and 200 MiB is exactly 25 blocks.
    std::vector<std::uint8_t> b(8 << 20);
    std::ofstream f(origen, std::ios::binary);
    for (std::size_t hecho = 0; hecho < total; hecho += b.size()) {
      randombytes_buf(b.data(), b.size());
      f.write(reinterpret_cast<const char*>(b.data()),
              static_cast<std::streamsize>(std::min(b.size(), total - hecho)));
    }
  }
  (void)sha256(origen);

  // Both cores share the runtime and the server. `asistido` receives the file and `tecnico` sends
  // it.
  kv::prueba::Nucleo asistido(rt, base, relevo, srv.descubrimiento(), con_archivos());
  kv::prueba::Nucleo tecnico(rt, base, relevo, srv.descubrimiento(), con_archivos());
  if (!esperar([&] { return asistido.en_linea() && tecnico.en_linea(); })) {
    std::fprintf(stderr, "la red no quedó lista\n");
    return 1;
  }
  // The access entry for the technician's address goes into the assisted core's state before the
  // connection attempt, so the incoming session finds it.
  asistido.con_estado([&](kv::Estado& e) {
    e.accesos.push_back(kv::Acceso{tecnico.direccion(), "Banco", 1, 1, kv::Permisos{false, true, false}});
  });
  // `intento` is kept until the end and aborted there.
  auto intento = tecnico.conectar(asistido);
  std::shared_ptr<kv::net::Connection> enlace;
  // Waits until the outgoing session has a link whose selected path is a direct one; a session
  // still on the relay would not be measured.
  const bool sesion = esperar([&] {
    enlace = tecnico.con_estado(
        [](kv::Estado& e) { return e.sesion_saliente ? e.sesion_saliente->enlace : nullptr; });
    if (!enlace) return false;
    const auto p = enlace->paths();
    for (const auto& c : p.paths)
      if (p.selected == c.id && c.kind == kv::net::PathKind::Direct) return true;
    return false;
  });
  if (!sesion) {
    std::fprintf(stderr, "no hubo sesión por camino directo\n");
    return 1;
  }

  // Sets of the distinct `hecho` values seen on each side while the transfer was unfinished.
  std::set<std::uint64_t> avance_emisor, avance_receptor;
  const auto t0 = Reloj::now();
  kv::lanzar(rt.ejecutor(), "envío", kv::send_file(enlace, origen, tecnico.contexto()));
  // Under the core's state lock, takes the newest transfer, records its `hecho` while it is
  // unfinished, and returns a copy.
  auto registro = [](kv::prueba::Nucleo& n, std::set<std::uint64_t>& avance) {
    return n.con_estado([&](kv::Estado& e) -> std::optional<kv::Transferencia> {
      if (e.transferencias.empty()) return std::nullopt;
      const auto& t = e.transferencias.back();
      if (!t.terminado) avance.insert(t.hecho);
      return t;
    });
  };
  std::optional<kv::Transferencia> recibido, enviado;
  // The clock stops when the receiver marks its transfer finished, with up to 600 s allowed and
  // checked every millisecond.
  esperar(
      [&] {
        enviado = registro(tecnico, avance_emisor);
        recibido = registro(asistido, avance_receptor);
        return recibido && recibido->terminado;
      },
      600s);
  const double s = std::chrono::duration<double>(Reloj::now() - t0).count();
  // Outside the timing, waits up to the default 60 s for the sender's record to finish too.
  esperar([&] {
    enviado = registro(tecnico, avance_emisor);
    return enviado && enviado->terminado;
  });
  // Exits with 1 when the receiver has not finished or reports an error, or when the sender has no
  // record or reports an error.
  if (!recibido || !recibido->terminado || recibido->error || !enviado || enviado->error) {
    std::fprintf(stderr, "la transferencia falló: %s / %s\n",
                 recibido && recibido->error ? recibido->error->c_str() : "-",
                 enviado && enviado->error ? enviado->error->c_str() : "-");
    return 1;
  }
  // Compares the source file's hash with the hash of the file at the path the receiver recorded.
  const bool igual = sha256(origen) == sha256(*recibido->ruta);
  const double archivo = mbps(total, s);
  // The raw stream runs after the file transfer, on the same runtime and the same server.
  const double bruto = crudo(rt, relevo, srv.descubrimiento(), total);

  const std::string titulo = "(" + std::to_string(total >> 20) + " MiB, loopback, camino directo)";
  std::printf("%-34s %10s\n", titulo.c_str(), "MB/s");
  std::printf("%-34s %10.1f\n", "flujo QUIC crudo", bruto);
  std::printf("%-34s %10.1f\n", "archivo por la sesión", archivo);
  std::printf("proporción archivo / crudo: %.2f\n", archivo / bruto);
  // Each count is the number of distinct values minus one: the values {0, 64 MiB, 128 MiB} give 2.
  std::printf("SHA-256 igual: %s; avisos de progreso vistos: emisor %zu, receptor %zu\n", igual ? "sí" : "NO",
              avance_emisor.size() > 1 ? avance_emisor.size() - 1 : 0,
              avance_receptor.size() > 1 ? avance_receptor.size() - 1 : 0);
  std::printf("aviso: %s\n", asistido
                                 .con_estado([](kv::Estado& e) {
                                   return e.avisos.empty() ? std::string("-") : e.avisos.back().texto;
                                 })
                                 .c_str());

  // Aborts the connection attempt. The root folder is removed only when it was made here, and the
  // exit code is 0 only if the hashes matched.
  intento.abortar();
  if (!dir) fs::remove_all(raiz);
  return igual ? 0 : 1;
}
