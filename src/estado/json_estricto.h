// Strict JSON reading for the data files and the exact written layout.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::json {

using Json = nlohmann::ordered_json;

// Parses `texto`, refusing bad syntax, trailing characters, invalid UTF-8 and a member
// given twice in one object.
std::optional<Json> analizar(std::string_view texto);

// The pretty form: two spaces per level, members in insertion order, no final line end.
std::string volcar(const Json& j);

bool leer(const Json& j, std::string& out);
bool leer(const Json& j, bool& out);
bool leer(const Json& j, std::uint64_t& out);
bool leer(const Json& j, std::uint32_t& out);

// Reads a record written as an object (unknown members skipped) or as an array of its
// member values in order (extra values refused). `campo(i, valor)` reads member i. With
// `todos` every member must be present; otherwise missing members keep their defaults.
template <class F>
bool leer_registro(const Json& j, std::initializer_list<std::string_view> nombres, bool todos, F&& campo) {
  const std::size_t n = nombres.size();
  std::vector<bool> visto(n, false);
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      std::size_t i = 0;
      for (auto nombre : nombres) {
        if (nombre == it.key()) break;
        ++i;
      }
      if (i == n) continue;
      if (!campo(i, it.value())) return false;
      visto[i] = true;
    }
  } else if (j.is_array()) {
    if (j.size() > n) return false;
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (!campo(i, j[i])) return false;
      visto[i] = true;
    }
  } else {
    return false;
  }
  if (todos) {
    for (bool v : visto) {
      if (!v) return false;
    }
  }
  return true;
}

// Reads an array whose elements `elemento(valor, T&)` reads.
template <class T, class F>
bool leer_lista(const Json& j, std::vector<T>& out, F&& elemento) {
  if (!j.is_array()) return false;
  std::vector<T> v;
  v.reserve(j.size());
  for (const auto& e : j) {
    T t{};
    if (!elemento(e, t)) return false;
    v.push_back(std::move(t));
  }
  out = std::move(v);
  return true;
}

}  // namespace kv::json
