#include "base/texto.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

namespace kv {
namespace {

// Length of the valid sequence starting at p[0], or 0 when it is invalid.
std::size_t largo_valido(const unsigned char* p, std::size_t n) noexcept {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

bool es_utf8(std::span<const unsigned char> s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t l = largo_valido(s.data() + i, s.size() - i);
    if (l == 0) return false;
    i += l;
  }
  return true;
}

bool es_utf8(std::string_view s) noexcept {
  return es_utf8(std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size()));
}

std::string utf8_con_reemplazo(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t l = largo_valido(p + i, bytes.size() - i);
    if (l == 0) {
      out += "\xEF\xBF\xBD";
      // Skip the maximal invalid subpart: the lead byte and any continuation bytes that follow it.
      ++i;
      while (i < bytes.size() && (p[i] & 0xC0) == 0x80 && largo_valido(p + i, bytes.size() - i) == 0) ++i;
    } else {
      out.append(bytes.substr(i, l));
      i += l;
    }
  }
  return out;
}

char32_t siguiente_escalar(std::string_view s, std::size_t& i) noexcept {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = p[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  if (c < 0xE0 && i + 1 < s.size()) {
    char32_t v = (char32_t(c & 0x1F) << 6) | (p[i + 1] & 0x3F);
    i += 2;
    return v;
  }
  if (c < 0xF0 && i + 2 < s.size()) {
    char32_t v = (char32_t(c & 0x0F) << 12) | (char32_t(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
    i += 3;
    return v;
  }
  if (i + 3 < s.size()) {
    char32_t v = (char32_t(c & 0x07) << 18) | (char32_t(p[i + 1] & 0x3F) << 12) |
                 (char32_t(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
    i += 4;
    return v;
  }
  ++i;  // truncated input: callers pass valid UTF-8, so this only stops a runaway loop
  return 0xFFFD;
}

void anadir_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

std::size_t contar_escalares(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string cortar_escalares(std::string_view s, std::size_t n) {
  std::size_t i = 0, k = 0;
  while (i < s.size() && k < n) {
    siguiente_escalar(s, i);
    ++k;
  }
  return std::string(s.substr(0, i));
}

std::string_view cortar_bytes(std::string_view s, std::size_t max_bytes) noexcept {
  if (s.size() <= max_bytes) return s;
  std::size_t fin = max_bytes;
  while (fin > 0 && (static_cast<unsigned char>(s[fin]) & 0xC0) == 0x80) --fin;
  return s.substr(0, fin);
}

bool es_espacio(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view recortar_inicio(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!es_espacio(siguiente_escalar(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view recortar_final(std::string_view s) noexcept {
  std::size_t fin = s.size();
  while (fin > 0) {
    std::size_t ini = fin - 1;
    while (ini > 0 && (static_cast<unsigned char>(s[ini]) & 0xC0) == 0x80) --ini;
    std::size_t j = ini;
    if (!es_espacio(siguiente_escalar(s, j))) break;
    fin = ini;
  }
  return s.substr(0, fin);
}

std::string_view recortar(std::string_view s) noexcept { return recortar_final(recortar_inicio(s)); }

bool es_formato(char32_t c) noexcept {
  // General category Cf (Unicode 15), in order.
  static constexpr std::pair<char32_t, char32_t> kFormato[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  if (c < 0xAD) return false;
  for (const auto& [desde, hasta] : kFormato) {
    if (c < desde) return false;
    if (c <= hasta) return true;
  }
  return false;
}

bool es_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

std::string marcar_invisibles(std::string_view s) {
  const std::string valido = es_utf8(s) ? std::string(s) : utf8_con_reemplazo(s);
  std::string out;
  out.reserve(valido.size());
  std::size_t i = 0;
  while (i < valido.size()) {
    const std::size_t ini = i;
    const char32_t c = siguiente_escalar(valido, i);
    if ((es_control(c) && c != U'\t' && c != U'\n') || es_formato(c))
      anadir_utf8(out, MARCA_REEMPLAZO);
    else
      out.append(valido, ini, i - ini);
  }
  return out;
}

std::string sin_controles(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t ini = i;
    const char32_t c = siguiente_escalar(s, i);
    if (es_control(c) || es_formato(c)) continue;
    out.append(s.substr(ini, i - ini));
  }
  return out;
}

namespace {

char32_t minuscula(char32_t c) noexcept {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return U'i';  // İ
    if (c == 0x178) return 0xFF;  // Ÿ
    // Pairs capital/small: even/odd, except the runs that start on an odd code point.
    const bool impar_mayuscula = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (impar_mayuscula) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

std::string a_minusculas(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) anadir_utf8(out, minuscula(siguiente_escalar(s, i)));
  return out;
}

std::optional<std::string> entorno_utf8(const char* nombre) {
  const char* v = std::getenv(nombre);
  if (v == nullptr || !es_utf8(std::string_view(v))) return std::nullopt;
  return std::string(v);
}

std::string contar(std::uint64_t n, std::string_view singular, std::string_view plural) {
  return fmt::format("{} {}", n, n == 1 ? singular : plural);
}

std::string tamano_legible(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1'048'576) return fmt::format("{:.0f} KB", double(n) / 1024.0);
  if (n < 1'073'741'824) return fmt::format("{:.1f} MB", double(n) / 1'048'576.0);
  return fmt::format("{:.1f} GB", double(n) / 1'073'741'824.0);
}

std::string rellenar(std::string_view plantilla, std::initializer_list<std::string_view> valores) {
  std::string out;
  out.reserve(plantilla.size() + 32);
  auto v = valores.begin();
  std::size_t i = 0;
  while (i < plantilla.size()) {
    if (v != valores.end() && plantilla.compare(i, 2, "{}") == 0) {
      out.append(*v++);
      i += 2;
    } else {
      out += plantilla[i++];
    }
  }
  return out;
}

}  // namespace kv
