// Fonts: the Arial faces when the system has both, else the built-in Liberation Sans faces;
// the icon font merged into every text face so icon code points render inside text.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv::ui {

enum class Familia { Proporcional, Monoespaciada, Negrita, Iconos };

// Icon code points of the family "iconos".
namespace icono {
inline constexpr const char* kFlecha = "\xEE\x81\x82";        // U+E042
inline constexpr const char* kMarca = "\xEE\x86\x82";         // U+E182
inline constexpr const char* kCopiar = "\xEE\x86\x96";        // U+E196
inline constexpr const char* kRenovar = "\xEE\x80\xB6";       // U+E036
inline constexpr const char* kAjustes = "\xEE\x89\xB0";       // U+E270
inline constexpr const char* kAyuda = "\xEE\x8F\xA8";         // U+E3E8
inline constexpr const char* kLimpiar = "\xEE\xB1\x94";       // U+EC54
inline constexpr const char* kCarpeta = "\xEE\x89\x96";       // U+E256
inline constexpr const char* kCerrar = "\xEE\x93\xB6";        // U+E4F6
inline constexpr const char* kChat = "\xEE\x85\xAE";          // U+E16E
inline constexpr const char* kMicroAbierto = "\xEE\x8C\xA6";  // U+E326
inline constexpr const char* kMicroCerrado = "\xEE\x8C\xA8";  // U+E328
inline constexpr const char* kEnviar = "\xEE\x8E\x96";        // U+E396
}  // namespace icono

// The 13 code points of the built-in icon subset.
inline constexpr char32_t kCodigosIconos[] = {0xE036, 0xE042, 0xE16E, 0xE182, 0xE196, 0xE256, 0xE270,
                                              0xE326, 0xE328, 0xE396, 0xE3E8, 0xE4F6, 0xEC54};

// Candidate files in search order, for the regular and the bold face.
struct Candidatos {
  std::vector<std::filesystem::path> normal;
  std::vector<std::filesystem::path> negrita;
};
Candidatos candidatos_arial(const std::optional<std::string>& windir);

// The two text faces chosen: both from the system, or both built in.
struct Caras {
  std::vector<std::uint8_t> normal;
  std::vector<std::uint8_t> negrita;
  bool del_sistema = false;
};
// Takes the first readable file of each list; falls back to the built-in faces unless both
// were found.
Caras elegir_caras(const Candidatos& c);

// The glyph ranges of the text faces (Latin-1 and Extended-A, punctuation, arrows, shapes).
const ImWchar* rangos_texto();

// The loaded fonts of every family at the sizes the program draws with.
class Fuentes {
 public:
  // Adds every face and size to `atlas` (not yet built). Keeps `caras` alive.
  void cargar(ImFontAtlas& atlas, Caras caras);
  // Draws the glyphs that no face carries (small triangles, the replacement mark U+FFFD, which
  // every text font then also shows for a character it has no glyph for) into the built atlas.
  void completar(ImFontAtlas& atlas);
  // The font of `familia` closest to `tamano` points; null before `cargar`.
  ImFont* fuente(Familia familia, float tamano) const;
  bool cargadas() const noexcept { return !tabla_.empty(); }
  bool del_sistema() const noexcept { return caras_.del_sistema; }

 private:
  struct GlifoDibujado {
    ImFont* f;
    int rect;
    int forma;  // 0 to 2: the triangles ▾ ▴ ▸; 3: the replacement mark
  };
  Caras caras_;
  std::map<std::pair<int, float>, ImFont*> tabla_;
  std::vector<GlifoDibujado> dibujados_;
};

}  // namespace kv::ui
