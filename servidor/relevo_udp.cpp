#include "servidor/relevo_udp.h"

#include <sodium.h>

#include <asio/ip/v6_only.hpp>

#include "estado/panico.h"

namespace kv::servidor {

namespace {

Resultado<asio::ip::udp::socket> abrir(asio::io_context& ctx, const asio::ip::udp::endpoint& dir, const char* que) {
  asio::ip::udp::socket s(ctx);
  asio::error_code ec;
  s.open(dir.protocol(), ec);
  if (!ec && dir.address().is_v6()) s.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.bind(dir, ec);
  // Answers never wait for buffer space: a full socket drops, like the network would.
  if (!ec) s.non_blocking(true, ec);
  if (ec) {
    return fallo("No se pudo iniciar el relevo",
                 {std::string(que) + " " + dir.address().to_string() + ":" + std::to_string(dir.port()), ec.message()});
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
  std::unique_ptr<ServidorRelevo> r(new ServidorRelevo());
  if (sodium_init() < 0) panic("libsodium no se pudo iniciar");
  std::array<std::uint8_t, 32> secreto{};
  randombytes_buf(secreto.data(), secreto.size());
  r->relevo_ = std::make_unique<Relevo>(std::move(presencia), secreto, op.relevo_op);
  sodium_memzero(secreto.data(), secreto.size());
  r->mantenimiento_ = std::move(op.mantenimiento);

  auto sr = abrir(r->ctx_, op.relevo, "relevo");
  if (!sr) return std::unexpected(sr.error());
  auto sd = abrir(r->ctx_, op.descubrimiento, "descubrimiento");
  if (!sd) return std::unexpected(sd.error());
  r->dir_relevo_ = sr->local_endpoint();
  r->dir_descubrimiento_ = sd->local_endpoint();
  r->s_relevo_.reset(new Socket{std::move(*sr), Relevo::Puerto::Relevo});
  r->s_descubrimiento_.reset(new Socket{std::move(*sd), Relevo::Puerto::Descubrimiento});
  r->reloj_ = std::make_unique<asio::steady_timer>(r->ctx_);

  r->recibir(*r->s_relevo_);
  r->recibir(*r->s_descubrimiento_);
  r->programar_mantenimiento();
  r->hilo_ = std::thread([p = r.get()] { con_captura("relevo", [&] { p->ctx_.run(); }); });
  return r;
}

void ServidorRelevo::recibir(Socket& s) {
  s.s.async_receive_from(asio::buffer(s.buf), s.origen, [this, &s](asio::error_code ec, std::size_t n) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    if (!ec) {
      const auto envio = relevo_->recibir(std::span(s.buf.data(), n), s.origen, s.puerto, std::chrono::steady_clock::now());
      if (envio) {
        asio::error_code e;
        s.s.send_to(asio::buffer(envio->datos.data(), envio->datos.size()), envio->destino, 0, e);
      }
    }
    // Errors on an unconnected UDP socket (ICMP echoes of earlier sends) do not end it.
    recibir(s);
  });
}

void ServidorRelevo::programar_mantenimiento() {
  reloj_->expires_after(std::chrono::seconds(10));
  reloj_->async_wait([this](asio::error_code ec) {
    if (ec) return;
    relevo_->podar(std::chrono::steady_clock::now());
    if (mantenimiento_) mantenimiento_();
    programar_mantenimiento();
  });
}

void ServidorRelevo::detener() {
  ctx_.stop();
  if (hilo_.joinable()) hilo_.join();
}

ServidorRelevo::~ServidorRelevo() { detener(); }

}  // namespace kv::servidor
