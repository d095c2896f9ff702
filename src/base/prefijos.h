// Domain-separation prefixes shared by the program and kivotel-servidor.
// They keep a signature or digest made for one purpose from being valid for another; not secrets.
#pragma once

#include <string_view>

namespace kv {

inline constexpr std::string_view PREFIJO_CODIGO = "kivotel-codigo-v1";  // short codes, 17 bytes
inline constexpr std::string_view PREFIJO_REGISTRO =
    "kivotel-registro-v1";                                               // directory registration, 19 bytes
inline constexpr std::string_view PREFIJO_RELEVO = "kivotel-relevo-v1";  // relay authentication

static_assert(PREFIJO_CODIGO.size() == 17);
static_assert(PREFIJO_REGISTRO.size() == 19);

}  // namespace kv
