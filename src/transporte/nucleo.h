// Internal state of an endpoint: the socket, the QUIC connections, the peer router (direct
// paths and relay), the relay client and the network check. Everything here is guarded by
// `Nucleo::m` (from Esperable); waits use Esperable::esperar on that same lock.
#pragma once

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "base/runtime.h"
#include "transporte/camino.h"
#include "transporte/canal_tls.h"
#include "transporte/canal_tramas.h"
#include "transporte/identidad.h"
#include "transporte/paquetes.h"
#include "transporte/transporte.h"
#include "transporte/via_relevo.h"

namespace kv::net::detail {

struct Nucleo;

// One QUIC stream, both halves.
struct Flujo {
  std::int64_t id = -1;
  bool local = false;
  bool bidi = false;

  // Send side: chunks kept until acknowledged (ngtcp2 does not copy stream data).
  std::deque<Bytes> trozos;
  std::uint64_t base = 0;        // stream offset of trozos.front()[0]
  std::size_t idx_envio = 0;     // first chunk with unsent bytes
  std::size_t off_envio = 0;     // offset of the first unsent byte in that chunk
  std::uint64_t escrito = 0;     // bytes queued in total
  std::uint64_t confirmado = 0;  // bytes acknowledged in total
  bool fin_pedido = false, fin_enviado = false;
  bool anunciar = false;                  // an empty frame is due (tests)
  std::optional<std::uint64_t> detenido;  // STOP_SENDING received
  // Stopped, but its code is not known yet: a write found the stream shut before ngtcp2
  // reported its close, which alone carries the peer's code.
  bool detenido_sin_codigo = false;
  bool reset_local = false;

  // Receive side.
  std::deque<Bytes> recibido;
  std::size_t off_lectura = 0;  // read position in recibido.front()
  std::size_t pendiente = 0;    // unread bytes
  bool fin_recibido = false;
  std::optional<std::uint64_t> reset_recibido;
  bool stop_local = false;

  bool cerrado = false;                             // ngtcp2 is done with it
  bool mano_envio = false, mano_recepcion = false;  // a handle exists
  bool en_cola = false;                             // waiting in an accept queue

  std::uint64_t sin_confirmar() const { return escrito - confirmado; }
  // Both halves are over as far as this side is concerned (ngtcp2 may not report a close for
  // streams the peer opened).
  bool terminado() const {
    const bool recibe = !(local && !bidi), envia = local || bidi;
    const bool rx = !recibe || fin_recibido || reset_recibido || stop_local;
    const bool tx = !envia || (fin_enviado && confirmado == escrito) || reset_local || detenido;
    return rx && tx;
  }
  bool hay_envio() const { return anunciar || idx_envio < trozos.size() || (fin_pedido && !fin_enviado); }
};

struct ConnImpl : std::enable_shared_from_this<ConnImpl> {
  enum class Estado { Abierta, Terminada };

  explicit ConnImpl(std::shared_ptr<Nucleo> n);
  ~ConnImpl();

  std::shared_ptr<Nucleo> n;
  std::uint64_t num = 0;
  bool servidor = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_in6 local_virt{}, remoto_virt{};
  ngtcp2_path camino{};
  LlavePublica par{};                  // routing key; for a dial also the expected TLS key
  std::optional<LlavePublica> remota;  // proven by TLS
  std::string alpn;
  bool handshake = false;
  Estado estado = Estado::Abierta;
  std::optional<CloseReason> razon;
  std::optional<kv::Error> error_handshake;  // a precise reason for a failed handshake
  asio::steady_timer timer;
  ngtcp2_tstamp armado = UINT64_MAX;
  std::map<std::int64_t, Flujo> flujos;
  std::deque<std::int64_t> entrantes_bidi, entrantes_uni;
  std::deque<Bytes> dgr_rx, dgr_tx;
  std::vector<std::string> cids;
  std::int64_t ultimo_rr = -1;
  bool publica = false;  // a Connection handle was made

  // Snapshots for never-blocking readers.
  mutable std::mutex mi;
  std::optional<CloseReason> razon_inst;
  PathSnapshot caminos_inst;
  std::optional<std::size_t> max_dgr_inst;
  std::atomic<Instante> oido{Reloj::now()};  // the last packet read from the peer; read without the lock

  Flujo* flujo(std::int64_t id) {
    auto it = flujos.find(id);
    return it == flujos.end() ? nullptr : &it->second;
  }
  bool viva() const { return estado == Estado::Abierta && conn != nullptr; }
};

// Per-peer router state: their candidate addresses, our pings and the confirmed paths.
struct Par {
  ClaveCamino clave;
  SeleccionCamino sel;
  std::vector<Direccion> candidatos;
  std::map<IdTransaccion, std::pair<Direccion, Instante>> pings;
  Instante inicio_ronda{};
  int paso = 99;  // next burst step of the current round
  Instante ultimo_latido{};
  Instante ultimo_uso{};
  std::map<Direccion, Instante> pings_inversos;  // their ping's addresses we pinged back lately
  int usos = 0;                                  // live connections and dials
  std::optional<Direccion> ultima_ruta;
};

// A connection we closed: its close packet, repeated to stray packets for 3 PTO.
struct Cierre {
  Bytes paquete;
  LlavePublica par;
  Instante hasta;
  int reenvios = 0;
};

struct Nucleo : kv::Esperable {
  Nucleo(asio::any_io_executor ex, EndpointConfig cfg);
  ~Nucleo() override;

  // --- set-up and teardown
  void iniciar(std::shared_ptr<Nucleo> yo);
  // Closes every connection, leaves the relay and marks the endpoint closed; the socket itself
  // is closed on `hebra`, which ends the receive loop. Lock held.
  void cerrar_todo();

  // --- I/O (lock held)
  void enviar_udp(const Direccion& d, const std::uint8_t* datos, std::size_t n, std::size_t segmento = 0);
  void enviar_relevo(const MensajeRelevo& m);
  void procesar(std::span<const std::uint8_t> d, const Direccion& desde, Instante ahora);
  void procesar_quic(std::span<const std::uint8_t> d, std::optional<LlavePublica> via, const Direccion& desde,
                     Instante ahora);
  void procesar_relevo(std::span<const std::uint8_t> d, const Direccion& desde, Instante ahora);
  void procesar_camino(std::span<const std::uint8_t> d, std::optional<Direccion> desde, Instante ahora);
  Tarea<void> bucle_recepcion(std::shared_ptr<Nucleo> yo);
  Tarea<void> bucle_tic(std::shared_ptr<Nucleo> yo);
  // Writes and re-arms every connection touched since the last turn, then wakes the waiters.
  void atender_tocadas();
  Tarea<void> resolver_relevo(std::shared_ptr<Nucleo> yo);

  // --- connections (lock held)
  std::shared_ptr<ConnImpl> crear_conexion(bool servidor, const LlavePublica& par, const ngtcp2_pkt_hd* hd,
                                           std::string alpn, kv::Error* error);
  void escribir(ConnImpl& c);
  void programar(ConnImpl& c);
  void vencimiento(ConnImpl& c);
  // Something says the peer is reachable again: a backed-off probe timer fires at once.
  void camino_vuelve(ConnImpl& c, Instante ahora);
  void cerrar_local(ConnImpl& c, CloseReason::Kind tipo, std::uint64_t codigo, std::string_view razon);
  void cerrar_por_error(ConnImpl& c, int rv);
  // The program closes `c`: its waiters learn at once, and the tick repeats its close packet.
  void cerrar_por_aplicacion(ConnImpl& c, std::uint64_t codigo, std::string_view razon);
  void terminar(ConnImpl& c, std::optional<CloseReason> razon);
  void quitar(ConnImpl& c);
  void soltar_flujo_si_libre(ConnImpl& c, std::int64_t id);
  // `anotar_ruta` false: the peer's last route is left as the tick saw it (so that the tick
  // still tells the peer's other connections about a change).
  void actualizar_instantanea(ConnImpl& c, Instante ahora, bool anotar_ruta = true);
  void registrar_cid(ConnImpl& c, const std::uint8_t* d, std::size_t n);
  void olvidar_cid(const std::uint8_t* d, std::size_t n);

  // --- router and path check (lock held)
  Par* par(const LlavePublica& k, bool crear);
  std::optional<Direccion> ruta_directa(Par& p, Instante ahora);
  void enviar_ping(const LlavePublica& k, Par& p, const Direccion& a, Instante ahora);
  // A new punching round: candidates to the peer now, the burst from its first step.
  void reiniciar_ronda(const LlavePublica& k, Par& p, Instante ahora);
  // The same, with the first burst sent at once.
  void empezar_ronda(const LlavePublica& k, Par& p, Instante ahora);
  void enviar_candidatos(const LlavePublica& k, Par& p);
  std::vector<Direccion> mis_candidatos();
  void tic(Instante ahora);
  // The earliest instant `tic` has something to do.
  Instante proximo_tic(Instante ahora) const;
  // Something may now fall due before the tick loop wakes: wake it (from any thread).
  void avisar_tic();

  // --- the way to the relay, over UDP or the TCP link (relevo_tcp.cpp; lock held)
  void tic_relevo(Instante ahora);
  // The earliest instant `tic_relevo` has something to do.
  Instante proximo_relevo(Instante ahora) const;
  void enviar_relevo_udp(const MensajeRelevo& m);
  void atender_relevo(const MensajeRelevo& m, bool por_tcp, Instante ahora);
  void procesar_relevo_tcp(std::span<const std::uint8_t> d, Instante ahora);
  void abrir_tcp(Instante ahora);
  // Lets the link go: cut at once after a failure (the next one waits), else closed politely.
  void soltar_tcp(bool fallo, Instante ahora);
  void actualizar_en_linea();
  // A beat to the relay now, over the way that carries the traffic; nothing while unregistered.
  void preguntar_relevo();
  // The relay no longer counts as reached: registration starts over on every way.
  void relevo_perdido(Instante ahora);
  // Waits (bounded) for the links let go by `cerrar_todo` to finish; lock not held.
  Tarea<void> esperar_fin_tcp();

  // --- snapshots
  void publicar_en_linea(bool v);

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> hebra;
  EndpointConfig cfg;
  LlavePublica yo{};
  std::unique_ptr<Identidad> identidad;
  asio::ip::udp::socket sock;
  std::uint16_t puerto_local = 0;
  bool socket_v6 = true;
  Bytes lote;  // the GSO batch being built (one at a time, under the lock)
  bool gso = true;
  bool cerrado = false;
  std::array<std::uint8_t, 32> secreto_reset{};

  std::unordered_map<std::string, ConnImpl*> por_cid;
  std::map<std::uint64_t, std::shared_ptr<ConnImpl>> conexiones;
  std::deque<std::shared_ptr<ConnImpl>> entrantes;
  std::set<ConnImpl*> tocadas;
  std::unordered_map<std::string, std::shared_ptr<Cierre>> cierres;
  std::uint64_t siguiente_num = 1;
  std::map<LlavePublica, Par> pares;
  std::deque<Instante> pares_nuevos;  // rate limit on peers learnt from unsolicited pings

  // Relay client.
  std::string relevo_host;
  std::uint16_t relevo_puerto = 7843;
  std::vector<Direccion> relevo_dirs;  // resolved relay addresses (relay port)
  std::optional<Direccion> relevo;     // the one in use
  bool resuelto = false;
  bool en_linea = false;  // registered at the relay, over UDP or TCP
  Instante ultimo_rx_relevo{}, ultimo_ka{};
  Instante oido_relevo{};  // the last time anything came from the relay, over UDP or the link
  std::uint16_t ka_s = 15;
  std::optional<Direccion> observada;  // our address as the relay sees it

  // The relay over TCP when UDP does not reach it.
  ViaRelevo via;
  bool via_tcp_publicada = false;  // `via.por_tcp()` as the connections last saw it
  bool relevo_tls = false;         // kivotel+tls://: the link runs inside TLS
  std::string relevo_ca;           // PEM trust file for it; empty = the system's store
  std::shared_ptr<const CredencialesTls> confianza_relevo;  // read from it on the first link
  std::shared_ptr<CanalTramas> tcp;                         // the link, while open
  kv::ManejadorTarea t_tcp;
  std::vector<kv::ManejadorTarea> tcp_cerrando;  // links let go and still ending
  Instante tcp_desde{}, ultimo_rx_tcp{}, ultimo_ka_tcp{};
  std::uint16_t ka_tcp_s = 15;

  // Network check.
  struct Sonda {
    IdTransaccion txid;
    Direccion destino;
    bool v6;
  };
  std::vector<Sonda> sondas;
  std::vector<RespuestaSonda> respuestas;
  Instante fin_sonda{}, proxima_sonda{};
  bool sonda_activa = false;

  kv::ManejadorTarea t_recepcion, t_tic, t_resolver;
  // The tick loop sleeps on this until `tic_armado`; used on `hebra` only.
  asio::steady_timer reloj_tic;
  Instante tic_armado = Instante::max();

  // Snapshots (small lock, never held across anything else).
  mutable std::mutex mi;
  bool en_linea_inst = false;
  std::optional<NetReport> informe_inst;
  EndpointConfig::Test prueba;  // current test hooks (also read under `m`)
};

}  // namespace kv::net::detail
