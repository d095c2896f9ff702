/*
 * Computes the size a captured monitor picture ends up at, and performs the two shrinking steps on
 * its pixels. tamano_final chains the arithmetic: factor_para_tecnico picks a box factor from the
 * texture limit and the pixel cap, tamano_caja applies it, and tamano_resolucion then narrows to
 * the effective chosen width. reducir_caja and redimensionar_triangulo carry out those same two
 * steps on pixels, each sizing its destination through preparar. The triangle resize builds
 * fixed-point weight tables once per axis before filtering.
 */
#include "captura/escala.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "captura/cuadro.h"

namespace kv::captura {

std::uint32_t resolucion_efectiva(std::uint32_t elegida) {
  // With 0 kept as automatic, a choice of 320 becomes 640 and 10000 becomes 7680; values already
  // in range pass through.
  return elegida == 0 ? 0 : std::clamp<std::uint32_t>(elegida, 640, 7680);
}

std::uint32_t factor_caja(std::uint32_t ancho, std::uint32_t alto, std::uint32_t limite) {
  const std::uint64_t mayor = std::max(ancho, alto);
  // Ceiling division done in 64 bits, so mayor + limite cannot wrap: 5120 × 1440 with limite 4096
  // gives (5120 + 4095) / 4096 = 2. limite must be nonzero, and the result is below 1 only when
  // both sides are 0.
  const std::uint64_t f = (mayor + limite - 1) / limite;
  return f < 1 ? 1 : static_cast<std::uint32_t>(f);
}

std::pair<std::uint32_t, std::uint32_t> tamano_caja(std::uint32_t ancho, std::uint32_t alto,
                                                    std::uint32_t f) {
  if (f <= 1) return {ancho, alto};
  // Truncating division: 1921 wide by 2 gives 960, dropping the odd column, which matches the
  // whole blocks that reducir_caja averages.
  return {std::max<std::uint32_t>(1, ancho / f), std::max<std::uint32_t>(1, alto / f)};
}

std::uint32_t factor_para_tecnico(std::uint32_t ancho, std::uint32_t alto, std::uint32_t textura_max) {
  // Starts from the factor that fits the side limit, then raises it one step at a time until the
  // box-reduced area also fits MAX_PIXELES_IMAGEN; each step shrinks both sides toward 1 × 1.
  std::uint32_t f = factor_caja(ancho, alto, lado_maximo_aceptado(textura_max));
  for (;;) {
    const auto [w, h] = tamano_caja(ancho, alto, f);
    if (std::uint64_t(w) * h <= MAX_PIXELES_IMAGEN) return f;
    ++f;
  }
}

std::pair<std::uint32_t, std::uint32_t> tamano_resolucion(std::uint32_t ancho, std::uint32_t alto,
                                                          std::uint32_t resolucion) {
  // Only narrows: a resolution equal to or above the width leaves the picture as it is.
  if (resolucion == 0 || resolucion >= ancho) return {ancho, alto};
  // Height keeps the aspect ratio and is multiplied in 64 bits before dividing: 2560 × 1440 at
  // 1920 gives 1920 × 1440 / 2560 = 1080.
  const std::uint64_t h = std::uint64_t(resolucion) * alto / ancho;
  return {resolucion, static_cast<std::uint32_t>(std::max<std::uint64_t>(1, h))};
}

std::pair<std::uint32_t, std::uint32_t> tamano_final(std::uint32_t ancho, std::uint32_t alto,
                                                     std::uint32_t textura_max,
                                                     std::uint32_t resolucion_elegida) {
  // The box step comes first, so the chosen resolution is compared against the already reduced
  // width.
  auto [w, h] = tamano_caja(ancho, alto, factor_para_tecnico(ancho, alto, textura_max));
  return tamano_resolucion(w, h, resolucion_efectiva(resolucion_elegida));
}

void preparar(ImagenRgba& imagen, std::uint32_t ancho, std::uint32_t alto) {
  imagen.ancho = ancho;
  imagen.alto = alto;
  // resize keeps the existing capacity, so a destination reused across frames of the same size
  // does not reallocate.
  imagen.pixeles.resize(std::size_t(ancho) * alto * 4);
}

void reducir_caja(const ImagenRgba& origen, std::uint32_t f, ImagenRgba& destino) {
  const auto [w, h] = tamano_caja(origen.ancho, origen.alto, f);
  preparar(destino, w, h);
  // A block is f wide, or the whole side where the side is shorter than f.
  const std::uint32_t bx = origen.ancho / f == 0 ? origen.ancho : f;
  const std::uint32_t by = origen.alto / f == 0 ? origen.alto : f;
  const std::uint32_t n = bx * by;
  // Averages by shift when the block count is a power of two: f = 2 gives n = 4 and a shift of 2,
  // while f = 3 gives n = 9 and a real division.
  const bool potencia = (n & (n - 1)) == 0;
  const int desplazamiento = std::countr_zero(n);
  // The block's rows are summed column by column first (a loop the compiler vectorises), then
  // each block's columns.
  const std::size_t usados = std::size_t(w) * bx * 4;
  std::vector<std::uint32_t> columnas(usados);
  const std::size_t paso = std::size_t(origen.ancho) * 4;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint32_t* c = columnas.data();
    // Block row y starts by source rows down; its first row initialises the sums, so the buffer
    // needs no clearing between block rows.
    const std::uint8_t* fila = origen.pixeles.data() + std::size_t(y) * by * paso;
    for (std::size_t i = 0; i < usados; ++i) c[i] = fila[i];
    for (std::uint32_t fy = 1; fy < by; ++fy) {
      fila += paso;
      for (std::size_t i = 0; i < usados; ++i) c[i] += fila[i];
    }
    std::uint8_t* d = destino.pixeles.data() + std::size_t(y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x, d += 4) {
      const std::uint32_t* p = c + std::size_t(x) * bx * 4;
      std::uint32_t r = 0, g = 0, b = 0;
      for (std::uint32_t fx = 0; fx < bx; ++fx, p += 4) {
        r += p[0];
        g += p[1];
        b += p[2];
      }
      // The sums fit in 32 bits with room to spare, since a block of n pixels adds at most n × 255
      // per channel.
      if (potencia) {
        d[0] = static_cast<std::uint8_t>(r >> desplazamiento);
        d[1] = static_cast<std::uint8_t>(g >> desplazamiento);
        d[2] = static_cast<std::uint8_t>(b >> desplazamiento);
      } else {
        d[0] = static_cast<std::uint8_t>(r / n);
        d[1] = static_cast<std::uint8_t>(g / n);
        d[2] = static_cast<std::uint8_t>(b / n);
      }
      d[3] = 255;
    }
  }
}

namespace {

constexpr int kBits = 14;
// Weights are fixed point with 14 fractional bits, so kUno = 16384 stands for a weight of 1.
constexpr std::int32_t kUno = 1 << kBits;

// For each destination sample: its first source sample and the fixed-point weights of the
// source samples from there on (summing to kUno).
struct Pesos {
  std::vector<std::uint32_t> inicio;
  std::vector<std::uint32_t> desde;  // offset of each sample's weights in `w`
  std::vector<std::uint32_t> cuenta;
  std::vector<std::int32_t> w;
};

Pesos calcular_pesos(std::uint32_t origen, std::uint32_t destino) {
  Pesos p;
  p.inicio.resize(destino);
  p.desde.resize(destino);
  p.cuenta.resize(destino);
  const double razon = double(origen) / double(destino);
  // When reducing, the triangle widens to razon samples so every source sample weighs in; when
  // enlarging, it stays one sample wide.
  const double escala = std::max(razon, 1.0);  // the filter's reach widens with the reduction
  const double alcance = escala;               // the triangle reaches one sample, scaled
  std::vector<double> tmp;
  for (std::uint32_t i = 0; i < destino; ++i) {
    const double centro = (double(i) + 0.5) * razon;
    // For 1920 → 1280, razon = 1.5: sample 0 has centro 0.75 and taps 0 … 2 with raw weights
    // 0.833, 0.5 and 0, normalised to 10240, 6144 and 0 out of 16384. A tap with weight 0 is still
    // kept.
    const auto izq = static_cast<std::int64_t>(std::max(0.0, std::floor(centro - alcance)));
    const auto der = static_cast<std::int64_t>(std::min(double(origen), std::ceil(centro + alcance)));
    tmp.clear();
    double total = 0;
    for (std::int64_t k = izq; k < der; ++k) {
      const double t = (double(k) + 0.5 - centro) / escala;
      const double v = std::max(0.0, 1.0 - std::abs(t));
      tmp.push_back(v);
      total += v;
    }
    if (tmp.empty() || total <= 0) {  // cannot happen for sane sizes; keep the nearest sample
      const auto k = static_cast<std::int64_t>(std::min(double(origen - 1), std::floor(centro)));
      p.inicio[i] = static_cast<std::uint32_t>(k);
      p.desde[i] = static_cast<std::uint32_t>(p.w.size());
      p.cuenta[i] = 1;
      p.w.push_back(kUno);
      continue;
    }
    p.inicio[i] = static_cast<std::uint32_t>(izq);
    p.desde[i] = static_cast<std::uint32_t>(p.w.size());
    p.cuenta[i] = static_cast<std::uint32_t>(tmp.size());
    std::int32_t suma = 0;
    std::size_t mayor = 0;
    for (std::size_t k = 0; k < tmp.size(); ++k) {
      const auto q = static_cast<std::int32_t>(std::lround(tmp[k] / total * kUno));
      p.w.push_back(q);
      suma += q;
      if (tmp[k] > tmp[mayor]) mayor = k;
    }
    // lround can leave the sum off kUno; putting the difference on the largest tap makes each
    // sample's weights sum exactly to kUno, so a flat colour stays flat.
    p.w[p.desde[i] + mayor] += kUno - suma;  // rounding goes to the heaviest tap
  }
  return p;
}

inline std::uint8_t saturar(std::int32_t v) {
  // Adds half of kUno before shifting, which rounds to nearest: 10240 × 200 + 6144 × 100 = 2662400
  // becomes (2662400 + 8192) >> 14 = 163. The clamp then keeps the channel in 0 … 255.
  v = (v + (kUno / 2)) >> kBits;
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

}  // namespace

void redimensionar_triangulo(const ImagenRgba& origen, std::uint32_t ancho, std::uint32_t alto,
                             ImagenRgba& destino) {
  const Pesos ph = calcular_pesos(origen.ancho, ancho);
  const Pesos pv = calcular_pesos(origen.alto, alto);
  // Horizontal pass into an intermediate picture of ancho × origen.alto.
  std::vector<std::uint8_t> medio(std::size_t(ancho) * origen.alto * 4);
  // Intermediate rows are rounded back to bytes, so the vertical pass reads 8-bit samples just as
  // the horizontal one does.
  for (std::uint32_t y = 0; y < origen.alto; ++y) {
    const std::uint8_t* fila = origen.pixeles.data() + std::size_t(y) * origen.ancho * 4;
    std::uint8_t* d = medio.data() + std::size_t(y) * ancho * 4;
    for (std::uint32_t x = 0; x < ancho; ++x, d += 4) {
      const std::uint8_t* p = fila + std::size_t(ph.inicio[x]) * 4;
      const std::int32_t* w = ph.w.data() + ph.desde[x];
      std::int32_t r = 0, g = 0, b = 0;
      for (std::uint32_t k = 0; k < ph.cuenta[x]; ++k, p += 4) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
      }
      d[0] = saturar(r);
      d[1] = saturar(g);
      d[2] = saturar(b);
      d[3] = 255;
    }
  }
  // Vertical pass, one destination row at a time, accumulating whole source rows.
  preparar(destino, ancho, alto);
  const std::size_t n = std::size_t(ancho) * 4;
  std::vector<std::int32_t> acc(n);
  for (std::uint32_t y = 0; y < alto; ++y) {
    // acc is reused for every destination row, so it has to be cleared first.
    std::fill(acc.begin(), acc.end(), 0);
    const std::int32_t* w = pv.w.data() + pv.desde[y];
    for (std::uint32_t k = 0; k < pv.cuenta[y]; ++k) {
      // Row indices stay below origen.alto because calcular_pesos caps each reach at the source
      // size.
      const std::uint8_t* fila = medio.data() + std::size_t(pv.inicio[y] + k) * n;
      const std::int32_t peso = w[k];
      std::int32_t* a = acc.data();
      // Alpha is accumulated along with the colours because this loop runs over all four bytes; it
      // is replaced by 255 below.
      for (std::size_t i = 0; i < n; ++i) a[i] += peso * fila[i];
    }
    std::uint8_t* d = destino.pixeles.data() + std::size_t(y) * n;
    for (std::size_t i = 0; i < n; i += 4) {
      d[i] = saturar(acc[i]);
      d[i + 1] = saturar(acc[i + 1]);
      d[i + 2] = saturar(acc[i + 2]);
      d[i + 3] = 255;
    }
  }
}

}  // namespace kv::captura
