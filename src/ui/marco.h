// Decisions of the per-frame update, kept apart from drawing so that they can be tested.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/runtime.h"
#include "estado/estado.h"
#include "ui/ventana.h"

namespace kv::ui {

// Set at the start of every frame; read by the panic hook.
extern std::atomic<bool> interfaz_iniciada;
// Set once when capture mode asks for its screenshot.
extern std::atomic<bool> captura_pedida;

enum class Vista { Tecnico, Compacta, Inicio };
Vista elegir_vista(bool en_sesion, bool compacta);

inline constexpr auto kVidaAviso = VIDA_AVISO;
// Removes the notices 4 seconds old or more; true while any remains.
bool purgar_avisos(std::vector<Aviso>& avisos, Reloj::time_point ahora);

// The inner height to set for a home content of height `h`, or none when the window is
// within 1 point of it already.
std::optional<float> altura_objetivo(float h, std::optional<float> alto_monitor, float alto_actual);

// Start-minimised frames: while `contador` > 0, lowers it, minimises and returns true.
bool paso_minimizar(std::uint32_t& contador, AdaptadorVentana& v);

// Frames drawn before capture mode takes its picture: a dialog sizes itself to its content in
// its first frame and shows in the next, so a slow start past 3 seconds must not catch the
// window half laid out.
inline constexpr int kCuadrosAntesDeCaptura = 4;

// Capture mode: true exactly once, at the first call after 3 seconds of run time once
// `cuadros` frames (the toolkit's frame count) have been drawn.
bool pedir_captura(double tiempo, int cuadros, std::atomic<bool>& pedida);

}  // namespace kv::ui
