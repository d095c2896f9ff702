// Demonstration scenes: in capture mode the program stages made-up but realistic content for
// screenshots of its windows, chosen by the comma-separated scene list in `KIVOTEL_DEMO`.
// Filled once by `create_app`, before the first frame; capture mode never accepts a
// connection, so the built-in demonstration keys let nobody in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/codigo.h"
#include "estado/ajustes.h"
#include "estado/estado.h"
#include "estado/llave.h"

namespace kv::ui {

class Aplicacion;

// The scenes a list chooses. Every scene but "ia" counts when its name occurs anywhere in
// the list; "ia" only as a whole piece between commas (pieces are not trimmed).
struct EscenasDemo {
  bool ia = false;
  bool terminal = false;
  bool accesos = false;
  bool solicitud = false;
  bool lista_historial = false;  // "recientes", "historial" or "nombrar"
  bool nombrar = false;
  bool archivos = false;
  bool ajustes = false;
  bool ayuda = false;
  bool historial = false;
  bool sesion = false;
  bool operator==(const EscenasDemo&) const = default;
};
EscenasDemo elegir_escenas(std::string_view lista);

// The made-up technician of the settings, the request and the session scene.
inline constexpr std::string_view kTecnicoDemo = "Luc\u00eda Ferrer";
// The request scene's code.
inline constexpr std::string_view kCodigoSolicitudDemo = "Vm5-Xv0-RzP-9xZ";
// The made-up API key of the scene "ia", in the form of the Anthropic provider's keys.
inline constexpr std::string_view kClaveDemo = "sk-ant-demo-7f3Q";

// A command card proposed by the assistant, as the terminal scene shows it.
ComandoConsola demo_tool_call(std::uint64_t id, std::string_view comando, std::string_view motivo,
                              EstadoComando estado, std::string_view salida, bool con_codigo);

// The fixed seed of demonstration key `n`: anybody can rebuild it, so it must never let anybody
// in (tests use it to show that capture mode refuses it).
LlaveEquipo::Semilla demo_seed(std::uint8_t n);

// The public key of demonstration key `n` (built from its fixed seed at run time).
LlavePublica demo_key(std::uint8_t n);

// A remembered technician with demonstration key `n`: `desde` = now − d days, `ultimo` =
// now − n hours.
Acceso demo_access(std::uint64_t ahora, std::uint8_t n, std::string tecnico, Permisos permisos,
                   std::uint64_t dias);

// The terminal scene's five entries.
std::vector<EntradaConsola> demo_console();
// The terminal scene's 1280 × 720 test picture: red x / 5, green y / 3, blue 120.
ImagenRgba demo_picture();
// The seven history entries, each with a fresh random key; the newest one hour before `ahora`.
std::vector<Conexion> demo_history(std::uint64_t ahora);
// The two transfers: one received and finished, one being sent at 37.5 %.
std::vector<Transferencia> demo_transfers();
// The session scene's three chat lines.
std::vector<MensajeChat> demo_chat();

// Fills the scenes of `lista` into the application and its shared state. Capture mode only.
void fill_demo_scenes(Aplicacion& app, std::string_view lista);

}  // namespace kv::ui
