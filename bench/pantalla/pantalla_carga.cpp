// Workloads drawn on an X display for the screen benchmark's watch mode, run by hand.
//
//   pantalla_carga --display :N caja
//       a 128 × 128 textured box moving 24 px every 50 ms across a still background;
//   pantalla_carga --display :N parpadeo [--punto X,Y] [--veces N]
//       a 64 × 64 square at (X, Y) that changes colour every 500 ms; after each change, once the
//       X server has drawn it, prints "cambio T R G B" (T: CLOCK_MONOTONIC in ns).
// Both run until killed (parpadeo: N changes, default 40).
#include <time.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
    if (a == "--display" && i + 1 < argc) display = argv[++i];
    else if (a == "--punto" && i + 1 < argc) std::sscanf(argv[++i], "%d,%d", &px, &py);
    else if (a == "--veces" && i + 1 < argc) veces = std::atoi(argv[++i]);
    else modo = a;
  }
  X x(display);
  if (!x.s || (modo != "caja" && modo != "parpadeo")) {
    std::fprintf(stderr, "uso: pantalla_carga --display :N caja|parpadeo [--punto X,Y] [--veces N]\n");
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
      xcb_put_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, x.s->root, x.gc, 128, 128, std::int16_t(bx), std::int16_t(by), 0,
                    x.s->root_depth, std::uint32_t(caja.size()), caja.data());
      x.sincronizar();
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
