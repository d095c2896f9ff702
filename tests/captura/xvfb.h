// A private Xvfb display of a chosen size for capture tests and the screen benchmark, and a
// small X client that paints a known picture onto its root window, or moves or reads its pointer.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/compartidos.h"

extern char** environ;

namespace kv::captura::prueba {

class Xvfb {
 public:
  Xvfb(std::uint32_t ancho, std::uint32_t alto) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 3);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{
        "Xvfb",      "-displayfd", "3",
        "-screen",   "0",          std::to_string(ancho) + "x" + std::to_string(alto) + "x24",
        "-nolisten", "tcp",        "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    // Xvfb writes the display number once it accepts connections; a bounded wait.
    std::string numero;
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    while (pid_ > 0 && std::chrono::steady_clock::now() < fin) {
      char c;
      const ssize_t n = ::read(p[0], &c, 1);
      if (n == 1) {
        if (c == '\n') break;
        numero += c;
      } else if (n == 0) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ::close(p[0]);
    if (!numero.empty()) display_ = ":" + numero;
  }
  ~Xvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool listo() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// One X client connection to a display, for painting and moving the pointer.
class ClienteX {
 public:
  explicit ClienteX(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) return;
    s_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, s_->root, 0, nullptr);
  }
  ~ClienteX() { xcb_disconnect(c_); }
  bool listo() const { return s_ != nullptr; }

  // Paints `img` (RGBA) onto the root window at (x, y), in strips that fit one request.
  void pintar(const ImagenRgba& img, std::int16_t x = 0, std::int16_t y = 0) {
    std::vector<std::uint8_t> bgrx(img.pixeles.size());
    for (std::size_t p = 0; p < img.pixeles.size(); p += 4) {
      bgrx[p] = img.pixeles[p + 2];
      bgrx[p + 1] = img.pixeles[p + 1];
      bgrx[p + 2] = img.pixeles[p];
      bgrx[p + 3] = 0;
    }
    const std::size_t max_bytes = std::size_t(xcb_get_maximum_request_length(c_)) * 4 - 64;
    const std::uint32_t filas =
        std::max<std::uint32_t>(1, std::uint32_t(max_bytes / (std::size_t(img.ancho) * 4)));
    for (std::uint32_t f = 0; f < img.alto; f += filas) {
      const std::uint32_t n = std::min(filas, img.alto - f);
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, s_->root, gc_, std::uint16_t(img.ancho), std::uint16_t(n),
                    x, std::int16_t(y + f), 0, s_->root_depth, std::uint32_t(std::size_t(img.ancho) * n * 4),
                    bgrx.data() + std::size_t(f) * img.ancho * 4);
    }
    sincronizar();
  }

  // Fills a rectangle of the root window with one colour.
  void rellenar(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint8_t r,
                std::uint8_t g, std::uint8_t b) {
    const std::uint32_t color = std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | b;
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &color);
    const xcb_rectangle_t rect{x, y, w, h};
    xcb_poly_fill_rectangle(c_, s_->root, gc_, 1, &rect);
    sincronizar();
  }

  void mover_puntero(std::int16_t x, std::int16_t y) {
    xcb_warp_pointer(c_, XCB_NONE, s_->root, 0, 0, 0, 0, x, y);
    sincronizar();
  }

  // The pointer on the root window; (−1, −1) when it cannot be read.
  std::pair<int, int> puntero() {
    xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, s_->root), nullptr);
    const std::pair<int, int> p = r ? std::pair<int, int>{r->root_x, r->root_y} : std::pair{-1, -1};
    std::free(r);
    return p;
  }

  // Returns once the server has handled every request sent so far.
  void sincronizar() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* s_ = nullptr;
  xcb_gcontext_t gc_ = 0;
};

}  // namespace kv::captura::prueba
