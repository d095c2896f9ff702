// Helpers shared by the server tests: device keys and signed registration bodies.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>

#include "base/codigo.h"
#include "base/prefijos.h"

namespace kv::servidor::prueba {

// Holds a fresh Ed25519 key pair and builds the signed registration bodies that the directory
// checks.
struct Equipo {
  LlavePublica publica{};
  std::array<std::uint8_t, 64> secreta{};

  Equipo() {
    // sodium_init must succeed before any key is generated, so a failure aborts the whole test
    // binary.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(publica.data(), secreta.data());
  }
  std::string id() const { return hex(publica); }

  std::string firma(std::uint8_t variante, std::int64_t ts) const {
    // The signed text joins the registration prefix, hex key, variant and timestamp with "|". The
    // directory tests get 403 when the variant or time differs from the signed ones.
    const std::string texto = std::string(PREFIJO_REGISTRO) + "|" + id() + "|" + std::to_string(variante) +
                              "|" + std::to_string(ts);
    std::array<std::uint8_t, 64> f{};
    crypto_sign_detached(f.data(), nullptr, reinterpret_cast<const unsigned char*>(texto.data()),
                         texto.size(), secreta.data());
    return hex(f);
  }

  // The compact body the program sends.
  std::string registro(std::uint8_t variante, std::int64_t ts) const {
    // ts and variante are written as bare JSON numbers, not strings.
    return R"({"firma":")" + firma(variante, ts) + R"(","id":")" + id() + R"(","ts":)" + std::to_string(ts) +
           R"(,"variante":)" + std::to_string(variante) + R"(,"version":"1.0.3"})";
  }
};

}  // namespace kv::servidor::prueba
