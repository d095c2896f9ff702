// Bounded random input for the readers of provider replies: random bytes, damaged real
// replies and random JSON built from the members the readers look at. Nothing may crash,
// and the transcript must still serialise afterwards.
#include <gtest/gtest.h>

#include <random>

#include "asistente/anthropic.h"
#include "asistente/deepseek.h"
#include "asistente/modelos.h"

namespace kv {
namespace {

const char* kClaves[] = {"content", "type",         "text",       "tool_use",         "id",
                         "name",    "input",        "comando",    "motivo",           "stop_reason",
                         "choices", "message",      "tool_calls", "function",         "arguments",
                         "data",    "display_name", "error",      "ejecutar_comando", "ver_pantalla",
                         "refusal", "max_tokens"};

JsonIA json_al_azar(std::mt19937& rng, int nivel) {
  std::uniform_int_distribution<int> tipo(0, nivel > 5 ? 4 : 7);
  auto clave = [&] { return std::string(kClaves[rng() % std::size(kClaves)]); };
  switch (tipo(rng)) {
    case 0:
      return nullptr;
    case 1:
      return static_cast<bool>(rng() & 1);
    case 2:
      return static_cast<std::int64_t>(rng()) - 2000000000;
    case 3:
      return static_cast<double>(rng()) / 7.0;
    case 4:
      return rng() & 1 ? clave() : std::string("{\"comando\":\"ls\"}");
    case 5:
    case 6: {
      JsonIA o = JsonIA::object();
      for (int i = rng() % 5; i > 0; --i) o[clave()] = json_al_azar(rng, nivel + 1);
      return o;
    }
    default: {
      JsonIA a = JsonIA::array();
      for (int i = rng() % 4; i > 0; --i) a.push_back(json_al_azar(rng, nivel + 1));
      return a;
    }
  }
}

void leer_todo(const std::string& bytes, std::uint16_t estado) {
  RespuestaHttpIA r{estado, json_acotado(bytes)};
  for (Proveedor p : {Proveedor::Claude, Proveedor::DeepSeek}) {
    ContextoIA c;
    c.proveedor = p;
    (void)(p == Proveedor::DeepSeek ? read_deepseek_reply(c, r) : read_anthropic_reply(c, r));
    (void)read_model_list(p, r);
    // What was taken into the transcript goes out again in the next request.
    const auto peticion = p == Proveedor::DeepSeek ? deepseek_request_for(c) : anthropic_request_for(c);
    ASSERT_TRUE(peticion.json.has_value());
  }
}

TEST(RespuestasAlAzar, NadaRompeLosLectores) {
  std::mt19937 rng(20240607);
  const std::string semillas[] = {
      R"({"content":[{"type":"text","text":"A"},{"type":"tool_use","id":"t","name":"ejecutar_comando","input":{"comando":"ls","motivo":"m"}}],"stop_reason":"tool_use"})",
      R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"ejecutar_comando","arguments":"{\"comando\":\"x\"}"}}]}}]})",
      R"({"data":[{"id":"a","display_name":"A"},{"id":"b"}]})",
      R"({"error":{"message":"mal"}})",
  };
  const std::uint16_t estados[] = {200, 201, 404, 418, 503};
  for (int i = 0; i < 6000; ++i) {
    std::string b;
    switch (i % 3) {
      case 0: {
        b = semillas[rng() % std::size(semillas)];
        for (int k = rng() % 6; k >= 0 && !b.empty(); --k) {
          const std::size_t pos = rng() % b.size();
          switch (rng() % 3) {
            case 0:
              b[pos] = static_cast<char>(rng());
              break;
            case 1:
              b.erase(pos, 1 + rng() % 8);
              break;
            default:
              b.insert(pos, std::string(1 + rng() % 4, "[{\"]}:,"[rng() % 7]));
              break;
          }
        }
        break;
      }
      case 1:
        b = json_al_azar(rng, 0).dump();
        break;
      default: {
        b.resize(rng() % 200);
        for (char& c : b) c = static_cast<char>(rng());
      }
    }
    leer_todo(b, estados[rng() % std::size(estados)]);
  }
  // Deep nesting is refused before anything walks it.
  leer_todo(std::string(100000, '[') + std::string(100000, ']'), 200);
  leer_todo(std::string(100000, '{'), 200);
}

}  // namespace
}  // namespace kv
