// Workloads drawn on an X display for the screen benchmark's watch mode, run by hand.
//
//   pantalla_carga --display :N caja
//       a 128 × 128 textured box moving 24 px every 50 ms across a still background;
//   pantalla_carga --display :N parpadeo [--punto X,Y] [--veces N]
//       a 64 × 64 square at (X, Y) that changes colour every 500 ms; after each change, once the
//       X server has drawn it, prints "cambio T R G B" (T: CLOCK_MONOTONIC in ns);
//   pantalla_carga --display :N pelicula [--punto X,Y]
//       a full-screen textured picture panning 8 px every 50 ms (every tile changes);
//   pantalla_carga --display :N texto [--punto X,Y]
//       text scrolling one 16 px line every 50 ms, as in a terminal, over the whole screen
//       below the marker's rows.
// pelicula and texto also paint a 64 × 64 marker at (X, Y) whose colour counts the steps
// (6 levels per channel, 216 colours before it repeats; black for 2 s before the first step)
// and print "cambio T R G B" per step.
// All run until killed (parpadeo: N changes, default 40).
#include <time.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

std::uint64_t monotono_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return std::uint64_t(t.tv_sec) * 1'000'000'000u + std::uint64_t(t.tv_nsec);
}

struct X {
  xcb_connection_t* c;
  xcb_screen_t* s;
  xcb_gcontext_t gc;
  explicit X(const std::string& display) {
    c = xcb_connect(display.c_str(), nullptr);
    s = xcb_connection_has_error(c) ? nullptr : xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!s) return;
    gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, s->root, 0, nullptr);
  }
  void rellenar(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(c, s->root, gc, 1, &r);
  }
  void sincronizar() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
};

}  // namespace

int main(int argc, char** argv) {
  std::string display, modo;
  int px = 100, py = 100, veces = 40;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--display" && i + 1 < argc)
      display = argv[++i];
    else if (a == "--punto" && i + 1 < argc)
      std::sscanf(argv[++i], "%d,%d", &px, &py);
    else if (a == "--veces" && i + 1 < argc)
      veces = std::atoi(argv[++i]);
    else
      modo = a;
  }
  X x(display);
  if (!x.s || (modo != "caja" && modo != "parpadeo" && modo != "pelicula" && modo != "texto")) {
    std::fprintf(stderr,
                 "uso: pantalla_carga --display :N caja|parpadeo|pelicula|texto [--punto X,Y] [--veces N]\n");
    return 2;
  }
  const int w = x.s->width_in_pixels, h = x.s->height_in_pixels;
  x.rellenar(0, 0, std::uint16_t(w), std::uint16_t(h), 0x3060a0);
  x.sincronizar();
  if (modo == "caja") {
    // The box: 16 × 16 cells of varied colours, so it codes like real content.
    std::vector<std::uint8_t> caja(128 * 128 * 4);
    std::mt19937 azar(3);
    for (int cy = 0; cy < 8; ++cy)
      for (int cx = 0; cx < 8; ++cx) {
        const std::uint32_t color = azar() & 0xffffff;
        for (int y = cy * 16; y < cy * 16 + 16; ++y)
          for (int xx = cx * 16; xx < cx * 16 + 16; ++xx) {
            std::uint8_t* p = caja.data() + (y * 128 + xx) * 4;
            p[0] = std::uint8_t(color);
            p[1] = std::uint8_t(color >> 8);
            p[2] = std::uint8_t(color >> 16);
            p[3] = 0;
          }
      }
    int bx = 0;
    const int by = h / 3;
    auto siguiente = std::chrono::steady_clock::now();
    for (;;) {
      x.rellenar(std::int16_t(bx), std::int16_t(by), 128, 128, 0x3060a0);
      bx = (bx + 24) % (w - 128);
      xcb_put_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, x.s->root, x.gc, 128, 128, std::int16_t(bx),
                    std::int16_t(by), 0, x.s->root_depth, std::uint32_t(caja.size()), caja.data());
      x.sincronizar();
      siguiente += std::chrono::milliseconds(50);
      std::this_thread::sleep_until(siguiente);
    }
  }
  if (modo == "pelicula" || modo == "texto") {
    std::mt19937 azar(7);
    std::vector<std::uint8_t> lienzo;
    int ancho_lienzo = 0;
    if (modo == "pelicula") {
      // Cells of 12 × 12 in smooth colour bands, twice the screen wide, panned 8 px per step.
      ancho_lienzo = 2 * w;
      lienzo.resize(std::size_t(ancho_lienzo) * h * 4);
      for (int y = 0; y < h; ++y)
        for (int xx = 0; xx < ancho_lienzo; ++xx) {
          std::uint8_t* p = lienzo.data() + (std::size_t(y) * ancho_lienzo + xx) * 4;
          const int cx = xx / 12, cy = y / 12;
          p[0] = std::uint8_t((cx * 37 + cy * 11) & 255);
          p[1] = std::uint8_t((cx * 5 + cy * 23 + xx) & 255);
          p[2] = std::uint8_t((cy * 7 + y / 2) & 255);
          p[3] = 0;
        }
    } else {
      x.rellenar(0, 0, std::uint16_t(w), std::uint16_t(h), 0xffffff);
    }
    // One line of dark "glyphs" on white, 16 px high, at the bottom.
    auto linea = [&] {
      x.rellenar(0, std::int16_t(h - 16), std::uint16_t(w), 16, 0xffffff);
      std::vector<xcb_rectangle_t> glifos;
      int gx = 8;
      while (gx + 12 < w) {
        const int largo = 3 + int(azar() % 9);
        for (int g = 0; g < largo && gx + 7 < w; ++g, gx += 7)
          for (int k = 0; k < 4; ++k)
            glifos.push_back(xcb_rectangle_t{std::int16_t(gx + int(azar() % 5)),
                                             std::int16_t(h - 13 + int(azar() % 8)),
                                             std::uint16_t(1 + azar() % 2), std::uint16_t(1 + azar() % 3)});
        gx += 7;
      }
      const std::uint32_t negro = 0x141414;
      xcb_change_gc(x.c, x.gc, XCB_GC_FOREGROUND, &negro);
      xcb_poly_fill_rectangle(x.c, x.s->root, x.gc, std::uint32_t(glifos.size()), glifos.data());
    };
    std::vector<std::uint8_t> fila(std::size_t(w) * 4 * 64);
    // The marker starts as step 0 shows it (black), so that a picture from before the first
    // step is not read as a later one.
    x.rellenar(std::int16_t(px), std::int16_t(py), 64, 64, 0);
    x.sincronizar();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto siguiente = std::chrono::steady_clock::now();
    static constexpr std::uint32_t niveles[6] = {0, 51, 102, 153, 204, 255};
    // Text scrolls below the marker's rows only, so that no grab sees the marker half drawn.
    const int arriba = std::min(h - 32, py + 64);
    for (std::uint64_t paso = 0;; ++paso) {
      const std::uint64_t k = paso % 216;
      const std::uint32_t c = (niveles[k / 36] << 16) | (niveles[(k / 6) % 6] << 8) | niveles[k % 6];
      if (modo == "pelicula") {
        const int desde = int((paso * 8) % std::uint64_t(ancho_lienzo - w));
        // In bands of 64 rows, so that no request is too large for the server.
        for (int y = 0; y < h; y += 64) {
          const int filas = std::min(64, h - y);
          for (int f = 0; f < filas; ++f) {
            std::uint8_t* d = fila.data() + std::size_t(f) * w * 4;
            std::memcpy(d, lienzo.data() + (std::size_t(y + f) * ancho_lienzo + desde) * 4,
                        std::size_t(w) * 4);
            // The marker goes in with the picture, in the same request.
            if (y + f >= py && y + f < py + 64)
              for (int mx = std::max(0, px); mx < std::min(w, px + 64); ++mx)
                std::memcpy(d + std::size_t(mx) * 4, &c, 4);
          }
          xcb_put_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, x.s->root, x.gc, std::uint16_t(w),
                        std::uint16_t(filas), 0, std::int16_t(y), 0, x.s->root_depth,
                        std::uint32_t(w * 4 * filas), fila.data());
        }
      } else {
        xcb_copy_area(x.c, x.s->root, x.s->root, x.gc, 0, std::int16_t(arriba + 16), 0, std::int16_t(arriba),
                      std::uint16_t(w), std::uint16_t(h - arriba - 16));
        linea();
        x.rellenar(std::int16_t(px), std::int16_t(py), 64, 64, c);
      }
      x.sincronizar();
      std::printf("cambio %llu %u %u %u\n", static_cast<unsigned long long>(monotono_ns()), (c >> 16) & 255,
                  (c >> 8) & 255, c & 255);
      std::fflush(stdout);
      siguiente += std::chrono::milliseconds(50);
      std::this_thread::sleep_until(siguiente);
    }
  }
  const std::uint32_t colores[] = {0xe03020, 0x20c040, 0xf0f0f0, 0x1010a0};
  for (int i = 0; i < veces; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint32_t c = colores[i % 4];
    x.rellenar(std::int16_t(px), std::int16_t(py), 64, 64, c);
    x.sincronizar();
    std::printf("cambio %llu %u %u %u\n", static_cast<unsigned long long>(monotono_ns()), (c >> 16) & 255,
                (c >> 8) & 255, c & 255);
    std::fflush(stdout);
  }
  xcb_disconnect(x.c);
  return 0;
}
