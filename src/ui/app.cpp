#include "ui/app.h"

#include <imgui.h>

#include <algorithm>

#include "asistente/claves.h"
#include "base/panico.h"
#include "base/texto.h"
#include "estado/local.h"
#include "plataforma/carpetas.h"
#include "proto/mensaje.h"
#include "red/clave.h"
#include "ui/ajustes_pagina.h"
#include "ui/avisos.h"
#include "ui/ayuda.h"
#include "ui/barra_sesion.h"
#include "ui/captura.h"
#include "ui/chat.h"
#include "ui/compacta.h"
#include "ui/conectando.h"
#include "ui/conexiones.h"
#include "ui/demo.h"
#include "ui/dialogos.h"
#include "ui/encabezado.h"
#include "ui/estilo.h"
#include "ui/fuentes.h"
#include "ui/historial.h"
#include "ui/inicio.h"
#include "ui/marco.h"
#include "ui/nombrar.h"
#include "ui/recursos.h"
#include "ui/red_arranque.h"
#include "ui/salida.h"
#include "ui/solicitud.h"
#include "ui/terminal.h"
#include "ui/volcado.h"

namespace kv::ui {

std::uint32_t minimizar_al_iniciar(const std::vector<std::string>& argumentos) {
  for (const auto& a : argumentos)
    if (a == "--al-iniciar") return 5;
  return 0;
}

namespace {

Imagen decodificar_o_panico(std::span<const unsigned char> png, const char* que) {
  auto img = decodificar_png(png.data(), png.size());
  if (!img) panic(que);
  return std::move(*img);
}

}  // namespace

std::unique_ptr<Aplicacion> create_app(ContextoUi& ui, Runtime& runtime, OpcionesApp op) {
  auto app = std::make_unique<Aplicacion>();
  app->contexto_ui = &ui;
  app->ejecutor = &runtime;
  app->captura = op.captura;

  // Fonts: the system's Arial faces when both exist, else the built-in ones.
  ui.fuentes().cargar(*ImGui::GetIO().Fonts, elegir_caras(candidatos_arial(op.windir)));
  usar_fuentes(&ui.fuentes());

  // Style: always the light variant with the program's values.
  ImGui::StyleColorsLight();
  apply_visual_style(ImGui::GetStyle());

  // Shared state, with its access key before anyone sees it.
  app->estado_compartido = crear_estado();
  new_access_key(*lock_state(app->estado_compartido), Reloj::now());
  app->repintador = ui.repintador();

  // Settings: read whole (defaults when missing or invalid), the older list migrated, the
  // history sorted newest first; nothing is written back at start.
  app->ajustes = load_settings();
  migrate_recent_list(app->ajustes);
  sort_history(app->ajustes);
  if (recortar(app->ajustes.tecnico).empty()) app->ajustes.tecnico = local_user_name();

  // Temporary files that earlier runs left behind, removed off this thread since the
  // received-files folder may be large or remote. Capture mode touches no file of the user.
  if (!app->captura) asio::post(runtime.bloqueo(), [] { remove_stale_temporaries(); });

  // Textures.
  app->textura_logo = ui.texturas().cargar("logo", decodificar_o_panico(recursos::logo(), "logo"));
  app->logos_ia[0] =
      ui.texturas().cargar("ia-claude", decodificar_o_panico(recursos::logo_claude(), "logo de IA"));
  app->logos_ia[1] =
      ui.texturas().cargar("ia-deepseek", decodificar_o_panico(recursos::logo_deepseek(), "logo de IA"));

  // Start at login names the current executable again; errors ignored.
  refresh_autostart();

  // Remembered technicians (never read in capture mode).
  {
    GuardaEstado g = lock_state(app->estado_compartido);
    g->accesos = load_accesses();
  }
  app->repintador->pedir_repintado();

  // Network: started for the whole run; nothing until the session network exists.
  if (op.arranque_red) op.arranque_red(*app);

  // The assistant's key of the configured provider; capture mode never reads it.
  if (!app->captura) app->clave_api = load_api_key(app->ajustes.ia.proveedor);
  app->modo_ia = app->clave_api.has_value();

  // Capture mode stages its demonstration scenes.
  if (app->captura) fill_demo_scenes(*app, op.demo.value_or(""));

  app->minimizar_inicio = minimizar_al_iniciar(op.argumentos);
  return app;
}

void Aplicacion::update(ContextoUi& ui) {
  interfaz_iniciada.store(true, std::memory_order_relaxed);
  empezar_dialogos();
  auto& ec = estado_compartido;

  bool en_sesion;
  {
    GuardaEstado g = lock_state(ec);
    en_sesion = std::holds_alternative<EnSesion>(g->remoto.fase);
  }

  if (paso_minimizar(minimizar_inicio, ui.ventana())) ui.repintar_ya();

  // The history: the session entered once, then the remembered mark the peer reported.
  if (en_sesion && !conexion_registrada) first_connection_step(*this);
  remembered_flag_step(*this);

  bool sesion_entrante;
  {
    GuardaEstado g = lock_state(ec);
    sesion_entrante = g->sesion_entrante.has_value();
  }
  const SalidaModos modo =
      paso_modos(modos, {en_sesion, sesion_entrante, demo_sesion.has_value()}, ui.ventana());
  if (modo.repintar) ui.repintar_ya();
  if (modo.entro_tecnico) {
    modo_vista = ModoVista{};
    resolucion = 0;
    botones_enviados = {};
    teclas_enviadas.clear();
    mods_enviados = {};
  }
  if (modo.salio_tecnico) prepare_naming_prompt(*this);

  const ImVec2 pantalla = ImGui::GetIO().DisplaySize;
  Disposicion d(pantalla);
  std::optional<float> alto_inicio;  // the inner height at which the home content fits
  const Vista vista = elegir_vista(en_sesion, modo.compacta);
  switch (vista) {
    case Vista::Tecnico: {
      // The session's facts for this frame; no view draws under the lock.
      std::optional<CopiaSesion> copia;
      {
        GuardaEstado g = lock_state(ec);
        if (const auto& s = g->sesion_saliente)
          copia = CopiaSesion{s->nombre,   s->ruta,   s->consejo, s->inicio,
                              s->permisos, s->enlace, s->salida,  s->sin_respuesta};
      }
      if (!copia) break;
      // The bar's controls stand up to 40 points high in its 44: they are centred on the
      // whole bar rather than clipped to the inner margins.
      d.superior("barra", 44, rgb(color::kBlanco), {10, 10, 0, 0}, [&] { top_bar_panel(*this, ui, *copia); });
      // While the other computer does not answer, the line says so; why the path is not direct
      // is beside the point then.
      if (!copia->consejo.empty() && !copia->sin_respuesta) {
        const std::string franja = "Va por relevo cifrado. " + copia->consejo;
        anotar_texto("franja_red", franja);
        network_strip(d, *this, franja);
      }
      if (terminal_abierta)
        d.derecha("terminal", 420, rgb(color::kBlanco), {14, 14, 14, 14},
                  [&] { terminal_panel_closure(*this, *copia); });
      if (chat_abierto)
        d.derecha("chat", 300, rgb(color::kBlanco), {14, 14, 14, 14}, [&] { chat_panel(*this); });
      d.central("vista_remota", rgb(0x030604), {}, [&] { remote_screen_view(*this, ui, *copia); });
      break;
    }
    case Vista::Compacta:
      d.central("compacta", rgb(color::kBlanco), {16, 16, 16, 16}, [&] { assisted_session_view(*this); });
      break;
    case Vista::Inicio: {
      bool hay_nodo;
      std::uint8_t en_linea;
      {
        GuardaEstado g = lock_state(ec);
        hay_nodo = g->nodo != nullptr;
        en_linea = g->en_linea;
      }
      d.superior("encabezado", 58, rgb(color::kRelleno), {24, 24, 14, 4},
                 [&] { header_bar(*this, hay_nodo, en_linea); });
      if (demo_terminal) {
        d.derecha("terminal", 420, rgb(color::kBlanco), {14, 14, 14, 14},
                  [&] { demo_terminal_panel(*this); });
      }
      if (firewall_bloquea(*this)) network_strip(d, *this, TEXTO_FIREWALL_INICIO);
      d.inferior("estado", 30, rgb(color::kRelleno), {24, 24, 2, 10}, [] { footer_bar(); });
      MedidasInicio medidas;
      d.central("inicio", rgb(color::kRelleno), {24, 24, 8, 4}, [&] { medidas = home_view(*this, ui); });
      alto_inicio = medidas.contenido + pantalla.y - medidas.visible;
      connecting_step(*this);
      break;
    }
  }

  // Dialogs, in this order; each applies its own closing rules and outcomes.
  settings_dialog(*this, ui);
  help_dialog(*this);
  history_dialog(*this);
  name_dialog_step(*this);
  const std::optional<float> alto_solicitud = request_step(*this, ui);

  if (notice_stack(ec)) ui.repintar_en(std::chrono::milliseconds(200));

  // The home window's height follows its content, and grows while a request needs more.
  if (alto_inicio) {
    const HechosVentana& h = ui.ventana().hechos();
    const std::optional<float> alto_monitor = h.monitor ? std::optional(h.monitor->second) : std::nullopt;
    const float buscado = std::max(*alto_inicio, alto_solicitud.value_or(0.0f));
    if (auto alto = altura_objetivo(buscado, alto_monitor, h.alto_interior))
      ui.ventana().enviar(CmdTamano{880, *alto});
  }

  ui.repintar_en(std::chrono::milliseconds(500));

  volcar_estado_for_testing(*this, vista);
  if (captura) {
    ui.repintar_en(std::chrono::milliseconds(100));
    if (pedir_captura(ui.tiempo(), ImGui::GetFrameCount(), captura_pedida))
      ui.ventana().enviar(CmdCaptura{*captura});
  }
}

void Aplicacion::on_exit() {
  // Blocks the closing window on the runtime for at most 3 seconds.
  if (!ejecutor || !estado_compartido) return;
  run_exit(ejecutor->ejecutor(), estado_compartido, pasos_salida_reales());
}

}  // namespace kv::ui
