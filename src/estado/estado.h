// The shared application state: one `Estado` per run behind one mutex, shared by reference
// count between the user-interface thread, every task and the threads that need it.
//
// Lock discipline: lock, change briefly, unlock, then ask for a repaint (`change_state`).
// Never hold the lock across a network wait. While it is held the only other locks that may
// be taken are a session's `comandos` (state lock first) and, in the demonstration terminal
// scene, the remote picture.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/codigo.h"
#include "base/compartidos.h"
#include "base/runtime.h"
#include "estado/accesos.h"
#include "estado/consola.h"

namespace kv {

// Types owned by other subsystems that the state only holds through shared handles.
namespace net {
class Connection;  // a QUIC connection of the transport
class Endpoint;    // the transport's endpoint
}  // namespace net
struct Mensaje;  // a session message; the protocol layer defines it as a class type
class Voz;       // a session's voice; destroying the last handle stops it
class Textura;   // a GUI texture of the window layer

using Instante = Reloj::time_point;

// Aviso::tipo values.
inline constexpr std::int32_t AVISO_ADVERTENCIA = 0;
inline constexpr std::int32_t AVISO_EXITO = 1;

// A session's waiting slots for remote command results, keyed by command id.
struct ComandosPendientes {
  std::mutex m;
  std::unordered_map<std::uint32_t, EmisorUnico<SalidaComando>> mapa;
};

// One running session, seen from one side.
struct Sesion {
  std::shared_ptr<net::Connection> enlace;
  // The session's bounded outgoing queue; sending on it never waits (see red/colas.h).
  Emisor<Mensaje> salida;
  std::string nombre;
  std::string ruta;
  std::shared_ptr<Voz> voz;
  std::string consejo;
  // Nothing was heard from the peer for a while (the path diagnosis says so in `ruta`): the
  // advice about the path is beside the point then.
  bool sin_respuesta = false;
  std::string sistema;
  Instante inicio{};
  std::shared_ptr<ComandosPendientes> comandos = std::make_shared<ComandosPendientes>();
  Permisos permisos;
  bool recordado = false;
  InfoRed red_otro = INFO_RED_SIN_RECIBIR;
  // The person at this computer ended it ("Desconectar", "Terminar sesión", closing the
  // program): the session loop then tells them so, whatever the peer did meanwhile.
  bool terminada_aqui = false;

  Sesion() = default;
  Sesion(Sesion&&) noexcept = default;
  Sesion& operator=(Sesion&&) noexcept = default;
  // Releases the connection handle, then the queue end, then the voice (which stops it).
  ~Sesion() {
    enlace.reset();
    salida = Emisor<Mensaje>();
    voz.reset();
  }
};

// A pending incoming request.
struct Solicitud {
  std::optional<EmisorUnico<std::optional<Permisos>>> respuesta;
  std::string tecnico;
  std::string codigo;
  Instante cuando{};
  LlavePublica llave{};
};

// One entry of the failed-attempt table.
struct Intentos {
  std::optional<Instante> bloqueado_hasta;
  std::optional<Instante> ultimo;
  std::uint32_t fallos = 0;
  std::uint32_t bloqueos = 0;
};

// One file transfer of this run.
struct Transferencia {
  std::string nombre;
  std::optional<std::filesystem::path> ruta;
  std::optional<std::string> error;
  std::uint64_t total = 0;
  std::uint64_t hecho = 0;
  bool recibido = false;
  bool terminado = false;
  // The identity by which the running task finds its own record after finished records
  // ahead of it were removed; 0 for records that no task writes.
  std::uint64_t id = 0;
};

// How long a notice is shown, and the most kept at once: a burst (a thousand files arriving)
// leaves its newest ones, and notices that no frame prunes (no window, or a hidden one) are
// not kept without bound.
inline constexpr std::chrono::seconds VIDA_AVISO{4};
inline constexpr std::size_t MAX_AVISOS = 8;

// A notice shown for `VIDA_AVISO` from `cuando`.
struct Aviso {
  std::string texto;
  Instante cuando{};
  std::int32_t tipo = AVISO_ADVERTENCIA;
};

// One chat line with its local time ("HH:MM") and whether it was written here. A notice is
// written by this program itself (a command the technician runs here): it is drawn apart from
// the people's lines, so no line a person sends can pass for one.
struct MensajeChat {
  std::string texto;
  std::string hora;
  bool propio = false;
  bool aviso = false;
};

// Phase of the technician's connect attempt and session.
struct Inactiva {};
struct Conectando {
  std::string paso;
};
struct EnSesion {};
struct Fallo {};
using EstadoConexion = std::variant<Inactiva, Conectando, EnSesion, Fallo>;

// The technician's view of the remote computer.
struct Remoto {
  EstadoConexion fase = Inactiva{};
  std::vector<Pantalla> pantallas;
  std::shared_ptr<Textura> textura;
  // Created once per `Remoto`; copy the handle out under the state lock, then lock it.
  std::shared_ptr<ImagenRemota> imagen = std::make_shared<ImagenRemota>();
  std::size_t pantalla = 0;
  std::size_t ancho = 0;
  std::size_t alto = 0;
  std::optional<std::pair<float, float>> cursor;
};

// The terminal and assistant panel's state.
struct Consola {
  std::vector<EntradaConsola> entradas;
  std::unordered_map<std::uint64_t, EmisorUnico<Decision>> aprobaciones;
  std::shared_ptr<ClienteAsistente> cliente;
  std::optional<ManejadorTarea> tarea;
  std::vector<std::string> llamadas_abiertas;
  std::vector<std::string> notas;
  std::uint64_t contador = 0;
  // The assistant run allowed to write here: set when a request starts, 0 after the stop and
  // in a fresh panel, so a stopped run never writes into a newer conversation.
  std::uint64_t generacion = 0;
  // How many times the panel was reset; the panel forgets what it kept by card id when it
  // changes, since card ids then start again at 1.
  std::uint64_t reinicios = 0;
  bool ocupado = false;
};

inline constexpr std::string_view TEXTO_ESTADO_INICIAL = "Iniciando\u2026";

struct Estado {
  std::shared_ptr<net::Endpoint> nodo;
  std::vector<Acceso> accesos;
  std::optional<std::pair<std::string, bool>> conectado_a;
  std::optional<std::string> mi_id;
  std::optional<std::string> mi_codigo;
  std::string texto_estado{TEXTO_ESTADO_INICIAL};
  std::string clave;
  std::unordered_map<std::string, Intentos> intentos;
  std::optional<Solicitud> solicitud;
  std::optional<Sesion> sesion_entrante;
  // An accepted incoming technician between the busy check and the installation of its
  // session; counts as busy, so two handshakes can never both get in.
  bool entrante_reservada = false;
  std::optional<Sesion> sesion_saliente;
  Remoto remoto;
  std::vector<Transferencia> transferencias;
  std::vector<Aviso> avisos;
  std::vector<MensajeChat> chat;
  Consola consola;

  std::optional<Instante> clave_desde;
  std::uint32_t chat_sin_leer = 0;
  std::uint8_t registrado = 2;  // 2 not yet tried, 1 registered, 0 last attempt failed
  std::uint8_t en_linea = 2;    // 2 no result yet, 1 online, 0 no internet
};

// The mutex and the state it guards.
struct EstadoCompartido {
  std::mutex m;
  Estado e;
};

// The state handle: cloned into every task and job that needs the state.
using ManejadorEstado = std::shared_ptr<EstadoCompartido>;

// The state handle paired with the GUI context that repaints the window; the two travel
// together into every task that changes the state.
struct ContextoEstado {
  ManejadorEstado estado;
  std::shared_ptr<Repintador> gui;
};

// A new state with the initial values (no access key yet).
ManejadorEstado crear_estado();

// The held state lock.
class GuardaEstado {
 public:
  explicit GuardaEstado(EstadoCompartido& c) : l_(c.m), e_(&c.e) {}
  Estado& operator*() const noexcept { return *e_; }
  Estado* operator->() const noexcept { return e_; }
  void soltar() { l_.unlock(); }

 private:
  std::unique_lock<std::mutex> l_;
  Estado* e_;
};

// Waits for the state mutex and returns its guard.
inline GuardaEstado lock_state(const ManejadorEstado& h) { return GuardaEstado(*h); }

// Locks, runs `cambio(Estado&)`, unlocks, then asks for a repaint; returns what `cambio`
// returns. If `cambio` throws, the lock is released and no repaint is asked.
template <class F>
decltype(auto) change_state(const ManejadorEstado& h, Repintador& gui, F&& cambio) {
  using R = std::invoke_result_t<F, Estado&>;
  if constexpr (std::is_void_v<R>) {
    {
      GuardaEstado g = lock_state(h);
      std::forward<F>(cambio)(*g);
    }
    gui.pedir_repintado();
  } else {
    R r = [&]() -> R {
      GuardaEstado g = lock_state(h);
      return std::forward<F>(cambio)(*g);
    }();
    gui.pedir_repintado();
    return r;
  }
}

// Empties the panel: aborts the running assistant task (without waiting for it) and drops
// every waiting decision channel and the provider client. The caller holds the state lock.
void reset_assistant_state(Consola& consola);

// What the session layers provide to build a technician session under the state lock.
struct ServiciosSesion {
  // The route text of a connection; empty route when not given.
  std::function<std::string(const std::shared_ptr<net::Connection>&)> describir_ruta;
  // Starts the session's voice on the connection; no voice when not given.
  std::function<std::shared_ptr<Voz>(const std::shared_ptr<net::Connection>&)> iniciar_voz;
};

// The parts of a technician session to install.
struct PartesSesion {
  std::string nombre;
  std::string sistema;
  std::shared_ptr<net::Connection> enlace;
  Emisor<Mensaje> salida;
  Permisos permisos;
  bool recordado = false;
  std::vector<Pantalla> pantallas;
};

// Setters: each locks, changes, unlocks and asks for a repaint.

// `conectado_a` := (address of `llave`, false).
void record_peer_key_required(const ManejadorEstado& h, Repintador& gui, const LlavePublica& llave);
// `conectado_a` := (address of `llave`, `recordado`).
void record_peer_accepted(const ManejadorEstado& h, Repintador& gui, const LlavePublica& llave,
                          bool recordado);
// Builds the `Sesion` under the lock (route and voice started there), replaces
// `sesion_saliente`, resets the panel, the chat and the unread count, then sets the phase
// to `EnSesion` with the given screens, all in one lock hold.
void install_outgoing_session(const ManejadorEstado& h, Repintador& gui, PartesSesion partes,
                              const ServiciosSesion& servicios);
// The first access with `llave` gets `ultimo` := now, and the list is saved under the lock.
void touch_remembered_access(const ManejadorEstado& h, Repintador& gui, std::string_view llave);
// Removes each identity from the failed-attempt table.
void clear_failed_attempts(const ManejadorEstado& h, Repintador& gui,
                           const std::vector<std::string>& identidades);
// Appends a notice posted now, dropping those `VIDA_AVISO` old or more and then the oldest
// beyond `MAX_AVISOS`.
void push_notice(const ManejadorEstado& h, Repintador& gui, std::string texto, std::int32_t tipo);
void push_notice_text(const ManejadorEstado& h, Repintador& gui, std::string_view texto, std::int32_t tipo);
// Appends a chat line received from the peer, cut to 4,000 scalar values before locking,
// stamped with the local time; counts it as unread.
void push_chat_message(const ManejadorEstado& h, Repintador& gui, std::string texto);
// Appends a notice of this program to the chat, stamped with the local time and counted as
// unread; `texto` is kept whole (it is made short by whoever writes it).
void push_chat_notice(const ManejadorEstado& h, Repintador& gui, std::string texto);

inline constexpr std::size_t MAX_CHAT = 4000;
// Stored chat keeps the most recent lines only, so a session cannot grow the program without bound.
inline constexpr std::size_t MAX_LINEAS_CHAT = 1000;
// Appends one line to `e.chat`, dropping the oldest beyond MAX_LINEAS_CHAT (state lock held).
void agregar_chat(Estado& e, MensajeChat linea);

}  // namespace kv
