/*
 * Per-frame decisions kept as small functions of their inputs; only paso_minimizar sends a window
 * command, and pedir_captura flips the shared flag.
 */
#include "ui/marco.h"

#include <algorithm>
#include <cmath>

namespace kv::ui {

std::atomic<bool> interfaz_iniciada{false};
std::atomic<bool> captura_pedida{false};

Vista elegir_vista(bool en_sesion, bool compacta) {
  if (en_sesion) return Vista::Tecnico;
  if (compacta) return Vista::Compacta;
  return Vista::Inicio;
}

bool purgar_avisos(std::vector<Aviso>& avisos, Reloj::time_point ahora) {
  std::erase_if(avisos, [&](const Aviso& a) { return ahora - a.cuando >= kVidaAviso; });
  return !avisos.empty();
}

std::optional<float> altura_objetivo(float h, std::optional<float> alto_monitor, float alto_actual) {
  // E.g. a 1000-point monitor caps at 920, a 400-point one at 360 and an unknown one at 900; h =
  // 300 rises to 360.
  const float limite = alto_monitor ? std::max(*alto_monitor - 80.0f, 360.0f) : 900.0f;
  const float objetivo = std::ceil(std::clamp(h, 360.0f, limite));
  if (std::abs(objetivo - alto_actual) > 1.0f) return objetivo;
  return std::nullopt;
}

bool paso_minimizar(std::uint32_t& contador, AdaptadorVentana& v) {
  if (contador == 0) return false;
  --contador;
  v.enviar(CmdMinimizar{true});
  return true;
}

bool pedir_captura(double tiempo, int cuadros, std::atomic<bool>& pedida) {
  if (tiempo <= 3.0 || cuadros < kCuadrosAntesDeCaptura) return false;
  // exchange returns the old value, so only the first caller past both limits gets true.
  return !pedida.exchange(true);
}

}  // namespace kv::ui
