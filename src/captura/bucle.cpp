#include "captura/bucle.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "base/area_captura.h"
#include "base/panico.h"
#include "captura/escala.h"

namespace kv::captura {

// ---- Queue ------------------------------------------------------------------------------------

std::pair<EmisorCuadros, ReceptorCuadros> cola_cuadros() {
  auto s = std::make_shared<detail::EstadoColaCuadros>();
  return {EmisorCuadros(s), ReceptorCuadros(s)};
}

EmisorCuadros& EmisorCuadros::operator=(EmisorCuadros&& o) noexcept {
  if (this != &o) {
    soltar();
    s_ = std::move(o.s_);
  }
  return *this;
}

// The state is released after the lock: this end may hold its last reference.
void EmisorCuadros::soltar() {
  if (!s_) return;
  const auto s = std::move(s_);
  std::lock_guard l(s->m);
  s->emisor_vivo = false;
  s->despertar_bloqueado();
}

bool EmisorCuadros::poner(Cuadro c) {
  if (!s_) return false;
  s_->esperar_bloqueando([&] { return !s_->hueco || !s_->receptor_vivo; });
  std::lock_guard l(s_->m);
  if (!s_->receptor_vivo) return false;
  s_->hueco.emplace(std::move(c));
  s_->despertar_bloqueado();
  return true;
}

ReceptorCuadros& ReceptorCuadros::operator=(ReceptorCuadros&& o) noexcept {
  if (this != &o) {
    soltar();
    s_ = std::move(o.s_);
  }
  return *this;
}

// The state is released after the lock: this end may hold its last reference.
void ReceptorCuadros::soltar() {
  if (!s_) return;
  const auto s = std::move(s_);
  std::lock_guard l(s->m);
  s->receptor_vivo = false;
  s->hueco.reset();
  s->despertar_bloqueado();
}

bool EmisorCuadros::abierta() const {
  if (!s_) return false;
  std::lock_guard l(s_->m);
  return s_->receptor_vivo;
}

bool EmisorCuadros::esperar_pedido(std::chrono::steady_clock::duration limite) {
  if (!s_) return false;
  s_->esperar_bloqueando([&] { return (s_->pedido && !s_->hueco) || !s_->receptor_vivo; }, limite);
  std::lock_guard l(s_->m);
  return s_->pedido && !s_->hueco && s_->receptor_vivo;
}

Tarea<std::optional<Cuadro>> ReceptorCuadros::tomar() {
  auto s = s_;
  {
    std::lock_guard l(s->m);
    s->pedido = true;
    s->despertar_bloqueado();
  }
  co_await s->esperar([&] { return s->hueco.has_value() || !s->emisor_vivo; });
  std::lock_guard l(s->m);
  s->pedido = false;
  std::optional<Cuadro> c = std::exchange(s->hueco, std::nullopt);
  s->despertar_bloqueado();
  co_return c;
}

std::optional<Cuadro> ReceptorCuadros::tomar_bloqueando(Reloj::duration limite) {
  {
    std::lock_guard l(s_->m);
    s_->pedido = true;
    s_->despertar_bloqueado();
  }
  s_->esperar_bloqueando([&] { return s_->hueco.has_value() || !s_->emisor_vivo; }, limite);
  std::lock_guard l(s_->m);
  s_->pedido = false;
  std::optional<Cuadro> c = std::exchange(s_->hueco, std::nullopt);
  s_->despertar_bloqueado();
  return c;
}

std::size_t EmisorCuadros::presupuesto() const { return s_ ? s_->presupuesto.load() : 0; }

void ReceptorCuadros::fijar_presupuesto(std::size_t bytes) {
  if (s_) s_->presupuesto = bytes;
}

// ---- Clock ------------------------------------------------------------------------------------

namespace {
class RelojReal final : public RelojCaptura {
 public:
  Instante ahora() override { return std::chrono::steady_clock::now(); }
  void dormir(std::chrono::steady_clock::duration d) override { std::this_thread::sleep_for(d); }
};

std::uint64_t ns(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}
}  // namespace

RelojCaptura& reloj_real() {
  static RelojReal r;
  return r;
}

std::chrono::steady_clock::duration pausa_de_ritmo(std::chrono::steady_clock::duration duracion) {
  if (duracion <= PERIODO_CICLO) return PERIODO_CICLO - duracion;
  return std::chrono::steady_clock::duration::zero();
}

// ---- Cycle ------------------------------------------------------------------------------------

CicloCaptura::CicloCaptura(FuenteCaptura& fuente, const CeldasPantalla& celdas, OpcionesCaptura op,
                           Instante inicio)
    : fuente_(fuente),
      celdas_(celdas),
      op_(std::move(op)),
      codificacion_(op_.hilos ? op_.hilos : hilos_de_codificacion(std::thread::hardware_concurrency())),
      cambios_(inicio),
      ajuste_(inicio) {}

namespace {
// One byte per tile of a `ancho` × `alto` picture, row by row: 1 where a damaged zone of the
// grab lands once the grab is reduced by the box factor `f`.
std::vector<std::uint8_t> mosaicos_danados(const std::vector<Zona>& zonas, std::uint32_t f,
                                           std::uint32_t ancho, std::uint32_t alto) {
  const std::uint32_t columnas = (ancho + LADO_MOSAICO - 1) / LADO_MOSAICO;
  const std::uint32_t filas = (alto + LADO_MOSAICO - 1) / LADO_MOSAICO;
  std::vector<std::uint8_t> m(std::size_t(columnas) * filas, 0);
  for (const Zona& z : zonas) {
    if (z.ancho == 0 || z.alto == 0) continue;
    const std::uint32_t x0 = z.x / f, y0 = z.y / f;
    const std::uint32_t x1 = std::min(ancho, (z.x + z.ancho - 1) / f + 1),
                        y1 = std::min(alto, (z.y + z.alto - 1) / f + 1);
    if (x0 >= x1 || y0 >= y1) continue;
    for (std::uint32_t fy = y0 / LADO_MOSAICO; fy <= (y1 - 1) / LADO_MOSAICO; ++fy)
      for (std::uint32_t cx = x0 / LADO_MOSAICO; cx <= (x1 - 1) / LADO_MOSAICO; ++cx)
        m[std::size_t(fy) * columnas + cx] = 1;
  }
  return m;
}
}  // namespace

Resultado<std::optional<Cuadro>> CicloCaptura::ejecutar(Instante ahora, std::size_t presupuesto) {
  using Reloj = std::chrono::steady_clock;
  EstadisticasCaptura* est = op_.estadisticas.get();

  // 2–3: the cells. A new screen index makes this cycle send a full frame.
  const std::size_t indice = celdas_.pantalla_elegida.load();
  bool olvidar_previa = false;
  if (indice != indice_) olvidar_previa = true;
  const std::uint32_t resolucion = resolucion_efectiva(celdas_.resolucion_elegida.load());
  // The picture's size step for the link.
  const std::size_t nivel = ajuste_.nivel(ahora, presupuesto);
  const NivelImagen paso = NIVELES_IMAGEN[nivel];

  // 4–5: the monitor list, refreshed after more than 5 s, and at once when the chosen monitor
  // is gone or its grab fails as it changes: the monitor set changed (for example one monitor now
  // spans the whole desktop), and the picture goes on with the monitor now at that place.
  const bool vencida = monitores_.empty() || !refresco_ || ahora - *refresco_ > REFRESCO_MONITORES;
  auto refrescar = [&] {
    monitores_ = list_monitors(fuente_);
    refresco_ = ahora;
  };
  if (vencida) refrescar();
  // 6–7: the chosen monitor's facts (read again from a new list when it is gone) and its picture.
  IdMonitor monitor{};
  std::optional<HechosMonitor> hechos;
  auto elegir = [&](bool refrescada) -> Resultado<void> {
    for (;; refrescada = true) {
      if (monitores_.empty()) return fallo("no hay pantalla que capturar");
      monitor = monitores_[std::min(indice, monitores_.size() - 1)];
      hechos = fuente_.hechos(monitor);
      if (hechos) return {};
      if (refrescada)
        return std::unexpected(capture_error(Error("no se pudieron leer los datos del monitor")));
      refrescar();
    }
  };
  if (auto r = elegir(vencida); !r) return std::unexpected(r.error());
  // What was drawn since the last grab, asked before this one. It counts only against a
  // reference that is that grab's picture, of the same monitor under the same settings.
  const std::optional<std::vector<Zona>> danos = fuente_.danos(*hechos);
  if (!danos || !danos->empty()) ultimo_dano_ = ahora;
  const bool misma_referencia = base_valida_ && hay_previa_ && !olvidar_previa && monitor == monitor_base_ &&
                                *hechos == hechos_base_ && resolucion == resolucion_base_;
  // A picture of another size goes whole, so the step's size is taken only when the picture
  // goes whole or most of it changes anyway, or once nothing has moved for a while; small
  // changes keep the size they have (at the step's quality).
  std::uint32_t divisor = divisor_base_;
  if (paso.divisor != divisor_base_) {
    std::uint64_t dibujado = 0;
    if (danos)
      for (const Zona& z : *danos) dibujado += std::uint64_t(z.ancho) * z.alto;
    const bool grande = !danos || dibujado * 2 >= std::uint64_t(hechos->ancho) * hechos->alto;
    const bool quieta = danos && ahora - ultimo_dano_ >= ESPERA_PARA_CRECER;
    if (!misma_referencia || grande || quieta) divisor = paso.divisor;
  }
  bool misma_base = danos && misma_referencia && divisor == divisor_base_;
  // Nothing drawn: no grab and no comparison; only the refinement may be due.
  const bool sin_danos = misma_base && danos->empty();
  ImagenRgba* final = &previa_;
  bool igual_a_la_anterior = true;
  std::uint32_t f = 1;
  std::uint32_t ancho_captura = previa_.ancho, alto_captura = previa_.alto;
  auto t = Reloj::now();
  if (!sin_danos) {
    base_valida_ = false;
    auto r = fuente_.capturar(*hechos, captura_);
    // Refused because the monitor changed meanwhile (the screen shrank under it, say): the list is
    // read again at once and the monitor now at the chosen place is grabbed, whole, in this cycle.
    if (!r && fuente_.hechos(monitor) != hechos) {
      refrescar();
      if (auto e = elegir(true); !e) return std::unexpected(e.error());
      misma_base = false;
      divisor = paso.divisor;
      r = fuente_.capturar(*hechos, captura_);
    }
    if (!r) return std::unexpected(capture_error(r.error()));
    if (est) {
      est->ns_captura += ns(Reloj::now() - t);
      ++est->tomas;
    }
    ancho_captura = captura_.ancho;
    alto_captura = captura_.alto;
    // From here on the cycle cannot fail: the index is taken.
    if (olvidar_previa) hay_previa_ = false;
    indice_ = indice;
    base_valida_ = true;
    monitor_base_ = monitor;
    hechos_base_ = *hechos;
    resolucion_base_ = resolucion;
    divisor_base_ = divisor;

    // 8: scaling. A scaled picture is made only when the grab differs from the previous grab
    // under the same settings: an identical grab scales to the same picture, which is already
    // the reference.
    f = factor_para_tecnico(captura_.ancho, captura_.alto, op_.textura_max) * divisor;
    const auto [cw, ch] = tamano_caja(captura_.ancho, captura_.alto, f);
    const bool escalada = f > 1 || tamano_resolucion(cw, ch, resolucion).first != cw;
    t = Reloj::now();
    igual_a_la_anterior = escalada && hay_previa_ && cruda_previa_ && f == f_previo_ &&
                          resolucion == resolucion_previa_ && captura_.ancho == captura_previa_.ancho &&
                          captura_.alto == captura_previa_.alto &&
                          captura_.pixeles == captura_previa_.pixeles;
    if (est) est->ns_cambios += ns(Reloj::now() - t);
    final = &captura_;
    if (igual_a_la_anterior) {
      final = &previa_;
    } else {
      t = Reloj::now();
      if (f > 1) {
        reducir_caja(captura_, f, reducida_);
        final = &reducida_;
      }
      if (est) est->ns_reduccion += ns(Reloj::now() - t);
      t = Reloj::now();
      const auto [rw, rh] = tamano_resolucion(final->ancho, final->alto, resolucion);
      if (rw != final->ancho) {
        redimensionar_triangulo(*final, rw, rh, redimensionada_);
        final = &redimensionada_;
      }
      if (est) est->ns_redimension += ns(Reloj::now() - t);
    }
    if (escalada) {
      std::swap(captura_, captura_previa_);
      cruda_previa_ = true;
      f_previo_ = f;
      resolucion_previa_ = resolucion;
    } else {
      cruda_previa_ = false;
    }
  }

  // 9: the captured area, for the input thread.
  const std::uint32_t ancho_monitor = hechos->ancho ? hechos->ancho : ancho_captura;
  const std::uint32_t alto_monitor = hechos->alto ? hechos->alto : alto_captura;
  publicar_area_capturada(AreaCaptura{hechos->x, hechos->y, ancho_monitor, alto_monitor});

  // 10: the change test, only on the tiles that the damage reaches when the picture is the
  // grab itself or its box mean (a pixel then lands in one tile only).
  t = Reloj::now();
  std::vector<std::uint8_t> mascara;
  const bool por_danos = misma_base && final != &previa_ && final != &redimensionada_;
  if (por_danos) mascara = mosaicos_danados(*danos, f, final->ancho, final->alto);
  auto lista = igual_a_la_anterior ? cambios_.quieta(ahora)
                                   : cambios_.probar(*final, hay_previa_ ? &previa_ : nullptr, ahora,
                                                     por_danos ? &mascara : nullptr);
  if (est) est->ns_cambios += ns(Reloj::now() - t);
  if (!lista) return std::optional<Cuadro>();

  // 11: coding.
  t = Reloj::now();
  std::uint64_t cpu_trabajadores = 0;
  Cuadro cuadro;
  const bool movimiento = lista->calidad != CALIDAD_REFINADA;
  // A whole picture sent because there was none of its size before says nothing of how much
  // the screen moves: only frames of changed tiles weigh against the link.
  const bool entero = !hay_previa_ || previa_.ancho != final->ancho || previa_.alto != final->alto;
  cuadro.mosaicos = codificacion_.codificar(*final, lista->posiciones,
                                            movimiento ? paso.calidad : lista->calidad, &cpu_trabajadores);
  if (est) {
    est->ns_codificacion += ns(Reloj::now() - t);
    est->cpu_ns += cpu_trabajadores;
  }
  cuadro.ancho = final->ancho;
  cuadro.alto = final->alto;
  if (movimiento && !entero) {
    std::size_t bytes = 0;
    for (const Mosaico& m : cuadro.mosaicos) bytes += m.jpeg.size();
    ajuste_.anotar(bytes, ahora);
  }

  // 12: the picture becomes the reference (buffers are swapped, never reallocated).
  if (final != &previa_) std::swap(previa_, *final);
  hay_previa_ = true;

  // 13: the pointer, as fractions of the monitor, only when on it.
  if (auto p = fuente_.puntero()) {
    const float fx = float(p->first - hechos->x) / float(ancho_monitor);
    const float fy = float(p->second - hechos->y) / float(alto_monitor);
    if (fx >= 0.0f && fx <= 1.0f && fy >= 0.0f && fy <= 1.0f) cuadro.cursor = std::pair{fx, fy};
  }
  if (est) {
    ++est->cuadros;
    est->suma_niveles += nivel;
    est->mosaicos += cuadro.mosaicos.size();
  }
  return std::optional<Cuadro>(std::move(cuadro));
}

// ---- Loop -------------------------------------------------------------------------------------

void capture_loop(std::shared_ptr<CeldasPantalla> celdas, EmisorCuadros cola, AbrirFuente abrir,
                  OpcionesCaptura op, RelojCaptura& reloj, DecirFallo decir) {
  con_captura("captura", [&] {
    std::unique_ptr<FuenteCaptura> fuente = abrir();
    if (!fuente) return;
    auto est = op.estadisticas;
    CicloCaptura ciclo(*fuente, *celdas, std::move(op), reloj.ahora());
    // The failure said last, forgotten at the next cycle that works: a cause that stays is said
    // once, not twice a second.
    std::optional<std::string> dicho;
    while (!celdas->detener.load() && cola.abierta()) {
      // No grab while the stream is still busy with earlier frames: the next cycle compares
      // with the last picture sent, so its frame carries every change made meanwhile, current.
      const auto t = std::chrono::steady_clock::now();
      const bool pedido = cola.esperar_pedido(PERIODO_CICLO);
      if (est) est->ns_espera_cola += ns(std::chrono::steady_clock::now() - t);
      if (!pedido) continue;
      const std::uint64_t cpu0 = cpu_del_hilo_ns();
      const Instante inicio = reloj.ahora();
      auto r = ciclo.ejecutar(inicio, cola.presupuesto());
      if (est) {
        ++est->ciclos;
        est->cpu_ns += cpu_del_hilo_ns() - cpu0;
      }
      if (!r) {
        if (est) ++est->fallidos;
        std::string texto = r.error().completo();
        if (texto != dicho) {
          if (decir)
            decir(texto);
          else
            std::fprintf(stderr, "%s\n", texto.c_str());
          dicho = std::move(texto);
        }
        reloj.dormir(PAUSA_TRAS_FALLO);
      } else {
        dicho.reset();
        if (*r) {
          if (est && est->anotar_capturas) {
            std::lock_guard l(est->m);
            est->capturas.push_back(inicio);
          }
          if (!cola.poner(std::move(**r))) return;  // the screen stream has ended
        }
      }
      const auto pausa = pausa_de_ritmo(reloj.ahora() - inicio);
      if (pausa > std::chrono::steady_clock::duration::zero()) reloj.dormir(pausa);
    }
  });
}

}  // namespace kv::captura
