// The window's application object and its creation.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "asistente/modelos.h"
#include "base/runtime.h"
#include "estado/ajustes.h"
#include "estado/estado.h"
#include "plataforma/dialogo_archivos.h"
#include "ui/entrada_ia.h"
#include "ui/modos.h"
#include "ui/tarjetas.h"
#include "ui/texturas.h"
#include "ui/ventana.h"
#include "ui/vista_remota.h"

namespace kv::ui {

class Aplicacion;

// Starts the network for the application (`arrancar_red` in the program; tests leave it out).
using ArranqueRed = std::function<void(Aplicacion&)>;

// A connection attempt as the connect form starts it.
struct PeticionConexion {
  std::string destino;     // the code or address as typed (trimmed), or a history entry's id
  std::string tecnico;     // the technician's display name
  std::string clave;       // the access key, trimmed; empty for a remembered computer
  std::string directorio;  // the directory base URL
  std::shared_ptr<net::Endpoint> nodo;
};

// Where the window reaches the network pieces built around it. `arrancar_red` fills them;
// an empty hook means the piece is not in this build.
struct GanchosRed {
  // Spawns `connect_by_code` on the runtime and returns its handle.
  std::function<ManejadorTarea(PeticionConexion)> conectar;
  // The process-wide `firewall_bloquea` flag; empty: never blocked.
  std::function<bool()> firewall_bloquea;
  // `allow_in_firewall`, run by the caller on the blocking pool; it clears `ocupado`,
  // checks again and posts its notice.
  std::function<void(std::shared_ptr<std::atomic<bool>> ocupado, ContextoEstado ctx)> permitir_firewall;
  // Starts `send_file` for one file of the technician session on the runtime; the handle is
  // not kept. Empty: files cannot be sent in this build.
  std::function<void(std::shared_ptr<net::Connection> enlace, std::filesystem::path ruta)> enviar_archivo;
};

class Aplicacion final : public AppVentana {
 public:
  ManejadorEstado estado_compartido;
  ContextoUi* contexto_ui = nullptr;
  std::shared_ptr<Repintador> repintador;  // the GUI context's repaint request, for any thread
  Runtime* ejecutor = nullptr;
  Ajustes ajustes;
  // The configured provider's API key (none in capture mode); `modo_ia` while there is one.
  std::optional<std::string> clave_api;
  bool modo_ia = false;
  std::shared_ptr<ModelosIA> modelos_ia = std::make_shared<ModelosIA>();
  // AI settings: the key field's text, a provider picked with no key stored yet, and the
  // key field shown over a stored key.
  std::string clave_escrita;
  std::optional<Proveedor> proveedor_pendiente;
  bool cambiando_clave = false;
  // The key row's own message after a press that started nothing (no key, too short), and
  // whether "Validar y guardar" was pressed and its outcome is still to be shown.
  std::string aviso_clave;
  bool validar_pulsado = false;
  // The providers' endpoints: always the public ones; in-process tests use a local stand-in.
  DestinosIA destinos_ia;
  ManejadorTextura textura_logo;
  std::array<ManejadorTextura, 2> logos_ia;  // "ia-claude", "ia-deepseek"
  std::uint32_t minimizar_inicio = 0;
  EstadoModos modos;  // modo_tecnico, reenvios_ventana, posicion_previa
  bool ajustes_abierto = false;
  bool ayuda_abierta = false;
  bool historial_abierto = false;
  bool terminal_abierta = false;
  bool chat_abierto = false;
  bool solicitud_mostrada = false;
  std::optional<ManejadorTarea> tarea_conectar;
  GanchosRed ganchos;

  // Home view: what was copied last ("codigo" or "id") and when.
  std::optional<std::pair<std::string, Instante>> copiado;
  // Connect form.
  std::string campo_codigo;
  std::string campo_clave;
  std::optional<std::string> error_conectar;
  std::optional<std::pair<std::string, std::string>> destino_elegido;  // (code text, entry id)
  bool enfocar_clave = false;
  std::optional<std::string> codigo_intentado;
  bool conexion_registrada = false;
  // The peer of the running or last technician session.
  std::optional<std::string> ultima_conexion;
  // Remote-screen view.
  ModoVista modo_vista;
  float escala = 1.0f;  // scale of the last picture drawn; 1 before the first one
  std::array<float, 2> resto_rueda{0, 0};
  std::optional<std::pair<float, float>> ultimo_puntero;
  std::array<bool, 3> botones_enviados{};         // primary, secondary, middle pressed on the picture
  std::map<Llave, proto::Tecla> teclas_enviadas;  // keys down on the other computer, as sent
  proto::Modificadores mods_enviados;             // the last `Modificadores` sent
  std::uint32_t resolucion = 0;
  // The tools menu's file dialog, and whether one is open now (its thread clears it).
  std::shared_ptr<DialogoArchivos> dialogo_archivos = dialogo_archivos_zenity();
  std::shared_ptr<std::atomic<bool>> dialogo_abierto = std::make_shared<std::atomic<bool>>(false);
  // The chat input's text, kept between frames and sessions until it is sent.
  std::string texto_chat;
  // History dialog: search text, alias being edited (id, text), entry awaiting removal.
  std::string busqueda_historial;
  std::optional<std::pair<std::string, std::string>> renombrando;
  std::optional<std::string> por_quitar;
  // The name-this-connection prompt (entry id, text being typed), set when a technician
  // session ends.
  std::optional<std::pair<std::string, std::string>> nombrar_conexion;
  // Request dialog.
  Permisos permisos_solicitud{true, true, true};
  bool recordar_solicitud = false;
  // Set while the firewall rule job runs; cleared by the job.
  std::shared_ptr<std::atomic<bool>> firewall_ocupado = std::make_shared<std::atomic<bool>>(false);
  // Terminal and assistant panel: the input's text, the screenshot for the next request, the
  // proposal being edited, the cards whose whole output is shown, and the console resets the
  // panel has seen (card ids restart after one).
  std::string texto_terminal;
  std::optional<Adjunto> adjunto;
  Edicion edicion;
  std::set<std::uint64_t> salidas_completas;
  std::uint64_t reinicios_vistos = 0;
  bool demo_terminal = false;
  // Capture-mode demonstration session of the assisted side: the technician's name and the
  // session's start.
  std::optional<std::pair<std::string, Instante>> demo_sesion;
  // Capture mode: the value of KIVOTEL_CAPTURA when set to valid Unicode.
  std::optional<std::string> captura;

  void update(ContextoUi& ui) override;
  void on_exit() override;
};

// Options of `create_app` that come from the process.
struct OpcionesApp {
  std::vector<std::string> argumentos;  // the whole command line, program path included
  std::optional<std::string> captura;   // KIVOTEL_CAPTURA when valid Unicode
  std::optional<std::string> windir;    // WINDIR
  std::optional<std::string> demo;      // KIVOTEL_DEMO, the demonstration scenes of capture mode
  ArranqueRed arranque_red;             // empty: no network
};

// Sets up fonts, style, state and textures and returns the application object.
std::unique_ptr<Aplicacion> create_app(ContextoUi& ui, Runtime& runtime, OpcionesApp opciones);

// 5 when any argument is exactly "--al-iniciar", else 0.
std::uint32_t minimizar_al_iniciar(const std::vector<std::string>& argumentos);

}  // namespace kv::ui
