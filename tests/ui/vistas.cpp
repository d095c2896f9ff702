// The main window's views drawn by the real application object with a prepared state, and
// captured: `kv_vistas <png> <escena> [--opengl]`. Scenes: "inicio" (registration failed,
// history with a remembered entry, an inline error), "conectando", "solicitud", "avisos"
// (two notices and the firewall strip), "sesion" (the technician's session window with a
// picture of four quadrants, a transfer half done, unread chat, a relayed route). No network
// is started.
#include <imgui.h>

#include <optional>
#include <string>

#include "base/codigo.h"
#include "base/runtime.h"
#include "escena_ventana.h"
#include "ui/app.h"
#include "ui/ventana.h"

namespace {
using namespace kv;
using namespace kv::ui;
using namespace std::chrono_literals;

// A window that owns the application, fills its shared state for the chosen scene before any
// frame, and then hands each frame to the application and the capture request in turn.
class Vistas final : public AppVentana {
 public:
  Vistas(ContextoUi& ui, std::string ruta, std::string escena)
      : captura_(std::move(ruta)), escena_(std::move(escena)) {
    app_ = create_app(ui, rt_, {});
    LlavePublica llave{};
    // A fixed key whose bytes wrap modulo 256 (i = 37 gives 260, stored as 4), so every run shows
    // the same address and short code.
    for (std::size_t i = 0; i < llave.size(); ++i) llave[i] = std::uint8_t(7 * i + 1);
    {
      // The guard holds the state's lock until the closing brace, so every field of the scene is
      // in place together.
      GuardaEstado g = lock_state(app_->estado_compartido);
      g->mi_id = address_text(llave);
      g->mi_codigo = derive_short_code(llave, 0);
      g->clave = "Kd7mQ3";
      g->registrado = 1;
      // Only "inicio" is left unregistered; every other scene starts registered.
      if (escena_ == "inicio") g->registrado = 0;
      if (escena_ == "conectando")
        g->remoto.fase = Conectando{"Esperando que la persona del equipo acepte\u2026"};
      if (escena_ == "solicitud") {
        auto [tx, rx] = canal_unico<std::optional<Permisos>>();
        // The receiving end is kept as a member so it lives as long as the window instead of
        // ending with this block.
        respuesta_ = std::move(rx);
        Solicitud s;
        s.respuesta.emplace(std::move(tx));
        s.tecnico = "Ana Mart\u00edn\x07";  // a control character from the peer is not drawn
        s.codigo = "Kq7-Zt3-M9b-Hn4";
        // The request arrived twelve seconds before the scene opens.
        s.cuando = Reloj::now() - 12s;
        s.llave = llave;
        g->solicitud.emplace(std::move(s));
      }
      if (escena_ == "sesion") {
        g->remoto.fase = EnSesion{};
        Sesion& se = g->sesion_saliente.emplace();
        se.nombre = "Oficina de Marta";
        se.ruta = "Por relevo cifrado \u00b7 42 ms (buscando directa)";
        se.consejo = "Su red no deja pasar conexiones directas.";
        // The session has been running for 75 seconds.
        se.inicio = Reloj::now() - 75s;
        se.permisos = {true, true, true};
        // The remote picture: four quadrants, 1600 × 900.
        Imagen img{1600, 900, std::vector<std::uint8_t>(std::size_t(1600) * 900 * 4, 255)};
        // Each colour is 0xRRGGBB, split into bytes below; the alpha byte keeps the 255 it was
        // filled with.
        const std::uint32_t colores[4] = {0xDC1E1E, 0x1EC81E, 0x1E1EDC, 0xE6E628};
        for (std::uint32_t y = 0; y < 900; ++y)
          for (std::uint32_t x = 0; x < 1600; ++x) {
            // The index is 0 for top-left, 1 for top-right, 2 for bottom-left and 3 for
            // bottom-right: x = 1000, y = 100 gives 1, green.
            const std::uint32_t c = colores[(y >= 450) * 2 + (x >= 800)];
            // Four bytes per pixel, rows of 1600 pixels.
            std::uint8_t* p = &img.pixeles[(std::size_t(y) * 1600 + x) * 4];
            p[0] = std::uint8_t(c >> 16);
            p[1] = std::uint8_t(c >> 8);
            p[2] = std::uint8_t(c);
          }
        g->remoto.textura = ui.texturas().cargar("pantalla-remota", std::move(img));
        g->remoto.ancho = 1600;
        g->remoto.alto = 900;
        g->remoto.cursor = std::pair{0.25f, 0.25f};
        Transferencia t;
        t.nombre = "informe.pdf";
        t.total = 1000;
        // The transfer is half done: 500 of 1000.
        t.hecho = 500;
        g->transferencias.push_back(t);
        g->chat_sin_leer = 2;
      }
      if (escena_ == "avisos") {
        g->avisos.push_back(
            {"No hay ning\u00fan equipo con el c\u00f3digo Kq7-Zt3-M9b-Hn4. Revise lo que escribi\u00f3.",
             Reloj::now(), AVISO_ADVERTENCIA});
        g->avisos.push_back({"Ana entr\u00f3 con acceso recordado", Reloj::now(), AVISO_EXITO});
      }
    }
    // The hook always answers blocked, so the firewall strip is drawn.
    if (escena_ == "avisos") app_->ganchos.firewall_bloquea = [] { return true; };
    if (escena_ == "inicio") {
      app_->error_conectar = "Escriba el c\u00f3digo del otro equipo.";
      const char* nombres[] = {"Oficina de Marta", "Port\u00e1til de Luis", "Recepci\u00f3n", "Almac\u00e9n",
                               "Casa"};
      for (int i = 0; i < 5; ++i) {
        Conexion c;
        LlavePublica k{};
        k[0] = std::uint8_t(i + 10);
        c.id = address_text(k);
        // The second entry has no short code, to show a row without one.
        c.codigo = i == 1 ? "" : derive_short_code(k, 0);
        c.equipo = nombres[i];
        c.recordado = i == 0;
        // The values fall from 100 to 96, so the first entry has the largest.
        c.ultima = std::uint64_t(100 - i);
        app_->ajustes.historial.push_back(c);
      }
      // The alias of the third entry keeps its surrounding spaces.
      app_->ajustes.historial[2].alias = "  Mostrador  ";
    }
  }
  // The application draws the frame first, so the capture sees the finished frame.
  void update(ContextoUi& ui) override {
    app_->update(ui);
    captura_.after_frame(ui);
  }
  void on_exit() override {}

 private:
  // Declared before app_, so it is constructed before create_app uses it and destroyed after the
  // application.
  Runtime rt_{1, 1};
  std::unique_ptr<Aplicacion> app_;
  PedidoCaptura captura_;
  std::string escena_;
  ReceptorUnico<std::optional<Permisos>> respuesta_;
};

}  // namespace

int main(int argc, char** argv) {
  OpcionesVentana op;
  op.titulo = "Vistas";
  return run_scene_window<Vistas>(argc, argv, std::move(op));
}
