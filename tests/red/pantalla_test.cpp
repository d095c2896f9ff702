// Both ends of the screen stream over an in-memory pipe: what the technician's reader does to
// the picture and the texture frame by frame, the frames it refuses, and the sender with a
// capture thread on a fake source.
#include "red/pantalla.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <future>

#include "../apoyo/espera.h"
#include "../captura/apoyo.h"
#include "../captura/fuente_falsa.h"
#include "captura/mosaicos.h"
#include "estado/local.h"
#include "proto/memoria.h"
#include "red/red.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using captura::Cuadro;
using captura::Mosaico;

using prueba::esperar_que;

struct SinRepintado final : Repintador {
  void pedir_repintado() noexcept override {}
};

// What reached the texture hooks, and the frames applied.
struct Registro {
  std::mutex m;
  std::vector<std::string> texturas;
  std::vector<std::pair<std::uint64_t, std::size_t>> cuadros;
  std::vector<std::string> copia() {
    std::lock_guard l(m);
    return texturas;
  }
  std::size_t aplicados() {
    std::lock_guard l(m);
    return cuadros.size();
  }
};

class Lector : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.estado = crear_estado();
    ctx_.gui = std::make_shared<SinRepintado>();
    ctx_.bloqueo = &rt_.bloqueo();
    auto srv = std::make_shared<ServiciosRed>();
    srv->textura_max = [] { return 2048u; };
    srv->crear_textura_remota = [this](ImagenRgba img) {
      std::lock_guard l(reg_.m);
      reg_.texturas.push_back("crear " + std::to_string(img.ancho) + "x" + std::to_string(img.alto));
      primeras_.push_back(std::move(img));
      return std::shared_ptr<Textura>(reinterpret_cast<Textura*>(0x10), [](Textura*) {});
    };
    srv->actualizar_textura_remota = [this](std::uint32_t x, std::uint32_t y, ImagenRgba p) {
      std::lock_guard l(reg_.m);
      reg_.texturas.push_back("poner " + std::to_string(x) + "," + std::to_string(y) + " " +
                              std::to_string(p.ancho) + "x" + std::to_string(p.alto));
    };
    srv->cuadro_aplicado_for_testing = [this](const CuadroAplicado& c) {
      std::lock_guard l(reg_.m);
      reg_.cuadros.emplace_back(c.bytes, c.mosaicos);
    };
    ctx_.servicios = srv;
    auto t = proto::tubo();
    salida_ = std::move(t.salida);
    romper_ = t.romper;
    asio::co_spawn(rt_.ejecutor(), receive_screen_frames(std::move(t.entrada), ctx_),
                   [this](std::exception_ptr e, Resultado<void> r) {
                     if (e)
                       fin_.set_value("excepción");
                     else
                       fin_.set_value(r ? "" : r.error().completo());
                   });
  }
  void TearDown() override {
    romper_("fin de la prueba");
    fin_futuro_.wait_for(10s);
    rt_.detener();
  }

  // Writes raw bytes to the stream from the runtime.
  void escribir(std::vector<std::uint8_t> bytes) {
    std::promise<void> p;
    asio::co_spawn(rt_.ejecutor(), salida_->escribir_todo(bytes),
                   [&p](std::exception_ptr) { p.set_value(); });
    p.get_future().wait_for(10s);
  }
  void enviar(const Cuadro& c) {
    const auto cuerpo = captura::encode_frame(c);
    std::vector<std::uint8_t> marco(4);
    const auto n = static_cast<std::uint32_t>(cuerpo.size());
    for (int i = 0; i < 4; ++i) marco[i] = static_cast<std::uint8_t>(n >> (8 * i));
    marco.insert(marco.end(), cuerpo.begin(), cuerpo.end());
    escribir(std::move(marco));
  }
  std::string fin() {
    if (fin_futuro_.wait_for(30s) != std::future_status::ready) return "sin terminar";
    return fin_futuro_.get();
  }
  Remoto remoto() {
    GuardaEstado g = lock_state(ctx_.estado);
    Remoto r;
    r.ancho = g->remoto.ancho;
    r.alto = g->remoto.alto;
    r.cursor = g->remoto.cursor;
    r.textura = g->remoto.textura;
    r.imagen = g->remoto.imagen;
    return r;
  }

  Runtime rt_{2, 4};
  ContextoRed ctx_;
  Registro reg_;
  std::vector<ImagenRgba> primeras_;  // the pictures the textures were made from
  std::unique_ptr<proto::FlujoSalida> salida_;
  std::function<void(std::string)> romper_;
  std::promise<std::string> fin_;
  std::shared_future<std::string> fin_futuro_ = fin_.get_future().share();
};

std::vector<Mosaico> mosaicos(const ImagenRgba& img, std::vector<captura::Posicion> pos) {
  return captura::encode_tiles(pos, img, 70);
}

// The texture of a new picture is made from the decoded picture, with no tile updates.
TEST_F(Lector, TexturaDeLaImagenLuegoMosaicosYCambioDeTamano) {
  const ImagenRgba a = captura::prueba::pantalla_sintetica(100, 70);
  enviar(Cuadro{100, 70, mosaicos(a, captura::todos_los_mosaicos(100, 70)), std::pair{0.5f, 0.25f}});
  ASSERT_TRUE(esperar_que([&] { return reg_.aplicados() == 1; }, 30s));
  EXPECT_EQ(reg_.copia(), (std::vector<std::string>{"crear 100x70"}));
  Remoto r = remoto();
  {
    std::lock_guard li(r.imagen->m);
    std::lock_guard l(reg_.m);
    EXPECT_TRUE(primeras_.at(0).pixeles == r.imagen->imagen->pixeles);
  }
  EXPECT_EQ(r.ancho, 100u);
  EXPECT_EQ(r.alto, 70u);
  EXPECT_EQ(r.cursor, (std::pair{0.5f, 0.25f}));
  ASSERT_NE(r.textura, nullptr);

  // Same size: only tile updates. A tile that does not fit is dropped; no pointer clears it.
  auto m = mosaicos(a, {{64, 0}});
  auto fuera = m[0];
  fuera.x = 96;  // a 36-wide tile at 96 reaches past 100
  enviar(Cuadro{100, 70, {m[0], fuera}, std::nullopt});
  ASSERT_TRUE(esperar_que([&] { return reg_.aplicados() == 2; }, 30s));
  EXPECT_EQ(reg_.copia(), (std::vector<std::string>{"crear 100x70", "poner 64,0 36x64"}));
  EXPECT_FALSE(remoto().cursor);

  // Another size: the picture made anew, every cell with its tile (zero where the tile does
  // not decode), and a texture made from it (opaque black there).
  const ImagenRgba b = captura::prueba::pantalla_sintetica(200, 64, 2);
  auto nuevos = mosaicos(b, captura::todos_los_mosaicos(200, 64));
  ASSERT_EQ(nuevos.size(), 4u);
  nuevos[2].jpeg.assign(512, 7);  // (128, 0): not a JPEG file
  enviar(Cuadro{200, 64, nuevos, std::nullopt});
  ASSERT_TRUE(esperar_que([&] { return reg_.aplicados() == 3; }, 30s));
  const auto t = reg_.copia();
  EXPECT_EQ(std::vector<std::string>(t.begin() + 2, t.end()), (std::vector<std::string>{"crear 200x64"}));
  r = remoto();
  {
    std::lock_guard l(r.imagen->m);
    ASSERT_TRUE(r.imagen->imagen);
    EXPECT_EQ(r.imagen->imagen->ancho, 200u);
    EXPECT_EQ(r.imagen->imagen->pixeles[(std::size_t(10) * 200 + 150) * 4 + 3], 0);
    EXPECT_EQ(r.imagen->imagen->pixeles[(std::size_t(10) * 200 + 10) * 4 + 3], 255);
    std::lock_guard lr(reg_.m);
    const ImagenRgba& textura = primeras_.at(1);
    ASSERT_EQ(textura.ancho, 200u);
    const std::size_t negro = (std::size_t(10) * 200 + 150) * 4, pintado = (std::size_t(10) * 200 + 10) * 4;
    EXPECT_EQ(textura.pixeles[negro], 0);
    EXPECT_EQ(textura.pixeles[negro + 3], 255);
    EXPECT_EQ(textura.pixeles[pintado], r.imagen->imagen->pixeles[pintado]);
  }
  const auto bytes = reg_.cuadros.back().first;
  EXPECT_GT(bytes, reg_.cuadros.front().first);

  // The stream ends: so does the reader, and the picture stays.
  romper_("adiós");
  EXPECT_EQ(fin(), "la conexión se cerró: adiós");
  EXPECT_EQ(remoto().ancho, 200u);
}

// The first frame, and a frame of another size, make the picture and the texture anew: one
// without a tile of its share of bytes in every cell ends the reader before either is made.
TEST_F(Lector, PrimerCuadroIncompletoTerminaLaLectura) {
  const ImagenRgba a = captura::prueba::pantalla_sintetica(100, 70);
  enviar(Cuadro{100, 70, mosaicos(a, {{0, 0}, {64, 64}}), std::nullopt});
  EXPECT_EQ(fin(), "cuadro nuevo incompleto: 2 mosaicos para 4 celdas de 100×70 píxeles");
  EXPECT_TRUE(reg_.copia().empty());
  const Remoto r = remoto();
  EXPECT_EQ(r.ancho, 0u);
  EXPECT_FALSE(r.textura);
  std::lock_guard l(r.imagen->m);
  EXPECT_FALSE(r.imagen->imagen);
}

TEST_F(Lector, CambioDeTamanoIncompletoTerminaLaLectura) {
  const ImagenRgba a = captura::prueba::pantalla_sintetica(100, 70);
  enviar(Cuadro{100, 70, mosaicos(a, captura::todos_los_mosaicos(100, 70)), std::nullopt});
  ASSERT_TRUE(esperar_que([&] { return reg_.aplicados() == 1; }, 30s));
  // The largest side this technician takes, in a handful of bytes; then, were it read, a
  // whole frame of the same size.
  enviar(Cuadro{2048, 2048, {}, std::nullopt});
  enviar(Cuadro{100, 70, mosaicos(a, captura::todos_los_mosaicos(100, 70)), std::nullopt});
  EXPECT_EQ(fin(), "cuadro nuevo incompleto: 0 mosaicos para 1024 celdas de 2048×2048 píxeles");
  EXPECT_EQ(reg_.copia().size(), 1u);
  EXPECT_EQ(reg_.aplicados(), 1u);
  const Remoto r = remoto();
  EXPECT_EQ(r.ancho, 100u);
  std::lock_guard l(r.imagen->m);
  ASSERT_TRUE(r.imagen->imagen);
  EXPECT_EQ(r.imagen->imagen->ancho, 100u);
}

TEST_F(Lector, LadoDemasiadoGrandeTerminaLaLectura) {
  // The own texture limit is 2048: a side of 2049 ends the reader before any allocation.
  enviar(Cuadro{2049, 10, {}, std::nullopt});
  EXPECT_EQ(fin(), "cuadro fuera de límites: 2049×10 píxeles; el máximo es 2048");
  EXPECT_TRUE(reg_.copia().empty());
}

TEST_F(Lector, MasMosaicosQueCeldasTerminaLaLectura) {
  // 100 × 70 has four cells: a fifth tile ends the reader before any tile is decoded.
  const ImagenRgba a = captura::prueba::pantalla_sintetica(100, 70);
  auto m = mosaicos(a, {{0, 0}, {64, 0}, {0, 64}, {64, 64}});
  m.push_back(m[0]);
  enviar(Cuadro{100, 70, m, std::nullopt});
  EXPECT_EQ(fin(), "cuadro fuera de límites: 5 mosaicos; el máximo es 4");
  EXPECT_TRUE(reg_.copia().empty());
}

TEST_F(Lector, LongitudPorEncimaDe64MiB) {
  escribir({0x01, 0x00, 0x00, 0x04});  // 67,108,865
  EXPECT_EQ(fin(), "mensaje demasiado grande (67108865 bytes)");
}

TEST_F(Lector, CuerpoIncompleto) {
  escribir({0x10, 0x00, 0x00, 0x00, 0x01});
  romper_("cortado");
  EXPECT_EQ(fin(), "mensaje incompleto: cortado");
}

// ---- The sender ------------------------------------------------------------------------------

TEST(Emisor, QuietudRefinadoYPantallaOResolucionNuevasReenvianTodo) {
  Runtime rt(2, 4);
  auto t = proto::tubo();
  auto celdas = std::make_shared<CeldasPantalla>();
  auto est = std::make_shared<captura::EstadisticasCaptura>();
  OpcionesEnvioPantalla op;
  op.estadisticas = est;
  op.hilos = 2;
  op.abrir_fuente = [] {
    auto f = std::make_unique<captura::prueba::FuenteFalsa>();
    f->agregar(1, {0, 0, 256, 128, true});
    f->agregar(2, {256, 0, 1280, 960, false});
    return f;
  };
  auto [cuadros_tx, cuadros_rx] = cola<Cuadro>();
  // Reads frames off the pipe as the technician would.
  auto leer = [](std::unique_ptr<proto::FlujoEntrada> e, Emisor<Cuadro> tx) -> Tarea<void> {
    for (;;) {
      auto b = co_await proto::read_frame(*e);
      if (!b) co_return;
      auto c = captura::decode_frame(*b, 16384);
      if (c) tx.enviar(std::move(*c));
    }
  };
  lanzar(rt.ejecutor(), "lector", leer(std::move(t.entrada), std::move(cuadros_tx)));
  proto::FlujoSalida* salida = t.salida.get();
  ManejadorTarea envio =
      lanzar(rt.ejecutor(), "envío", [](proto::FlujoSalida& s, auto celdas, auto op) -> Tarea<void> {
        (void)co_await send_screen_frames(s, std::move(celdas), 8192, std::move(op));
      }(*salida, celdas, op));

  auto siguiente = [&] { return cuadros_rx.recibir_bloqueando(30s); };
  auto c = siguiente();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ancho, 256u);
  EXPECT_EQ(c->mosaicos.size(), 8u);
  c = siguiente();  // the refinement, column by column
  ASSERT_TRUE(c);
  ASSERT_EQ(c->mosaicos.size(), 8u);
  EXPECT_EQ(c->mosaicos[1].x, 0u);
  EXPECT_EQ(c->mosaicos[1].y, 64u);
  // Then nothing at all while the screen is still: ten more cycles, no frame.
  const auto ciclos = est->ciclos.load();
  ASSERT_TRUE(esperar_que([&] { return est->ciclos.load() >= ciclos + 10; }, 30s));
  EXPECT_FALSE(cuadros_rx.intentar_recibir());
  EXPECT_EQ(est->cuadros.load(), 2u);

  celdas->pantalla_elegida = 1;  // another monitor: every tile again
  c = siguiente();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ancho, 1280u);
  EXPECT_EQ(c->mosaicos.size(), 20u * 15u);
  celdas->resolucion_elegida = 640;  // another resolution: every tile again, at that width
  for (c = siguiente(); c && c->ancho != 640; c = siguiente()) {
  }
  ASSERT_TRUE(c);
  EXPECT_EQ(c->alto, 480u);
  EXPECT_EQ(c->mosaicos.size(), 10u * 8u);

  // Cancelling the sender ends the capture thread within a cycle.
  envio.abortar();
  ASSERT_TRUE(esperar_que([] { return hilos_captura_vivos_for_testing() == 0; }, 30s));
  rt.detener();
}

// A screen of 4 × 2 flat tiles where every grab gives one tile a new colour (until 24 grabs),
// watched by a technician that reads one frame only when let: the sender never has more than
// two frames unread, and once the screen is still the technician reaches the latest screen
// within a few frames instead of working through a queue of old ones.
TEST(Emisor, LectorLentoAcabaConLaUltimaPantallaSinCola) {
  Runtime rt(2, 4);
  auto t = proto::tubo();
  auto celdas = std::make_shared<CeldasPantalla>();
  auto est = std::make_shared<captura::EstadisticasCaptura>();
  constexpr std::uint32_t W = 256, H = 128, CAMBIOS = 24;
  auto color = [](std::uint32_t v, std::uint32_t mosaico) {
    return std::array<std::uint8_t, 3>{std::uint8_t(v * 37), std::uint8_t(v * 91 + 40),
                                       std::uint8_t(mosaico * 30)};
  };
  // The screen after `v` grabs: tile i last changed at the greatest grab u ≤ v with u % 8 == i.
  auto color_final = [&](std::uint32_t v, std::uint32_t mosaico) {
    std::uint32_t u = v;
    while (u > 0 && u % 8 != mosaico) --u;
    return color(u % 8 == mosaico ? u : 0, mosaico);
  };
  auto pintar = [&](ImagenRgba& img, std::uint32_t mosaico, std::array<std::uint8_t, 3> c) {
    const std::uint32_t x0 = (mosaico % 4) * 64, y0 = (mosaico / 4) * 64;
    for (std::uint32_t y = y0; y < y0 + 64; ++y)
      for (std::uint32_t x = x0; x < x0 + 64; ++x) {
        std::uint8_t* p = img.pixeles.data() + (std::size_t(y) * W + x) * 4;
        p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
      }
  };
  std::atomic<std::uint32_t> grabs{0};
  OpcionesEnvioPantalla op;
  op.estadisticas = est;
  op.hilos = 2;
  op.abrir_fuente = [&] {
    auto f = std::make_unique<captura::prueba::FuenteFalsa>();
    f->agregar(1, {0, 0, W, H, true});
    for (std::uint32_t i = 0; i < 8; ++i) pintar(f->monitores_[0].imagen, i, color(0, i));
    auto* fuente = f.get();
    f->al_capturar = [&, fuente] {
      const std::uint32_t v = grabs.load();
      if (v >= CAMBIOS) return;
      pintar(fuente->monitores_[0].imagen, (v + 1) % 8, color(v + 1, (v + 1) % 8));
      grabs = v + 1;
    };
    return f;
  };
  // The technician: one frame per permit, decoded into its picture.
  auto [permisos_tx, permisos_rx] = cola<int>();
  std::atomic<std::size_t> leidos{0};
  std::atomic<std::size_t> max_sin_leer{0};
  auto imagen = std::make_shared<ImagenRemota>();
  auto leer = [&](std::unique_ptr<proto::FlujoEntrada> e, Receptor<int> permisos) -> Tarea<void> {
    for (;;) {
      if (!co_await permisos.recibir()) co_return;
      // Frames made but not yet read: the one written, at most one more.
      const std::size_t sin_leer = est->cuadros.load() - leidos.load();
      if (sin_leer > max_sin_leer.load()) max_sin_leer = sin_leer;
      auto b = co_await proto::read_frame(*e);
      if (!b) co_return;
      auto c = captura::decode_frame(*b, 16384);
      if (!c) co_return;
      (void)captura::decode_frame_tiles(*imagen, c->ancho, c->alto, std::move(c->mosaicos));
      ++leidos;
    }
  };
  lanzar(rt.ejecutor(), "técnico lento", leer(std::move(t.entrada), std::move(permisos_rx)));
  ManejadorTarea envio =
      lanzar(rt.ejecutor(), "envío", [](proto::FlujoSalida& s, auto celdas, auto op) -> Tarea<void> {
        (void)co_await send_screen_frames(s, std::move(celdas), 8192, std::move(op));
      }(*t.salida, celdas, op));

  // Held back: the technician takes one frame, then nothing until the capture thread has run
  // three more cycles or has waited three cycles' time to be asked for a frame.
  for (std::size_t paso = 1; grabs.load() < CAMBIOS; ++paso) {
    permisos_tx.enviar(1);
    ASSERT_TRUE(esperar_que([&] { return leidos.load() >= paso; }, 30s));
    const std::uint64_t ciclos = est->ciclos.load(), espera = est->ns_espera_cola.load();
    ASSERT_TRUE(esperar_que(
        [&] {
          return grabs.load() >= CAMBIOS || est->ciclos.load() >= ciclos + 3 ||
                 est->ns_espera_cola.load() >= espera + 150'000'000u;
        },
        30s));
  }
  EXPECT_LE(max_sin_leer.load(), 2u);
  // Let go: the latest screen arrives in a few frames, not after a queue of old pictures.
  const std::size_t antes = leidos.load();
  auto igual_a_la_ultima = [&] {
    std::lock_guard l(imagen->m);
    if (!imagen->imagen) return false;
    for (std::uint32_t i = 0; i < 8; ++i) {
      const auto c = color_final(CAMBIOS, i);
      const std::uint8_t* p =
          imagen->imagen->pixeles.data() + (std::size_t((i / 4) * 64 + 32) * W + (i % 4) * 64 + 32) * 4;
      for (int k = 0; k < 3; ++k)
        if (std::abs(int(p[k]) - int(c[std::size_t(k)])) > 8) return false;
    }
    return true;
  };
  for (int i = 0; i < 6 && !igual_a_la_ultima(); ++i) {
    permisos_tx.enviar(1);
    ASSERT_TRUE(esperar_que([&] { return leidos.load() > antes + std::size_t(i); }, 30s));
  }
  EXPECT_TRUE(igual_a_la_ultima());
  EXPECT_LE(leidos.load() - antes, 3u);

  envio.abortar();
  permisos_tx = {};
  ASSERT_TRUE(esperar_que([] { return hilos_captura_vivos_for_testing() == 0; }, 30s));
  rt.detener();
}

TEST(Emisor, DetenerTerminaElHiloYLaTarea) {
  Runtime rt(2, 4);
  auto t = proto::tubo();
  auto celdas = std::make_shared<CeldasPantalla>();
  OpcionesEnvioPantalla op;
  op.abrir_fuente = [] { return std::make_unique<captura::prueba::FuenteFalsa>(); };  // no monitor
  std::promise<bool> fin;
  asio::co_spawn(rt.ejecutor(), send_screen_frames(*t.salida, celdas, 0, op),
                 [&fin](std::exception_ptr e, Resultado<void> r) { fin.set_value(!e && r.has_value()); });
  celdas->detener = true;
  auto f = fin.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(f.get());  // the thread ended, the queue was empty: success
  EXPECT_TRUE(esperar_que([] { return hilos_captura_vivos_for_testing() == 0; }, 30s));
  rt.detener();
}

}  // namespace
}  // namespace kv
