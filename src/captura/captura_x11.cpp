// The X11 capture source on its own XCB connection: monitors from RandR 1.5, pixels with
// MIT-SHM GetImage (falling back visibly to plain GetImage), the pointer from QueryPointer, and
// what was drawn since the last grab from a DAMAGE object on the root window.
// Every request is checked on this connection, so X errors are trapped here and never go
// through a process-wide handler.
#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/texto.h"
#include "captura/escala.h"
#include "captura/fuente.h"
#include "plataforma/respuesta_xcb.h"

namespace kv::captura {

namespace {

std::string texto_error_x(const xcb_generic_error_t* e) {
  if (!e) return "sin respuesta del servidor X";
  return fmt::format("error X {} en la petición {}.{}", int(e->error_code), int(e->major_code),
                     int(e->minor_code));
}

// The first bit and the width of a channel mask.
struct Canal {
  int desplazamiento = 0;
  int bits = 0;
};
Canal canal(std::uint32_t mascara) {
  if (mascara == 0) return {};
  return {std::countr_zero(mascara), std::popcount(mascara)};
}

// The whole screen, where RandR 1.5 is missing or none of its monitors is on the screen.
constexpr IdMonitor ID_RAIZ = 0;

class FuenteX11 final : public FuenteCaptura {
 public:
  FuenteX11(std::string display, bool usar_shm, bool usar_danos)
      : display_(std::move(display)), usar_shm_(usar_shm), usar_danos_(usar_danos) {}
  ~FuenteX11() override { desconectar(); }

  // Both answered from the list kept since the last change the server reported (RandR, or the
  // root window reconfigured), so that a still screen costs no round trip.
  std::vector<IdMonitor> monitores() override {
    std::vector<IdMonitor> ids;
    if (!conectar()) return ids;
    procesar_eventos();
    if (!lista_valida_) guardar_monitores();
    for (const auto& [id, _] : lista_) ids.push_back(id);
    return ids;
  }

  std::optional<HechosMonitor> hechos(IdMonitor id) override {
    if (!conectar()) return std::nullopt;
    procesar_eventos();
    if (!lista_valida_) guardar_monitores();
    for (const auto& [i, h] : lista_)
      if (i == id) return h;
    return std::nullopt;
  }

  std::optional<std::string> nombre(IdMonitor id) override {
    if (!conectar() || id == ID_RAIZ) return std::nullopt;
    xcb_generic_error_t* e = nullptr;
    RespuestaXcb<xcb_get_atom_name_reply_t> r{
        xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, xcb_atom_t(id)), &e)};
    std::free(e);
    comprobar_conexion();
    if (!r) return std::nullopt;
    return std::string(xcb_get_atom_name_name(r.get()), std::size_t(xcb_get_atom_name_name_length(r.get())));
  }

  Resultado<void> capturar(const HechosMonitor& m, ImagenRgba& destino) override {
    if (!conectar()) return fallo("no hay conexión con la pantalla X");
    if (!formato_valido_)
      return fallo(fmt::format("formato de píxeles no admitido (profundidad {}, {} por píxel)", profundidad_,
                               contar(std::uint64_t(bpp_), "bit", "bits")));
    if (m.ancho == 0 || m.alto == 0 || m.ancho > 32767 || m.alto > 32767 || m.x < -32768 || m.x > 32767 ||
        m.y < -32768 || m.y > 32767)
      return fallo(fmt::format("rectángulo de monitor inválido ({}×{} en {},{})", m.ancho, m.alto, m.x, m.y));
    // The server refuses a rectangle that leaves the root window. The screen may have shrunk since
    // `m` was read: the size is brought up to date first, and such a rectangle is not asked for.
    procesar_eventos();
    if (c_ && !lista_valida_) guardar_monitores();
    if (!c_) return fallo("no hay conexión con la pantalla X");
    if (m.x < 0 || m.y < 0 || std::int64_t(m.x) + m.ancho > ancho_raiz_ ||
        std::int64_t(m.y) + m.alto > alto_raiz_)
      return fallo(fmt::format("el rectángulo {}×{} en {},{} sale de la pantalla X, que mide {}×{}", m.ancho,
                               m.alto, m.x, m.y, ancho_raiz_, alto_raiz_));
    const std::size_t bytes = std::size_t(m.ancho) * m.alto * 4;
    if (usar_shm_ && preparar_shm(bytes)) {
      auto r = capturar_shm(m);
      if (r) {
        convertir(static_cast<const std::uint8_t*>(shm_ptr_), m.ancho, m.alto, destino);
        return {};
      }
      // A connection lost during the grab is no reason to give up shared memory.
      if (!c_) return r;
      // Fall back for good only when plain GetImage works where shared memory did not.
      auto plano = capturar_plano(m, destino);
      if (!plano) return plano;
      abandonar_shm(r.error().completo());
      return {};
    }
    return capturar_plano(m, destino);
  }

  std::optional<std::vector<Zona>> danos(const HechosMonitor& m) override {
    if (!conectar() || !dano_) return std::nullopt;
    procesar_eventos();
    if (!c_ || !dano_) return std::nullopt;
    // What was drawn before the damage object existed is unknown.
    const bool primera = !danos_leidos_;
    // The server reports when the region stops being empty. Once the screen has been still for
    // a while, no report since the region was last emptied means nothing was drawn, and the
    // region is not asked for: a still screen costs no round trip. A report can arrive a moment
    // after the drawing, so while things move the region is asked for every time and what was
    // drawn before the call is always in it.
    if (!primera && !danado_ && sin_danos_seguidos_ >= LLAMADAS_HASTA_ESCUCHAR) return std::vector<Zona>{};
    danado_ = false;
    // Taken and cleared in one request, before the grab: nothing drawn after it is lost.
    xcb_damage_subtract(c_, dano_, XCB_NONE, region_);
    xcb_generic_error_t* e = nullptr;
    RespuestaXcb<xcb_xfixes_fetch_region_reply_t> r{
        xcb_xfixes_fetch_region_reply(c_, xcb_xfixes_fetch_region(c_, region_), &e)};
    std::free(e);
    // A report read from here on may be for drawing after the subtraction: it counts for the
    // next call (at worst one region request that comes back empty).
    procesar_eventos();
    danos_leidos_ = true;
    if (!r || primera) {
      sin_danos_seguidos_ = 0;
      return std::nullopt;
    }
    std::vector<Zona> zonas;
    const xcb_rectangle_t* rs = xcb_xfixes_fetch_region_rectangles(r.get());
    const int n = xcb_xfixes_fetch_region_rectangles_length(r.get());
    const std::int64_t mx0 = m.x, my0 = m.y, mx1 = mx0 + m.ancho, my1 = my0 + m.alto;
    for (int i = 0; i < n; ++i) {
      const std::int64_t x0 = std::max<std::int64_t>(rs[i].x, mx0), y0 = std::max<std::int64_t>(rs[i].y, my0);
      const std::int64_t x1 = std::min<std::int64_t>(rs[i].x + rs[i].width, mx1);
      const std::int64_t y1 = std::min<std::int64_t>(rs[i].y + rs[i].height, my1);
      if (x0 < x1 && y0 < y1)
        zonas.push_back(Zona{std::uint32_t(x0 - mx0), std::uint32_t(y0 - my0), std::uint32_t(x1 - x0),
                             std::uint32_t(y1 - y0)});
    }
    if (!zonas.empty())
      sin_danos_seguidos_ = 0;
    else if (sin_danos_seguidos_ < LLAMADAS_HASTA_ESCUCHAR)
      ++sin_danos_seguidos_;
    return zonas;
  }

  std::optional<std::pair<std::int32_t, std::int32_t>> puntero() override {
    if (!conectar()) return std::nullopt;
    xcb_generic_error_t* e = nullptr;
    RespuestaXcb<xcb_query_pointer_reply_t> r{xcb_query_pointer_reply(c_, xcb_query_pointer(c_, raiz_), &e)};
    std::free(e);
    comprobar_conexion();
    if (!r || !r->same_screen) return std::nullopt;
    return std::pair<std::int32_t, std::int32_t>{r->root_x, r->root_y};
  }

 private:
  bool conectar() {
    if (c_) return true;
    int numero = 0;
    c_ = xcb_connect(display_.empty() ? nullptr : display_.c_str(), &numero);
    if (xcb_connection_has_error(c_)) {
      xcb_disconnect(c_);
      c_ = nullptr;
      return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(c_);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < numero && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
      desconectar();
      return false;
    }
    const xcb_screen_t* s = it.data;
    raiz_ = s->root;
    ancho_raiz_ = s->width_in_pixels;
    alto_raiz_ = s->height_in_pixels;
    profundidad_ = s->root_depth;
    lsb_ = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    bpp_ = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
      if (f.data->depth == profundidad_) bpp_ = f.data->bits_per_pixel;
    const xcb_visualtype_t* visual = nullptr;
    for (auto d = xcb_screen_allowed_depths_iterator(s); d.rem && !visual; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->visual_id == s->root_visual) {
          visual = v.data;
          break;
        }
    formato_valido_ = false;
    if (visual && bpp_ == 32) {
      r_ = canal(visual->red_mask);
      g_ = canal(visual->green_mask);
      b_ = canal(visual->blue_mask);
      formato_valido_ = r_.bits == 8 && g_.bits == 8 && b_.bits == 8;
    }
    // RandR 1.5 monitors; without them the whole screen is the one monitor.
    randr15_ = false;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_randr_id);
    if (ext && ext->present) {
      RespuestaXcb<xcb_randr_query_version_reply_t> v{
          xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr)};
      randr15_ = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
    }
    // Told when the monitors may have changed: RandR's own notices, and the root window's
    // reconfiguration, which the server also sends when a monitor is set or removed. The latter
    // also without RandR 1.5, where the one monitor is the whole screen, whose size may change.
    lista_valida_ = false;
    evento_randr_ = 0;
    if (randr15_) {
      evento_randr_ = ext->first_event;
      xcb_randr_select_input(c_, raiz_,
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    const std::uint32_t mascara = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, raiz_, XCB_CW_EVENT_MASK, &mascara);
    shm_listo_ = false;
    iniciar_danos();
    return true;
  }

  // Reads what the server has sent: damage reports, notices that the monitors may have
  // changed, and errors of unchecked requests (dropped, so that they do not pile up).
  void procesar_eventos() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
      const std::uint8_t tipo = ev->response_type & 0x7f;
      if (dano_ && tipo == evento_dano_ + XCB_DAMAGE_NOTIFY)
        danado_ = true;
      else if (tipo == XCB_CONFIGURE_NOTIFY ||
               (evento_randr_ && (tipo == evento_randr_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                  tipo == evento_randr_ + XCB_RANDR_NOTIFY)))
        lista_valida_ = false;
      std::free(ev);
    }
    comprobar_conexion();
  }

  void guardar_monitores() {
    lista_ = leer_monitores();
    lista_valida_ = c_ && !lista_.empty();
  }

  // A DAMAGE object on the root window (children included) and the XFixes region its damage is
  // moved into; without both extensions every grab counts as needed.
  void iniciar_danos() {
    dano_ = 0;
    if (!usar_danos_) return;
    const xcb_query_extension_reply_t* d = xcb_get_extension_data(c_, &xcb_damage_id);
    const xcb_query_extension_reply_t* x = xcb_get_extension_data(c_, &xcb_xfixes_id);
    if (!d || !d->present || !x || !x->present) return;
    // The versions must be asked for before the extensions' requests are used.
    RespuestaXcb<xcb_xfixes_query_version_reply_t> vx{
        xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 2, 0), nullptr)};
    RespuestaXcb<xcb_damage_query_version_reply_t> vd{
        xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr)};
    if (!vx || !vd || vx->major_version < 2) return;
    const xcb_xfixes_region_t region = xcb_generate_id(c_);
    const xcb_damage_damage_t dano = xcb_generate_id(c_);
    xcb_generic_error_t* e1 = xcb_request_check(c_, xcb_xfixes_create_region_checked(c_, region, 0, nullptr));
    xcb_generic_error_t* e2 =
        e1 ? nullptr
           : xcb_request_check(c_,
                               xcb_damage_create_checked(c_, dano, raiz_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
    const bool bien = !e1 && !e2;
    std::free(e1);
    std::free(e2);
    if (!bien) return;
    region_ = region;
    dano_ = dano;
    evento_dano_ = d->first_event;
    danos_leidos_ = false;
    danado_ = false;
    sin_danos_seguidos_ = 0;
  }

  void desconectar() {
    liberar_shm();
    dano_ = 0;
    lista_valida_ = false;
    if (c_) xcb_disconnect(c_);
    c_ = nullptr;
  }

  // A broken connection is dropped, so that the next call connects again.
  void comprobar_conexion() {
    if (c_ && xcb_connection_has_error(c_)) desconectar();
  }

  // The monitors as their parts on the screen, whose current size is read with them: a monitor
  // may reach past the screen's edge (set by hand, or left so when the resolution went down), and
  // only its part on the screen can be grabbed. One wholly off the screen is left out, as if gone;
  // when all are, the whole screen is the one monitor, as without RandR 1.5.
  std::vector<std::pair<IdMonitor, HechosMonitor>> leer_monitores() {
    std::vector<std::pair<IdMonitor, HechosMonitor>> v;
    if (!c_) return v;
    const xcb_get_geometry_cookie_t geometria = xcb_get_geometry(c_, raiz_);
    xcb_randr_get_monitors_cookie_t lista{};
    if (randr15_) lista = xcb_randr_get_monitors(c_, raiz_, 1);
    xcb_generic_error_t* e = nullptr;
    RespuestaXcb<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(c_, geometria, &e)};
    std::free(e);
    if (g) {
      ancho_raiz_ = g->width;
      alto_raiz_ = g->height;
    }
    const HechosMonitor pantalla{0, 0, ancho_raiz_, alto_raiz_, true};
    if (!randr15_) {
      comprobar_conexion();
      if (c_) v.push_back({ID_RAIZ, pantalla});
      return v;
    }
    e = nullptr;
    RespuestaXcb<xcb_randr_get_monitors_reply_t> r{xcb_randr_get_monitors_reply(c_, lista, &e)};
    std::free(e);
    comprobar_conexion();
    if (!r) return v;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t* m = it.data;
      const std::int64_t x0 = std::max<std::int64_t>(m->x, 0), y0 = std::max<std::int64_t>(m->y, 0);
      const std::int64_t x1 = std::min<std::int64_t>(std::int64_t(m->x) + m->width, ancho_raiz_);
      const std::int64_t y1 = std::min<std::int64_t>(std::int64_t(m->y) + m->height, alto_raiz_);
      if (x0 >= x1 || y0 >= y1) continue;
      v.push_back(
          {IdMonitor(m->name), HechosMonitor{std::int32_t(x0), std::int32_t(y0), std::uint32_t(x1 - x0),
                                             std::uint32_t(y1 - y0), m->primary != 0}});
    }
    if (v.empty() && xcb_randr_get_monitors_monitors_length(r.get()) > 0) v.push_back({ID_RAIZ, pantalla});
    return v;
  }

  // ---- MIT-SHM ----

  bool preparar_shm(std::size_t bytes) {
    if (shm_listo_ && shm_tam_ >= bytes) return true;
    liberar_shm();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_shm_id);
    if (!ext || !ext->present) {
      abandonar_shm("el servidor no la ofrece");
      return false;
    }
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
      abandonar_shm(fmt::format("shmget: {}", std::strerror(errno)));
      return false;
    }
    void* p = ::shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
      ::shmctl(id, IPC_RMID, nullptr);
      abandonar_shm(fmt::format("shmat: {}", std::strerror(errno)));
      return false;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(c_);
    xcb_generic_error_t* e = xcb_request_check(c_, xcb_shm_attach_checked(c_, seg, std::uint32_t(id), 0));
    // Removed now: the segment lives until both sides have detached.
    ::shmctl(id, IPC_RMID, nullptr);
    if (e) {
      const std::string t = texto_error_x(e);
      std::free(e);
      ::shmdt(p);
      abandonar_shm(t);
      return false;
    }
    shm_ptr_ = p;
    seg_ = seg;
    shm_tam_ = bytes;
    shm_listo_ = true;
    return true;
  }

  void liberar_shm() {
    if (!shm_listo_) return;
    if (c_ && !xcb_connection_has_error(c_))
      std::free(xcb_request_check(c_, xcb_shm_detach_checked(c_, seg_)));
    ::shmdt(shm_ptr_);
    shm_ptr_ = nullptr;
    shm_tam_ = 0;
    shm_listo_ = false;
  }

  // Plain GetImage from now on; said once, so a slow capture has a visible reason.
  void abandonar_shm(const std::string& motivo) {
    liberar_shm();
    usar_shm_ = false;
    std::fprintf(stderr, "captura: sin memoria compartida de X (MIT-SHM: %s); se usa GetImage, más lento\n",
                 motivo.c_str());
  }

  Resultado<void> capturar_shm(const HechosMonitor& m) {
    xcb_generic_error_t* e = nullptr;
    RespuestaXcb<xcb_shm_get_image_reply_t> r{xcb_shm_get_image_reply(
        c_,
        xcb_shm_get_image(c_, raiz_, std::int16_t(m.x), std::int16_t(m.y), std::uint16_t(m.ancho),
                          std::uint16_t(m.alto), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
        &e)};
    const std::string t = texto_error_x(e);
    std::free(e);
    comprobar_conexion();
    if (!r) return fallo(t);
    return {};
  }

  Resultado<void> capturar_plano(const HechosMonitor& m, ImagenRgba& destino) {
    xcb_generic_error_t* e = nullptr;
    RespuestaXcb<xcb_get_image_reply_t> r{xcb_get_image_reply(
        c_,
        xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, raiz_, std::int16_t(m.x), std::int16_t(m.y),
                      std::uint16_t(m.ancho), std::uint16_t(m.alto), ~0u),
        &e)};
    const std::string t = texto_error_x(e);
    std::free(e);
    comprobar_conexion();
    if (!r) return fallo(t);
    const std::size_t bytes = std::size_t(m.ancho) * m.alto * 4;
    if (std::size_t(xcb_get_image_data_length(r.get())) < bytes)
      return fallo("la imagen recibida es más corta de lo pedido");
    convertir(xcb_get_image_data(r.get()), m.ancho, m.alto, destino);
    return {};
  }

  // 32-bit pixels of the server's layout to RGBA with alpha 255.
  void convertir(const std::uint8_t* origen, std::uint32_t ancho, std::uint32_t alto,
                 ImagenRgba& destino) const {
    preparar(destino, ancho, alto);
    const std::size_t n = std::size_t(ancho) * alto;
    const int rs = r_.desplazamiento, gs = g_.desplazamiento, bs = b_.desplazamiento;
    std::uint8_t* d = destino.pixeles.data();
    if (lsb_) {
      for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t p;
        std::memcpy(&p, origen + i * 4, 4);
        const std::uint32_t q =
            ((p >> rs) & 0xff) | (((p >> gs) & 0xff) << 8) | (((p >> bs) & 0xff) << 16) | 0xff000000u;
        std::memcpy(d + i * 4, &q, 4);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t p;
        std::memcpy(&p, origen + i * 4, 4);
        p = __builtin_bswap32(p);
        const std::uint32_t q =
            ((p >> rs) & 0xff) | (((p >> gs) & 0xff) << 8) | (((p >> bs) & 0xff) << 16) | 0xff000000u;
        std::memcpy(d + i * 4, &q, 4);
      }
    }
  }

  std::string display_;
  bool usar_shm_;
  bool usar_danos_;
  xcb_damage_damage_t dano_ = 0;  // 0: no damage tracking on this connection
  xcb_xfixes_region_t region_ = 0;
  bool danos_leidos_ = false;
  std::uint8_t evento_dano_ = 0;
  bool danado_ = false;  // a damage report came since the region was last emptied
  // Calls in a row that found nothing drawn; from LLAMADAS_HASTA_ESCUCHAR on, only a report
  // makes the region be asked for.
  static constexpr int LLAMADAS_HASTA_ESCUCHAR = 20;
  int sin_danos_seguidos_ = 0;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t raiz_ = 0;
  std::uint32_t ancho_raiz_ = 0, alto_raiz_ = 0;
  int profundidad_ = 0, bpp_ = 0;
  bool lsb_ = true;
  bool formato_valido_ = false;
  Canal r_, g_, b_;
  bool randr15_ = false;
  std::uint8_t evento_randr_ = 0;
  // The monitors as last read; valid until the server reports a change.
  std::vector<std::pair<IdMonitor, HechosMonitor>> lista_;
  bool lista_valida_ = false;
  bool shm_listo_ = false;
  void* shm_ptr_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  std::size_t shm_tam_ = 0;
};

}  // namespace

std::unique_ptr<FuenteCaptura> abrir_fuente_x11(std::string display, bool usar_shm, bool usar_danos) {
  return std::make_unique<FuenteX11>(std::move(display), usar_shm, usar_danos);
}

}  // namespace kv::captura
