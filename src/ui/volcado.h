// Tests only: what the main window shows, written as JSON to the file named by
// `KIVOTEL_VOLCADO_PRUEBAS` whenever it changes, so that tests that drive the real program
// from outside can wait on it (and find where to click). Only the tests' executables link the
// object that does it (kv_ui_volcado); the installed program links the one where every
// function does nothing. UI thread only.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

namespace kv::ui {

class Aplicacion;
enum class Vista;

// Notes the rectangle of the last item under `nombre` for this frame's dump.
void anotar_zona(std::string_view nombre);
// Notes the rectangle from `a` to `b` (screen points) under `nombre`.
void anotar_zona(std::string_view nombre, ImVec2 a, ImVec2 b);

// Notes a text this frame shows under `nombre`.
void anotar_texto(std::string_view nombre, std::string_view texto);

// In-process tests: dumps to `ruta` from now on (none: stops).
void volcar_en_for_testing(std::optional<std::string> ruta);

// Writes this frame's dump when it differs from the last one written.
void volcar_estado_for_testing(const Aplicacion& app, Vista vista);

}  // namespace kv::ui
