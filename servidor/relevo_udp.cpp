#include "servidor/relevo_udp.h"

#include <netinet/udp.h>

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "base/panico.h"
#include "transporte/gro.h"

namespace kv::servidor {

namespace {

Resultado<asio::ip::udp::socket> abrir(asio::io_context& ctx, const asio::ip::udp::endpoint& dir,
                                       const char* que) {
  asio::ip::udp::socket s(ctx);
  asio::error_code ec;
  s.open(dir.protocol(), ec);
  if (!ec && dir.address().is_v6()) s.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.bind(dir, ec);
  // Answers never wait for buffer space: a full socket drops, like the network would.
  if (!ec) s.non_blocking(true, ec);
  if (ec) {
    return fallo("No se pudo iniciar el relevo",
                 {std::string(que) + " " + dir.address().to_string() + ":" + std::to_string(dir.port()),
                  ec.message()});
  }
  asio::socket_base::receive_buffer_size rb(4 << 20);
  asio::socket_base::send_buffer_size sb(4 << 20);
  s.set_option(rb, ec);
  s.set_option(sb, ec);
  return s;
}

}  // namespace

Resultado<std::unique_ptr<ServidorRelevo>> ServidorRelevo::iniciar(std::shared_ptr<Presencia> presencia,
                                                                   OpcionesRelevoUdp op) {
  return iniciar(crear_relevo(std::move(presencia), op.relevo_op), nullptr, op);
}

Resultado<std::unique_ptr<ServidorRelevo>> ServidorRelevo::iniciar(std::shared_ptr<Relevo> relevo,
                                                                   std::shared_ptr<EnlacesTcp> enlaces,
                                                                   OpcionesRelevoUdp op) {
  std::unique_ptr<ServidorRelevo> r(new ServidorRelevo());
  r->relevo_ = std::move(relevo);
  r->enlaces_ = std::move(enlaces);

  auto sr = abrir(r->ctx_, op.relevo, "relevo");
  if (!sr) return std::unexpected(sr.error());
  auto sd = abrir(r->ctx_, op.descubrimiento, "descubrimiento");
  if (!sd) return std::unexpected(sd.error());
  r->dir_relevo_ = sr->local_endpoint();
  r->dir_descubrimiento_ = sd->local_endpoint();
  // Forwarded QUIC comes in trains (GSO senders); discovery is single small probes.
  r->s_relevo_ = std::make_unique<Socket>(std::move(*sr), Relevo::Puerto::Relevo, true);
  r->s_descubrimiento_ = std::make_unique<Socket>(std::move(*sd), Relevo::Puerto::Descubrimiento, false);
  r->reloj_ = std::make_unique<asio::steady_timer>(r->ctx_);

  r->esperar(*r->s_relevo_);
  r->esperar(*r->s_descubrimiento_);
  r->programar_mantenimiento();
  r->hilo_ = std::thread([p = r.get()] { con_captura("relevo", [&] { p->ctx_.run(); }); });
  return r;
}

void ServidorRelevo::esperar(Socket& s) {
  s.s.async_wait(asio::ip::udp::socket::wait_read, [this, &s](asio::error_code ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    seguir(s);
  });
}

// The reactor wakes on new arrivals only: a turn that left datagrams queued goes on after
// letting the other socket and the timer run, instead of waiting for the next arrival.
void ServidorRelevo::seguir(Socket& s) {
  if (atender(s))
    asio::post(ctx_, [this, &s] { seguir(s); });
  else
    esperar(s);
}

ServidorRelevo::Socket::Socket(asio::ip::udp::socket sock, Relevo::Puerto p, bool gro)
    : s(std::move(sock)), puerto(p), tam_entrada(TAM_DATAGRAMA) {
  const int uno = 1;
  if (gro && ::setsockopt(s.native_handle(), SOL_UDP, UDP_GRO, &uno, sizeof uno) == 0) tam_entrada = 65536;
  buf.resize(LOTE * tam_entrada);
}

bool ServidorRelevo::atender(Socket& s) {
  const int fd = s.s.native_handle();
  // A bounded number of batches per turn, so the other socket and the timer are not starved.
  for (int vuelta = 0; vuelta < 16; ++vuelta) {
    for (std::size_t i = 0; i < LOTE; ++i) {
      s.iov_in[i] = {s.entrada(i), s.tam_entrada};
      s.in[i] = {};
      s.in[i].msg_hdr.msg_name = &s.origen[i];
      s.in[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      s.in[i].msg_hdr.msg_iov = &s.iov_in[i];
      s.in[i].msg_hdr.msg_iovlen = 1;
      s.in[i].msg_hdr.msg_control = s.control_in[i].data();
      s.in[i].msg_hdr.msg_controllen = s.control_in[i].size();
    }
    const int n = ::recvmmsg(fd, s.in.data(), LOTE, MSG_DONTWAIT, nullptr);
    if (n <= 0)
      return n < 0 && errno == EINTR;  // drained, or an error (such as an ICMP echo of an earlier send)
    const auto ahora = std::chrono::steady_clock::now();
    unsigned salidas = 0;
    for (int i = 0; i < n; ++i) {
      auto& h = s.in[i].msg_hdr;
      if (h.msg_flags & MSG_TRUNC) continue;
      asio::ip::udp::endpoint origen;
      if (h.msg_namelen > origen.capacity()) continue;
      std::memcpy(origen.data(), &s.origen[i], h.msg_namelen);
      origen.resize(h.msg_namelen);
      net::por_datagrama(h, s.in[i].msg_len, [&](std::size_t off, std::size_t largo) {
        responder(s, s.entrada(i) + off, largo, origen, ahora, salidas);
      });
    }
    enviar(s, agrupar(s, salidas));
    if (n < static_cast<int>(LOTE)) return false;
  }
  return true;  // maybe more
}

void ServidorRelevo::responder(Socket& s, std::uint8_t* datos, std::size_t largo,
                               const asio::ip::udp::endpoint& origen,
                               std::chrono::steady_clock::time_point ahora, unsigned& salidas) {
  // What a plain read would have truncated is no valid message.
  if (largo > TAM_DATAGRAMA) return;
  const auto envio = relevo_->recibir(std::span(datos, largo), origen, s.puerto, ahora);
  if (!envio) return;
  if (enlace_de(envio->destino)) {
    if (enlaces_) enlaces_->entregar(envio->destino, envio->datos);
    return;
  }
  if (salidas == MAX_SALIDAS) {
    enviar(s, agrupar(s, salidas));
    salidas = 0;
  }
  if (envio->datos.data() != datos) std::memmove(datos, envio->datos.data(), envio->datos.size());
  s.destino[salidas] = envio->destino;
  s.iov_out[salidas] = {datos, envio->datos.size()};
  ++salidas;
}

// Builds the outgoing messages from the answers in `iov_out`/`destino`: runs of answers to one
// destination where all but the last have one size become one GSO message. Returns how many.
unsigned ServidorRelevo::agrupar(Socket& s, unsigned salidas) {
  // The kernel's limits for one GSO send: 64 segments and one IP datagram's worth of payload.
  constexpr std::size_t MAX_SEGMENTOS = 64, MAX_GSO = 65000;
  unsigned mensajes = 0;
  for (unsigned k = 0; k < salidas;) {
    const std::size_t seg = s.iov_out[k].iov_len;
    unsigned fin = k + 1;
    std::size_t total = seg;
    if (s.gso) {
      while (fin < salidas && fin - k < MAX_SEGMENTOS && s.destino[fin] == s.destino[k] &&
             s.iov_out[fin].iov_len <= seg && s.iov_out[fin - 1].iov_len == seg &&
             total + s.iov_out[fin].iov_len <= MAX_GSO) {
        total += s.iov_out[fin].iov_len;
        ++fin;
      }
    }
    auto& o = s.out[mensajes];
    o = {};
    o.msg_hdr.msg_name = s.destino[k].data();
    o.msg_hdr.msg_namelen = static_cast<socklen_t>(s.destino[k].size());
    o.msg_hdr.msg_iov = &s.iov_out[k];
    o.msg_hdr.msg_iovlen = fin - k;
    if (fin - k > 1) {
      auto& c = s.control[mensajes];
      c = {};
      o.msg_hdr.msg_control = c.data();
      o.msg_hdr.msg_controllen = c.size();
      cmsghdr* cm = CMSG_FIRSTHDR(&o.msg_hdr);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto v = static_cast<std::uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &v, sizeof v);
    }
    ++mensajes;
    k = fin;
  }
  return mensajes;
}

void ServidorRelevo::enviar(Socket& s, unsigned mensajes) {
  const int fd = s.s.native_handle();
  // Answers never wait for buffer space: what does not fit is dropped, as the network would.
  for (unsigned hecho = 0; hecho < mensajes;) {
    const int m = ::sendmmsg(fd, s.out.data() + hecho, mensajes - hecho, MSG_DONTWAIT);
    if (m > 0) {
      hecho += static_cast<unsigned>(m);
      continue;
    }
    const int e = errno;
    if (m < 0 && e == EINTR) continue;
    if (m == 0 || e == EAGAIN || e == EWOULDBLOCK) break;
    auto& h = s.out[hecho].msg_hdr;
    if (h.msg_control && (e == EIO || e == EINVAL || e == ENOPROTOOPT)) {
      // No GSO here: send this run's datagrams one by one, and never group again.
      s.gso = false;
      for (std::size_t j = 0; j < h.msg_iovlen; ++j) {
        msghdr uno{};
        uno.msg_name = h.msg_name;
        uno.msg_namelen = h.msg_namelen;
        uno.msg_iov = &h.msg_iov[j];
        uno.msg_iovlen = 1;
        ::sendmsg(fd, &uno, MSG_DONTWAIT);
      }
    }
    ++hecho;  // this destination failed (e.g. unreachable); go on with the rest
  }
}

void ServidorRelevo::enviar(const asio::ip::udp::endpoint& destino,
                            std::span<const std::uint8_t> datos) const {
  // One datagram per call is atomic on a shared socket, so other threads may send here.
  ::sendto(s_relevo_->s.native_handle(), datos.data(), datos.size(), MSG_DONTWAIT, destino.data(),
           static_cast<socklen_t>(destino.size()));
}

void ServidorRelevo::programar_mantenimiento() {
  reloj_->expires_after(std::chrono::seconds(10));
  reloj_->async_wait([this](asio::error_code ec) {
    if (ec) return;
    relevo_->podar(std::chrono::steady_clock::now());
    programar_mantenimiento();
  });
}

void ServidorRelevo::detener() {
  ctx_.stop();
  if (hilo_.joinable()) hilo_.join();
}

ServidorRelevo::~ServidorRelevo() { detener(); }

}  // namespace kv::servidor
