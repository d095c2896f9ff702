// The terminal and assistant panel drawn by the real application object in a technician
// session made up for the picture (no network), captured: `kv_terminal_vistas <png> <escena>
// [--opengl]`. Scenes: "conversacion" (every kind of entry and card, a screenshot attached,
// the assistant working), "sin_clave" (no API key, a Unix computer without control),
// "edicion" (a proposal in the editor, DeepSeek as the provider), "lineas" (commands of several
// lines and a proposal with characters that would not show, mode "Comando"), "salida_larga"
// (`seq 1 20000` run by the console's runner, its whole output open and the list at its end).
#include <imgui.h>

#include <cstring>
#include <string>

#include "asistente/agente.h"
#include "base/runtime.h"
#include "consola/proceso.h"
#include "escena_ventana.h"
#include "ui/app.h"
#include "ui/entrada_ia.h"
#include "ui/ventana.h"

namespace {
using namespace kv;
using namespace kv::ui;
using namespace std::chrono_literals;

ComandoConsola tarjeta(std::uint64_t id, std::string texto, std::string motivo, EstadoComando estado,
                       bool ia = true) {
  ComandoConsola c;
  c.id = id;
  c.texto = std::move(texto);
  c.motivo = std::move(motivo);
  c.estado = estado;
  c.propuesto_por_ia = ia;
  return c;
}

ImagenRgba degradado(std::uint32_t w, std::uint32_t h) {
  ImagenRgba img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pixeles[(std::size_t(y) * w + x) * 4];
      p[0] = std::uint8_t(x * 255 / w);
      p[1] = std::uint8_t(60 + y * 120 / h);
      p[2] = 160;
      p[3] = 255;
    }
  return img;
}

std::vector<EntradaConsola> conversacion() {
  std::vector<EntradaConsola> v;
  v.push_back(EntradaUsuario{
      "No abre el sistema de ventas desde esta ma\u00f1ana.\n[captura de la pantalla adjunta]"});
  v.push_back(
      EntradaAsistente{"Veo el aviso de error en la pantalla. Reviso el servicio y el espacio en disco."});
  auto hecho =
      tarjeta(1, "Get-Service VentasSrv", "Ver si el servicio est\u00e1 corriendo.", EstadoComando::Hecho);
  hecho.salida =
      "Status   Name       DisplayName\r\n------   ----       -----------\r\nStopped  VentasSrv  Ventas\r\n";
  hecho.codigo_salida = 0;
  v.push_back(hecho);
  auto largo = tarjeta(2, "Get-EventLog -LogName Application -Newest 20", "Leer los \u00faltimos eventos.",
                       EstadoComando::Hecho);
  for (int i = 1; i <= 20; ++i)
    largo.salida += "Evento " + std::to_string(1000 + i) + " \u00b7 VentasSrv \u00b7 Error\n";
  largo.codigo_salida = 0;
  v.push_back(largo);
  auto fallo = tarjeta(3, "Test-Path D:\\Ventas\\datos.db", "", EstadoComando::Hecho, false);
  fallo.salida = "False";
  fallo.codigo_salida = 1;
  v.push_back(fallo);
  auto editado = tarjeta(4, "Restart-Service VentasSrv", "Reiniciar el servicio.", EstadoComando::Hecho);
  editado.editado = "Restart-Service VentasSrv -Force";
  editado.codigo_salida = 0;
  v.push_back(editado);
  v.push_back(tarjeta(5, "Remove-Item C:\\Temp\\* -Recurse", "Liberar espacio.", EstadoComando::Rechazado));
  v.push_back(tarjeta(6, "Stop-Process -Name ventas", "Cerrar el proceso colgado.", EstadoComando::Detenido));
  v.push_back(EntradaNota{"Asistente detenido."});
  v.push_back(EntradaUsuario{"Sigue, pero no borres nada."});
  v.push_back(tarjeta(7, "Get-PSDrive C", "Ver el espacio libre.", EstadoComando::Ejecutando));
  auto pantalla = tarjeta(8, "", "Quiero ver el mensaje de error.", EstadoComando::EsperandoAprobacion);
  pantalla.pide_captura = true;
  v.push_back(pantalla);
  return v;
}

class Vista final : public AppVentana {
 public:
  Vista(ContextoUi& ui, std::string ruta, std::string escena)
      : captura_(std::move(ruta)), escena_(std::move(escena)) {
    app_ = create_app(ui, rt_, {});
    app_->terminal_abierta = true;
    const bool sin_clave = escena_ == "sin_clave";
    if (!sin_clave) app_->clave_api = "sk-ant-demo";
    app_->modo_ia = !sin_clave && escena_ != "lineas" && escena_ != "salida_larga";
    if (escena_ == "edicion") app_->ajustes.ia.proveedor = Proveedor::DeepSeek;
    const bool unix = sin_clave || escena_ == "salida_larga";
    // A long output as a command's comes back: kept up to the limit, with the note.
    auto larga = tarjeta(1, "seq 1 20000", "", EstadoComando::Hecho, false);
    if (escena_ == "salida_larga") {
      const SalidaComando r = run_powershell(larga.texto);
      larga.salida = r.salida;
      larga.codigo_salida = r.codigo;
    }
    GuardaEstado g = lock_state(app_->estado_compartido);
    Sesion s;
    s.nombre = sin_clave ? "servidor-backup" : "CONTA-PC";
    s.sistema = unix ? "linux" : "windows";
    s.permisos = Permisos{!sin_clave, true, true};
    s.inicio = Reloj::now();
    g->sesion_saliente.emplace(std::move(s));
    g->remoto.fase = EnSesion{};
    {
      std::lock_guard l(g->remoto.imagen->m);
      g->remoto.imagen->imagen = degradado(1280, 800);
    }
    if (escena_ == "conversacion") {
      g->consola.entradas = conversacion();
      g->consola.contador = 8;
      g->consola.ocupado = true;
      // A run that never ends by itself: "Detener" is offered.
      g->consola.tarea = lanzar(rt_.ejecutor(), "espera", []() -> Tarea<void> { co_await dormir(1h); }());
    }
    if (escena_ == "edicion") {
      g->consola.entradas = {
          EntradaUsuario{"Revisa la cola de impresi\u00f3n."},
          EntradaAsistente{"Propongo vaciar la cola atascada."},
          tarjeta(1, "Remove-Item C:\\Windows\\System32\\spool\\PRINTERS\\*",
                  "Vaciar la cola de impresi\u00f3n.", EstadoComando::EsperandoAprobacion)};
      g->consola.contador = 1;
      app_->edicion = Edicion{1, "Remove-Item C:\\Windows\\System32\\spool\\PRINTERS\\*.SHD"};
      app_->texto_terminal = "\u00bfy despu\u00e9s?";
    }
    if (escena_ == "lineas") {
      auto propio = tarjeta(1, "touch ~/a\ntouch ~/b", "", EstadoComando::Hecho, false);
      propio.codigo_salida = 0;
      g->consola.entradas = {propio, tarjeta(2, "printf 'listo'\r\necho \x1b[31mrojo\u202e",
                                             "Probar la terminal.", EstadoComando::EsperandoAprobacion)};
      g->consola.contador = 2;
      app_->texto_terminal = "cd /tmp\nls -la\n\techo fin";
    }
    if (escena_ == "salida_larga") {
      g->consola.entradas = {larga};
      g->consola.contador = 1;
      app_->salidas_completas.insert(1);
    }
  }
  void update(ContextoUi& ui) override {
    if (escena_ == "conversacion" && !app_->adjunto && captura_.cuadros() == 2) attach_screenshot(*app_);
    app_->update(ui);
    captura_.after_frame(ui);
  }
  void on_exit() override {
    GuardaEstado g = lock_state(app_->estado_compartido);
    reset_assistant_state(g->consola);
  }

 private:
  Runtime rt_{1, 1};
  std::unique_ptr<Aplicacion> app_;
  PedidoCaptura captura_;
  std::string escena_;
};

}  // namespace

int main(int argc, char** argv) {
  OpcionesVentana op;
  op.titulo = "Terminal";
  op.ancho = 1100;
  op.alto = argc > 2 && std::strcmp(argv[2], "conversacion") == 0 ? 1060 : 760;
  return run_scene_window<Vista>(argc, argv, std::move(op));
}
