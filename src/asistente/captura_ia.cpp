#include "asistente/captura_ia.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace kv {

namespace {

// The weights of one output position of a separable triangle filter: the first source index
// and the normalised weights that follow it. Its reach widens with the reduction ratio, so
// every source pixel contributes.
struct Pesos {
  std::size_t inicio = 0;
  std::vector<float> w;
};

std::vector<Pesos> pesos_triangulo(std::uint32_t origen, std::uint32_t destino) {
  std::vector<Pesos> out(destino);
  const float razon = static_cast<float>(origen) / static_cast<float>(destino);
  const float escala = std::max(razon, 1.0f);
  const float alcance = escala;  // the triangle's support of 1, widened
  for (std::uint32_t x = 0; x < destino; ++x) {
    const float centro = (static_cast<float>(x) + 0.5f) * razon;
    auto izq = static_cast<std::int64_t>(std::floor(centro - alcance));
    izq = std::clamp<std::int64_t>(izq, 0, static_cast<std::int64_t>(origen) - 1);
    auto der = static_cast<std::int64_t>(std::ceil(centro + alcance));
    der = std::clamp<std::int64_t>(der, izq + 1, origen);
    Pesos& p = out[x];
    p.inicio = static_cast<std::size_t>(izq);
    float suma = 0;
    for (std::int64_t i = izq; i < der; ++i) {
      const float d = std::abs((static_cast<float>(i) + 0.5f - centro) / escala);
      const float w = std::max(0.0f, 1.0f - d);
      p.w.push_back(w);
      suma += w;
    }
    if (suma > 0)
      for (float& w : p.w) w /= suma;
  }
  return out;
}

std::uint8_t a_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// RGBA (`ancho` × `alto`) reduced to RGB (`nw` × `nh`): columns first into floats, then rows.
std::vector<std::uint8_t> reducir(const std::vector<std::uint8_t>& rgba, std::uint32_t ancho, std::uint32_t alto,
                                  std::uint32_t nw, std::uint32_t nh) {
  const auto ph = pesos_triangulo(alto, nh);
  const auto pw = pesos_triangulo(ancho, nw);
  std::vector<float> medio(static_cast<std::size_t>(ancho) * nh * 3);
  for (std::uint32_t y = 0; y < nh; ++y) {
    float* fila = medio.data() + static_cast<std::size_t>(y) * ancho * 3;
    for (std::size_t k = 0; k < ph[y].w.size(); ++k) {
      const float w = ph[y].w[k];
      const std::uint8_t* src = rgba.data() + (ph[y].inicio + k) * ancho * 4;
      for (std::uint32_t x = 0; x < ancho; ++x) {
        fila[x * 3 + 0] += w * src[x * 4 + 0];
        fila[x * 3 + 1] += w * src[x * 4 + 1];
        fila[x * 3 + 2] += w * src[x * 4 + 2];
      }
    }
  }
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(nw) * nh * 3);
  for (std::uint32_t y = 0; y < nh; ++y) {
    const float* fila = medio.data() + static_cast<std::size_t>(y) * ancho * 3;
    std::uint8_t* dst = rgb.data() + static_cast<std::size_t>(y) * nw * 3;
    for (std::uint32_t x = 0; x < nw; ++x) {
      float r = 0, g = 0, b = 0;
      const float* s = fila + pw[x].inicio * 3;
      for (std::size_t k = 0; k < pw[x].w.size(); ++k) {
        const float w = pw[x].w[k];
        r += w * s[k * 3 + 0];
        g += w * s[k * 3 + 1];
        b += w * s[k * 3 + 2];
      }
      dst[x * 3 + 0] = a_byte(r);
      dst[x * 3 + 1] = a_byte(g);
      dst[x * 3 + 2] = a_byte(b);
    }
  }
  return rgb;
}

std::optional<std::string> jpeg(const std::uint8_t* pixeles, std::uint32_t ancho, std::uint32_t alto, int formato) {
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return std::nullopt;
  unsigned char* buf = nullptr;
  unsigned long largo = 0;
  const int r = tjCompress2(tj.get(), pixeles, static_cast<int>(ancho), 0, static_cast<int>(alto), formato, &buf, &largo,
                            TJSAMP_444, CALIDAD_JPEG_IA, 0);
  std::unique_ptr<unsigned char, decltype(&tjFree)> guarda(buf, tjFree);
  if (r != 0 || !buf) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(buf), largo);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> assistant_picture_size(std::uint32_t ancho, std::uint32_t alto) {
  const float s = std::min(static_cast<float>(LADO_MAXIMO_IA) / static_cast<float>(std::max(ancho, alto)), 1.0f);
  if (s == 1.0f) return {ancho, alto};
  auto lado = [s](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(static_cast<float>(v) * s)));
  };
  return {lado(ancho), lado(alto)};
}

std::optional<std::string> encode_for_assistant(const ImagenRgba& img) {
  if (img.ancho == 0 || img.alto == 0) return std::nullopt;
  if (img.pixeles.size() != static_cast<std::uint64_t>(img.ancho) * img.alto * 4) return std::nullopt;
  // TurboJPEG takes int sizes; a picture this large is no screen.
  if (img.ancho > 65535 || img.alto > 65535) return std::nullopt;
  const auto [nw, nh] = assistant_picture_size(img.ancho, img.alto);
  if (nw == img.ancho && nh == img.alto) return jpeg(img.pixeles.data(), nw, nh, TJPF_RGBX);
  const std::vector<std::uint8_t> rgb = reducir(img.pixeles, img.ancho, img.alto, nw, nh);
  return jpeg(rgb.data(), nw, nh, TJPF_RGB);
}

std::optional<std::string> capture_for_assistant(const ManejadorEstado& estado) {
  std::shared_ptr<ImagenRemota> fuente;
  {
    GuardaEstado g = lock_state(estado);
    fuente = g->remoto.imagen;
  }
  if (!fuente) return std::nullopt;
  ImagenRgba copia;
  {
    std::lock_guard l(fuente->m);
    if (!fuente->imagen) return std::nullopt;
    copia = *fuente->imagen;
  }
  return encode_for_assistant(copia);
}

}  // namespace kv
