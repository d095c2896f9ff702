/*
 * Moves the window between home, technician and compact forms once per frame by sending commands
 * through the adapter. EstadoModos keeps only what is needed to undo each switch. A session
 * outranks the compact form. Leaving the technician form starts a 90-frame countdown that keeps
 * undoing full screen and maximise while the window still reports them.
 */
#include "ui/modos.h"

#include <algorithm>
#include <cmath>

namespace kv::ui {
namespace {

void dejar_compacta(EstadoModos& m, AdaptadorVentana& v) {
  // Only a window that entered compact form is restored, and its position is sent back only when
  // one was recorded.
  if (m.posicion_previa.tipo == PosicionPrevia::NoCompacta) return;
  const PosicionPrevia previa = m.posicion_previa;
  m.posicion_previa = {};
  v.enviar(CmdSiempreEncima{false});
  v.enviar(CmdTamano{880, 500});
  if (previa.tipo == PosicionPrevia::Posicion) v.enviar(CmdPosicion{previa.x, previa.y});
}

}  // namespace

SalidaModos paso_modos(EstadoModos& m, const EntradaModos& e, AdaptadorVentana& v) {
  SalidaModos s;
  if (e.en_sesion) {
    if (!m.modo_tecnico) {
      m.modo_tecnico = true;
      s.entro_tecnico = true;
      // Where the home window stood: the compact window's stored place when it is in force.
      if (m.posicion_previa.tipo != PosicionPrevia::NoCompacta)
        m.posicion_tecnico = m.posicion_previa.tipo == PosicionPrevia::Posicion
                                 ? std::optional(std::pair{m.posicion_previa.x, m.posicion_previa.y})
                                 : std::nullopt;
      else
        m.posicion_tecnico = v.hechos().posicion;
      v.enviar(CmdRedimensionable{true});
      v.enviar(CmdBotones{true, true, true});
      v.enviar(CmdTamanoMinimo{800, 500});
      v.enviar(CmdMaximizar{true});
    }
    dejar_compacta(m, v);
    return s;
  }
  if (m.modo_tecnico) {
    m.modo_tecnico = false;
    s.salio_tecnico = true;
    v.enviar(CmdPantallaCompleta{false});
    v.enviar(CmdMaximizar{false});
    v.enviar(CmdTamanoMinimo{0, 0});
    v.enviar(CmdTamano{880, 500});
    v.enviar(CmdRedimensionable{false});
    v.enviar(CmdBotones{true, true, false});
    if (m.posicion_tecnico) v.enviar(CmdPosicion{m.posicion_tecnico->first, m.posicion_tecnico->second});
    m.reenvios_ventana = kReenviosVentana;
  }
  // Each frame checks full screen first, then maximised. Otherwise, every 15th frame (remaining
  // count 75, 60, … 0) re-sends non-resizable and moves the window back if it drifted more than 1
  // point. The stored position is dropped when the count ends.
  if (m.reenvios_ventana > 0) {
    --m.reenvios_ventana;
    const HechosVentana& h = v.hechos();
    if (h.pantalla_completa) {
      v.enviar(CmdPantallaCompleta{false});
    } else if (h.maximizada) {
      v.enviar(CmdMaximizar{false});
    } else if (m.reenvios_ventana % 15 == 0) {
      v.enviar(CmdRedimensionable{false});
      // Un-maximised late, the window may still stand where the maximised one was.
      const auto& p = m.posicion_tecnico;
      if (p && h.posicion &&
          (std::abs(h.posicion->first - p->first) > 1 || std::abs(h.posicion->second - p->second) > 1))
        v.enviar(CmdPosicion{p->first, p->second});
    }
    if (m.reenvios_ventana == 0) m.posicion_tecnico.reset();
    s.repintar = true;
  }
  if (e.sesion_entrante || e.demo_sesion) {
    if (m.posicion_previa.tipo == PosicionPrevia::NoCompacta) {
      const HechosVentana& h = v.hechos();
      if (h.posicion) {
        m.posicion_previa = {PosicionPrevia::Posicion, h.posicion->first, h.posicion->second};
      } else {
        m.posicion_previa = {PosicionPrevia::SinPosicion, 0, 0};
      }
      v.enviar(CmdTamano{360, 460});
      v.enviar(CmdSiempreEncima{true});
      // 360 × 460 placed 24 points from the right and 80 from the bottom, clamped at 0: a 1920 ×
      // 1080 monitor gives (1536, 540).
      if (h.monitor)
        v.enviar(CmdPosicion{std::max(h.monitor->first - 360 - 24, 0.0f),
                             std::max(h.monitor->second - 460 - 80, 0.0f)});
    }
    s.compacta = true;
    return s;
  }
  dejar_compacta(m, v);
  return s;
}

}  // namespace kv::ui
