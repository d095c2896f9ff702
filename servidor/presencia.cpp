/*
 * Keeps two maps that mirror each other, key to address plus last-seen time and address to key, so
 * each key has one address and each address one key. Every change edits both maps under one mutex.
 * A binding counts only while its last traffic is within caducidad_; lapsed entries stay until
 * podar, or a full table, prunes them. Also encodes TCP link numbers as IPv6 addresses and decodes
 * them back.
 */
#include "servidor/presencia.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kv::servidor {

std::size_t HashLlave::operator()(const LlavePublica& k) const noexcept {
  // Keys are uniformly random already; any 8 bytes make a good hash.
  std::size_t h;
  // Copies the key's first sizeof(size_t) bytes.
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

std::size_t HashDireccion::operator()(const asio::ip::udp::endpoint& e) const noexcept {
  std::size_t h = std::hash<unsigned short>{}(e.port());
  if (e.address().is_v4()) {
    h ^= std::hash<unsigned long>{}(e.address().to_v4().to_uint()) * 0x9e3779b97f4a7c15ULL;
  } else {
    const auto b = e.address().to_v6().to_bytes();
    h ^= std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  return h;
}

asio::ip::udp::endpoint direccion_enlace(std::uint64_t n) {
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0x01;
  // The link number fills the last 8 bytes, most significant first: n = 5 gives 100::5.
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return {asio::ip::address_v6(b), 0};
}

std::optional<std::uint64_t> enlace_de(const asio::ip::udp::endpoint& d) {
  if (!d.address().is_v6()) return std::nullopt;
  const auto b = d.address().to_v6().to_bytes();
  // Only the address is checked, not the port.
  if (b[0] != 0x01 || std::any_of(b.begin() + 1, b.begin() + 8, [](std::uint8_t x) { return x != 0; }))
    return std::nullopt;
  std::uint64_t n = 0;
  // Inverse of direccion_enlace: trailing bytes 01 02 give 258.
  for (int i = 8; i < 16; ++i) n = (n << 8) | b[i];
  return n;
}

bool Presencia::enlazar(const LlavePublica& llave, const asio::ip::udp::endpoint& direccion, Instante ahora) {
  std::lock_guard l(m_);
  // A key already present may always rebind; a new key is refused only when pruning frees no room.
  if (por_llave_.size() >= MAX_ENLACES && !por_llave_.contains(llave)) {
    podar_bloqueado(ahora);
    if (por_llave_.size() >= MAX_ENLACES) return false;
  }
  // Drops the key's old address and the address's old key so both maps stay one-to-one. With A at
  // X and B at Y, binding A to Y leaves only A at Y.
  if (auto it = por_llave_.find(llave); it != por_llave_.end()) por_direccion_.erase(it->second.direccion);
  if (auto it = por_direccion_.find(direccion); it != por_direccion_.end()) por_llave_.erase(it->second);
  por_llave_[llave] = Entrada{direccion, ahora};
  por_direccion_[direccion] = llave;
  return true;
}

std::optional<LlavePublica> Presencia::refrescar(const asio::ip::udp::endpoint& direccion, Instante ahora) {
  std::lock_guard l(m_);
  auto it = por_direccion_.find(direccion);
  if (it == por_direccion_.end()) return std::nullopt;
  // at cannot fail while both maps mirror each other.
  auto& e = por_llave_.at(it->second);
  // A lapsed binding is not revived here; it stays until pruned.
  if (!vigente(e, ahora)) return std::nullopt;
  e.visto = ahora;
  return it->second;
}

std::optional<asio::ip::udp::endpoint> Presencia::direccion(const LlavePublica& llave, Instante ahora) const {
  std::lock_guard l(m_);
  auto it = por_llave_.find(llave);
  if (it == por_llave_.end() || !vigente(it->second, ahora)) return std::nullopt;
  return it->second.direccion;
}

void Presencia::quitar(const LlavePublica& llave, const asio::ip::udp::endpoint& direccion) {
  std::lock_guard l(m_);
  auto it = por_llave_.find(llave);
  // A different address means the key has since rebound elsewhere, and that binding stays.
  if (it == por_llave_.end() || it->second.direccion != direccion) return;
  por_direccion_.erase(direccion);
  por_llave_.erase(it);
}

std::size_t Presencia::podar(Instante ahora) {
  std::lock_guard l(m_);
  podar_bloqueado(ahora);
  return por_llave_.size();
}

void Presencia::podar_bloqueado(Instante ahora) {
  for (auto it = por_llave_.begin(); it != por_llave_.end();) {
    if (vigente(it->second, ahora)) {
      ++it;
    } else {
      por_direccion_.erase(it->second.direccion);
      // Both maps are cleaned together so no address is left pointing at a removed key.
      it = por_llave_.erase(it);
    }
  }
}

std::size_t Presencia::tamano() const {
  std::lock_guard l(m_);
  return por_llave_.size();
}

}  // namespace kv::servidor
