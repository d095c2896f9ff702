// Screen benchmark, run by hand (never a test).
//
// Pipeline mode (no arguments, or --ciclos N --hilos 1,2,4,8): drives the real capture cycle
// (scaling, change test, parallel JPEG coding) on synthetic pictures of 1920 × 1080, 2560 × 1440
// and 3840 × 2160 with texture limits 2048 and 16384, in five scenarios: a still screen, a
// 128 × 128 textured box moving 24 px per frame, text scrolling over half the screen, a
// full-screen change (noise) and the quality-92 refinement of every tile. For each number of
// coding threads it prints the mean time per cycle of each stage (grab, box mean, resize, change
// test, coding), the wire bytes per frame and the technician's decode time of the same frames
// on one thread. With a private Xvfb available it also times the still cycle with the real X11
// grab (MIT-SHM).
//
// Watch mode (--display :N --segundos S [--punto X,Y]): an assisted core capturing display :N
// and a technician core receiving over a real local session (loopback QUIC through a
// kivotel-servidor started here). One line per frame applied to the technician's picture:
//   cuadro T BYTES MOSAICOS R G B
//   cuadro T BYTES MOSAICOS R G B GRAB LECTURA DECODIF
// (T: CLOCK_MONOTONIC in ns once the frame's tiles are in the picture; BYTES: screen-stream
// bytes received so far; MOSAICOS: tiles in the frame; R G B: the technician's picture at
// the screen's (X, Y), default (0, 0), where it lands in a reduced picture; GRAB: ms from the frame's grab to
// the picture; LECTURA: ms the technician spent reading it off the stream; DECODIF: ms from handing it to the
// blocking pool to its decoded tiles), then one JSON line: bytes_s and cuadros_s (per second of the session),
// cpu_asistido_s (CPU seconds per second of the capture thread and its coders), cpu_tecnico_s (of the
// technician's tile decoding), the grab-to-picture delay (median, p90) and the mean per frame of the stages
// where a frame can wait: the capture thread for room in the queue, the sender's writes and its wait for
// acknowledgements, the technician's read and decoding; with the mean grab per cycle, the coding per frame
// and the cycles per second, and the mean picture-size step for the link (0: full quality and size).
// Diagnostics go to standard error.
#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "../../tests/captura/apoyo.h"
#include "../../tests/captura/xvfb.h"
#include "../../tests/directorio/servidor_real.h"
#include "../../tests/red/nucleo.h"
#include "captura/bucle.h"
#include "captura/mosaicos.h"
#include "entorno_prueba.h"
#include "red/flujos.h"
#include "red/pantalla.h"

using namespace kv;
using namespace kv::captura;
using namespace std::chrono_literals;
using Reloj = std::chrono::steady_clock;
namespace pc = kv::captura::prueba;
namespace pk = kv::prueba;

namespace {

std::uint64_t monotono_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return std::uint64_t(t.tv_sec) * 1'000'000'000u + std::uint64_t(t.tv_nsec);
}

// ---- Pipeline mode -----------------------------------------------------------------------------

// One monitor whose picture the benchmark replaces between cycles; the grab is a copy.
class FuenteSintetica final : public FuenteCaptura {
 public:
  explicit FuenteSintetica(ImagenRgba& imagen) : imagen_(imagen) {}
  std::vector<IdMonitor> monitores() override { return {1}; }
  std::optional<HechosMonitor> hechos(IdMonitor) override {
    return HechosMonitor{0, 0, imagen_.ancho, imagen_.alto, true};
  }
  std::optional<std::string> nombre(IdMonitor) override { return "sintetica"; }
  Resultado<void> capturar(const HechosMonitor&, ImagenRgba& destino) override {
    preparar(destino, imagen_.ancho, imagen_.alto);
    std::memcpy(destino.pixeles.data(), imagen_.pixeles.data(), imagen_.pixeles.size());
    return {};
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> puntero() override { return std::pair{10, 10}; }

 private:
  ImagenRgba& imagen_;
};

ImagenRgba ruido(std::uint32_t w, std::uint32_t h, std::uint32_t semilla) {
  ImagenRgba i;
  preparar(i, w, h);
  std::mt19937 azar(semilla);
  auto* p = reinterpret_cast<std::uint32_t*>(i.pixeles.data());
  for (std::size_t k = 0; k < std::size_t(w) * h; ++k) p[k] = azar() | 0xff000000u;
  return i;
}

// Lines of dark "glyphs" on white, as text looks to the coder.
void linea_de_texto(ImagenRgba& img, std::uint32_t y0, std::uint32_t alto, std::mt19937& azar) {
  for (std::uint32_t y = y0; y < y0 + alto && y < img.alto; ++y)
    for (std::uint32_t x = 0; x < img.ancho; ++x) {
      std::uint8_t* p = img.pixeles.data() + (std::size_t(y) * img.ancho + x) * 4;
      p[0] = p[1] = p[2] = 255;
    }
  std::uint32_t x = 8;
  while (x + 12 < img.ancho) {
    const std::uint32_t largo = 3 + azar() % 9;  // a word of 3 … 11 glyphs of 7 px
    for (std::uint32_t g = 0; g < largo && x + 7 < img.ancho; ++g, x += 7)
      for (std::uint32_t y = y0 + 3; y < y0 + 13 && y < img.alto; ++y)
        for (std::uint32_t dx = 0; dx < 6; ++dx)
          if ((azar() & 3) == 0) {
            std::uint8_t* p = img.pixeles.data() + (std::size_t(y) * img.ancho + x + dx) * 4;
            p[0] = p[1] = p[2] = 20;
          }
    x += 7;
  }
}

struct Fila {
  double grab = 0, caja = 0, redim = 0, cambios = 0, codif = 0, total = 0, bytes = 0;
  std::size_t n = 0;
};

double ms(std::uint64_t ns) { return double(ns) / 1e6; }

// Runs the cycles of one scenario; `mover` changes the picture before cycle i, and says
// whether that cycle counts (the refinement scenario measures only its quality-92 cycles).
template <class F>
Fila medir(ImagenRgba& imagen, std::uint32_t textura_max, unsigned hilos, int ciclos, F mover,
           std::vector<Cuadro>* cuadros) {
  FuenteSintetica fuente(imagen);
  CeldasPantalla celdas;
  auto est = std::make_shared<EstadisticasCaptura>();
  Instante t{};
  CicloCaptura ciclo(fuente, celdas, OpcionesCaptura{textura_max, hilos, est}, t);
  // Steady state first: the full frame and its refinement.
  (void)ciclo.ejecutar(t);
  t += 400ms;
  (void)ciclo.ejecutar(t);
  Fila f;
  for (int i = 0; i < ciclos; ++i) {
    const auto antes = std::array<std::uint64_t, 5>{est->ns_captura, est->ns_reduccion, est->ns_redimension,
                                                    est->ns_cambios, est->ns_codificacion};
    const bool cuenta = mover(i, t, ciclo);
    t += 50ms;
    const auto t0 = Reloj::now();
    auto r = ciclo.ejecutar(t);
    const auto dt = Reloj::now() - t0;
    if (!cuenta) continue;
    ++f.n;
    f.grab += ms(est->ns_captura - antes[0]);
    f.caja += ms(est->ns_reduccion - antes[1]);
    f.redim += ms(est->ns_redimension - antes[2]);
    f.cambios += ms(est->ns_cambios - antes[3]);
    f.codif += ms(est->ns_codificacion - antes[4]);
    f.total += std::chrono::duration<double, std::milli>(dt).count();
    if (r && *r) {
      f.bytes += double(encode_frame(**r).size() + 4);
      if (cuadros) cuadros->push_back(std::move(**r));
    }
  }
  return f;
}

double decodificar(const std::vector<Cuadro>& cuadros) {
  if (cuadros.empty()) return 0;
  ImagenRemota remota;
  // The picture of that size exists already, as in a running session.
  (void)decode_frame_tiles(remota, cuadros.front().ancho, cuadros.front().alto, {});
  double total = 0;
  for (const auto& c : cuadros) {
    auto copia = c.mosaicos;
    const auto t0 = Reloj::now();
    auto u = decode_frame_tiles(remota, c.ancho, c.alto, std::move(copia));
    total += std::chrono::duration<double, std::milli>(Reloj::now() - t0).count();
  }
  return total / double(cuadros.size());
}

void imprimir(const char* tam, std::uint32_t limite, const char* escenario, unsigned hilos, const Fila& f,
              double decod) {
  const double n = f.n ? double(f.n) : 1.0;
  std::printf("%-10s %6u %-9s %5u %7.2f %7.2f %7.2f %7.2f %8.2f %8.2f %11.0f %8.2f\n", tam, limite, escenario,
              hilos, f.grab / n, f.caja / n, f.redim / n, f.cambios / n, f.codif / n, f.total / n,
              f.bytes / n, decod);
  std::fflush(stdout);
}

void modo_tuberia(int ciclos, const std::vector<unsigned>& hilos) {
  struct Config {
    std::uint32_t w, h, limite;
  };
  const Config configs[] = {
      {1920, 1080, 16384}, {2560, 1440, 2048}, {2560, 1440, 16384}, {3840, 2160, 2048}, {3840, 2160, 16384}};
  std::printf(
      "Tiempos medios por ciclo en ms; bytes por cuadro en el flujo; decodificación por cuadro en ms (un "
      "hilo)\n");
  std::printf("%-10s %6s %-9s %5s %7s %7s %7s %7s %8s %8s %11s %8s\n", "tamaño", "límite", "escena", "hilos",
              "captura", "caja", "redim", "cambios", "codific", "total", "bytes", "decodif");
  for (const Config& c : configs) {
    char tam[32];
    std::snprintf(tam, sizeof tam, "%ux%u", c.w, c.h);
    const ImagenRgba fondo = pc::pantalla_sintetica(c.w, c.h, 1);
    const ImagenRgba caja = ruido(128, 128, 9);
    const ImagenRgba ruidos[2] = {ruido(c.w, c.h, 2), ruido(c.w, c.h, 3)};
    for (unsigned n : hilos) {
      const bool decod = n == hilos.front();
      // Still: nothing moves after the refinement.
      {
        ImagenRgba img = fondo;
        std::vector<Cuadro> v;
        auto f = medir(
            img, c.limite, n, ciclos, [](int, Instante, CicloCaptura&) { return true; }, &v);
        imprimir(tam, c.limite, "quieta", n, f, 0);
      }
      // A 128 × 128 textured box moving 24 px per frame.
      {
        ImagenRgba img = fondo;
        std::uint32_t x = 0;
        const std::uint32_t y = c.h / 3;
        auto mover = [&](int, Instante, CicloCaptura&) {
          for (std::uint32_t f = 0; f < 128; ++f)  // restore the background, then draw further on
            std::memcpy(img.pixeles.data() + (std::size_t(y + f) * c.w + x) * 4,
                        fondo.pixeles.data() + (std::size_t(y + f) * c.w + x) * 4, 128 * 4);
          x = (x + 24) % (c.w - 128);
          for (std::uint32_t f = 0; f < 128; ++f)
            std::memcpy(img.pixeles.data() + (std::size_t(y + f) * c.w + x) * 4,
                        caja.pixeles.data() + f * 128 * 4, 128 * 4);
          return true;
        };
        std::vector<Cuadro> v;
        auto f = medir(img, c.limite, n, ciclos, mover, decod ? &v : nullptr);
        imprimir(tam, c.limite, "caja", n, f, decodificar(v));
      }
      // Text scrolling 16 px per frame over the lower half of the screen.
      {
        ImagenRgba img = fondo;
        std::mt19937 azar(5);
        const std::uint32_t y0 = c.h / 2;
        for (std::uint32_t y = y0; y + 16 <= c.h; y += 16) linea_de_texto(img, y, 16, azar);
        auto mover = [&](int, Instante, CicloCaptura&) {
          const std::size_t fila = std::size_t(c.w) * 4;
          std::memmove(img.pixeles.data() + y0 * fila, img.pixeles.data() + (y0 + 16) * fila,
                       (c.h - y0 - 16) * fila);
          linea_de_texto(img, c.h - 16, 16, azar);
          return true;
        };
        std::vector<Cuadro> v;
        auto f = medir(img, c.limite, n, ciclos, mover, decod ? &v : nullptr);
        imprimir(tam, c.limite, "texto", n, f, decodificar(v));
      }
      // Every pixel changes every frame.
      {
        ImagenRgba img = fondo;
        auto mover = [&](int i, Instante, CicloCaptura&) {
          std::memcpy(img.pixeles.data(), ruidos[i % 2].pixeles.data(), img.pixeles.size());
          return true;
        };
        std::vector<Cuadro> v;
        auto f = medir(img, c.limite, n, ciclos, mover, decod ? &v : nullptr);
        imprimir(tam, c.limite, "ruido", n, f, decodificar(v));
      }
      // The quality-92 refinement of every tile: a full change, then 350 ms of stillness.
      {
        ImagenRgba img = fondo;
        auto mover = [&](int i, Instante& t, CicloCaptura& ciclo) {
          if (i % 2 == 0) {
            std::memcpy(img.pixeles.data(), ruidos[(i / 2) % 2].pixeles.data(), img.pixeles.size());
            return false;
          }
          t += 350ms;  // the next cycle is the refinement
          (void)ciclo;
          return true;
        };
        std::vector<Cuadro> v;
        auto f = medir(img, c.limite, n, ciclos * 2, mover, decod ? &v : nullptr);
        imprimir(tam, c.limite, "refinado", n, f, decodificar(v));
      }
    }
  }
}

// The still cycle with the real grab: a private Xvfb showing the synthetic screen.
void quieta_x11(int ciclos) {
  for (auto [w, h] : {std::pair{1920u, 1080u}, std::pair{2560u, 1440u}, std::pair{3840u, 2160u}}) {
    pc::Xvfb xvfb(w, h);
    if (!xvfb.listo()) {
      std::fprintf(stderr, "sin Xvfb: no se mide la captura X11\n");
      return;
    }
    pc::ClienteX x(xvfb.display());
    x.pintar(pc::pantalla_sintetica(w, h, 1));
    auto fuente = abrir_fuente_x11(xvfb.display());
    CeldasPantalla celdas;
    auto est = std::make_shared<EstadisticasCaptura>();
    Instante t{};
    CicloCaptura ciclo(*fuente, celdas, OpcionesCaptura{16384, 8, est}, t);
    (void)ciclo.ejecutar(t);
    t += 400ms;
    (void)ciclo.ejecutar(t);
    Fila f;
    const std::uint64_t g0 = est->ns_captura, c0 = est->ns_cambios;
    std::uint64_t bytes = 0;
    const auto t0 = Reloj::now();
    for (int i = 0; i < ciclos; ++i) {
      t += 50ms;
      auto r = ciclo.ejecutar(t);
      if (r && *r) bytes += encode_frame(**r).size() + 4;
    }
    f.n = std::size_t(ciclos);
    f.grab = ms(est->ns_captura - g0);
    f.cambios = ms(est->ns_cambios - c0);
    f.total = std::chrono::duration<double, std::milli>(Reloj::now() - t0).count();
    f.bytes = double(bytes);
    char tam[32];
    std::snprintf(tam, sizeof tam, "%ux%u", w, h);
    imprimir(tam, 16384, "quieta-x11", 8, f, 0);
  }
}

// ---- Watch mode ----------------------------------------------------------------------------------

int modo_observar(const std::string& display, double segundos, std::uint32_t px, std::uint32_t py) {
  pk::EntornoPrueba entorno;
  if (sodium_init() < 0) return 1;
  pk::Servidor servidor(entorno.raiz() / "servidor");
  Runtime rt(Runtime::TRABAJADORES, 16);  // as the program runs

  auto est = std::make_shared<EstadisticasCaptura>();
  est->anotar_capturas = true;
  auto asistido_srv = std::make_shared<ServiciosRed>();
  usar_pantalla_x11(*asistido_srv, display, est);
  asistido_srv->aceptar_flujos = accept_file_streams;

  struct Cuenta {
    std::mutex m;
    std::shared_ptr<ImagenRemota> imagen;
    std::uint64_t bytes = 0, cuadros = 0, cpu_ns = 0, ns_lectura = 0, ns_decodificacion = 0;
    std::vector<double> retrasos;  // grab to picture, ms
    bool activo = true;
  };
  auto cuenta = std::make_shared<Cuenta>();
  // The point is in screen pixels; a picture reduced for a slow link is read where it lands.
  std::uint32_t ancho_pantalla = 0, alto_pantalla = 0;
  if (xcb_connection_t* c = xcb_connect(display.c_str(), nullptr); !xcb_connection_has_error(c)) {
    const xcb_screen_t* raiz = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    ancho_pantalla = raiz->width_in_pixels;
    alto_pantalla = raiz->height_in_pixels;
    xcb_disconnect(c);
  }
  auto tecnico_srv = std::make_shared<ServiciosRed>();
  tecnico_srv->aceptar_flujos = accept_file_streams;
  tecnico_srv->textura_max = [] { return 16384u; };
  tecnico_srv->cuadro_aplicado_for_testing = [cuenta, est, px, py, ancho_pantalla,
                                              alto_pantalla](const CuadroAplicado& c) {
    const std::uint64_t t = monotono_ns();
    const auto ahora = Reloj::now();
    double retraso = -1;
    {
      // Frames arrive in the order they were grabbed.
      std::lock_guard l(est->m);
      if (!est->capturas.empty()) {
        retraso = std::chrono::duration<double, std::milli>(ahora - est->capturas.front()).count();
        est->capturas.pop_front();
      }
    }
    std::lock_guard l(cuenta->m);
    if (!cuenta->activo) return;
    cuenta->bytes = c.bytes;
    ++cuenta->cuadros;
    cuenta->cpu_ns += c.cpu_decodificacion_ns;
    cuenta->ns_lectura += c.ns_lectura;
    cuenta->ns_decodificacion += c.ns_decodificacion;
    if (retraso >= 0) cuenta->retrasos.push_back(retraso);
    int rgb[3] = {0, 0, 0};
    if (cuenta->imagen) {
      std::lock_guard li(cuenta->imagen->m);
      const auto& i = cuenta->imagen->imagen;
      if (i) {
        const std::uint64_t x = ancho_pantalla ? std::uint64_t(px) * i->ancho / ancho_pantalla : px;
        const std::uint64_t y = alto_pantalla ? std::uint64_t(py) * i->alto / alto_pantalla : py;
        if (x < i->ancho && y < i->alto)
          for (int k = 0; k < 3; ++k) rgb[k] = i->pixeles[(y * i->ancho + x) * 4 + std::uint64_t(k)];
      }
    }
    std::printf("cuadro %llu %llu %zu %d %d %d %.1f %.1f %.1f\n", static_cast<unsigned long long>(t),
                static_cast<unsigned long long>(c.bytes), c.mosaicos, rgb[0], rgb[1], rgb[2], retraso,
                double(c.ns_lectura) / 1e6, double(c.ns_decodificacion) / 1e6);
    std::fflush(stdout);
  };

  pk::Nucleo asistido(rt, servidor.base(), servidor.relevo(), servidor.descubrimiento(), asistido_srv);
  pk::Nucleo tecnico(rt, servidor.base(), servidor.relevo(), servidor.descubrimiento(), tecnico_srv);
  if (!pk::esperar_que([&] { return asistido.en_linea() && tecnico.en_linea(); }, 30s)) {
    std::fprintf(stderr, "la red no quedó lista\n");
    return 1;
  }
  asistido.recordar(tecnico);
  tecnico.conectar(asistido);
  if (!pk::esperar_que([&] { return tecnico.en_sesion(); }, 30s)) {
    std::fprintf(stderr, "no se abrió la sesión\n");
    return 1;
  }
  {
    // Fixed once the attempt has started (a new attempt would make a new one).
    auto imagen = tecnico.con_estado([](Estado& e) { return e.remoto.imagen; });
    std::lock_guard l(cuenta->m);
    cuenta->imagen = imagen;
  }
  const std::uint64_t cpu0 = est->cpu_ns.load(), cola0 = est->ns_espera_cola.load(),
                      escritura0 = est->ns_escritura.load(),
                      confirmacion0 = est->ns_espera_confirmacion.load(), grab0 = est->ns_captura.load(),
                      codificacion0 = est->ns_codificacion.load(), ciclos0 = est->ciclos.load(),
                      niveles0 = est->suma_niveles.load(), cuadros_asistido0 = est->cuadros.load();
  const auto inicio = Reloj::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(segundos));
  const double s = std::chrono::duration<double>(Reloj::now() - inicio).count();
  std::uint64_t bytes, cuadros, cpu_tecnico, ns_lectura, ns_decodificacion;
  std::vector<double> retrasos;
  {
    std::lock_guard l(cuenta->m);
    cuenta->activo = false;
    bytes = cuenta->bytes;
    cuadros = cuenta->cuadros;
    cpu_tecnico = cuenta->cpu_ns;
    ns_lectura = cuenta->ns_lectura;
    ns_decodificacion = cuenta->ns_decodificacion;
    retrasos = std::move(cuenta->retrasos);
  }
  const double cpu_asistido = double(est->cpu_ns.load() - cpu0) / 1e9;
  std::sort(retrasos.begin(), retrasos.end());
  auto cuantil = [&](double q) {
    return retrasos.empty()
               ? 0.0
               : retrasos[std::min(retrasos.size() - 1, std::size_t(double(retrasos.size()) * q))];
  };
  const double n = cuadros ? double(cuadros) : 1.0;
  std::printf(
      "{\"bytes_s\": %.1f, \"cuadros_s\": %.2f, \"cpu_asistido_s\": %.4f, \"cpu_tecnico_s\": %.4f, "
      "\"captura_a_imagen_ms\": [%.1f, %.1f], \"espera_cola_ms\": %.1f, \"escritura_ms\": %.1f, "
      "\"espera_confirmacion_ms\": %.1f, \"grab_ms\": %.1f, \"codificacion_ms\": %.1f, \"ciclos_s\": %.2f, "
      "\"lectura_ms\": %.1f, \"decodificacion_ms\": %.1f, \"nivel_medio\": %.2f}\n",
      double(bytes) / s, double(cuadros) / s, cpu_asistido / s, double(cpu_tecnico) / 1e9 / s, cuantil(0.5),
      cuantil(0.9), double(est->ns_espera_cola.load() - cola0) / 1e6 / n,
      double(est->ns_escritura.load() - escritura0) / 1e6 / n,
      double(est->ns_espera_confirmacion.load() - confirmacion0) / 1e6 / n,
      double(est->ns_captura.load() - grab0) / 1e6 /
          double(std::max<std::uint64_t>(1, est->ciclos.load() - ciclos0)),
      double(est->ns_codificacion.load() - codificacion0) / 1e6 / n, double(est->ciclos.load() - ciclos0) / s,
      double(ns_lectura) / 1e6 / n, double(ns_decodificacion) / 1e6 / n,
      double(est->suma_niveles.load() - niveles0) /
          double(std::max<std::uint64_t>(1, est->cuadros.load() - cuadros_asistido0)));
  std::fflush(stdout);
  tecnico.con_estado([](Estado& e) {
    if (e.sesion_saliente) e.sesion_saliente->salida.enviar(Mensaje(proto::Fin{}));
  });
  pk::esperar_que([&] { return !asistido.en_sesion(); }, 10s);
  return 0;
}

void uso() {
  std::fprintf(stderr,
               "uso: pantalla_bench [--ciclos N] [--hilos 1,2,4,8]\n"
               "     pantalla_bench --display :N --segundos S [--punto X,Y]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string display;
  double segundos = 10;
  int ciclos = 40;
  std::uint32_t px = 0, py = 0;
  std::vector<unsigned> hilos{1, 2, 4, 8};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hay = i + 1 < argc;
    if (a == "--display" && hay) {
      display = argv[++i];
    } else if (a == "--segundos" && hay) {
      segundos = std::atof(argv[++i]);
    } else if (a == "--punto" && hay) {
      if (std::sscanf(argv[++i], "%u,%u", &px, &py) != 2) return uso(), 2;
    } else if (a == "--ciclos" && hay) {
      ciclos = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--hilos" && hay) {
      hilos.clear();
      for (const char* p = argv[++i]; *p;) {
        char* fin = nullptr;
        const unsigned long n = std::strtoul(p, &fin, 10);
        if (fin == p || n == 0) return uso(), 2;
        hilos.push_back(unsigned(n));
        p = *fin == ',' ? fin + 1 : fin;
      }
    } else {
      return uso(), 2;
    }
  }
  if (!display.empty()) return modo_observar(display, segundos, px, py);
  modo_tuberia(ciclos, hilos);
  quieta_x11(ciclos);
  return 0;
}
