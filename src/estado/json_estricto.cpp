#include "estado/json_estricto.h"

#include <set>

#include "base/texto.h"

namespace kv::json {

namespace {
struct Duplicado {};
}  // namespace

std::optional<Json> analizar(std::string_view texto) {
  if (!es_utf8(texto)) return std::nullopt;
  // nlohmann keeps the last of two equal members silently; track the keys of every open
  // object and stop at the first repeat.
  std::vector<std::set<std::string>> abiertos;
  auto vigilar = [&](int, Json::parse_event_t evento, Json& valor) {
    switch (evento) {
      case Json::parse_event_t::object_start:
        abiertos.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!abiertos.empty()) abiertos.pop_back();
        break;
      case Json::parse_event_t::key:
        if (abiertos.empty() || !abiertos.back().insert(valor.get<std::string>()).second) throw Duplicado{};
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json j = Json::parse(texto.begin(), texto.end(), vigilar, true, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  } catch (const Duplicado&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string volcar(const Json& j) { return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }

bool leer(const Json& j, std::string& out) {
  if (!j.is_string()) return false;
  out = j.get<std::string>();
  return true;
}

bool leer(const Json& j, bool& out) {
  if (!j.is_boolean()) return false;
  out = j.get<bool>();
  return true;
}

bool leer(const Json& j, std::uint64_t& out) {
  // Negative numbers parse as signed, fractions and numbers beyond 64 bits as floating point.
  if (!j.is_number_unsigned()) return false;
  out = j.get<std::uint64_t>();
  return true;
}

bool leer(const Json& j, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!leer(j, v) || v > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace kv::json
