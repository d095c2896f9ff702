/*
 * Exercises framed reading and writing over in-memory streams: frames in a row, lengths at and
 * past the 64 MiB limit, a smaller limit set by the reader, early ends, a transport failure and a
 * stream that trickles. Each coroutine runs to completion on its own io_context through correr, so
 * a writer finishes before its reader starts. Refused lengths must leave their body unread in the
 * stream.
 */
#include "proto/marco.h"

#include <gtest/gtest.h>

#include <future>

#include "proto/memoria.h"

namespace kv::proto {
namespace {

// Runs the task on a fresh io_context until no work is left, then rethrows the task's exception or
// returns its value.
template <class T>
T correr(Tarea<T> t) {
  asio::io_context io;
  std::optional<T> r;
  std::exception_ptr e;
  asio::co_spawn(io, std::move(t), [&](std::exception_ptr ex, T v) {
    e = ex;
    if (!ex) r.emplace(std::move(v));
  });
  io.run();
  if (e) std::rethrow_exception(e);
  return std::move(*r);
}

Tarea<kv::Resultado<Mensaje>> leer(FlujoEntrada& f) { co_return co_await read_message(f); }

// Raw bytes bypass write_message so headers no encoder would produce can be sent; terminar ends
// the stream so the reader meets its end.
Tarea<bool> escribir_crudo(FlujoSalida& f, Bytes b, bool terminar) {
  co_await f.escribir_todo(b);
  if (terminar) co_await f.terminar();
  co_return true;
}

Bytes cabecera(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
}

TEST(Marco, VariosMensajesEnOrdenConLecturasParciales) {
  auto t = tubo(3);
  const std::vector<Mensaje> enviados{Chat{"uno"}, Puntero{0.5f, 0.5f}, Resultado{1, "x", std::nullopt},
                                      Fin{}};
  correr([&]() -> Tarea<bool> {
    for (const auto& m : enviados) {
      auto r = co_await write_message(*t.salida, m);
      EXPECT_TRUE(r.has_value());
    }
    co_await t.salida->terminar();
    co_return true;
  }());
  for (const auto& m : enviados) {
    auto r = correr(leer(*t.entrada));
    ASSERT_TRUE(r.has_value()) << r.error().completo();
    EXPECT_EQ(*r, m);
  }
  // The end of stream, met at a frame boundary, reads as a closed connection.
  auto fin = correr(leer(*t.entrada));
  ASSERT_FALSE(fin.has_value());
  EXPECT_EQ(fin.error().mensaje(), "la conexión se cerró");
}

TEST(Marco, LongitudExactaDelLimiteSeLee) {
  auto t = tubo();
  // Chat: tag (1) + varint of the length (4) + text = 64 MiB exactly.
  const std::size_t largo = LIMITE_MARCO - 5;
  Mensaje m = Chat{std::string(largo, 'a')};
  const Bytes marco = frame_bytes(m);
  // The limit is inclusive: a body of exactly LIMITE_MARCO bytes is read.
  ASSERT_EQ(marco.size(), 4u + LIMITE_MARCO);
  correr(escribir_crudo(*t.salida, marco, true));
  auto r = correr(leer(*t.entrada));
  ASSERT_TRUE(r.has_value()) << r.error().completo();
  EXPECT_EQ(std::get<Chat>(*r).texto.size(), largo);
}

TEST(Marco, LongitudSobreElLimiteNoLeeElCuerpo) {
  auto t = tubo();
  Bytes b = cabecera(LIMITE_MARCO + 1);
  b.insert(b.end(), {0x0B, 0x0B});
  correr(escribir_crudo(*t.salida, b, true));
  auto r = correr(leer(*t.entrada));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().completo(), "mensaje demasiado grande (67108865 bytes)");
  // The two body bytes are still in the stream.
  std::array<std::uint8_t, 8> resto{};
  // Only the header was consumed, so both body bytes are still there.
  auto n = correr(t.entrada->leer_algo(resto));
  EXPECT_EQ(n, 2u);
}

// Where the sender is not trusted yet the reader passes a smaller limit of its own: up to it
// frames are read, above it they are refused before any of the body is read.
TEST(Marco, LimitePropioDelLector) {
  constexpr std::uint32_t limite = 64 * 1024;
  for (const std::uint32_t n : {limite, limite + 1, LIMITE_MARCO, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    auto t = tubo();
    Bytes b = cabecera(n);
    b.push_back(0x0B);  // Fin, then padding the reader ignores
    // Only frames within the reader's limit get their full n bytes; the others carry the single
    // Fin byte, which must stay unread.
    if (n <= limite) b.resize(4 + n, 0);
    correr(escribir_crudo(*t.salida, b, true));
    auto r = correr([](FlujoEntrada& f) -> Tarea<kv::Resultado<Mensaje>> {
      co_return co_await read_message(f, limite);
    }(*t.entrada));
    if (n <= limite) {
      ASSERT_TRUE(r.has_value()) << r.error().completo();
      EXPECT_TRUE(std::holds_alternative<Fin>(*r));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().completo(), "mensaje demasiado grande (" + std::to_string(n) + " bytes)");
      std::array<std::uint8_t, 8> resto{};
      EXPECT_EQ(correr(t.entrada->leer_algo(resto)), 1u);  // the body byte is still there
    }
  }
}

// The body buffer never holds more room than the announced length.
TEST(Marco, ElBufferNoPasaDelLargoAnunciado) {
  auto t = tubo();
  const std::uint32_t n = 3'000'001;
  Bytes b = cabecera(n);
  b.resize(4 + n, 0x0B);
  correr(escribir_crudo(*t.salida, b, true));
  auto r = correr(
      [](FlujoEntrada& f) -> Tarea<kv::Resultado<Bytes>> { co_return co_await read_frame(f); }(*t.entrada));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), n);
  // The capacity must be exactly n, so the buffer is never grown past the announced length.
  EXPECT_EQ(r->capacity(), n);
}

TEST(Marco, FinalesPrematuros) {
  struct Caso {
    const char* nombre;
    Bytes bytes;
    const char* mensaje;
  };
  // An end inside or before the header means a closed connection, and an end inside the body means
  // an incomplete message. A zero length leaves an empty body, which is malformed.
  const Caso casos[] = {
      {"dentro_de_la_longitud", {0x01, 0x00}, "la conexión se cerró"},
      {"sin_nada", {}, "la conexión se cerró"},
      {"dentro_del_cuerpo", {0x06, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x68}, "mensaje incompleto"},
      {"longitud_cero", {0x00, 0x00, 0x00, 0x00}, "mensaje mal formado"},
      {"etiqueta_17", {0x01, 0x00, 0x00, 0x00, 0x11}, "mensaje mal formado"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    auto t = tubo();
    correr(escribir_crudo(*t.salida, c.bytes, true));
    auto r = correr(leer(*t.entrada));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().mensaje(), c.mensaje);
  }
}

TEST(Marco, FalloDelTransporteEsLaCausa) {
  auto t = tubo();
  // The stream is left open, so the break, not an end, is what stops the read.
  correr(escribir_crudo(*t.salida, {0x06, 0x00, 0x00, 0x00, 0x0C}, false));
  t.romper("conexión perdida");
  auto r = correr(leer(*t.entrada));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().completo(), "mensaje incompleto: conexión perdida");

  auto w = correr(write_message(*t.salida, Fin{}));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().completo(), "conexión perdida");
}

// A stream that announces a huge frame and then trickles: the reader must never ask for
// (and so never allocate) much more than what arrived.
class Goteo final : public FlujoEntrada {
 public:
  Tarea<std::size_t> leer_algo(std::span<std::uint8_t> d) override {
    mayor = std::max(mayor, d.size());
    // Sends the header announcing LIMITE_MARCO on the first call that has room for it, then one
    // zero byte per call, and ends after 100000 body bytes.
    if (entregados == 0 && d.size() >= 4) {
      const Bytes c = cabecera(LIMITE_MARCO);
      std::copy(c.begin(), c.end(), d.begin());
      entregados = 4;
      co_return 4;
    }
    if (entregados >= 4 + 100000) co_return 0;
    d[0] = 0;
    ++entregados;
    co_return 1;
  }
  std::size_t mayor = 0;
  std::size_t entregados = 0;
};

TEST(Marco, ElBufferCreceConLoQueLlega) {
  Goteo g;
  auto r = correr(leer(g));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensaje(), "mensaje incompleto");
  // Told that 64 MiB are coming, the reader must still never offer a buffer larger than 64 KiB.
  EXPECT_LE(g.mayor, 64u * 1024);
}

}  // namespace
}  // namespace kv::proto
