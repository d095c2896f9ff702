/*
 * Serves the directory's HTTP API on one thread that polls libmicrohttpd's epoll descriptor
 * together with an eventfd, which exists only to wake the thread for stopping. iniciar reads any
 * TLS files, opens the listening socket itself and hands it to the daemon with connection limits
 * and two notification callbacks. atender then routes each request to the Directorio once its body
 * has arrived. Besides libmicrohttpd's whole-second timeout, Impl keeps per-request deadlines in
 * milliseconds: each request queues one with a new generation number, and after each MHD_run the
 * loop shuts down sockets whose current deadline has passed. detener sets the stop flag, writes
 * the eventfd, joins the thread and only then stops the daemon.
 */
#include "servidor/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <thread>
#include <unordered_map>

#include "base/panico.h"
#include "base/runtime.h"

namespace kv::servidor {

namespace {

// Upper bound in bytes for a request body, applied both to an announced Content-Length and to the
// bytes actually kept for a registration.
constexpr std::size_t MAX_CUERPO = 4096;
constexpr const char* TIPO_JSON = "application/json";
constexpr std::string_view RUTA_REGISTRO = "/v1/registro";
constexpr std::string_view RUTA_EQUIPO = "/v1/equipo/";

// The body of one request being received.
struct Pedido {
  std::string cuerpo;
  // Set once a registration body would grow past MAX_CUERPO; from then on its remaining bytes are
  // dropped and the final call answers 413.
  bool excedido = false;
};

// Returns the numeric text of an IPv4 or IPv6 address; for null or any other family the zeroed
// buffer gives an empty string.
std::string texto_ip(const sockaddr* a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a && a->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buf, sizeof buf);
  else if (a && a->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, buf, sizeof buf);
  return buf;
}

// The body is copied into the response (MHD_RESPMEM_MUST_COPY), so r may die after the call.
// Destroying the response right after queueing only drops this function's reference, since the
// queued connection holds its own. json false leaves out the Content-Type header.
MHD_Result contestar(MHD_Connection* c, const Respuesta& r, bool json = true) {
  MHD_Response* res = MHD_create_response_from_buffer(r.cuerpo.size(), const_cast<char*>(r.cuerpo.data()),
                                                      MHD_RESPMEM_MUST_COPY);
  // MHD_NO makes libmicrohttpd close the connection.
  if (!res) return MHD_NO;
  if (json) MHD_add_response_header(res, MHD_HTTP_HEADER_CONTENT_TYPE, TIPO_JSON);
  const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.estado), res);
  MHD_destroy_response(res);
  return ok;
}

// "No such route" and "body too large" carry no body, as before.
MHD_Result contestar_vacio(MHD_Connection* c, int estado) {
  return contestar(c, Respuesta{estado, {}}, false);
}

// Reads a whole file as raw bytes; fails only when it cannot be opened.
Resultado<std::string> leer_archivo(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  if (!f) return fallo("no se pudo leer " + ruta);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Our own listening socket, so that the backlog and the address family are ours to choose.
Resultado<int> escuchar(const std::string& direccion, std::uint16_t puerto, int cola) {
  asio::error_code ec;
  const auto a = asio::ip::make_address(direccion, ec);
  if (ec) return fallo("dirección inválida: " + direccion);
  sockaddr_storage ss{};
  socklen_t largo = 0;
  // asio addresses are either v4 or v6, so the else branch is IPv6, keeping any scope id such as a
  // link-local interface.
  if (a.is_v4()) {
    auto& s = reinterpret_cast<sockaddr_in&>(ss);
    s.sin_family = AF_INET;
    s.sin_port = htons(puerto);
    const auto b = a.to_v4().to_bytes();
    std::memcpy(&s.sin_addr, b.data(), 4);
    largo = sizeof s;
  } else {
    auto& s = reinterpret_cast<sockaddr_in6&>(ss);
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(puerto);
    const auto b = a.to_v6().to_bytes();
    std::memcpy(&s.sin6_addr, b.data(), 16);
    s.sin6_scope_id = a.to_v6().scope_id();
    largo = sizeof s;
  }
  // Non-blocking, so accepting from the event loop never stalls the serving thread; close-on-exec
  // keeps it out of child processes.
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fallo("no se pudo crear el socket", {std::strerror(errno)});
  const int uno = 1, cero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
  // Clearing IPV6_V6ONLY lets an IPv6 wildcard such as "::" also accept IPv4 clients as mapped
  // addresses.
  if (ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &cero, sizeof cero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), largo) != 0 || ::listen(fd, cola) != 0) {
    // errno is saved before close, which may overwrite it.
    const std::string causa = std::strerror(errno);
    ::close(fd);
    return fallo("no se pudo escuchar en " + direccion + ":" + std::to_string(puerto), {causa});
  }
  return fd;
}

// Asks the kernel which port was bound, which differs from the requested one when that was 0;
// returns 0 if the query fails.
std::uint16_t puerto_de(int fd) {
  sockaddr_storage ss{};
  socklen_t largo = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &largo) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

// Connections the process can hold besides its other descriptors.
std::size_t conexiones_posibles(std::size_t pedidas) {
  rlimit rl{};
  // With no readable limit or an unlimited one, the requested count is kept as is.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return pedidas;
  // 128 descriptors stay for everything else: a limit of 1024 allows min(4096, 896) = 896
  // connections, while a limit of 128 or less falls back to 16.
  const std::size_t libres = rl.rlim_cur > 128 ? static_cast<std::size_t>(rl.rlim_cur) - 128 : 16;
  return std::min(pedidas, libres);
}

}  // namespace

// All state below is touched only by the serving thread (libmicrohttpd's callbacks run there),
// and by detener() once that thread has ended.
struct ServidorHttp::Impl {
  std::shared_ptr<Directorio> directorio;
  OpcionesHttp op;
  std::string certificado, llave_tls;  // PEM texts, alive as long as the daemon
  MHD_Daemon* mhd = nullptr;
  // eventfd written by detener to wake poll; it is never read, since the loop ends right after.
  int despertar = -1;
  std::uint16_t puerto = 0;
  std::thread hilo;
  // The only field written from another thread, hence atomic.
  std::atomic<bool> parar{false};

  // Per-request deadlines. A connection's current deadline is the last one queued for it (its
  // generation); queued deadlines are in time order, since each is now + the same delay.
  struct Conexion {
    int fd = -1;
    std::uint64_t generacion = 0;
  };
  struct Plazo {
    Reloj::time_point cuando;
    MHD_Connection* conexion;
    std::uint64_t generacion;
  };
  // Live connections with their socket and current generation; an entry exists from the STARTED
  // notification until the closing one.
  std::unordered_map<MHD_Connection*, Conexion> conexiones;
  std::deque<Plazo> plazos;
  // Counter that gives each queued deadline a distinct generation.
  std::uint64_t generaciones = 0;

  // Gives c a deadline op.plazo from now and makes every earlier deadline queued for it stale,
  // since vencer acts only on the matching generation. Unknown connections get none.
  void nuevo_plazo(MHD_Connection* c) {
    auto it = conexiones.find(c);
    if (it == conexiones.end()) return;
    it->second.generacion = ++generaciones;
    plazos.push_back({Reloj::now() + op.plazo, c, it->second.generacion});
  }

  // Ends every connection whose request is past its deadline. Shutting the socket down makes
  // libmicrohttpd see the end of the stream and close the connection itself.
  void vencer(Reloj::time_point ahora) {
    while (!plazos.empty() && plazos.front().cuando <= ahora) {
      const Plazo p = plazos.front();
      plazos.pop_front();
      auto it = conexiones.find(p.conexion);
      // A stale generation or a connection already gone leaves the socket alone: a request
      // answered in time has bumped the generation, so its old deadline is simply dropped.
      if (it != conexiones.end() && it->second.generacion == p.generacion)
        ::shutdown(it->second.fd, SHUT_RDWR);
    }
  }

  void servir() {
    const auto* info = MHD_get_daemon_info(mhd, MHD_DAEMON_INFO_EPOLL_FD);
    // If the epoll descriptor is unavailable, the entry is -1, which poll ignores, leaving only
    // the wake-up descriptor.
    pollfd fds[2] = {{info ? info->epoll_fd : -1, POLLIN, 0}, {despertar, POLLIN, 0}};
    while (!parar.load()) {
      long long espera = -1;
      MHD_UNSIGNED_LONG_LONG t = 0;
      // libmicrohttpd's own timeout, capped at a minute; -1 lets poll wait indefinitely.
      if (MHD_get_timeout(mhd, &t) == MHD_YES)
        espera = static_cast<long long>(std::min<MHD_UNSIGNED_LONG_LONG>(t, 60'000));
      if (!plazos.empty()) {
        const auto falta =
            std::chrono::ceil<std::chrono::milliseconds>(plazos.front().cuando - Reloj::now()).count();
        // The earliest queued deadline can shorten the wait. A 3000 ms daemon timeout and a
        // deadline 1200 ms away give 1200 ms; an overdue deadline gives 0, so poll returns at
        // once.
        espera = espera < 0 ? std::max<long long>(falta, 0) : std::clamp<long long>(falta, 0, espera);
      }
      // An interrupted poll just goes round again; any other failure ends the process through
      // panic.
      if (::poll(fds, 2, static_cast<int>(espera)) < 0 && errno != EINTR)
        panic(std::string("poll: ") + std::strerror(errno));
      // Runs after every wake-up, whatever caused it, so network events and libmicrohttpd's
      // timeouts are handled before deadlines are checked.
      MHD_run(mhd);
      vencer(Reloj::now());
    }
  }

  // --- libmicrohttpd callbacks (no exception may leave them)

  static void al_conectar(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode codigo) {
    auto* s = static_cast<Impl*>(cls);
    // A new connection starts with the first request's deadline, which also covers the wait for
    // its first bytes.
    if (codigo == MHD_CONNECTION_NOTIFY_STARTED) {
      const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      s->conexiones[c] = Conexion{info ? info->connect_fd : -1, 0};
      s->nuevo_plazo(c);
    } else {
      // Any other code means the connection closed; removing it makes its queued deadlines stale.
      s->conexiones.erase(c);
    }
  }

  // Runs after each request, answered or aborted, freeing the Pedido made in atender; deleting
  // null is harmless when none was made.
  static void al_completar(void* cls, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode) {
    delete static_cast<Pedido*>(*con_cls);
    *con_cls = nullptr;
    // The next request on this connection gets a deadline of its own.
    static_cast<Impl*>(cls)->nuevo_plazo(c);
  }

  // libmicrohttpd calls this once when the headers are in, once per body chunk, and once more with
  // *tam 0. A null *con_cls marks the first call.
  static MHD_Result atender(void* cls, MHD_Connection* c, const char* url, const char* metodo, const char*,
                            const char* datos, size_t* tam, void** con_cls) {
    auto* s = static_cast<Impl*>(cls);
    const std::string_view ruta(url), m(metodo);
    const bool registro = m == MHD_HTTP_METHOD_POST && ruta == RUTA_REGISTRO;
    try {
      auto* p = static_cast<Pedido*>(*con_cls);
      if (!p) {
        // Headers complete. An announced body over the limit is refused before any of it is
        // read (the rest of the request is then discarded and the connection closed). Other
        // answers wait for the end of the request, so that the connection can be kept alive.
        if (const char* largo =
                MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
          std::uint64_t n = 0;
          const auto [fin, ec] = std::from_chars(largo, largo + std::strlen(largo), n);
          // A length that does not parse is refused like an oversized one: "abc" and "5000" both
          // get 413.
          if (ec != std::errc() || n > MAX_CUERPO) return contestar_vacio(c, MHD_HTTP_CONTENT_TOO_LARGE);
        }
        *con_cls = new Pedido;
        return MHD_YES;
      }
      if (*tam > 0) {
        // A body without a length (chunked) that grows past the limit is read away unkept.
        if (!registro || p->cuerpo.size() + *tam > MAX_CUERPO)
          p->excedido = registro;
        else
          p->cuerpo.append(datos, *tam);
        *tam = 0;
        return MHD_YES;
      }
      if (registro) {
        if (p->excedido) return contestar_vacio(c, MHD_HTTP_CONTENT_TOO_LARGE);
        return contestar(c, s->directorio->registrar(p->cuerpo, ip_de(c)));
      }
      if ((m == MHD_HTTP_METHOD_GET || m == MHD_HTTP_METHOD_HEAD) && ruta.starts_with(RUTA_EQUIPO) &&
          ruta.find('/', RUTA_EQUIPO.size()) == std::string_view::npos) {
        return contestar(c, s->directorio->consultar(ruta.substr(RUTA_EQUIPO.size()), ip_de(c)));
      }
      return contestar_vacio(c, MHD_HTTP_NOT_FOUND);
    } catch (...) {
      // One failed request answers 500 and leaves the server running.
      std::fprintf(stderr, "kivotel-servidor: %s %s: %s\n", metodo, url,
                   texto_excepcion(std::current_exception()).c_str());
      return contestar(c, {500, R"({"error":"error interno"})"});
    }
  }

  static std::string ip_de(MHD_Connection* c) {
    const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info ? texto_ip(info->client_addr) : std::string();
  }
};

ServidorHttp::ServidorHttp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Resultado<std::unique_ptr<ServidorHttp>> ServidorHttp::iniciar(std::shared_ptr<Directorio> directorio,
                                                               OpcionesHttp op) {
  auto error = [](std::string causa) {
    return fallo("No se pudo iniciar el directorio", {std::move(causa)});
  };
  // Heap-allocated, so the pointer given to the callbacks and the thread stays valid after the
  // Impl moves into ServidorHttp.
  auto s = std::make_unique<Impl>();
  s->directorio = std::move(directorio);
  s->op = op;
  // Both files or neither; only one of them is an error.
  if (op.certificado.empty() != op.llave_tls.empty()) return error("faltan el certificado o su llave");
  unsigned banderas = MHD_USE_EPOLL;
  if (!op.certificado.empty()) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) return error("esta libmicrohttpd no tiene TLS");
    auto cert = leer_archivo(op.certificado);
    auto llave = leer_archivo(op.llave_tls);
    if (!cert || !llave) return error("no se pudieron leer el certificado o su llave");
    s->certificado = std::move(*cert);
    s->llave_tls = std::move(*llave);
    banderas |= MHD_USE_TLS;
  }
  auto fd = escuchar(op.direccion, op.puerto, op.cola_escucha);
  // Nothing to close here, because escuchar closes its own socket on failure.
  if (!fd) return std::unexpected(fd.error().con_contexto("No se pudo iniciar el directorio"));
  // Read before the socket goes to libmicrohttpd, so puerto() reports the real port even when 0
  // was asked for.
  s->puerto = puerto_de(*fd);
  s->despertar = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->despertar < 0) {
    ::close(*fd);
    return error(std::string("eventfd: ") + std::strerror(errno));
  }

  // libmicrohttpd's timeout is in whole seconds, so plazo is rounded up with a minimum of 1: 1500
  // ms gives 2 s and 0 gives 1 s. The millisecond deadlines come from vencer.
  const auto segundos = static_cast<unsigned>(
      std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(op.plazo).count()));
  std::vector<MHD_OptionItem> opciones{
      {MHD_OPTION_LISTEN_SOCKET, *fd, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(conexiones_posibles(op.max_conexiones)), nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(op.max_por_ip), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, segundos, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 16 * 1024, nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::al_conectar), s.get()},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::al_completar), s.get()},
  };
  if (banderas & MHD_USE_TLS) {
    opciones.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, s->certificado.data()});
    opciones.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, s->llave_tls.data()});
  }
  opciones.push_back({MHD_OPTION_END, 0, nullptr});
  s->mhd = MHD_start_daemon(banderas, 0, nullptr, nullptr, &Impl::atender, s.get(), MHD_OPTION_ARRAY,
                            opciones.data(), MHD_OPTION_END);
  // The daemon did not take the sockets, so both are closed here; once started, the daemon owns
  // the listening socket.
  if (!s->mhd) {
    ::close(*fd);
    ::close(s->despertar);
    return error(banderas & MHD_USE_TLS ? "el servidor HTTPS no arrancó (¿certificado o llave inválidos?)"
                                        : "el servidor HTTP no arrancó");
  }
  Impl* p = s.get();
  // p stays valid because the returned ServidorHttp owns the Impl, and its destructor joins this
  // thread through detener.
  p->hilo = std::thread([p] { con_captura("servidor http", [p] { p->servir(); }); });
  return std::unique_ptr<ServidorHttp>(new ServidorHttp(std::move(s)));
}

std::uint16_t ServidorHttp::puerto() const noexcept { return impl_->puerto; }

void ServidorHttp::detener() {
  // A null mhd means the server is already stopped, so repeat calls do nothing.
  if (!impl_->mhd) return;
  impl_->parar = true;
  const std::uint64_t uno = 1;
  (void)!::write(impl_->despertar, &uno, sizeof uno);
  // Joined before MHD_stop_daemon because servir calls MHD_run on the daemon.
  if (impl_->hilo.joinable()) impl_->hilo.join();
  // Closes the listening socket and every client connection, whatever state they are in.
  MHD_stop_daemon(impl_->mhd);
  impl_->mhd = nullptr;
  ::close(impl_->despertar);
  impl_->despertar = -1;
}

// Stops the server if the owner has not done so.
ServidorHttp::~ServidorHttp() { detener(); }

}  // namespace kv::servidor
