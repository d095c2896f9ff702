#include "ui/vista_remota.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "ui/app.h"
#include "ui/dialogos.h"
#include "ui/envios_sesion.h"
#include "ui/estilo.h"
#include "ui/texturas.h"
#include "ui/volcado.h"
#include "ui/widgets.h"

namespace kv::ui {

Rect Rect::recortado(const Rect& o) const {
  Rect r{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  if (r.x1 < r.x0) r.x1 = r.x0;
  if (r.y1 < r.y0) r.y1 = r.y0;
  return r;
}

Colocacion fit_to_window(const Rect& area, float w, float h) {
  const float W = area.ancho(), H = area.alto();
  const float por_alto = H / h;
  const float s = std::isnan(por_alto) ? W / w : std::min(W / w, por_alto);
  const float wi = w * s, hi = h * s;
  const float x = area.x0 + (W - wi) / 2, y = area.y0 + (H - hi) / 2;
  return {Rect{x, y, x + wi, y + hi}, s};
}

float scrolling_scale(const ModoVista& modo, float ancho_area, float w) {
  if (modo.tipo == ModoVista::Zoom) return modo.factor;
  return (ancho_area - kHolguraAncho) / w;
}

Contenido scroll_content(float x, float y, float ws, float hs, float disp_ancho, float disp_alto) {
  Contenido c;
  c.ancho = std::max(ws, disp_ancho);
  c.alto = std::max(hs, disp_alto);
  const float ix = x + (c.ancho - ws) / 2, iy = y + (c.alto - hs) / 2;
  c.imagen = Rect{ix, iy, ix + ws, iy + hs};
  return c;
}

std::optional<proto::Tecla> key_for(Llave l, const Mods& m) {
  using T = proto::Tecla::Tipo;
  // Shift alone does not make a shortcut: its characters come as text.
  const bool comando = m.ctrl || m.alt || m.comando;
  auto t = [](T tipo) { return std::optional<proto::Tecla>(proto::Tecla{tipo, 0, 0}); };
  switch (l) {
    case Llave::Intro:
      return t(T::Intro);
    case Llave::Tabulador:
      return t(T::Tabulador);
    case Llave::Retroceso:
      return t(T::Retroceso);
    case Llave::Escape:
      return t(T::Escape);
    case Llave::Espacio:
      return comando ? t(T::Espacio) : std::nullopt;  // else it comes as text
    case Llave::Suprimir:
      return t(T::Suprimir);
    case Llave::Insertar:
      return t(T::Insertar);
    case Llave::Inicio:
      return t(T::Inicio);
    case Llave::Final:
      return t(T::Final);
    case Llave::RePag:
      return t(T::RePag);
    case Llave::AvPag:
      return t(T::AvPag);
    case Llave::Izquierda:
      return t(T::Izquierda);
    case Llave::Derecha:
      return t(T::Derecha);
    case Llave::Arriba:
      return t(T::Arriba);
    case Llave::Abajo:
      return t(T::Abajo);
    default:
      break;
  }
  if (l >= Llave::F1 && l <= Llave::F12)
    return proto::Tecla::de_funcion(std::uint8_t(1 + int(l) - int(Llave::F1)));
  if (!comando) return std::nullopt;
  if (l >= Llave::A && l <= Llave::Z) return proto::Tecla::de_caracter(U'a' + (int(l) - int(Llave::A)));
  if (l >= Llave::N0 && l <= Llave::N9) return proto::Tecla::de_caracter(U'0' + (int(l) - int(Llave::N0)));
  return std::nullopt;
}

namespace {

// f32 to i32 with saturation; not a number gives 0.
std::int32_t saturar(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return std::int32_t(v);
}

float factor_rueda(UnidadRueda u) {
  switch (u) {
    case UnidadRueda::Puntos:
      return 0.02f;
    case UnidadRueda::Lineas:
      return 1.0f;
    case UnidadRueda::Paginas:
      return 3.0f;
  }
  return 1.0f;
}

// Whole notches in `v`, truncated toward zero. A sum that misses a whole notch only by the
// rounding of its parts (30 then 20 points of 0.02 give 0.99999994) counts as reaching it.
float notches(float v) {
  constexpr float kRedondeo = 1e-4f;
  return std::trunc(v + std::copysign(kRedondeo, v));
}

int indice_boton(BotonRaton b) {
  switch (b) {
    case BotonRaton::Primario:
      return 0;
    case BotonRaton::Secundario:
      return 1;
    case BotonRaton::Medio:
      return 2;
    default:
      return -1;
  }
}

void tap(std::vector<Mensaje>& r, char32_t c) {
  const proto::Tecla t = proto::Tecla::de_caracter(c);
  r.emplace_back(proto::EventoTecla{t, true});
  r.emplace_back(proto::EventoTecla{t, false});
}

}  // namespace

std::vector<Mensaje> map_input(const std::vector<EventoEntrada>& eventos, const MarcoEntrada& m,
                               EstadoEntradaRemota e) {
  std::vector<Mensaje> r;
  if (!m.control) {
    // The clipboard permission alone: pastes reach the other clipboard, wherever they are made.
    if (m.portapapeles)
      for (const auto& ev : eventos)
        if (const auto* p = std::get_if<EvPegar>(&ev)) r.emplace_back(proto::Portapapeles{p->texto});
    return r;
  }
  const Rect& im = m.imagen;
  auto fracciones = [&](float x, float y) {
    return std::pair{(x - im.x0) / im.ancho(), (y - im.y0) / im.alto()};
  };
  auto enviar_mods = [&](const proto::Modificadores& q) {
    r.emplace_back(q);
    e.mods_enviados = q;
  };
  auto de_mods = [](const Mods& x) {
    return proto::Modificadores{x.ctrl || x.comando, x.shift, x.alt, false};
  };
  // The keys are back from a menu: the other side learns what is held here now.
  if (!m.local && e.mods_enviados != de_mods(m.mods_al_empezar)) enviar_mods(de_mods(m.mods_al_empezar));
  for (const auto& ev : eventos) {
    if (std::holds_alternative<EvCopiar>(ev)) {
      if (m.teclado) tap(r, U'c');
    } else if (std::holds_alternative<EvCortar>(ev)) {
      if (m.teclado) tap(r, U'x');
    } else if (const auto* p = std::get_if<EvPegar>(&ev)) {
      if (m.teclado) {
        r.emplace_back(proto::Portapapeles{p->texto});
        tap(r, U'v');
      }
    } else if (const auto* t = std::get_if<EvTexto>(&ev)) {
      if (m.teclado) r.emplace_back(proto::Texto{t->texto});
    } else if (const auto* k = std::get_if<EvTecla>(&ev)) {
      // A key goes up over there as it went down there, whatever holds the keys now and
      // whatever modifier was let go first; one that never went down there stays here.
      if (!k->pulsada) {
        if (auto it = e.teclas_enviadas.find(k->llave); it != e.teclas_enviadas.end()) {
          r.emplace_back(proto::EventoTecla{it->second, false});
          e.teclas_enviadas.erase(it);
        }
        continue;
      }
      // A key held here since before the keys came back (the Escape that closed a menu, held
      // on) stays here while it repeats.
      if (!m.teclado || (k->repeticion && !e.teclas_enviadas.contains(k->llave))) continue;
      if (auto tecla = key_for(k->llave, k->mods)) {
        r.emplace_back(proto::EventoTecla{*tecla, true});
        e.teclas_enviadas.insert_or_assign(k->llave, *tecla);
      }
    } else if (const auto* md = std::get_if<EvModificadores>(&ev)) {
      proto::Modificadores q = de_mods(md->mods);
      if (m.local) {
        // Only what is let go goes over while a menu holds the keys.
        const proto::Modificadores& h = e.mods_enviados;
        q = proto::Modificadores{q.control && h.control, q.shift && h.shift, q.alt && h.alt, false};
        if (q == h) continue;
      }
      enviar_mods(q);
    } else if (const auto* pt = std::get_if<EvPuntero>(&ev)) {
      if (!m.visible.contiene(pt->x, pt->y)) continue;
      const auto f = fracciones(pt->x, pt->y);
      if (e.ultimo_puntero == f) continue;
      e.ultimo_puntero = f;
      r.emplace_back(proto::Puntero{f.first, f.second});
    } else if (const auto* b = std::get_if<EvBoton>(&ev)) {
      const int i = indice_boton(b->boton);
      if (i < 0) continue;
      if (b->pulsado) {
        if (!m.libre || !m.visible.contiene(b->x, b->y)) continue;
        e.botones_enviados[std::size_t(i)] = true;
      } else {
        // Only the release of a press made on the picture: a click on the bar or a panel
        // must not move the remote pointer to the picture's edge.
        if (!e.botones_enviados[std::size_t(i)]) continue;
        e.botones_enviados[std::size_t(i)] = false;
      }
      const auto f = fracciones(b->x, b->y);
      r.emplace_back(proto::Clic{proto::Boton(i), b->pulsado, std::clamp(f.first, 0.0f, 1.0f),
                                 std::clamp(f.second, 0.0f, 1.0f)});
    } else if (const auto* w = std::get_if<EvRueda>(&ev)) {
      if (!m.libre || !m.visible.contiene(w->x, w->y)) continue;
      if (!std::isfinite(w->dx) || !std::isfinite(w->dy)) continue;
      const float k = factor_rueda(w->unidad);
      e.resto_rueda[0] += w->dx * k;
      e.resto_rueda[1] += w->dy * k;
      const float tx = notches(e.resto_rueda[0]), ty = notches(e.resto_rueda[1]);
      if (tx == 0 && ty == 0) continue;
      e.resto_rueda[0] -= tx;
      e.resto_rueda[1] -= ty;
      r.emplace_back(proto::Rueda{saturar(-tx), saturar(-ty)});
    } else if (const auto* fo = std::get_if<EvFoco>(&ev)) {
      if (!fo->ganado) enviar_mods(proto::Modificadores{false, false, false, false});
    }
  }
  return r;
}

std::vector<std::filesystem::path> dropped_files_to_send(const std::vector<std::string>& soltados) {
  std::vector<std::filesystem::path> r;
  for (const auto& s : soltados) {
    std::error_code ec;
    const std::filesystem::path p(s);
    if (std::filesystem::is_regular_file(std::filesystem::status(p, ec)) && !ec) r.push_back(p);
  }
  return r;
}

namespace {

ImVec2 v(float x, float y) { return ImVec2(x, y); }

bool campo_de_texto_activo() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  return ImGui::GetIO().WantTextInput || (g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId);
}

void pintar_imagen(ImDrawList* dl, const Rect& im, ImTextureID id) {
  dl->AddImage(id, v(im.x0, im.y0), v(im.x1, im.y1), v(0, 0), v(1, 1));
}

// The pointer ring, the drop overlay; drawn into the clipping list of the picture.
void adornos(ImDrawList* dl, const Rect& im, const Rect& visible,
             const std::optional<std::pair<float, float>>& cursor, bool mostrar_soltar) {
  if (cursor)
    dl->AddCircle(v(im.x0 + im.ancho() * cursor->first, im.y0 + im.alto() * cursor->second), 5.0f,
                  rgb(color::kVerde), 24, 2.0f);
  if (mostrar_soltar) {
    dl->AddRectFilled(v(visible.x0, visible.y0), v(visible.x1, visible.y1), IM_COL32(0, 0, 0, 160));
    const ImVec2 t = medir_texto(TEXTO_SOLTAR, Familia::Negrita, 20.0f);
    dl->AddText(fuente(Familia::Negrita, 20.0f), 20.0f,
                v(visible.x0 + (visible.ancho() - t.x) / 2, visible.y0 + (visible.alto() - t.y) / 2),
                rgb(color::kBlanco), TEXTO_SOLTAR);
  }
}

}  // namespace

void remote_screen_view(Aplicacion& app, ContextoUi& ui, const CopiaSesion& sesion) {
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const ImVec2 disp = ImGui::GetContentRegionAvail();
  const Rect area{p0.x, p0.y, p0.x + disp.x, p0.y + disp.y};

  std::shared_ptr<Textura> textura;
  float w = 0, h = 0;
  std::optional<std::pair<float, float>> cursor;
  {
    GuardaEstado g = lock_state(app.estado_compartido);
    textura = g->remoto.textura;
    w = float(g->remoto.ancho);
    h = float(g->remoto.alto);
    cursor = g->remoto.cursor;
  }
  // Until the first frame of the session is on the screen: the spinner; input and drops of
  // such frames are lost.
  if (!textura || !textura->id() || w <= 0 || h <= 0) {
    ImGui::SetCursorScreenPos(v(area.x0 + (area.ancho() - 36) / 2, area.y0 + (area.alto() - 36) / 2));
    spinner(36, rgb(color::kVerde));
    ui.repintar_ya();
    return;
  }

  const Permisos& pm = sesion.permisos;
  const bool libre = ImGui::IsWindowHovered(ImGuiHoveredFlags_RootAndChildWindows |
                                            ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  const EntradaCuadro& entrada = ui.entrada();
  const bool soltar = pm.archivos && entrada.arrastrando;
  Rect imagen, visible;
  if (app.modo_vista.tipo == ModoVista::AjustarVentana) {
    const Colocacion c = fit_to_window(area, w, h);
    imagen = visible = c.imagen;
    app.escala = c.escala;
    ImGui::SetCursorScreenPos(v(imagen.x0, imagen.y0));
    ImGui::InvisibleButton("##imagen", v(std::max(imagen.ancho(), 1.0f), std::max(imagen.alto(), 1.0f)),
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                               ImGuiButtonFlags_MouseButtonMiddle);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    pintar_imagen(dl, imagen, textura->id());
    adornos(dl, imagen, visible, cursor, soltar);
  } else {
    const float s = scrolling_scale(app.modo_vista, area.ancho(), w);
    app.escala = s;
    // With control the wheel belongs to the other computer; without it, it scrolls the view.
    const ImGuiWindowFlags banderas = ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoBackground |
                                      (pm.control ? ImGuiWindowFlags_NoScrollWithMouse : 0);
    ImGui::BeginChild("##desplazable", disp, false, banderas);
    const ImVec2 o = ImGui::GetCursorScreenPos();
    const ImVec2 d = ImGui::GetContentRegionAvail();
    const Contenido c = scroll_content(o.x, o.y, w * s, h * s, d.x, d.y);
    imagen = c.imagen;
    ImGui::InvisibleButton("##imagen", v(std::max(c.ancho, 1.0f), std::max(c.alto, 1.0f)),
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                               ImGuiButtonFlags_MouseButtonMiddle);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 cmin = dl->GetClipRectMin(), cmax = dl->GetClipRectMax();
    visible = imagen.recortado(Rect{cmin.x, cmin.y, cmax.x, cmax.y});
    pintar_imagen(dl, imagen, textura->id());
    adornos(dl, imagen, visible, cursor, soltar);
    ImGui::EndChild();
  }
  anotar_zona("imagen", ImVec2(imagen.x0, imagen.y0), ImVec2(imagen.x1, imagen.y1));

  // Crosshair over the picture while the technician drives it.
  const ImVec2 raton = ImGui::GetIO().MousePos;
  if (pm.control && libre && visible.contiene(raton.x, raton.y)) ui.cursor_cruz();

  // Dropped files: each regular one is sent; a drop anywhere on the window counts.
  if (pm.archivos && app.ganchos.enviar_archivo)
    for (auto& ruta : dropped_files_to_send(entrada.soltados))
      app.ganchos.enviar_archivo(sesion.enlace, std::move(ruta));

  MarcoEntrada marco;
  marco.imagen = imagen;
  marco.visible = visible;
  // The keys stay here while this program has something open over the window: a menu, a
  // popup, a dialog or the file chooser.
  marco.local = teclas_locales() || (app.dialogo_abierto && app.dialogo_abierto->load());
  marco.teclado =
      ui.ventana().hechos().foco_teclado.value_or(true) && !campo_de_texto_activo() && !marco.local;
  marco.mods_al_empezar = entrada.mods_al_empezar;
  marco.libre = libre;
  marco.control = pm.control;
  marco.portapapeles = pm.portapapeles;
  if (marco.control && marco.teclado) ui.teclado_remoto();
  for (auto& m : map_input(entrada.eventos, marco,
                           {app.resto_rueda, app.ultimo_puntero, app.botones_enviados, app.teclas_enviadas,
                            app.mods_enviados}))
    send_to_session(app.estado_compartido, std::move(m));
}

}  // namespace kv::ui
