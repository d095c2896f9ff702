// Capture mode's screenshot writer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/ventana.h"

namespace kv::ui {

enum class FormatoCaptura { Png, Jpeg, Bmp };

// The format chosen by the path's extension (png, jpg/jpeg, bmp; letter case ignored).
std::optional<FormatoCaptura> formato_de(const std::string& ruta);

// Encodes `imagen` in `formato`; none when the picture is inconsistent or encoding fails.
std::optional<std::vector<unsigned char>> codificar_captura(const Imagen& imagen, FormatoCaptura formato);

// Writes the picture to `ruta` (errors dropped, no partial file left) and ends the process
// at once with status 0, without the exit hook.
[[noreturn]] void save_capture_png(const std::string& ruta, Imagen imagen);

// Decodes a PNG into RGBA; none when it is not a valid picture.
std::optional<Imagen> decodificar_png(const unsigned char* datos, std::size_t n);

}  // namespace kv::ui
