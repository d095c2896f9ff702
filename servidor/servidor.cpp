/*
 * Parses the server's command line into a Configuracion and starts the whole server from it: the
 * data folder, the directory store, one presence table, the UDP relay, the TCP relay and HTTP, in
 * that order, plus a thread that prunes the directory. Both relays share one relay logic and one
 * table of TCP links. The TCP side sends datagrams through the UDP server, so UDP must start first
 * and stop first. Servidor::detener undoes the start; the destructor runs it as well, which also
 * covers a start that fails halfway.
 */
#include "servidor/servidor.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

#include "base/panico.h"

namespace kv::servidor {

namespace {

Error argumento(std::string que) { return Error("Argumento inválido", {std::move(que)}); }

// Accepts only a whole decimal string with nothing after the digits and a value no larger than
// `max`. An empty string, a minus sign, trailing text or overflow all give none: with max 65535,
// both "80x" and "70000" fail.
std::optional<std::uint64_t> numero(std::string_view t, std::uint64_t max) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || v > max) return std::nullopt;
  return v;
}

// "HOST:PORT", "[V6]:PORT", or just "PORT" (on `defecto`).
std::optional<std::pair<asio::ip::address, std::uint16_t>> direccion(std::string_view t,
                                                                     const asio::ip::address& defecto) {
  // The split is at the last colon, and brackets around the host are dropped: "[::1]:8080" gives
  // host "::1" and port 8080, while "9000" has no colon and keeps the whole text as the port.
  std::string_view host, puerto = t;
  if (const auto dos = t.rfind(':'); dos != std::string_view::npos) {
    host = t.substr(0, dos);
    puerto = t.substr(dos + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  const auto p = numero(puerto, 65535);
  if (!p) return std::nullopt;
  // An empty host, as in "9000" or ":9000", binds on `defecto`.
  if (host.empty()) return std::pair{defecto, static_cast<std::uint16_t>(*p)};
  asio::error_code ec;
  const auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return std::pair{a, static_cast<std::uint16_t>(*p)};
}

// The options are named in Spanish, like the rest of the program; the English spellings of
// earlier versions still work.
std::string_view nombre_de_opcion(std::string_view a) {
  if (a == "--relay-udp") return "--relevo-udp";
  if (a == "--discovery-udp") return "--descubrimiento-udp";
  if (a == "--relay-tcp") return "--relevo-tcp";
  if (a == "--help" || a == "-h") return "--ayuda";
  return a;
}

std::string texto(const asio::ip::address& a, std::uint16_t puerto) {
  return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(puerto)
                   : a.to_string() + ":" + std::to_string(puerto);
}

}  // namespace

const char* const AYUDA =
    "Uso: kivotel-servidor [opciones]\n"
    "  --http [IP:]PUERTO                directorio HTTP (127.0.0.1:7841)\n"
    "  --relevo-udp [IP:]PUERTO          relevo UDP (127.0.0.1:7843)\n"
    "  --descubrimiento-udp [IP:]PUERTO  descubrimiento de direcciones UDP (127.0.0.1:7842)\n"
    "  --relevo-tcp [IP:]PUERTO          relevo por TCP, con TLS si hay certificado (el del relevo UDP)\n"
    "  --datos CARPETA                   datos del directorio ($XDG_DATA_HOME/Tarvessa/Kivotel/servidor)\n"
    "  --certificado PEM --llave-tls PEM   sirve el directorio por HTTPS y el relevo por TCP en TLS\n"
    "  --relevo-bytes-llave N            bytes por segundo reenviados por llave (8000000; 0 = sin límite)\n"
    "  --relevo-bytes-ip N               bytes por segundo reenviados por IP (32000000; 0 = sin límite)\n"
    "  --relevo-tcp-enlaces N            enlaces TCP abiertos en total (10000)\n"
    "  --relevo-tcp-por-ip N             enlaces TCP abiertos desde una IP (256)\n"
    "  --relevo-tcp-espera S             segundos para autenticarse y para completar una trama (10)\n"
    "  --relevo-latido S                 segundos entre los latidos que el relevo pide a cada equipo; tres\n"
    "                                    sin respuesta y el equipo se da por desconectado (15; de 1 a 60)\n"
    "  --ayuda                           esta ayuda\n"
    "El puerto 0 elige uno libre. Los puertos elegidos se escriben en la salida estándar.\n"
    "Se aceptan también los nombres anteriores --relay-udp, --discovery-udp, --relay-tcp y --help.\n";

// Every option except --ayuda consumes the next argument as its value, even one that looks like an
// option, so "--http --ayuda" fails as a bad address. --ayuda returns at once, before later
// arguments are checked. An option given twice keeps its last value.
Resultado<std::variant<Configuracion, PedirAyuda>> leer_argumentos(std::span<const std::string_view> args) {
  Configuracion c;
  const auto local = asio::ip::make_address_v4("127.0.0.1");
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Old English spellings are mapped first, so error messages always show the Spanish name.
    const std::string_view a = nombre_de_opcion(args[i]);
    if (a == "--ayuda") return PedirAyuda{};
    if (i + 1 >= args.size()) return std::unexpected(argumento("falta el valor de " + std::string(a)));
    const std::string_view v = args[++i];
    if (a == "--http") {
      const auto d = direccion(v, local);
      if (!d) return std::unexpected(argumento("--http " + std::string(v)));
      c.http.direccion = d->first.to_string();
      c.http.puerto = d->second;
    } else if (a == "--relevo-udp" || a == "--descubrimiento-udp") {
      const auto d = direccion(v, local);
      if (!d) return std::unexpected(argumento(std::string(a) + " " + std::string(v)));
      (a == "--relevo-udp" ? c.relevo : c.descubrimiento) = asio::ip::udp::endpoint(d->first, d->second);
    } else if (a == "--relevo-tcp") {
      const auto d = direccion(v, local);
      if (!d) return std::unexpected(argumento(std::string(a) + " " + std::string(v)));
      c.relevo_tcp = asio::ip::tcp::endpoint(d->first, d->second);
    } else if (a == "--relevo-tcp-enlaces" || a == "--relevo-tcp-por-ip" || a == "--relevo-tcp-espera") {
      // Link counts may go up to ten million and the wait up to 3600 seconds; zero is refused for
      // all three.
      const auto n = numero(v, a == "--relevo-tcp-espera" ? 3600 : 10'000'000);
      if (!n || *n == 0) return std::unexpected(argumento(std::string(a) + " " + std::string(v)));
      if (a == "--relevo-tcp-enlaces")
        c.relevo_tcp_op.max_enlaces = *n;
      else if (a == "--relevo-tcp-por-ip")
        c.relevo_tcp_op.max_por_ip = *n;
      else
        c.relevo_tcp_op.espera = std::chrono::seconds(*n);
    } else if (a == "--relevo-latido") {
      // The heartbeat must be 1 to 60 seconds, the range the help text gives.
      const auto n = numero(v, 60);
      if (!n || *n == 0) return std::unexpected(argumento(std::string(a) + " " + std::string(v)));
      c.relevo_op.keepalive_s = static_cast<std::uint16_t>(*n);
    } else if (a == "--datos") {
      if (v.empty()) return std::unexpected(argumento("--datos vacío"));
      c.datos = std::string(v);
    } else if (a == "--certificado") {
      c.http.certificado = std::string(v);
    } else if (a == "--llave-tls") {
      c.http.llave_tls = std::string(v);
    } else if (a == "--relevo-bytes-llave" || a == "--relevo-bytes-ip") {
      // Rates go up to 2^40 bytes per second. The burst is a quarter of the rate but never below
      // 65536 bytes: 8000000 gives a burst of 2000000, while 100000 and 0 both give 65536.
      const auto n = numero(v, std::uint64_t{1} << 40);
      if (!n) return std::unexpected(argumento(std::string(a) + " " + std::string(v)));
      const double bytes = static_cast<double>(*n);
      if (a == "--relevo-bytes-llave") {
        c.relevo_op.bytes_llave_por_s = bytes;
        c.relevo_op.rafaga_llave = std::max(bytes / 4, 65536.0);
      } else {
        c.relevo_op.bytes_ip_por_s = bytes;
        c.relevo_op.rafaga_ip = std::max(bytes / 4, 65536.0);
      }
    } else {
      return std::unexpected(argumento("opción desconocida " + std::string(a)));
    }
  }
  // A certificate without its key, or a key without its certificate, is refused; leaving both
  // empty is allowed.
  if (c.http.certificado.empty() != c.http.llave_tls.empty()) {
    return std::unexpected(argumento("--certificado y --llave-tls van juntos"));
  }
  return c;
}

Resultado<std::filesystem::path> carpeta_datos_por_defecto() {
  std::filesystem::path base;
  // XDG_DATA_HOME counts only when it starts with '/'. A relative or empty value falls back to
  // HOME, and with no non-empty HOME there is no default folder.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::filesystem::path(h) / ".local" / "share";
  } else {
    return fallo("No se encontró la carpeta de datos", {"HOME no está definida"});
  }
  return base / "Tarvessa" / "Kivotel" / "servidor";
}

// Every failure returns early and drops `s`; its destructor runs detener, which stops the services
// already started and skips the members still null.
Resultado<std::unique_ptr<Servidor>> Servidor::iniciar(Configuracion c) {
  std::unique_ptr<Servidor> s(new Servidor());
  if (c.datos.empty()) {
    auto d = carpeta_datos_por_defecto();
    if (!d) return std::unexpected(d.error());
    c.datos = *d;
  }
  std::error_code ec;
  // Creates the folder and any missing parents; an existing folder is no error. It is then
  // restricted to its owner (mode 0700).
  std::filesystem::create_directories(c.datos, ec);
  if (ec) return fallo("No se pudo crear la carpeta de datos", {c.datos.string(), ec.message()});
  ::chmod(c.datos.c_str(), 0700);

  auto almacen = Almacen::abrir(c.datos / "directorio.sqlite");
  if (!almacen) return std::unexpected(almacen.error());
  s->presencia_ = std::make_shared<Presencia>(std::chrono::seconds(60));
  s->directorio_ = std::make_shared<Directorio>(std::move(*almacen), s->presencia_);

  // One relay logic for UDP and TCP: the same challenges, limits and presence.
  auto logica = crear_relevo(s->presencia_, c.relevo_op);
  auto enlaces = std::make_shared<EnlacesTcp>();
  // UDP starts before TCP because the default TCP address is the UDP relay's bound address, read
  // back after binding, so an ephemeral port is already resolved.
  auto relevo =
      ServidorRelevo::iniciar(logica, enlaces, OpcionesRelevoUdp{c.relevo, c.descubrimiento, c.relevo_op});
  if (!relevo) return std::unexpected(relevo.error());
  s->relevo_ = std::move(*relevo);

  auto op_tcp = c.relevo_tcp_op;
  op_tcp.certificado = c.http.certificado;
  op_tcp.llave_tls = c.http.llave_tls;
  const auto udp = s->relevo_->relevo();
  op_tcp.direccion = c.relevo_tcp.value_or(asio::ip::tcp::endpoint(udp.address(), udp.port()));
  // The TCP relay reaches UDP through this raw pointer. The object stays alive as long as
  // relevo_tcp_ because relevo_tcp_ is declared after relevo_ and so is destroyed first.
  const ServidorRelevo* salida_udp = s->relevo_.get();
  auto a_udp = [salida_udp](const asio::ip::udp::endpoint& d, std::span<const std::uint8_t> b) {
    salida_udp->enviar(d, b);
  };
  auto tcp = ServidorRelevoTcp::iniciar(logica, enlaces, a_udp, op_tcp);
  // Without an explicit TCP address and with an ephemeral UDP port, the number UDP got may be in
  // use for TCP. The retry then takes a free TCP port on the same IP. An explicit TCP address, or
  // a fixed UDP port, fails instead.
  if (!tcp && !c.relevo_tcp && c.relevo.port() == 0) {
    // The number the UDP relay was given is taken for TCP: a free one, printed like the rest.
    op_tcp.direccion.port(0);
    tcp = ServidorRelevoTcp::iniciar(logica, enlaces, a_udp, op_tcp);
  }
  if (!tcp) return std::unexpected(tcp.error());
  s->relevo_tcp_ = std::move(*tcp);

  s->direccion_http_ = c.http.direccion;
  auto http = ServidorHttp::iniciar(s->directorio_, c.http);
  if (!http) return std::unexpected(http.error());
  s->http_ = std::move(*http);

  // The pruning thread calls podar once a minute until detener sets parar_ and notifies. The lock
  // is released during podar, so detener can set the flag without waiting for a prune to finish.
  s->poda_ = std::thread([p = s.get()] {
    con_captura("poda del directorio", [&] {
      std::unique_lock l(p->m_);
      // wait_for returns false after a full minute with parar_ still unset, which triggers a
      // prune; true means stop.
      while (!p->cv_.wait_for(l, std::chrono::minutes(1), [&] { return p->parar_; })) {
        l.unlock();
        p->directorio_->podar();
        l.lock();
      }
    });
  });
  return s;
}

std::string Servidor::direcciones() const {
  asio::error_code ec;
  // The HTTP address is kept as text. When it does not parse as an IP it is printed as given;
  // otherwise it goes through texto, so IPv6 gets brackets.
  const auto h = asio::ip::make_address(direccion_http_, ec);
  const std::string http =
      ec ? direccion_http_ + ":" + std::to_string(puerto_http()) : texto(h, puerto_http());
  return "http " + http + "\nrelevo " + texto(relevo().address(), relevo().port()) + "\ndescubrimiento " +
         texto(descubrimiento().address(), descubrimiento().port()) + "\nrelevo-tcp " +
         texto(relevo_tcp().address(), relevo_tcp().port()) + "\n";
}

// The pruning thread is joined before any service stops; a second call finds it no longer
// joinable.
void Servidor::detener() {
  {
    std::lock_guard l(m_);
    parar_ = true;
  }
  cv_.notify_all();
  if (poda_.joinable()) poda_.join();
  if (http_) http_->detener();
  // UDP first: its thread hands messages to the TCP links.
  if (relevo_) relevo_->detener();
  if (relevo_tcp_) relevo_tcp_->detener();
}

Servidor::~Servidor() { detener(); }

}  // namespace kv::servidor
