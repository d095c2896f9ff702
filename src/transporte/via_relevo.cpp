#include "transporte/via_relevo.h"

#include <algorithm>

namespace kv::net {

void ViaRelevo::reiniciar_hello() {
  ultimo_hello_.reset();
  espera_hello_ = HELLO_PRIMERO;
}

bool ViaRelevo::hello_udp(Instante ahora) {
  if (udp_en_linea_) return false;
  if (ultimo_hello_ && ahora - *ultimo_hello_ < espera_hello_) return false;
  if (ultimo_hello_) espera_hello_ = std::min(espera_hello_ * 2, HELLO_MAXIMO);
  ultimo_hello_ = ahora;
  if (!sin_respuesta_desde_) sin_respuesta_desde_ = ahora;
  return true;
}

std::optional<Instante> ViaRelevo::proximo_hello() const {
  if (udp_en_linea_) return std::nullopt;
  if (!ultimo_hello_) return Instante{};
  return *ultimo_hello_ + espera_hello_;
}

void ViaRelevo::respuesta_udp() { sin_respuesta_desde_.reset(); }

void ViaRelevo::bienvenida_udp() {
  udp_en_linea_ = true;
  sin_respuesta_desde_.reset();
  espera_hello_ = HELLO_PRIMERO;
}

void ViaRelevo::udp_perdido() {
  udp_en_linea_ = false;
  reiniciar_hello();
}

bool ViaRelevo::udp_bloqueado(Instante ahora) const {
  if (udp_en_linea_) return false;
  return informe_sin_udp_ || (sin_respuesta_desde_ && ahora - *sin_respuesta_desde_ >= SIN_RESPUESTA);
}

bool ViaRelevo::abrir_tcp(Instante ahora) {
  if (tcp_abierto_ || !udp_bloqueado(ahora) || ahora < proximo_tcp_) return false;
  tcp_abierto_ = true;
  return true;
}

std::optional<Instante> ViaRelevo::proximo_tcp() const {
  if (tcp_abierto_ || udp_en_linea_) return std::nullopt;
  std::optional<Instante> bloqueado;
  if (informe_sin_udp_)
    bloqueado = Instante{};
  else if (sin_respuesta_desde_)
    bloqueado = *sin_respuesta_desde_ + SIN_RESPUESTA;
  if (!bloqueado) return std::nullopt;
  return std::max(*bloqueado, proximo_tcp_);
}

void ViaRelevo::bienvenida_tcp() {
  tcp_en_linea_ = true;
  espera_tcp_ = TCP_PRIMERO;
}

void ViaRelevo::tcp_caido(Instante ahora) {
  tcp_abierto_ = false;
  tcp_en_linea_ = false;
  proximo_tcp_ = ahora + espera_tcp_;
  espera_tcp_ = std::min(espera_tcp_ * 2, TCP_MAXIMO);
}

void ViaRelevo::tcp_cerrado() {
  tcp_abierto_ = false;
  tcp_en_linea_ = false;
}

}  // namespace kv::net
