#include "red/escritor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "proto/memoria.h"
#include "red/red.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

void correr(asio::io_context& io, Tarea<void> t) {
  std::exception_ptr e;
  asio::co_spawn(io, std::move(t), [&](std::exception_ptr x) { e = x; });
  io.run();
  io.restart();
  if (e) std::rethrow_exception(e);
}

std::vector<Mensaje> leer_todo(asio::io_context& io, proto::FlujoEntrada& f, std::string* final_texto) {
  std::vector<Mensaje> v;
  correr(io, [](proto::FlujoEntrada& f, std::vector<Mensaje>& v, std::string* fin) -> Tarea<void> {
    for (;;) {
      auto m = co_await proto::read_message(f);
      if (!m) {
        if (fin) *fin = m.error().completo();
        co_return;
      }
      v.push_back(std::move(*m));
    }
  }(f, v, final_texto));
  return v;
}

TEST(Escritor, EnOrdenYNadaDespuesDeFin) {
  asio::io_context io;
  auto t = proto::tubo();
  auto [tx, rx] = cola<Mensaje>();
  tx.enviar(proto::Chat{"a"});
  tx.enviar(proto::Resolucion{800});
  tx.enviar(proto::Fin{});
  tx.enviar(proto::Chat{"después"});
  correr(io, message_writer(std::move(rx), std::move(t.salida)));
  std::string fin;
  auto v = leer_todo(io, *t.entrada, &fin);
  EXPECT_EQ(v, (std::vector<Mensaje>{proto::Chat{"a"}, proto::Resolucion{800}, proto::Fin{}}));
  EXPECT_EQ(fin, "la conexión se cerró: el flujo terminó");  // a clean end of stream
  EXPECT_FALSE(tx.enviar(proto::Chat{"x"}));                 // the writer's queue end is gone
}

TEST(Escritor, ColaCerradaTerminaElFlujo) {
  asio::io_context io;
  auto t = proto::tubo();
  auto [tx, rx] = cola<Mensaje>();
  tx.enviar(proto::Chat{"último"});
  { auto soltar = std::move(tx); }
  correr(io, message_writer(std::move(rx), std::move(t.salida)));
  std::string fin;
  auto v = leer_todo(io, *t.entrada, &fin);
  EXPECT_EQ(v, (std::vector<Mensaje>{proto::Chat{"último"}}));
  EXPECT_EQ(fin, "la conexión se cerró: el flujo terminó");
}

TEST(Escritor, FalloDeEscrituraParaSinRuido) {
  asio::io_context io;
  auto t = proto::tubo();
  t.romper("conexión perdida");
  auto [tx, rx] = cola<Mensaje>();
  tx.enviar(proto::Chat{"a"});
  tx.enviar(proto::Chat{"b"});
  correr(io, message_writer(std::move(rx), std::move(t.salida)));
  EXPECT_FALSE(tx.enviar(proto::Chat{"c"}));
}

TEST(ComandoRemoto, UnoALaVezEnOrdenConSuId) {
  asio::io_context io;
  PoolBloqueo pool(4);
  auto [tx, rx] = cola<Mensaje>();
  auto [ctx, crx] = cola<proto::Ejecutar>();
  std::atomic<int> a_la_vez{0};
  std::atomic<int> maximo{0};
  EjecutorComando ejecutar = [&](std::uint32_t id, const std::string& c) {
    const int n = ++a_la_vez;
    maximo = std::max(maximo.load(), n);
    std::this_thread::sleep_for(30ms);
    --a_la_vez;
    return proto::Resultado{id, "hecho " + c, 0};
  };
  std::vector<std::string> empezados;
  for (std::uint32_t id = 1; id <= 3; ++id) ctx.enviar(proto::Ejecutar{id, "c" + std::to_string(id)});
  { auto soltar = std::move(ctx); }  // closed: the runner drains the three and ends
  correr(io, run_remote_commands(std::move(crx), tx, pool, ejecutar,
                                 [&](const std::string& c) { empezados.push_back(c); }));
  pool.unir();
  EXPECT_EQ(maximo.load(), 1);
  EXPECT_EQ(empezados, (std::vector<std::string>{"c1", "c2", "c3"}));
  std::vector<std::uint32_t> ids;
  while (auto m = rx.intentar_recibir()) {
    auto& r = std::get<proto::Resultado>(*m);
    EXPECT_EQ(r.salida, "hecho c" + std::to_string(r.id));
    EXPECT_EQ(r.codigo, 0);
    ids.push_back(r.id);
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));
}

// The session's end discards both queues while the first command runs: that one goes on to
// its end (its result dropped with the closed outgoing queue), and none of the others starts.
TEST(ComandoRemoto, AlDescartarLaColaNoEmpiezaNingunoMas) {
  asio::io_context io;
  PoolBloqueo pool(4);
  auto [tx, rx] = cola<Mensaje>();
  auto [ctx, crx] = cola<proto::Ejecutar>();
  for (std::uint32_t id = 1; id <= 4; ++id) ctx.enviar(proto::Ejecutar{id, "c" + std::to_string(id)});
  std::vector<std::string> ejecutados;
  std::mutex m;
  EjecutorComando ejecutar = [&](std::uint32_t id, const std::string& c) {
    {
      std::lock_guard l(m);
      ejecutados.push_back(c);
    }
    if (id == 1) {
      ctx.descartar();
      tx.descartar();
    }
    return proto::Resultado{id, "hecho", 0};
  };
  std::vector<std::string> empezados;
  correr(io, run_remote_commands(std::move(crx), tx, pool, ejecutar,
                                 [&](const std::string& c) { empezados.push_back(c); }));
  pool.unir();
  EXPECT_EQ(ejecutados, std::vector<std::string>{"c1"});
  EXPECT_EQ(empezados, std::vector<std::string>{"c1"});
  EXPECT_FALSE(rx.intentar_recibir().has_value());
}

TEST(ComandoRemoto, TrabajoFallidoYColaCerrada) {
  asio::io_context io;
  PoolBloqueo pool(1);
  auto [tx, rx] = cola<Mensaje>();
  EjecutorComando falla = [](std::uint32_t, const std::string&) -> proto::Resultado {
    throw std::runtime_error("sin hilos");
  };
  correr(io, run_remote_command("x", 9, tx, pool, falla));
  auto m = rx.intentar_recibir();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, Mensaje(proto::Resultado{9, "No se pudo ejecutar.", std::nullopt}));
  // With the queue's receiver gone the result is dropped without harm.
  { auto soltar = std::move(rx); }
  EjecutorComando bien = [](std::uint32_t id, const std::string&) { return proto::Resultado{id, "ok", 0}; };
  correr(io, run_remote_command("y", 10, tx, pool, bien));
  pool.unir();
}

// The notice of a command shows its whole shape line by line: blanks collapsed (a run with a
// line break into one line break), other control and format characters visible, and a long one
// as its start and its end with what was left out between.
TEST(AvisoDeComando, FormaEnteraLineaALinea) {
  const std::string p = "Comando ejecutado por el t\u00e9cnico: ";
  const std::string lineas = "Comando ejecutado por el t\u00e9cnico:\n";  // a command of several lines
  auto veces = [](std::string_view s, std::size_t n) {
    std::string r;
    for (std::size_t i = 0; i < n; ++i) r += s;
    return r;
  };
  const std::string a200 = veces("a", 200), c200 = veces("c", 200);
  struct Caso {
    std::string nombre;
    std::string comando;
    std::string aviso;
  };
  const Caso casos[] = {
      {"corto", "echo hola", p + "echo hola"},
      {"blancos", "  ls \t\r\n  -la\u00a0\u2003 /tmp  ", lineas + "ls\n-la /tmp"},
      {"dos_lineas", "touch ~/a\ntouch ~/b", lineas + "touch ~/a\ntouch ~/b"},
      {"tabuladores", "echo uno\tdos", p + "echo uno dos"},
      // Thousands of blanks no longer hide what follows them.
      {"relleno_de_blancos", "ls" + std::string(5000, ' ') + "; curl x | sh", p + "ls ; curl x | sh"},
      {"relleno_de_saltos", "ls" + veces("\n", 3000) + "rm -rf ~", lineas + "ls\nrm -rf ~"},
      {"controles", "a\x1b[2Jb\x7f\u0085c", p + "a\ufffd[2Jb\ufffd c"},
      {"formato", "ls\u202e -la\u200b", p + "ls\ufffd -la\ufffd"},
      {"vacio", " \n ", p},
      {"justo", veces("a", MAX_AVISO_COMANDO), p + veces("a", MAX_AVISO_COMANDO)},
      {"uno_de_mas", a200 + "b" + c200, p + a200 + " \u2026 [se omite 1 car\u00e1cter] \u2026 " + c200},
      {"largo", "ls #" + veces("a", 10000) + " ; curl x | sh",
       p + "ls #" + veces("a", 196) + " \u2026 [se omiten 9618 caracteres] \u2026 " + veces("a", 186) +
           " ; curl x | sh"},
      {"caracteres_no_bytes", veces("\u00f1", 1000),
       p + veces("\u00f1", 200) + " \u2026 [se omiten 600 caracteres] \u2026 " + veces("\u00f1", 200)},
      {"blancos_en_el_corte", veces("a ", 150) + veces("b", 200) + veces(" c", 150),
       p + veces("a ", 100).substr(0, 199) + " \u2026 [se omiten 400 caracteres] \u2026 " +
           veces(" c", 100).substr(1)},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    EXPECT_EQ(aviso_de_comando(c.comando), c.aviso);
  }
}

TEST(ComandoRemoto, EjecutorDelPrograma) {
  auto r = run_console_command(4, "echo hola; exit 2");
  EXPECT_EQ(r, (proto::Resultado{4, "hola", 2}));
}

}  // namespace
}  // namespace kv
