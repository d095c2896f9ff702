#include "ui/red_arranque.h"

#include "estado/ajustes.h"
#include "red/archivos.h"
#include "red/camino.h"
#include "red/firewall.h"
#include "red/flujos.h"
#include "red/pantalla.h"
#include "red/red.h"
#include "ui/app.h"
#include "voz/voz.h"

namespace kv::ui {

namespace {

constexpr const char* TEXTURA_REMOTA = "pantalla-remota";

}  // namespace

void usar_texturas_remotas(ServiciosRed& srv, std::shared_ptr<AccesoTexturas> texturas) {
  srv.textura_max = [texturas] {
    const std::uint32_t lado = texturas->lado_maximo();
    return lado ? lado : TEXTURA_MAX_DEFECTO;
  };
  srv.crear_textura_remota = [texturas](ImagenRgba imagen) {
    return texturas->cargar(TEXTURA_REMOTA, std::move(imagen));
  };
  srv.actualizar_textura_remota = [texturas](std::uint32_t x, std::uint32_t y, ImagenRgba parche) {
    texturas->actualizar(TEXTURA_REMOTA, x, y, std::move(parche));
  };
}

// The session pieces of this build; each subsystem fills its own hooks.
std::shared_ptr<const ServiciosRed> servicios_red(Aplicacion& app, const Plataforma& plataforma) {
  auto srv = std::make_shared<ServiciosRed>();
  // Input, clipboard and the assisted side's screen come from the platform's backends.
  if (plataforma.completar) plataforma.completar(*srv);
  srv->aceptar_flujos = accept_file_streams;
  if (app.contexto_ui) usar_texturas_remotas(*srv, app.contexto_ui->texturas().acceso());
  // Route text and voice of every session record; path diagnosis, network facts, firewall.
  srv->sesion.describir_ruta = [](const std::shared_ptr<net::Connection>& c) { return describe_route(*c); };
  if (plataforma.audio) {
    srv->sesion.iniciar_voz = [ex = app.ejecutor->ejecutor(),
                               audio = plataforma.audio](const std::shared_ptr<net::Connection>& c) {
      return start_voice(ex, c, audio());
    };
  }
  srv->banderas_red = [](const net::Endpoint& nodo) { return network_flags(nodo); };
  srv->diagnosticar_camino = [gui = app.repintador](std::shared_ptr<net::Connection> c, ManejadorEstado h,
                                                    LadoSesion lado) {
    return diagnose_path(std::move(c), std::move(h), gui, lado);
  };
  srv->comprobar_firewall = [] { check_firewall(*platform_firewall()); };
  return srv;
}

void arrancar_red(Aplicacion& app, const Plataforma& plataforma) {
  ContextoRed ctx;
  ctx.servicios = servicios_red(app, plataforma);
  ctx.estado = app.estado_compartido;
  ctx.gui = app.repintador;
  ctx.bloqueo = &app.ejecutor->bloqueo();
  // The connect form's attempts share the network's context.
  app.ganchos.conectar = [ex = app.ejecutor->ejecutor(), ctx](PeticionConexion p) {
    return lanzar(ex, "conectar",
                  connect_by_code(std::move(p.destino), std::move(p.tecnico), std::move(p.clave),
                                  std::move(p.directorio), std::move(p.nodo), ctx));
  };
  // The firewall strip and its button.
  app.ganchos.firewall_bloquea = [] { return firewall_blocked.load(); };
  app.ganchos.permitir_firewall = [](std::shared_ptr<std::atomic<bool>> ocupado, ContextoEstado c) {
    allow_in_firewall(*platform_firewall(), ocupado, c.estado, *c.gui);
  };
  // Files dropped on the session window; each send runs on its own and reports in the state.
  app.ganchos.enviar_archivo = [ex = app.ejecutor->ejecutor(), ctx](std::shared_ptr<net::Connection> enlace,
                                                                    std::filesystem::path ruta) {
    lanzar(ex, "envío de archivo", send_file(std::move(enlace), std::move(ruta), ctx));
  };
  // The task runs until the endpoint closes; its handle is not kept.
  lanzar(app.ejecutor->ejecutor(), "red",
         start_network(directory_base_url(app.ajustes.directorio), std::move(ctx)));
}

void cerrar_enlace(const std::shared_ptr<net::Connection>& enlace, std::string_view motivo) {
  if (enlace) enlace->close(0, motivo);
}

Tarea<void> cerrar_nodo(std::shared_ptr<net::Endpoint> nodo) {
  if (nodo) co_await nodo->close();
}

std::optional<LlavePublica> llave_del_otro(const std::shared_ptr<net::Connection>& enlace) {
  if (!enlace) return std::nullopt;
  return enlace->remote_key();
}

}  // namespace kv::ui
