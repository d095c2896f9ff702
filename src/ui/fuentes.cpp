#include "ui/fuentes.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "ui/recursos.h"

namespace kv::ui {
namespace fs = std::filesystem;

Candidatos candidatos_arial(const std::optional<std::string>& windir) {
  Candidatos c;
  if (windir) {
    c.normal.push_back(fs::path(*windir) / "Fonts" / "arial.ttf");
    c.negrita.push_back(fs::path(*windir) / "Fonts" / "arialbd.ttf");
  }
  for (const char* d : {"/System/Library/Fonts/Supplemental", "/Library/Fonts"}) {
    c.normal.push_back(fs::path(d) / "Arial.ttf");
    c.negrita.push_back(fs::path(d) / "Arial Bold.ttf");
  }
  for (const char* d : {"/usr/share/fonts/truetype/msttcorefonts", "/usr/share/fonts/msttcore"}) {
    c.normal.push_back(fs::path(d) / "Arial.ttf");
    c.normal.push_back(fs::path(d) / "arial.ttf");
    c.negrita.push_back(fs::path(d) / "Arial_Bold.ttf");
    c.negrita.push_back(fs::path(d) / "arialbd.ttf");
  }
  return c;
}

namespace {

std::optional<std::vector<std::uint8_t>> leer_entero(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::vector<std::uint8_t> datos((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad() || datos.empty()) return std::nullopt;
  return datos;
}

std::optional<std::vector<std::uint8_t>> primero(const std::vector<fs::path>& lista) {
  for (const auto& p : lista)
    if (auto d = leer_entero(p)) return d;
  return std::nullopt;
}

std::vector<std::uint8_t> copia(std::span<const unsigned char> s) { return {s.begin(), s.end()}; }

// Glyphs drawn into the atlas because no text face has them.
constexpr ImWchar kTriangulos[] = {0x25BE, 0x25B4, 0x25B8};  // ▾ ▴ ▸
// The replacement mark, U+FFFD: neither Arial nor Liberation Sans carries it, and without it
// the toolkit falls back to "?", which reads as a real question mark.
constexpr int kFormaReemplazo = 3;

float saturar(float x) { return std::clamp(x, 0.0f, 1.0f); }

// Distance from (x, y) to the segment from a to b.
float distancia_segmento(float x, float y, ImVec2 a, ImVec2 b) {
  const float dx = b.x - a.x, dy = b.y - a.y;
  const float t = saturar(((x - a.x) * dx + (y - a.y) * dy) / (dx * dx + dy * dy));
  return std::hypot(x - (a.x + t * dx), y - (a.y + t * dy));
}

// Coverage of the replacement mark at (u, v) of its unit square, `lado` pixels wide: a solid
// diamond with a question mark cut out of it.
float cobertura_reemplazo(float u, float v, float lado) {
  const float diamante =
      saturar((0.5f - std::abs(u - 0.5f) - std::abs(v - 0.5f)) * lado / std::sqrt(2.0f) + 0.5f);
  // The question mark: a hook (an arc over the top, from the left round to the lower right),
  // a stem down to the middle, and a dot.
  constexpr float kCx = 0.5f, kCy = 0.39f, kRadio = 0.12f, kMedio = 0.055f;
  constexpr float kPi = 3.14159265f;
  const float angulo = std::atan2(kCy - v, u - kCx);  // counter-clockwise from the right, y up
  const ImVec2 fin_arco(kCx + kRadio * std::cos(-kPi / 3), kCy + kRadio * std::sin(kPi / 3));
  const ImVec2 inicio_arco(kCx + kRadio * std::cos(kPi * 17 / 18), kCy - kRadio * std::sin(kPi * 17 / 18));
  float d = angulo >= -kPi / 3 && angulo <= kPi * 17 / 18
                ? std::abs(std::hypot(u - kCx, v - kCy) - kRadio)
                : std::min(std::hypot(u - fin_arco.x, v - fin_arco.y),
                           std::hypot(u - inicio_arco.x, v - inicio_arco.y));
  d = std::min(d, distancia_segmento(u, v, fin_arco, ImVec2(kCx, 0.56f)));
  d = std::min(d, distancia_segmento(u, v, ImVec2(kCx, 0.56f), ImVec2(kCx, 0.62f)));
  const float trazo = saturar((kMedio - d) * lado + 0.5f);
  const float punto = saturar((0.06f - std::hypot(u - kCx, v - 0.75f)) * lado + 0.5f);
  return diamante * (1.0f - std::max(trazo, punto));
}

constexpr float kTamanosTexto[] = {11.0f, 11.5f, 12.0f, 12.5f, 13.0f, 13.5f,
                                   14.0f, 14.5f, 15.0f, 16.0f, 18.0f, 20.0f};
constexpr float kTamanosNegrita[] = {11.5f, 13.0f, 13.5f, 14.5f, 15.0f, 16.0f, 18.0f,
                                     19.0f, 20.0f, 22.0f, 24.0f, 28.0f, 34.0f};
constexpr float kTamanosIconos[] = {13.0f, 13.5f, 15.0f, 16.0f, 17.0f, 18.0f, 19.0f, 20.0f};

}  // namespace

Caras elegir_caras(const Candidatos& c) {
  auto n = primero(c.normal);
  auto b = primero(c.negrita);
  if (n && b) return {std::move(*n), std::move(*b), true};
  return {copia(recursos::fuente_normal()), copia(recursos::fuente_negrita()), false};
}

const ImWchar* rangos_texto() {
  static const ImWchar rangos[] = {
      0x0020, 0x00FF,  // Basic Latin, Latin-1 (¿ ñ ·)
      0x0100, 0x017F,  // Latin Extended-A
      0x2010, 0x2027,  // dashes, quotes, bullet, ellipsis (— …)
      0x2030, 0x203A,  // per mille, angle quotes
      0x20AC, 0x20AC,  // euro
      0x2190, 0x2193,  // arrows (→)
      0x2212, 0x2212,  // minus sign
      0,
  };
  return rangos;
}

void Fuentes::cargar(ImFontAtlas& atlas, Caras caras) {
  caras_ = std::move(caras);
  tabla_.clear();
  dibujados_.clear();
  static const ImWchar rangos_iconos[] = {0xE036, 0xEC54, 0};
  auto iconos = recursos::fuente_iconos();

  auto agregar = [&](int familia, std::vector<std::uint8_t>* cara, float tam) {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    cfg.OversampleH = 2;
    ImFont* f = nullptr;
    if (cara) {
      f = atlas.AddFontFromMemoryTTF(cara->data(), int(cara->size()), tam, &cfg, rangos_texto());
      ImFontConfig merge;
      merge.FontDataOwnedByAtlas = false;
      merge.MergeMode = true;
      merge.GlyphMinAdvanceX = tam;
      atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(iconos.data()), int(iconos.size()), tam, &merge,
                                 rangos_iconos);
      for (int i = 0; i < 3; ++i) {
        // Small triangles sitting on the x-height, like the arrows of a drop-down.
        const int w = int(std::lround(tam * 0.5f)) | 1;
        const int h = i == 2 ? w : int(std::lround(tam * 0.3f));
        const int r =
            atlas.AddCustomRectFontGlyph(f, kTriangulos[i], i == 2 ? h : w, i == 2 ? w : h,
                                         float(i == 2 ? h : w) + 2, ImVec2(1, std::round(tam * 0.42f)));
        dibujados_.push_back({f, r, i});
      }
      // The mark as tall as a capital letter and a little more, centred on the capitals.
      const int lado = int(std::lround(tam * 0.78f)) | 1;
      const int r = atlas.AddCustomRectFontGlyph(f, ImWchar(0xFFFD), lado, lado, float(lado) + 2,
                                                 ImVec2(1, std::round(tam * 0.5f - float(lado) / 2)));
      dibujados_.push_back({f, r, kFormaReemplazo});
    } else {
      f = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(iconos.data()), int(iconos.size()), tam, &cfg,
                                     rangos_iconos);
    }
    tabla_[{familia, tam}] = f;
  };
  // The first font added is ImGui's default: the 13.5-point body face.
  agregar(int(Familia::Proporcional), &caras_.normal, 13.5f);
  for (float t : kTamanosTexto)
    if (t != 13.5f) agregar(int(Familia::Proporcional), &caras_.normal, t);
  for (float t : kTamanosNegrita) agregar(int(Familia::Negrita), &caras_.negrita, t);
  for (float t : kTamanosIconos) agregar(int(Familia::Iconos), nullptr, t);
}

void Fuentes::completar(ImFontAtlas& atlas) {
  unsigned char* px = nullptr;
  int ancho = 0, alto = 0;
  atlas.GetTexDataAsAlpha8(&px, &ancho, &alto);
  if (!px) return;
  for (const auto& t : dibujados_) {
    const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(t.rect);
    if (!r || !r->IsPacked()) continue;
    const float w = r->Width, h = r->Height;
    for (int y = 0; y < r->Height; ++y) {
      for (int x = 0; x < r->Width; ++x) {
        // Coverage of the pixel centre by the triangle, with a one-pixel soft edge.
        const float u = (x + 0.5f) / w, v = (y + 0.5f) / h;
        if (t.forma == kFormaReemplazo) {
          px[(r->Y + y) * ancho + (r->X + x)] =
              static_cast<unsigned char>(cobertura_reemplazo(u, v, w) * 255.0f);
          continue;
        }
        float d;
        switch (t.forma) {
          case 0:
            d = (1.0f - v) - std::abs(u - 0.5f) * 2.0f;
            break;  // ▾ point down
          case 1:
            d = v - std::abs(u - 0.5f) * 2.0f;
            break;  // ▴ point up
          default:
            d = (1.0f - u) - std::abs(v - 0.5f) * 2.0f;
            break;  // ▸ point right
        }
        const float cobertura = std::clamp(d * std::min(w, h) + 0.5f, 0.0f, 1.0f);
        px[(r->Y + y) * ancho + (r->X + x)] = static_cast<unsigned char>(cobertura * 255.0f);
      }
    }
  }
  // Drop a stale RGBA copy so that it is converted again with the drawn glyphs.
  if (atlas.TexPixelsRGBA32) {
    IM_FREE(atlas.TexPixelsRGBA32);
    atlas.TexPixelsRGBA32 = nullptr;
  }
}

ImFont* Fuentes::fuente(Familia familia, float tamano) const {
  if (familia == Familia::Monoespaciada) familia = Familia::Proporcional;
  ImFont* mejor = nullptr;
  float dif = 1e9f;
  for (const auto& [clave, f] : tabla_) {
    if (clave.first != int(familia)) continue;
    const float d = std::abs(clave.second - tamano);
    if (d < dif) {
      dif = d;
      mejor = f;
    }
  }
  return mejor;
}

}  // namespace kv::ui
