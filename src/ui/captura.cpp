/*
 * Encodes an RGBA picture in memory as PNG, JPEG or BMP with stb_image_write, choosing the format
 * by the path's extension, then writes it to that file and ends the process. It also decodes an
 * encoded picture back into RGBA with stb_image.
 */
#include "ui/captura.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

namespace kv::ui {

std::optional<FormatoCaptura> formato_de(const std::string& ruta) {
  std::string ext = std::filesystem::path(ruta).extension().string();
  // Lowercases byte by byte, so "SHOT.JPG" matches ".jpg".
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (ext == ".png") return FormatoCaptura::Png;
  if (ext == ".jpg" || ext == ".jpeg") return FormatoCaptura::Jpeg;
  if (ext == ".bmp") return FormatoCaptura::Bmp;
  return std::nullopt;
}

namespace {
// The writer delivers its output in pieces; each piece is appended to the vector passed as
// context.
void acumular(void* ctx, void* datos, int n) {
  auto* v = static_cast<std::vector<unsigned char>*>(ctx);
  auto* p = static_cast<unsigned char*>(datos);
  v->insert(v->end(), p, p + n);
}
}  // namespace

std::optional<std::vector<unsigned char>> codificar_captura(const Imagen& img, FormatoCaptura formato) {
  // Computed in 64 bits and checked against the pixel buffer so the encoder never reads past it;
  // 1920 × 1080 needs 8,294,400 bytes. Sides capped at 32768 keep w * 4 within int.
  const std::uint64_t bytes = std::uint64_t(img.ancho) * 4 * img.alto;
  if (img.ancho == 0 || img.alto == 0 || img.ancho > 1u << 15 || img.alto > 1u << 15 ||
      bytes > img.pixeles.size())
    return std::nullopt;
  std::vector<unsigned char> salida;
  const int w = int(img.ancho), h = int(img.alto);
  int ok = 0;
  switch (formato) {
    case FormatoCaptura::Png:
      ok = stbi_write_png_to_func(acumular, &salida, w, h, 4, img.pixeles.data(), w * 4);
      break;
    case FormatoCaptura::Jpeg:
      ok = stbi_write_jpg_to_func(acumular, &salida, w, h, 4, img.pixeles.data(), 90);
      break;
    case FormatoCaptura::Bmp:
      ok = stbi_write_bmp_to_func(acumular, &salida, w, h, 4, img.pixeles.data());
      break;
  }
  if (!ok || salida.empty()) return std::nullopt;
  return salida;
}

void save_capture_png(const std::string& ruta, Imagen imagen) {
  if (auto formato = formato_de(ruta)) {
    if (auto datos = codificar_captura(imagen, *formato)) {
      bool bien = false;
      {
        std::ofstream f;
        char bufer[8192];
        f.rdbuf()->pubsetbuf(bufer, sizeof bufer);
        f.open(ruta, std::ios::binary | std::ios::trunc);
        if (f) {
          f.write(reinterpret_cast<const char*>(datos->data()), std::streamsize(datos->size()));
          // Closing before the check makes a failed final flush count as a failure, which removes
          // the file.
          f.close();
          bien = !f.fail();
        }
      }
      if (!bien) {
        std::error_code ec;
        std::filesystem::remove(ruta, ec);
      }
    }
  }
  // C streams are flushed by hand because _Exit runs no exit handlers or destructors. An unknown
  // extension or failed encoding writes nothing and still exits with 0.
  std::fflush(nullptr);
  std::_Exit(0);
}

std::optional<Imagen> decodificar_png(const unsigned char* datos, std::size_t n) {
  // stb takes the length as an int, so larger input is refused before the cast.
  if (n > std::size_t(std::numeric_limits<int>::max())) return std::nullopt;
  int w = 0, h = 0, canales = 0;
  // Four channels are always requested, so the copy below is w * h * 4 bytes whatever the source
  // holds.
  unsigned char* px = stbi_load_from_memory(datos, int(n), &w, &h, &canales, 4);
  if (!px) return std::nullopt;
  Imagen img{std::uint32_t(w), std::uint32_t(h), std::vector<std::uint8_t>(px, px + std::size_t(w) * h * 4)};
  stbi_image_free(px);
  return img;
}

}  // namespace kv::ui
