// Whatever a peer sends, the other side holds no more than fixed bounds. A peer built on the
// program's own transport and framing (as a technician, or as an assisted computer) floods a
// real core over real QUIC through a real kivotel-servidor on loopback, while that core's input
// and clipboard threads are stand-ins that take nothing until the test says so. Also: a
// session's queued commands never start after its end, a text too long to type ends the
// session, a chat line cannot pass for the program's command notice, a welcome of the largest
// frame costs the technician little, and so does a screen frame that announces a huge picture.
// Typing goes on only while the technician is heard from.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sodium.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "../apoyo/correr.h"
#include "../captura/apoyo.h"
#include "../directorio/servidor_real.h"
#include "../ui/render_nulo.h"
#include "base/texto.h"
#include "captura/cambios.h"
#include "captura/cuadro.h"
#include "captura/mosaicos.h"
#include "control/control.h"
#include "entorno_prueba.h"
#include "nucleo.h"
#include "red/archivos.h"
#include "red/colas.h"
#include "red/comandos.h"
#include "red/flujos.h"
#include "red/pantalla.h"
#include "red/red.h"
#include "transporte/transporte.h"
#include "ui/red_arranque.h"
#include "ui/texturas.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace prueba;

constexpr std::string_view RECHAZO = "La persona del equipo no autorizó el control; no se ejecutó.";

// The injector under a real thread "control": keeps what is typed (single-unit characters) and
// the keys held, each batch taking `paso` as a slow keyboard map does, and when the last went.
class Teclado final : public control::Inyector {
 public:
  explicit Teclado(std::chrono::microseconds paso) : paso_(paso) {}
  bool colocar_cursor(std::int32_t, std::int32_t) override { return true; }
  std::size_t enviar(std::span<const control::EventoEntrada> eventos) override {
    std::this_thread::sleep_for(paso_);
    std::lock_guard l(m_);
    for (const auto& e : eventos) {
      const auto* t = std::get_if<control::EventoTeclado>(&e);
      if (!t) continue;
      const bool arriba = t->banderas & control::KEYEVENTF_KEYUP;
      if (t->banderas & control::KEYEVENTF_UNICODE) {
        if (!arriba) texto_ += char32_t(t->escaneo);
      } else if (arriba) {
        sostenidas_.erase(t->vk);
      } else {
        sostenidas_.insert(t->vk);
      }
    }
    ultima_ = Reloj::now();
    return eventos.size();
  }
  std::optional<std::uint16_t> tecla_de_caracter(char32_t) override { return std::nullopt; }
  std::uint16_t codigo_escaneo(std::uint16_t vk) override { return vk; }

  std::u32string texto() {
    std::lock_guard l(m_);
    return texto_;
  }
  std::size_t escritos() {
    std::lock_guard l(m_);
    return texto_.size();
  }
  Reloj::time_point ultima() {
    std::lock_guard l(m_);
    return ultima_;
  }
  std::set<std::uint16_t> sostenidas() {
    std::lock_guard l(m_);
    return sostenidas_;
  }

 private:
  const std::chrono::microseconds paso_;
  std::mutex m_;
  std::u32string texto_;
  std::set<std::uint16_t> sostenidas_;
  Reloj::time_point ultima_{};
};

// What a core's stand-in threads and its command runner hand over to the test.
struct Colas {
  std::mutex m;
  std::optional<Receptor<Mensaje>> entrada;           // the input queue: nothing takes from it
  std::optional<Receptor<std::string>> portapapeles;  // the clipboard texts: nor from this one
  std::optional<Emisor<proto::Ejecutar>> comandos;    // the queue of commands, to watch it
  std::atomic<int> comandos_terminados{0};
  // When set before the session starts, a real thread "control" types on it instead.
  std::shared_ptr<Teclado> teclado;
  std::thread hilo_control;

  std::size_t maximo_entrada() {
    std::lock_guard l(m);
    return entrada ? entrada->retenido_maximo() : 0;
  }
  std::size_t maximo_portapapeles() {
    std::lock_guard l(m);
    return portapapeles ? portapapeles->retenido_maximo() : 0;
  }
  std::size_t maximo_comandos() {
    std::lock_guard l(m);
    return comandos ? comandos->retenido_maximo() : 0;
  }
  std::size_t comandos_retenidos() {
    std::lock_guard l(m);
    return comandos ? comandos->retenido() : 0;
  }
  // Takes `n` elements of the input or clipboard queue, each within a bounded wait; how many came.
  template <class T>
  std::size_t tomar(std::optional<Receptor<T>> Colas::*cola, std::size_t n) {
    std::size_t k = 0;
    for (; k < n; ++k) {
      std::lock_guard l(m);
      if (!(this->*cola) || !(this->*cola)->recibir_bloqueando(30s)) break;
    }
    return k;
  }
  template <class T>
  bool cerrada(std::optional<Receptor<T>> Colas::*cola) {
    std::lock_guard l(m);
    return (this->*cola) && (this->*cola)->cerrada();
  }
};

std::shared_ptr<ServiciosRed> con_colas(std::shared_ptr<Colas> c) {
  auto s = std::make_shared<ServiciosRed>();
  s->iniciar_control = [c](Receptor<Mensaje> rx, std::function<bool()> callado) {
    std::lock_guard l(c->m);
    if (c->teclado) {
      c->hilo_control =
          std::thread([rx = std::move(rx), t = c->teclado, callado = std::move(callado)]() mutable {
            control::run_input_thread(std::move(rx), *t, std::move(callado));
          });
      return;
    }
    c->entrada = std::move(rx);
  };
  s->iniciar_portapapeles = [c](Receptor<std::string> rx, Emisor<Mensaje>) {
    std::lock_guard l(c->m);
    c->portapapeles = std::move(rx);
  };
  s->comandos_iniciados_for_testing = [c](Emisor<proto::Ejecutar> tx) {
    std::lock_guard l(c->m);
    c->comandos = std::move(tx);
  };
  s->comandos_terminados_for_testing = [c] { ++c->comandos_terminados; };
  return s;
}

// A peer that says what it likes: as a technician it greets and then writes whatever the test
// gives it as fast as flow control lets it, and reads only when told to; as an assisted
// computer it welcomes a technician the same way.
class Hostil {
 public:
  Hostil(Runtime& rt, const Servidor& srv) : rt_(rt) {
    net::EndpointConfig c;
    randombytes_buf(c.secret.seed.data(), c.secret.seed.size());
    c.relay_url = srv.relevo();
    c.discovery_port = srv.descubrimiento();
    c.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    nodo_ = correr(rt, abrir(rt.ejecutor(), c), 30s);
  }
  ~Hostil() {
    if (conexion_) conexion_->close(0, "fin");
    std::vector<const ManejadorTarea*> tareas{&inundacion_, &acogida_};
    for (const auto& p : pantallas_) tareas.push_back(&p);
    for (const auto& e : envios_) tareas.push_back(&e);
    for (const ManejadorTarea* t : tareas) {
      t->abortar();
      if (!esperar_que([&] { return t->terminada(); }, 30s)) std::abort();
    }
    correr(rt_, cerrar(nodo_), 30s);
  }
  Hostil(const Hostil&) = delete;
  Hostil& operator=(const Hostil&) = delete;

  std::string direccion() const { return address_text(nodo_->id()); }
  std::shared_ptr<net::Connection> conexion() const { return conexion_; }
  // Its program dies without a word: from now on its endpoint neither sends nor takes anything.
  void callar() {
    net::EndpointConfig::Test t;
    t.drop_direct = true;
    t.drop_relay = true;
    nodo_->set_test_hooks_for_testing(t);
  }

  // As a technician: dials `destino` through the relay and greets it with no key; the answer.
  Mensaje entrar(const LlavePublica& destino, const std::string& relevo) {
    return correr(rt_, entrar_(net::NodeAddr{destino, relevo, {}}), 60s);
  }
  // As an assisted computer: welcomes the next technician with `b` (see `acogido`).
  void acoger(proto::Bienvenida b) { acoger(proto::encode_message(Mensaje(std::move(b)))); }
  // The same with a welcome's body as given, whatever it holds.
  void acoger(Bytes cuerpo) { acogida_ = lanzar(rt_.ejecutor(), "acogida", acoger_(std::move(cuerpo))); }
  bool acogido() const { return acogida_.terminada(); }
  // Returns once the other side has acknowledged everything written so far.
  void esperar_confirmado() { correr(rt_, salida_->esperar_pendientes(0), 60s); }

  // Writes `mensajes` as frames in the background (see `inundado`).
  void inundar(const std::vector<Mensaje>& mensajes) {
    Bytes marcos;
    for (const auto& m : mensajes) {
      const Bytes b = proto::frame_bytes(m);
      marcos.insert(marcos.end(), b.begin(), b.end());
    }
    inundacion_ = lanzar(rt_.ejecutor(), "inundación", escribir_(std::move(marcos)));
  }
  bool inundado() const { return inundacion_.terminada(); }
  // The screen streams of `mostrar` whose task has ended (stopped by the other side).
  std::size_t pantallas_terminadas() const {
    std::size_t n = 0;
    for (const auto& p : pantallas_) n += p.terminada() ? 1 : 0;
    return n;
  }
  // As an assisted computer: opens a screen stream, writes its kind byte and then `marcos` in
  // the background, and keeps it open until the other side stops it.
  void mostrar(Bytes marcos) {
    marcos.insert(marcos.begin(), std::uint8_t(TipoFlujo::Imagen));
    pantallas_.push_back(lanzar(rt_.ejecutor(), "pantalla", mostrar_(std::move(marcos))));
  }
  // How a file stream the peer sent ended on its side (see `enviar`).
  struct Envio {
    std::atomic<bool> terminado{false};  // acknowledged whole, stopped, or the connection ended
    std::atomic<bool> detenido{false};
    std::atomic<std::uint64_t> codigo{0};  // the receiver's reason, when it stopped the stream
  };
  // Writes a file stream in the background: `cabeza`, then `datos`, then its end; it opens once
  // the other side lets it.
  std::shared_ptr<Envio> enviar(Bytes cabeza, std::shared_ptr<const Bytes> datos) {
    auto e = std::make_shared<Envio>();
    envios_.push_back(lanzar(rt_.ejecutor(), "archivo", enviar_(std::move(cabeza), std::move(datos), e)));
    return e;
  }
  // Reads up to `n` messages while `bien` accepts them; how many were read and accepted.
  std::size_t leer(std::size_t n, std::function<bool(std::size_t, const Mensaje&)> bien) {
    return correr(rt_, leer_(n, std::move(bien)), 120s);
  }

 private:
  static Tarea<std::shared_ptr<net::Endpoint>> abrir(asio::any_io_executor ex, net::EndpointConfig c) {
    auto e = co_await net::Endpoint::bind(ex, c);
    co_await con_limite(e->online(), 10s);
    co_return e;
  }
  static Tarea<void> cerrar(std::shared_ptr<net::Endpoint> e) { co_await e->close(); }
  Tarea<Mensaje> entrar_(net::NodeAddr destino) {
    conexion_ = co_await nodo_->connect(std::move(destino), std::string(net::ALPN_KIVOTEL));
    auto [tx, rx] = co_await conexion_->open_bi();
    salida_ = std::make_unique<SalidaQuic>(std::move(tx));
    entrada_ = std::make_unique<EntradaQuic>(std::move(rx));
    Mensaje saludo = proto::Saludo{proto::VERSION_PROTOCOLO, "Hostil", "", 8192, ""};
    auto w = co_await proto::write_message(*salida_, saludo);
    if (!w) throw w.error();
    auto r = co_await proto::read_message(*entrada_);
    if (!r) throw r.error();
    co_return std::move(*r);
  }
  Tarea<void> acoger_(Bytes cuerpo) {
    auto entrante = co_await nodo_->accept();
    if (!entrante) co_return;
    conexion_ = co_await entrante->complete();
    auto [tx, rx] = co_await conexion_->accept_bi();
    salida_ = std::make_unique<SalidaQuic>(std::move(tx));
    entrada_ = std::make_unique<EntradaQuic>(std::move(rx));
    (void)co_await proto::read_message(*entrada_);  // the greeting
    (void)co_await proto::write_frame(*salida_, cuerpo);
  }
  Tarea<void> mostrar_(Bytes marcos) {
    try {
      net::SendStream s = co_await conexion_->open_uni();
      co_await s.write_all(marcos);
      co_await s.stopped_or_acked();  // never finished: stopped, or the connection ends
    } catch (const std::exception&) {
      // Stopped by the other side before all of it was written.
    }
  }
  Tarea<void> enviar_(Bytes cabeza, std::shared_ptr<const Bytes> datos, std::shared_ptr<Envio> e) {
    net::SendStream s;
    try {
      s = co_await conexion_->open_uni();
      co_await s.write_all(cabeza);
      co_await s.write_all(*datos);
      co_await s.finish();
      co_await s.stopped_or_acked();
    } catch (const Error&) {
      // Stopped by the other side before all of it was written, or the connection ended.
    }
    if (const auto k = co_await s.stop_code()) {
      e->codigo = *k;
      e->detenido = true;
    }
    e->terminado = true;
  }
  Tarea<void> escribir_(Bytes marcos) {
    try {
      co_await salida_->escribir_todo(marcos);
    } catch (const std::exception&) {
      // The other side closed: the flood is over.
    }
  }
  // Reads the stream in large pieces and takes the frames out of them: many small messages cost
  // a few reads. Whatever follows the n-th message in the last piece is dropped.
  Tarea<std::size_t> leer_(std::size_t n, std::function<bool(std::size_t, const Mensaje&)> bien) {
    Bytes pendiente;
    std::vector<std::uint8_t> trozo(1 << 20);
    std::size_t hechos = 0;
    while (hechos < n) {
      std::size_t pos = 0;
      while (pendiente.size() - pos >= 4) {
        const std::uint32_t largo = std::uint32_t(pendiente[pos]) | std::uint32_t(pendiente[pos + 1]) << 8 |
                                    std::uint32_t(pendiente[pos + 2]) << 16 |
                                    std::uint32_t(pendiente[pos + 3]) << 24;
        if (pendiente.size() - pos - 4 < largo) break;
        auto m = proto::decode_message(std::span(pendiente).subspan(pos + 4, largo));
        pos += 4 + largo;
        if (!m || !bien(hechos, *m)) co_return hechos;
        if (++hechos == n) co_return n;
      }
      pendiente.erase(pendiente.begin(), pendiente.begin() + std::ptrdiff_t(pos));
      const std::size_t k = co_await entrada_->leer_algo(trozo);
      if (k == 0) co_return hechos;
      pendiente.insert(pendiente.end(), trozo.begin(), trozo.begin() + std::ptrdiff_t(k));
    }
    co_return hechos;
  }

  Runtime& rt_;
  std::shared_ptr<net::Endpoint> nodo_;
  std::shared_ptr<net::Connection> conexion_;
  std::unique_ptr<SalidaQuic> salida_;
  std::unique_ptr<EntradaQuic> entrada_;
  ManejadorTarea inundacion_, acogida_;
  std::vector<ManejadorTarea> pantallas_, envios_;
};

class Hostiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    entorno_.emplace();
    servidor_.emplace(entorno_->raiz() / "servidor");
    rt_.emplace(4, 8);
    asistido_.emplace(*rt_, *servidor_, con_colas(colas_asistido_));
    tecnico_.emplace(*rt_, *servidor_, con_colas(colas_tecnico_));
    ASSERT_TRUE(esperar_que([&] { return asistido_->en_linea() && tecnico_->en_linea(); }, 30s))
        << "la red no quedó lista";
    suelta_ = entorno_->raiz() / "suelta";
  }
  void TearDown() override {
    soltar_comando();  // a command still waiting for it would hold the blocking pool
    hostil_.reset();
    intento_ = ManejadorTarea();
    tecnico_.reset();
    asistido_.reset();
    if (rt_) rt_->detener();
    rt_.reset();
    // A thread "control" ends with its session's queue.
    for (auto* c : {colas_asistido_.get(), colas_tecnico_.get()})
      if (c->hilo_control.joinable()) c->hilo_control.join();
    servidor_.reset();
    entorno_.reset();
  }

  // The assisted core again, now taking the session's streams as the program does.
  void asistido_recibe_archivos() {
    std::shared_ptr<ServiciosRed> s = con_colas(colas_asistido_);
    s->aceptar_flujos = accept_file_streams;
    asistido_.reset();
    asistido_.emplace(*rt_, *servidor_, s);
    ASSERT_TRUE(esperar_que([&] { return asistido_->en_linea(); }, 30s));
  }
  // A hostile technician that the assisted core remembers with `permisos`, in session.
  void entra_hostil(Permisos permisos) {
    hostil_ = std::make_unique<Hostil>(*rt_, *servidor_);
    asistido_->con_estado([&](Estado& e) {
      e.accesos.push_back(Acceso{hostil_->direccion(), "Hostil", 1, 1, permisos});
    });
    const Mensaje r = hostil_->entrar(asistido_->llave->publica(), servidor_->relevo());
    ASSERT_TRUE(std::holds_alternative<proto::Bienvenida>(r));
    ASSERT_TRUE(esperar_que([&] { return asistido_->en_sesion(); }, 30s));
  }
  // A hostile assisted computer granting `permisos` and announcing `pantallas`, with the
  // technician core in session.
  void acoge_hostil(Permisos permisos, std::vector<Pantalla> pantallas = {}) {
    hostil_ = std::make_unique<Hostil>(*rt_, *servidor_);
    proto::Bienvenida b;
    b.equipo = "Hostil";
    b.pantallas = std::move(pantallas);
    b.control = permisos.control;
    b.archivos = permisos.archivos;
    b.portapapeles = permisos.portapapeles;
    b.sistema = "linux";
    hostil_->acoger(std::move(b));
    intento_ = tecnico_->conectar(hostil_->direccion(), "", "Técnico");
    ASSERT_TRUE(esperar_que([&] { return tecnico_->en_sesion() && hostil_->acogido(); }, 60s));
  }
  // The technician core, remembered with `permisos`, in session with the assisted core.
  void entra_tecnico(Permisos permisos) {
    asistido_->con_estado([&](Estado& e) {
      e.accesos.push_back(Acceso{tecnico_->direccion(), "Técnico", 1, 1, permisos});
    });
    intento_ = tecnico_->conectar(*asistido_);
    ASSERT_TRUE(esperar_que([&] { return tecnico_->en_sesion() && asistido_->en_sesion(); }, 60s));
  }

  // One side ends its session as its window does: `Fin`, then the close 300 ms later.
  void terminar(Nucleo& n) {
    n.con_estado([&](Estado& e) {
      auto& s = e.sesion_saliente ? e.sesion_saliente : e.sesion_entrante;
      if (s) end_session_here(*s, rt_->ejecutor());
    });
  }
  static std::size_t maximo_salida(Nucleo& n) {
    return n.con_estado([](Estado& e) {
      auto& s = e.sesion_saliente ? e.sesion_saliente : e.sesion_entrante;
      return s ? s->salida.retenido_maximo() : 0;
    });
  }
  static std::vector<MensajeChat> chat(Nucleo& n) {
    return n.con_estado([](Estado& e) { return e.chat; });
  }
  bool existe(const std::string& nombre) const { return fs::exists(entorno_->raiz() / nombre); }
  void soltar_comando() {
    if (entorno_ && !fs::exists(suelta_)) std::ofstream(suelta_).put('x');
  }
  // A command that marks its start, waits for the test to let it go, then marks its end.
  std::string comando_que_espera(int k) const {
    const std::string raiz = entorno_->raiz().string();
    return "touch '" + raiz + "/empezo-" + std::to_string(k) + "'; while [ ! -e '" + suelta_.string() +
           "' ]; do sleep 0.05; done; touch '" + raiz + "/termino-" + std::to_string(k) + "'";
  }
  std::string comando_que_marca(int k) const {
    return "touch '" + entorno_->raiz().string() + "/empezo-" + std::to_string(k) + "'";
  }

  std::shared_ptr<Colas> colas_asistido_ = std::make_shared<Colas>();
  std::shared_ptr<Colas> colas_tecnico_ = std::make_shared<Colas>();
  std::optional<EntornoPrueba> entorno_;
  std::optional<Servidor> servidor_;
  std::optional<Runtime> rt_;
  std::optional<Nucleo> asistido_;
  std::optional<Nucleo> tecnico_;
  std::unique_ptr<Hostil> hostil_;
  ManejadorTarea intento_;
  fs::path suelta_;
};

// ---- Floods ----------------------------------------------------------------------------------

// What a flood fills on the side it floods, and so what the test reads the bound from.
enum class Medida {
  Salida,        // the outgoing queue, in bytes: the answers the peer does not read
  Entrada,       // the input queue of the thread "control", in bytes
  Portapapeles,  // the clipboard texts from the peer, in bytes
  Comandos,      // the technician's commands waiting for their turn, in bytes
  LineasChat,    // the chat lines kept
};

// What the peer sends, `n` times.
enum class Envio {
  EjecutarSinControl,  // answered at once with a refusal
  EjecutarConControl,  // the first one never ends, the others wait their turn
  Puntero,
  TextoLargo,    // the most characters a `Texto` may hold
  Portapapeles,  // 64 KiB each
  ChatLargo,     // longer than a chat line is kept
  Otros,         // every kind handled in place, then a chat line that marks the end
};

struct Inundacion {
  const char* nombre;
  bool al_tecnico;  // the hostile peer is the assisted computer and floods the technician
  Permisos permisos;
  Envio envio;
  std::size_t n;
  Medida medida;
  std::size_t limite;  // the most the flooded side may hold of them
};

// Enough of each to fill what holds them many times over; for the refusals, more than QUIC
// keeps of unread answers too (some 5 MiB: the reader's window and the writer's send buffer).
const Inundacion kInundaciones[] = {
    {"EjecutarSinControl", false, {}, Envio::EjecutarSinControl, 100'000, Medida::Salida, CAPACIDAD_SALIDA},
    {"EjecutarConControl",
     false,
     {true, false, false},
     Envio::EjecutarConControl,
     5'000,
     Medida::Comandos,
     CAPACIDAD_COMANDOS},
    {"Puntero", false, {true, false, false}, Envio::Puntero, 10'000, Medida::Entrada, CAPACIDAD_ENTRADA},
    {"Texto", false, {true, false, false}, Envio::TextoLargo, 300, Medida::Entrada, CAPACIDAD_ENTRADA},
    {"Portapapeles",
     false,
     {false, false, true},
     Envio::Portapapeles,
     300,
     Medida::Portapapeles,
     CAPACIDAD_PORTAPAPELES},
    {"Chat", false, {}, Envio::ChatLargo, MAX_LINEAS_CHAT + 500, Medida::LineasChat, MAX_LINEAS_CHAT},
    {"Otros", false, {}, Envio::Otros, 20'000, Medida::Salida, 0},
    {"PortapapelesAlTecnico",
     true,
     {false, false, true},
     Envio::Portapapeles,
     300,
     Medida::Portapapeles,
     CAPACIDAD_PORTAPAPELES},
    {"ChatAlTecnico", true, {}, Envio::ChatLargo, MAX_LINEAS_CHAT + 500, Medida::LineasChat, MAX_LINEAS_CHAT},
};

// The row's name where GoogleTest and CTest show the parameter.
void PrintTo(const Inundacion& i, std::ostream* os) { *os << i.nombre; }

std::string con_id(std::size_t i) {
  char b[16];
  std::snprintf(b, sizeof b, "%06zu ", i);
  return b;
}

Mensaje mensaje_de(Envio e, std::size_t i, std::size_t n, const std::string& bloqueante) {
  switch (e) {
    case Envio::EjecutarSinControl:
      return proto::Ejecutar{std::uint32_t(i + 1), "x"};
    case Envio::EjecutarConControl:
      return proto::Ejecutar{std::uint32_t(i + 1), i == 0 ? bloqueante : std::string("true")};
    case Envio::Puntero:
      return proto::Puntero{0.5f, 0.5f};
    case Envio::TextoLargo: {
      std::string t;
      for (std::size_t k = 0; k < proto::MAX_CARACTERES_TEXTO; ++k) t += "\u00e9";
      return proto::Texto{t};
    }
    case Envio::Portapapeles:
      return proto::Portapapeles{std::string(64 * 1024, 'p')};
    case Envio::ChatLargo:
      return proto::Chat{con_id(i) + std::string(MAX_CHAT + 100, 'x')};
    case Envio::Otros:
      if (i + 1 == n) return proto::Chat{"fin"};
      switch (i % 7) {
        case 0:
          return proto::ElegirPantalla{std::uint32_t(i)};
        case 1:
          return proto::Resolucion{std::uint32_t(i)};
        case 2:
          return proto::InfoRed{1, 1, 0, 0, 0};
        case 3:
          return proto::Resultado{std::uint32_t(i), "salida", 0};
        case 4:
          return proto::Rechazo{"no"};
        case 5:
          return proto::Bienvenida{"Hostil", {}, true, true, true, "linux", true};
        default:
          return proto::Saludo{2, "Hostil", "", 1, ""};
      }
  }
  return proto::Fin{};
}

class Inundaciones : public Hostiles, public ::testing::WithParamInterface<Inundacion> {};

// One flood per row: the peer writes `n` messages as fast as QUIC lets it and reads nothing.
// The flooded side fills what holds them up to its bound and then reads the peer more slowly;
// the test then takes what was held (everything arrives: slowed down, never dropped), or the
// person ends the session, which ends cleanly.
TEST_P(Inundaciones, DelCanalDeControl) {
  const Inundacion& c = GetParam();
  if (c.al_tecnico)
    acoge_hostil(c.permisos);
  else
    entra_hostil(c.permisos);
  if (HasFatalFailure()) return;
  Nucleo& inundado = c.al_tecnico ? *tecnico_ : *asistido_;
  Colas& colas = c.al_tecnico ? *colas_tecnico_ : *colas_asistido_;

  std::vector<Mensaje> mensajes;
  const std::string bloqueante = comando_que_espera(0);
  for (std::size_t i = 0; i < c.n; ++i) mensajes.push_back(mensaje_de(c.envio, i, c.n, bloqueante));
  const auto inicio = std::chrono::steady_clock::now();
  hostil_->inundar(mensajes);

  // How much one more would weigh, and the most held so far.
  std::size_t peso = 0;
  std::function<std::size_t()> maximo;
  switch (c.medida) {
    case Medida::Salida:
      peso = proto::bytes_retenidos(Mensaje(proto::Resultado{1, std::string(RECHAZO), std::nullopt}));
      maximo = [&] { return maximo_salida(inundado); };
      break;
    case Medida::Entrada:
      peso = proto::bytes_retenidos(mensajes.back());
      maximo = [&] { return colas.maximo_entrada(); };
      break;
    case Medida::Portapapeles:
      peso = bytes_de_texto(std::get<proto::Portapapeles>(mensajes.back()).texto);
      maximo = [&] { return colas.maximo_portapapeles(); };
      break;
    case Medida::Comandos:
      peso = bytes_de_comando(std::get<proto::Ejecutar>(mensajes.back()));
      maximo = [&] { return colas.maximo_comandos(); };
      break;
    case Medida::LineasChat:
      maximo = [&] { return chat(inundado).size(); };
      break;
  }
  // Full: the next one would not fit, so the reader waits. The chat and the kinds handled in
  // place hold no queue: there the flood is over once its last line has arrived.
  const auto* ultimo_chat = std::get_if<proto::Chat>(&mensajes.back());
  const std::string ultima = ultimo_chat ? ultimo_chat->texto.substr(0, 7) : std::string();
  const bool por_cola = c.medida != Medida::LineasChat && c.limite > 0;
  ASSERT_TRUE(esperar_que(
      [&] {
        if (por_cola) return maximo() + peso > c.limite;
        const auto l = chat(inundado);
        return !l.empty() && l.back().texto.starts_with(ultima);
      },
      120s))
      << "máximo " << maximo();
  std::printf("%s: %zu mensajes; como máximo %zu de %zu, a los %lld ms\n", c.nombre, c.n, maximo(), c.limite,
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - inicio)
                  .count());
  EXPECT_LE(maximo(), c.limite);

  // Then what was held is taken: everything the peer sent arrives.
  switch (c.medida) {
    case Medida::Salida:
      if (c.limite > 0) {
        EXPECT_EQ(hostil_->leer(c.n,
                                [](std::size_t i, const Mensaje& m) {
                                  auto* r = std::get_if<proto::Resultado>(&m);
                                  return r && r->id == i + 1 && r->salida == RECHAZO && !r->codigo;
                                }),
                  c.n);
      }
      break;
    case Medida::Entrada:
      EXPECT_EQ(colas.tomar(&Colas::entrada, c.n), c.n);
      break;
    case Medida::Portapapeles:
      EXPECT_EQ(colas.tomar(&Colas::portapapeles, c.n), c.n);
      break;
    case Medida::Comandos:
      break;
    case Medida::LineasChat: {
      const auto l = chat(inundado);
      EXPECT_EQ(l.size(), MAX_LINEAS_CHAT);
      for (const auto& m : l) EXPECT_EQ(contar_escalares(m.texto), MAX_CHAT);
      EXPECT_TRUE(l.front().texto.starts_with(con_id(c.n - MAX_LINEAS_CHAT)));
      break;
    }
  }
  EXPECT_LE(maximo(), c.limite);

  // The session ends cleanly: with the peer's `Fin` where it is read; where the reader still
  // waits for room (the commands), the person ends it.
  if (c.medida == Medida::Comandos) {
    terminar(*asistido_);
  } else {
    ASSERT_TRUE(esperar_que([&] { return hostil_->inundado(); }, 120s));
    hostil_->inundar({Mensaje(proto::Fin{})});
  }
  ASSERT_TRUE(esperar_que([&] { return !inundado.en_sesion(); }, 60s));
  if (c.al_tecnico) {
    ASSERT_TRUE(esperar_que([&] { return intento_.terminada(); }, 30s));
    EXPECT_TRUE(tecnico_->tiene_aviso("La persona del equipo terminó la sesión."));
  } else if (c.medida == Medida::Comandos) {
    EXPECT_TRUE(esperar_que([&] { return asistido_->tiene_aviso("Usted terminó la sesión."); }));
    // The one command that started goes on to its end; the runner then ends too.
    soltar_comando();
    EXPECT_TRUE(esperar_que([&] { return colas.comandos_terminados == 1; }, 90s));
    EXPECT_TRUE(existe("termino-0"));
  } else {
    EXPECT_TRUE(esperar_que([&] { return asistido_->tiene_aviso("El técnico terminó la sesión."); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Tabla, Inundaciones, ::testing::ValuesIn(kInundaciones),
                         [](const ::testing::TestParamInfo<Inundacion>& i) {
                           return std::string(i.param.nombre);
                         });

// ---- The end of a session --------------------------------------------------------------------

// Four commands from the technician, the first still running when the technician ends the
// session with the other three waiting: the first goes on to its end, none of the others ever
// starts. A chat line with the very words of the first command's notice stays a chat line.
TEST_F(Hostiles, NingunComandoEmpiezaTrasElFin) {
  entra_tecnico({true, false, false});
  if (HasFatalFailure()) return;
  const std::string primero = comando_que_espera(1);
  const std::string aviso = aviso_de_comando(primero);
  ASSERT_EQ(aviso, "Comando ejecutado por el técnico: " + primero);
  tecnico_->con_estado([&](Estado& e) { e.sesion_saliente->salida.enviar(Mensaje(proto::Chat{aviso})); });

  std::vector<std::future<SalidaComando>> salidas;
  auto mandar = [&](std::string comando) {
    auto p = std::make_shared<std::promise<SalidaComando>>();
    salidas.push_back(p->get_future());
    lanzar(
        rt_->ejecutor(), "comando",
        [](ManejadorEstado h, std::string c, std::shared_ptr<std::promise<SalidaComando>> p) -> Tarea<void> {
          p->set_value(co_await run_command_on_peer(h, std::move(c)));
        }(tecnico_->ctx.estado, std::move(comando), p));
  };
  mandar(primero);
  ASSERT_TRUE(esperar_que([&] { return existe("empezo-1"); }, 30s));
  std::size_t esperan = 0;
  for (int k = 2; k <= 4; ++k) {
    mandar(comando_que_marca(k));
    esperan += bytes_de_comando(proto::Ejecutar{0, comando_que_marca(k)});
  }
  // All three wait in the assisted side's queue.
  ASSERT_TRUE(esperar_que([&] { return colas_asistido_->comandos_retenidos() == esperan; }, 30s));

  terminar(*tecnico_);
  ASSERT_TRUE(esperar_que([&] { return asistido_->tiene_aviso("El técnico terminó la sesión."); }));
  ASSERT_TRUE(esperar_que([&] { return !asistido_->en_sesion(); }));
  soltar_comando();
  // The runner has ended: after the first command's end it looked at its queue once more.
  ASSERT_TRUE(esperar_que([&] { return colas_asistido_->comandos_terminados == 1; }, 90s));
  EXPECT_TRUE(existe("termino-1"));
  for (int k = 2; k <= 4; ++k) EXPECT_FALSE(existe("empezo-" + std::to_string(k))) << k;

  // The person's chat: the technician's line and the program's notice, alike in words only.
  const auto l = chat(*asistido_);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].texto, aviso);
  EXPECT_FALSE(l[0].aviso);
  EXPECT_EQ(l[1].texto, aviso);
  EXPECT_TRUE(l[1].aviso);

  // The technician's four waits end with the session.
  ASSERT_TRUE(esperar_que([&] { return intento_.terminada(); }, 30s));
  for (auto& s : salidas) {
    ASSERT_EQ(s.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(s.get().salida, SIN_RESULTADO);
  }
}

// A text of the most characters one `Texto` may hold reaches the input queue; one character
// more is refused like any malformed message: the session ends and nothing of it is typed.
TEST_F(Hostiles, TextoDemasiadoLargoTerminaLaSesion) {
  entra_hostil({true, false, false});
  if (HasFatalFailure()) return;
  std::string justo;
  for (std::size_t i = 0; i < proto::MAX_CARACTERES_TEXTO; ++i) justo += "\u00f1";
  hostil_->inundar({Mensaje(proto::Texto{justo})});
  ASSERT_TRUE(esperar_que([&] { return colas_asistido_->maximo_entrada() > 0; }));
  ASSERT_TRUE(esperar_que([&] { return hostil_->inundado(); }));
  hostil_->inundar({Mensaje(proto::Texto{std::string(proto::MAX_CARACTERES_TEXTO + 1, 'a')}),
                    Mensaje(proto::Chat{"no se lee"})});
  ASSERT_TRUE(esperar_que([&] { return !asistido_->en_sesion(); }));
  EXPECT_TRUE(asistido_->tiene_aviso("Se perdió la conexión con el técnico."));
  EXPECT_TRUE(chat(*asistido_).empty());
  // Closed with "fin", and the input queue dropped what it held at the end.
  EXPECT_TRUE(esperar_que([&] { return hostil_->conexion()->close_reason().has_value(); }));
  EXPECT_EQ(hostil_->conexion()->close_reason()->reason, "fin");
  EXPECT_TRUE(colas_asistido_->cerrada(&Colas::entrada));
}

// ---- Files ----------------------------------------------------------------------------------

// The assisted core's received files, by name.
std::optional<Transferencia> recibido(Nucleo& n, const std::string& nombre) {
  return n.con_estado([&](Estado& e) -> std::optional<Transferencia> {
    for (const auto& t : e.transferencias)
      if (t.nombre == nombre && t.recibido) return t;
    return std::nullopt;
  });
}
// Received files that have ended, and those of them without an error.
std::size_t recibidos_terminados(Nucleo& n, bool sin_error = false) {
  return n.con_estado([&](Estado& e) {
    return std::size_t(std::count_if(e.transferencias.begin(), e.transferencias.end(), [&](auto& t) {
      return t.recibido && t.terminado && !(sin_error && t.error);
    }));
  });
}

// Four files that take the receiver's four places and stall, and four more behind them that
// fill their whole window while they wait for a place. What waits unread keeps its bytes
// against the connection's credit: it once took all of it, and a chat line never arrived. Now
// the line arrives, and once the first four go on, all eight are received.
TEST_F(Hostiles, ArchivosEnEsperaNoDetienenElChat) {
  asistido_recibe_archivos();
  if (HasFatalFailure()) return;
  entra_hostil({false, true, false});
  if (HasFatalFailure()) return;
  auto c = hostil_->conexion();
  const Bytes mitad(64 << 10, 'a');
  std::vector<net::SendStream> parados, esperando;
  for (std::size_t i = 0; i < ARCHIVOS_A_LA_VEZ; ++i) {
    parados.push_back(correr(*rt_, c->open_uni()));
    Bytes b = file_stream_prefix({"parado-" + std::to_string(i), 2 * mitad.size()});
    b.insert(b.end(), mitad.begin(), mitad.end());
    correr(*rt_, parados.back().write_all(b));
  }
  ASSERT_TRUE(esperar_que([&] { return archivos_entrantes_for_testing().recibiendo == ARCHIVOS_A_LA_VEZ; }));
  // Each of these fills its stream's whole window, header and data.
  const std::size_t datos = net::VENTANA_FLUJO - file_stream_prefix({"espera-0", net::VENTANA_FLUJO}).size();
  for (std::size_t i = 0; i < 4; ++i) {
    esperando.push_back(correr(*rt_, c->open_uni()));
    Bytes b = file_stream_prefix({"espera-" + std::to_string(i), datos});
    b.resize(net::VENTANA_FLUJO, 'b');
    correr(*rt_, esperando.back().write_all(b));
    correr(*rt_, esperando.back().finish());
  }
  // All of it has reached the assisted side, where it waits unread.
  EXPECT_TRUE(esperar_que([&] {
    for (const auto& e : esperando)
      if (e.acknowledged_bytes() < net::VENTANA_FLUJO) return false;
    return archivos_entrantes_for_testing().esperando == esperando.size();
  })) << archivos_entrantes_for_testing().esperando
      << " esperando";

  hostil_->inundar({Mensaje(proto::Chat{"¿Me lees?"})});
  ASSERT_TRUE(esperar_que([&] {
    const auto l = chat(*asistido_);
    return !l.empty() && l.back().texto == "¿Me lees?";
  })) << "el chat no llegó";

  for (auto& p : parados) {
    correr(*rt_, p.write_all(mitad));
    correr(*rt_, p.finish());
  }
  ASSERT_TRUE(esperar_que([&] { return recibidos_terminados(*asistido_, true) == 8; }, 60s))
      << recibidos_terminados(*asistido_, true) << " recibidos";
  EXPECT_EQ(recibido(*asistido_, "parado-0")->hecho, 2 * mitad.size());
  EXPECT_EQ(recibido(*asistido_, "espera-3")->hecho, datos);
}

// Forty files of 4 MiB opened at once by the technician: every one ends (received whole, or
// refused with a reason its sender can show), and the session's chat keeps answering while
// they go: each line is written once the one before has arrived. Before, none of the files
// ended in 223 s and no line arrived after the first.
TEST_F(Hostiles, CuarentaArchivosALaVez) {
  asistido_recibe_archivos();
  if (HasFatalFailure()) return;
  entra_hostil({false, true, false});
  if (HasFatalFailure()) return;
  constexpr std::size_t N = 40;
  const auto datos = std::make_shared<const Bytes>(4 << 20, std::uint8_t('c'));
  std::vector<std::shared_ptr<Hostil::Envio>> envios;
  const auto inicio = Reloj::now();
  for (std::size_t i = 0; i < N; ++i)
    envios.push_back(hostil_->enviar(file_stream_prefix({"f" + std::to_string(i), datos->size()}), datos));
  auto terminados = [&] {
    return std::size_t(
        std::count_if(envios.begin(), envios.end(), [](auto& e) { return e->terminado.load(); }));
  };

  int lineas = 0;
  Reloj::duration peor{};
  while (terminados() < N || recibidos_terminados(*asistido_) < N) {
    const std::string linea = "línea " + std::to_string(++lineas);
    const auto t = Reloj::now();
    ASSERT_TRUE(esperar_que([&] { return hostil_->inundado(); }));
    hostil_->inundar({Mensaje(proto::Chat{linea})});
    ASSERT_TRUE(esperar_que(
        [&] {
          const auto l = chat(*asistido_);
          return !l.empty() && l.back().texto == linea;
        },
        60s))
        << linea << " no llegó; " << terminados() << " archivos terminados";
    peor = std::max(peor, Reloj::now() - t);
    ASSERT_LT(Reloj::now() - inicio, 600s) << terminados() << " archivos terminados";
  }
  // For whoever reads the log; nothing depends on the times.
  std::printf("%zu archivos en %.1f s; %d líneas de chat, la más lenta en %.3f s\n", N,
              std::chrono::duration<double>(Reloj::now() - inicio).count(), lineas,
              std::chrono::duration<double>(peor).count());
  for (std::size_t i = 0; i < N; ++i) {
    const std::string nombre = "f" + std::to_string(i);
    EXPECT_FALSE(envios[i]->detenido) << nombre << ": " << texto_rechazo(envios[i]->codigo);
    const auto r = recibido(*asistido_, nombre);
    ASSERT_TRUE(r.has_value()) << nombre;
    EXPECT_FALSE(r->error.has_value()) << nombre << ": " << *r->error;
    EXPECT_EQ(fs::file_size(*r->ruta), datos->size()) << nombre;
  }
}

// A stream whose kind byte never comes is stopped after a few seconds and holds nothing
// meanwhile: a file sent after it arrives (it once waited behind it for ever).
TEST_F(Hostiles, UnFlujoMudoNoRetieneLosArchivos) {
  asistido_recibe_archivos();
  if (HasFatalFailure()) return;
  entra_hostil({false, true, false});
  if (HasFatalFailure()) return;
  auto c = hostil_->conexion();
  net::SendStream mudo = correr(*rt_, c->open_uni());
  mudo.announce_for_testing();
  const auto inicio = Reloj::now();
  auto datos = std::make_shared<const Bytes>(1000, std::uint8_t('m'));
  auto envio = hostil_->enviar(file_stream_prefix({"tras el mudo.txt", datos->size()}), datos);
  ASSERT_TRUE(esperar_que([&] {
    const auto r = recibido(*asistido_, "tras el mudo.txt");
    return r && r->terminado;
  })) << "el archivo no llegó";
  const double llegada = std::chrono::duration<double>(Reloj::now() - inicio).count();
  EXPECT_FALSE(recibido(*asistido_, "tras el mudo.txt")->error.has_value());
  EXPECT_TRUE(esperar_que([&] { return envio->terminado.load(); }));
  EXPECT_FALSE(envio->detenido);
  // The silent one is stopped, without a reason.
  correr(*rt_, mudo.stopped_or_acked());
  EXPECT_EQ(correr(*rt_, mudo.stop_code()), std::optional<std::uint64_t>(0));
  std::printf("el archivo llegó en %.3f s; el mudo se detuvo a los %.1f s\n", llegada,
              std::chrono::duration<double>(Reloj::now() - inicio).count());
}

// ---- Typing only while the technician lives ----------------------------------------------

long long ms(Reloj::duration d) {
  return (long long)std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A technician whose program dies without a packet while it has Shift held and a long text
// being typed, far more than the input queue and QUIC's windows hold: typing stops within a
// few seconds of its death, whatever it left waiting, and Shift goes up. (The session itself
// lasts until the idle timeout.)
TEST_F(Hostiles, TecnicoQueMuereEscribiendoDejaDeEscribir) {
  const auto teclado = colas_asistido_->teclado = std::make_shared<Teclado>(100us);
  entra_hostil({true, false, false});
  if (HasFatalFailure()) return;
  std::vector<Mensaje> mensajes{proto::Modificadores{false, true, false, false}};
  for (int i = 0; i < 300; ++i)
    mensajes.push_back(proto::Texto{std::string(proto::MAX_CARACTERES_TEXTO, 'a')});
  hostil_->inundar(mensajes);
  ASSERT_TRUE(esperar_que([&] { return teclado->escritos() >= 10'000; }, 60s));
  ASSERT_EQ(teclado->sostenidas(), std::set<std::uint16_t>{control::VK_SHIFT});
  hostil_->callar();
  const auto muerte = Reloj::now();
  const std::size_t antes = teclado->escritos();
  // Over once nothing has been typed for a while.
  ASSERT_TRUE(esperar_que([&] { return Reloj::now() - teclado->ultima() > 5s; }, 120s));
  const auto tras = teclado->ultima() - muerte;
  std::printf("tras la muerte del técnico: %zu caracteres más, el último a los %lld ms\n",
              teclado->escritos() - antes, ms(tras));
  EXPECT_LT(tras, SILENCIO_ENTRADA + 3s);
  EXPECT_TRUE(teclado->sostenidas().empty());
  EXPECT_LT(teclado->escritos(), 300 * proto::MAX_CARACTERES_TEXTO);
}

// A long text from a live technician who then sends nothing more is typed whole, though typing
// it takes longer than the silence that stops a technician gone: the session's pings keep the
// quiet technician heard.
TEST_F(Hostiles, TextoLargoDeUnTecnicoVivoSeEscribeEntero) {
  const auto teclado = colas_asistido_->teclado = std::make_shared<Teclado>(300us);
  entra_tecnico({true, false, false});
  if (HasFatalFailure()) return;
  const auto conexion = asistido_->con_estado([](Estado& e) { return e.sesion_entrante->enlace; });
  const auto inicio = Reloj::now();
  std::u32string esperado;
  for (int i = 0; i < 4; ++i) {
    std::string t;
    for (std::size_t k = 0; k < proto::MAX_CARACTERES_TEXTO; ++k) t += char('a' + (i * 7 + k) % 26);
    esperado.append(t.begin(), t.end());
    tecnico_->con_estado(
        [&](Estado& e) { ASSERT_TRUE(e.sesion_saliente->salida.enviar(Mensaje(proto::Texto{t}))); });
  }
  Reloj::duration silencio{};
  ASSERT_TRUE(esperar_que(
      [&] {
        silencio = std::max(silencio, Reloj::now() - conexion->last_heard());
        return teclado->escritos() == esperado.size();
      },
      120s))
      << teclado->escritos();
  const auto duro = Reloj::now() - inicio;
  std::printf("%zu caracteres en %lld ms; el técnico, callado, se oyó al menos cada %lld ms\n",
              esperado.size(), ms(duro), ms(silencio));
  EXPECT_EQ(teclado->texto(), esperado);
  EXPECT_GT(duro, 2 * SILENCIO_ENTRADA);
}

// ---- The welcome ----------------------------------------------------------------------------

// Bytes the allocator hands out now, over all its arenas (freed memory it keeps is not counted).
std::uint64_t memoria_en_uso() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A welcome's body as a hostile computer writes it: no computer or system name, `pantallas`
// screens (as many as fit), each named with `bytes_nombre` bytes, then as many bytes as it takes
// to fill the largest frame a reader takes (ignored after a complete message).
Bytes bienvenida_de_64_mib(std::uint64_t pantallas, std::size_t bytes_nombre) {
  proto::Escritor una;
  una.texto(std::string(bytes_nombre, 'n'));
  una.u32(1920);
  una.u32(1080);
  una.booleano(false);
  proto::Escritor e;
  e.u32(8);
  e.texto("");
  e.varint(pantallas);
  Bytes b = e.tomar();
  b.reserve(proto::LIMITE_MARCO);
  const Bytes& p = una.datos();
  for (std::uint64_t i = 0; i < pantallas && b.size() + p.size() + 5 <= proto::LIMITE_MARCO; ++i)
    b.insert(b.end(), p.begin(), p.end());
  proto::Escritor fin;
  for (int k = 0; k < 3; ++k) fin.booleano(false);  // no permission granted
  fin.texto("");
  fin.booleano(false);
  b.insert(b.end(), fin.datos().begin(), fin.datos().end());
  b.resize(proto::LIMITE_MARCO, 0xEE);
  return b;
}

// A hostile computer answers the technician's greeting with a welcome of the largest frame a
// reader takes. Past the bounds of what a welcome holds it is refused by what it announces,
// before anything is made for its screens (16,777,212 screens of 4 bytes once made the
// technician hold 1.6 GB for the whole session); at the bounds it starts a session that keeps
// the screens and nothing of the rest. Both cores and the peer share this process's heap: its
// peak, sampled while the frame goes through, holds the peer's body and the transport's and the
// technician's copies of the frame; what stays once it has gone through is the technician's.
TEST_F(Hostiles, BienvenidaDe64MiB) {
  struct Caso {
    const char* nombre;
    std::uint64_t pantallas;
    std::size_t bytes_nombre;  // of each screen's name
    std::string error;         // the decoding error the technician is told; none: a session starts
  };
  constexpr std::size_t NOMBRE_ENORME = proto::LIMITE_MARCO - 64;
  const Caso casos[] = {
      {"millones de pantallas", 16'777'212, 0, "pantallas: 16777212, más de 64"},
      {"un nombre de 64 MiB", 1, NOMBRE_ENORME,
       "nombre de pantalla: " + std::to_string(NOMBRE_ENORME) + " bytes, más de 256"},
      {"al límite", proto::MAX_PANTALLAS, proto::MAX_BYTES_NOMBRE, ""},
  };
  constexpr std::int64_t MIB = 1 << 20;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const std::int64_t antes = std::int64_t(memoria_en_uso());
    std::int64_t pico = antes;
    auto medir = [&] {
      pico = std::max(pico, std::int64_t(memoria_en_uso()));
      return true;
    };
    hostil_ = std::make_unique<Hostil>(*rt_, *servidor_);
    hostil_->acoger(bienvenida_de_64_mib(c.pantallas, c.bytes_nombre));
    intento_ = tecnico_->conectar(hostil_->direccion(), "", "Técnico");
    if (c.error.empty()) {
      ASSERT_TRUE(esperar_que([&] { return medir() && tecnico_->en_sesion() && hostil_->acogido(); }, 120s));
      hostil_->esperar_confirmado();
    } else {
      ASSERT_TRUE(esperar_que([&] { return medir() && intento_.terminada(); }, 120s));
      EXPECT_TRUE(tecnico_->tiene_aviso("El equipo cerró la conexión: mensaje mal formado: " + c.error))
          << ::testing::PrintToString(tecnico_->avisos());
      EXPECT_FALSE(tecnico_->en_sesion());
      hostil_.reset();
    }
    medir();
    const std::int64_t queda = std::int64_t(memoria_en_uso()) - antes;
    std::printf("%s: pico %+lld MiB, queda %+lld KiB\n", c.nombre, (long long)((pico - antes) / MIB),
                (long long)(queda / 1024));
    EXPECT_LT(pico - antes, 5 * std::int64_t(proto::LIMITE_MARCO));
    EXPECT_LT(queda, 8 * MIB);
    if (c.error.empty()) {
      const auto pantallas = tecnico_->con_estado([](Estado& e) { return e.remoto.pantallas; });
      ASSERT_EQ(pantallas.size(), proto::MAX_PANTALLAS);
      for (const auto& p : pantallas) EXPECT_EQ(p.nombre.size(), proto::MAX_BYTES_NOMBRE);
      hostil_->inundar({Mensaje(proto::Fin{})});
      ASSERT_TRUE(esperar_que([&] { return intento_.terminada(); }, 30s));
      EXPECT_TRUE(tecnico_->tiene_aviso("La persona del equipo terminó la sesión."));
    }
  }
}

// ---- The screen ------------------------------------------------------------------------------

// The technician's remote texture as a software renderer keeps it: a picture of its size in
// the heap, painted tile by tile; and how the screen readers ended.
struct PantallaTecnico {
  std::mutex m;
  ImagenRgba textura;
  std::size_t aplicados = 0;
  std::vector<std::string> finales;  // "" for a reader that ended well

  std::size_t cuantos_finales() {
    std::lock_guard l(m);
    return finales.size();
  }
  std::size_t cuantos_aplicados() {
    std::lock_guard l(m);
    return aplicados;
  }
};

// A framed screen frame of `ancho` × `alto` with the tile `jpeg` in each cell (none when empty).
Bytes marco_de_pantalla(std::uint32_t ancho, std::uint32_t alto, const Bytes& jpeg) {
  captura::Cuadro c{ancho, alto, {}, std::nullopt};
  if (!jpeg.empty())
    for (const auto& p : captura::todos_los_mosaicos(ancho, alto)) c.mosaicos.push_back({p.x, p.y, jpeg});
  const Bytes cuerpo = captura::encode_frame(c);
  const auto n = static_cast<std::uint32_t>(cuerpo.size());
  Bytes b{std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
  b.insert(b.end(), cuerpo.begin(), cuerpo.end());
  return b;
}

// A hostile computer shows the technician, whose display takes textures of 16384 pixels, frames
// that announce a picture of a new size. A few bytes announcing 16384 × 16384 once made the
// technician allocate a 1 GiB picture (and as much again for the texture): such a frame, one
// beyond the texture side, one beyond the pixel budget, one within it but without its tiles, and
// one whose tiles are too short for their cells, are refused before anything is made for the
// picture, and cost the technician about their own bytes. A frame with every cell's tile at
// the fewest bytes a tile may have makes the picture and the texture, each 32 times the bytes
// of its tiles, and little more. Heap figures as for the welcome: the peak is sampled, what
// stays is the technician's.
TEST_F(Hostiles, CuadroDeTamanoNuevo) {
  auto pantalla = std::make_shared<PantallaTecnico>();
  {
    std::shared_ptr<ServiciosRed> s = con_colas(colas_tecnico_);
    s->aceptar_flujos = accept_file_streams;
    s->textura_max = [] { return 16384u; };
    s->crear_textura_remota = [pantalla](ImagenRgba img) {
      std::lock_guard l(pantalla->m);
      pantalla->textura = std::move(img);
      return std::shared_ptr<Textura>(reinterpret_cast<Textura*>(0x10), [](Textura*) {});
    };
    s->actualizar_textura_remota = [pantalla](std::uint32_t x, std::uint32_t y, ImagenRgba p) {
      std::lock_guard l(pantalla->m);
      ImagenRgba& t = pantalla->textura;
      for (std::uint32_t f = 0; f < p.alto; ++f)
        std::copy_n(p.pixeles.data() + std::size_t(f) * p.ancho * 4, std::size_t(p.ancho) * 4,
                    t.pixeles.data() + (std::size_t(y + f) * t.ancho + x) * 4);
    };
    s->cuadro_aplicado_for_testing = [pantalla](const CuadroAplicado&) {
      std::lock_guard l(pantalla->m);
      ++pantalla->aplicados;
    };
    s->pantalla_terminada_for_testing = [pantalla](const Resultado<void>& r) {
      std::lock_guard l(pantalla->m);
      pantalla->finales.push_back(r ? "" : r.error().completo());
    };
    tecnico_.reset();
    tecnico_.emplace(*rt_, *servidor_, s);
    ASSERT_TRUE(esperar_que([&] { return tecnico_->en_linea(); }, 30s));
  }
  acoge_hostil({});
  if (HasFatalFailure()) return;

  struct Caso {
    const char* nombre;
    std::uint32_t lado;
    std::size_t bytes_mosaico;  // of every cell's tile; 0: no tiles
    std::string error;          // how the reader ends; none: the frame makes the picture
  };
  const std::string incompleto = "cuadro nuevo incompleto: ";
  const Caso casos[] = {
      {"16448 × 16448 con 4 bytes por celda", 16448, 4,
       "cuadro fuera de límites: 16448×16448 píxeles; el máximo es 16384"},
      {"16384 × 16384 con 4 bytes por celda", 16384, 4,
       "cuadro fuera de límites: 16384×16384 píxeles; el máximo es 33177600 píxeles"},
      {"5760 × 5760 en 8 bytes", 5760, 0, incompleto + "0 mosaicos para 8100 celdas de 5760×5760 píxeles"},
      {"5760 × 5760 con 4 bytes por celda", 5760, 4,
       incompleto + "0 de 8100 celdas de 5760×5760 píxeles con su mosaico"},
      {"2048 × 2048 con un byte de menos por celda", 2048, 511,
       incompleto + "0 de 1024 celdas de 2048×2048 píxeles con su mosaico"},
      {"2048 × 2048 al límite", 2048, 512, ""},
  };
  constexpr std::int64_t MIB = 1 << 20;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // Too short for a JPEG file, or a decodable one of just that many bytes.
    const Bytes jpeg = c.bytes_mosaico < 256 ? Bytes(c.bytes_mosaico, 0xFF)
                                             : captura::prueba::mosaico_de_bytes(c.bytes_mosaico);
    ASSERT_EQ(jpeg.size(), c.bytes_mosaico);
    Bytes marco = marco_de_pantalla(c.lado, c.lado, jpeg);
    const std::int64_t bytes = std::int64_t(marco.size());
    const std::size_t finales = pantalla->cuantos_finales(), aplicados = pantalla->cuantos_aplicados();
    const std::int64_t antes = std::int64_t(memoria_en_uso());
    std::int64_t pico = antes;
    auto medir = [&] {
      pico = std::max(pico, std::int64_t(memoria_en_uso()));
      return true;
    };
    hostil_->mostrar(std::move(marco));
    // The frame is applied, or its reader ends.
    ASSERT_TRUE(esperar_que(
        [&] {
          return medir() &&
                 (pantalla->cuantos_aplicados() > aplicados || pantalla->cuantos_finales() > finales);
        },
        120s));
    medir();
    const std::int64_t queda = std::int64_t(memoria_en_uso()) - antes;
    std::printf("%s: %lld bytes; pico %+lld KiB, queda %+lld KiB\n", c.nombre, (long long)bytes,
                (long long)((pico - antes) / 1024), (long long)(queda / 1024));
    {
      std::lock_guard l(pantalla->m);
      ASSERT_EQ(pantalla->aplicados, aplicados + (c.error.empty() ? 1 : 0));
      if (!c.error.empty()) {
        ASSERT_EQ(pantalla->finales.size(), finales + 1);
        EXPECT_EQ(pantalla->finales.back(), c.error);
      }
    }
    // The frame itself passes through the peer's copy, the transport and the reader's body and
    // tiles; for the refused ones that is all.
    const std::int64_t paso = 8 * bytes + 4 * MIB;
    if (c.error.empty()) {
      // The picture and the texture stay, each 32 times the tiles' bytes; the tiles' updates
      // (as much again) come and go.
      const std::int64_t imagen = std::int64_t(captura::RAZON_MOSAICO) * 1024 * 512;
      EXPECT_EQ(imagen, 2048 * 2048 * 4);
      EXPECT_LT(queda, 2 * imagen + 4 * MIB);
      EXPECT_LT(pico - antes, 3 * imagen + paso);
      const Remoto r = tecnico_->con_estado([](Estado& e) { return e.remoto; });
      EXPECT_EQ(r.ancho, 2048u);
      {
        std::lock_guard l(r.imagen->m);
        ASSERT_TRUE(r.imagen->imagen);
        EXPECT_EQ(r.imagen->imagen->pixeles.size(), std::size_t(imagen));
        EXPECT_NEAR(r.imagen->imagen->pixeles[(std::size_t(2000) * 2048 + 2000) * 4], 90, 2);
      }
      std::lock_guard l(pantalla->m);
      EXPECT_EQ(pantalla->textura.ancho, 2048u);
      EXPECT_NEAR(pantalla->textura.pixeles[(std::size_t(2000) * 2048 + 2000) * 4], 90, 2);
    } else {
      EXPECT_LT(queda, 4 * MIB);
      EXPECT_LT(pico - antes, paso);
      EXPECT_EQ(tecnico_->con_estado([](Estado& e) { return e.remoto.ancho; }), 0u);
      std::lock_guard l(pantalla->m);
      EXPECT_TRUE(pantalla->textura.pixeles.empty());
    }
  }
}

// ---- The screen through the window's textures ------------------------------------------------

// A renderer that keeps each texture as a picture in the heap, as a display without a GPU does.
class RenderEnMemoria : public ui::RenderNulo {
 public:
  ImTextureID crear_textura(std::uint32_t w, std::uint32_t h, const std::uint8_t* px) override {
    const std::uintptr_t id = ++siguiente;
    ImagenRgba& t = texturas[id];
    t.ancho = w;
    t.alto = h;
    t.pixeles.assign(px, px + std::size_t(w) * h * 4);
    return reinterpret_cast<ImTextureID>(id);
  }
  void actualizar_textura(ImTextureID id, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                          const std::uint8_t* px) override {
    auto it = texturas.find(reinterpret_cast<std::uintptr_t>(id));
    if (it == texturas.end()) return;
    ImagenRgba& t = it->second;
    for (std::uint32_t f = 0; f < h; ++f)
      std::copy_n(px + std::size_t(f) * w * 4, std::size_t(w) * 4,
                  t.pixeles.data() + ((std::size_t(y) + f) * t.ancho + x) * 4);
  }
  void destruir_textura(ImTextureID id) override { texturas.erase(reinterpret_cast<std::uintptr_t>(id)); }
  std::map<std::uintptr_t, ImagenRgba> texturas;
};

// A flat 64 × 64 tile of grey `v` as the capture codes it.
Bytes mosaico_liso(std::uint8_t v) {
  ImagenRgba img{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, v)};
  const auto m = captura::encode_tiles(captura::todos_los_mosaicos(64, 64), img, 70);
  return m.at(0).jpeg;
}

// Threads of this process.
std::size_t hilos_del_proceso() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The technician core draws into the window layer's texture manager, and the test takes what
// waits for the texture as the window's frames do, with a renderer that keeps its textures in
// the heap.
class PantallaEnVentana : public Hostiles {
 protected:
  void SetUp() override {
    Hostiles::SetUp();
    if (HasFatalFailure()) return;
    texturas_.fijar_lado_maximo(16384);
    std::shared_ptr<ServiciosRed> s = con_colas(colas_tecnico_);
    s->aceptar_flujos = accept_file_streams;
    ui::usar_texturas_remotas(*s, texturas_.acceso());
    s->cuadro_aplicado_for_testing = [this](const CuadroAplicado&) { ++aplicados_; };
    s->pantalla_terminada_for_testing = [this](const Resultado<void>& r) {
      std::lock_guard l(m_);
      if (!r) finales_.push_back(r.error().completo());
    };
    tecnico_.reset();
    tecnico_.emplace(*rt_, *servidor_, s);
    ASSERT_TRUE(esperar_que([&] { return tecnico_->en_linea(); }, 30s));
  }

  // What the window does once a frame.
  void dibujar() { texturas_.aplicar(render_); }
  std::size_t finales() {
    std::lock_guard l(m_);
    return finales_.size();
  }
  std::string ultimo_final() {
    std::lock_guard l(m_);
    return finales_.empty() ? "(ninguno)" : finales_.back();
  }
  // The remote texture as the renderer holds it, and the technician's picture.
  std::optional<ImagenRgba> textura_dibujada() {
    auto t = texturas_.buscar("pantalla-remota");
    if (!t || !t->id()) return std::nullopt;
    return render_.texturas.at(reinterpret_cast<std::uintptr_t>(t->id()));
  }
  std::optional<ImagenRgba> imagen_remota() {
    const auto h = tecnico_->con_estado([](Estado& e) { return e.remoto.imagen; });
    std::lock_guard l(h->m);
    return h->imagen;
  }

  ui::GestorTexturas texturas_;
  RenderEnMemoria render_;
  std::atomic<std::size_t> aplicados_{0};
  std::mutex m_;
  std::vector<std::string> finales_;  // how the readers that failed ended
};

// A hostile computer announces a screen of 2048 × 1152 and a portrait one of 1200 × 1920, and
// then shows, each on a new screen stream, frames that make a new picture, every cell's tile at
// the fewest bytes a tile may have; the window takes what waits for its texture only once every
// eight frames. Each new picture once cost its pixels, a black texture picture
// and one waiting update per tile, and frames of 8192 × 8192 and 8192 × 8128 in turn took the
// technician to 1.5 GB: a new picture now fits the texture side and the pixel budget, or ends
// the stream as malformed before anything is made for it, and the texture is made from the
// picture, which replaces whatever waited. Sizes beyond every announced screen, as a monitor
// that grows during the session makes, are shown, alternating or not, at the same cost.
// Heap figures as for the welcome.
TEST_F(PantallaEnVentana, CuadrosDeTamanosAlternos) {
  acoge_hostil({}, {{"DP-1", 2048, 1152, true}, {"HDMI-1", 1200, 1920, false}});
  if (HasFatalFailure()) return;
  struct Caso {
    const char* nombre;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tamanos;  // shown in turn
    std::size_t cuadros;
    std::string error;  // how the reader ends; none: every frame is shown
  };
  const std::string fuera = "cuadro fuera de límites: ";
  const Caso casos[] = {
      {"2048 × 1152 y 2048 × 1088", {{2048, 1152}, {2048, 1088}}, 24, ""},
      {"1152 × 1920, en la segunda pantalla", {{1152, 1920}}, 1, ""},
      {"2112 × 1152, mayor que toda pantalla", {{2112, 1152}}, 1, ""},
      {"2560 × 1440 y 3840 × 1088, mayores que toda pantalla", {{2560, 1440}, {3840, 1088}}, 16, ""},
      {"8192 × 8192 y 8192 × 8128",
       {{8192, 8192}, {8192, 8128}},
       2,
       fuera + "8192×8192 píxeles; el máximo es 33177600 píxeles"},
  };
  const Bytes jpeg = captura::prueba::mosaico_de_bytes(512);
  constexpr std::int64_t MIB = 1 << 20;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    Bytes marcos;
    std::uint64_t pixeles = 0;
    for (std::size_t i = 0; i < c.cuadros; ++i) {
      const auto [w, h] = c.tamanos[i % c.tamanos.size()];
      pixeles = std::max<std::uint64_t>(pixeles, std::uint64_t(w) * h);
      const Bytes m = marco_de_pantalla(w, h, jpeg);
      marcos.insert(marcos.end(), m.begin(), m.end());
    }
    const std::int64_t bytes = std::int64_t(marcos.size());
    const std::size_t finales_antes = finales(), aplicados_antes = aplicados_;
    dibujar();
    const std::int64_t antes = std::int64_t(memoria_en_uso());
    std::int64_t pico = antes;
    std::size_t en_espera = 0;
    auto medir = [&] {
      pico = std::max(pico, std::int64_t(memoria_en_uso()));
      return true;
    };
    hostil_->mostrar(std::move(marcos));
    // The window draws once every eight frames, until all are shown or the reader has ended.
    for (std::size_t dibujados = 0;;) {
      ASSERT_TRUE(esperar_que(
          [&] {
            return medir() && (aplicados_ >= aplicados_antes + std::min(c.cuadros, dibujados + 8) ||
                               finales() > finales_antes);
          },
          120s));
      dibujados = aplicados_ - aplicados_antes;
      en_espera = std::max(en_espera, texturas_.bytes_en_espera_for_testing());
      dibujar();
      medir();
      if (dibujados == c.cuadros || finales() > finales_antes) break;
    }
    const std::int64_t queda = std::int64_t(memoria_en_uso()) - antes;
    std::printf("%s: %lld bytes; pico %+lld MiB, queda %+lld MiB, esperó la textura %zu KiB\n", c.nombre,
                (long long)bytes, (long long)((pico - antes) / MIB), (long long)(queda / MIB),
                en_espera / 1024);
    const std::int64_t imagen = std::int64_t(pixeles) * 4;
    if (c.error.empty()) {
      EXPECT_EQ(aplicados_, aplicados_antes + c.cuadros);
      EXPECT_EQ(finales(), finales_antes);
      // The picture, its copy for the texture and the decoded tiles of one frame, while the
      // previous picture's texture is still drawn; the frames pass through the peer's copy,
      // the transport and the reader.
      EXPECT_LT(pico - antes, 5 * imagen + 4 * bytes + 8 * MIB);
      EXPECT_LE(en_espera, std::size_t(2 * imagen));
      const auto t = textura_dibujada();
      const auto i = imagen_remota();
      ASSERT_TRUE(t && i);
      EXPECT_EQ(t->ancho, i->ancho);
      EXPECT_EQ(t->alto, i->alto);
      EXPECT_TRUE(t->pixeles == i->pixeles);
    } else {
      ASSERT_EQ(finales(), finales_antes + 1);
      EXPECT_EQ(ultimo_final(), c.error);
      EXPECT_EQ(aplicados_, aplicados_antes);
      EXPECT_LT(pico - antes, 4 * bytes + 8 * MIB);
    }
  }
}

// A hostile computer shows a picture of 1920 × 1024 and then, as fast as the link takes them,
// frames that change every cell with a flat tile at the fewest bytes, the last one a shade
// lighter; the window takes what waits for its texture only once every ten frames. Those
// updates once put 23 times their bytes into the window's queue, without end: what waits is now
// at most one picture and one change per cell, and the texture ends up as the picture.
TEST_F(PantallaEnVentana, InundacionDeMosaicosLisos) {
  acoge_hostil({}, {{"DP-1", 1920, 1080, true}});
  if (HasFatalFailure()) return;
  constexpr std::uint32_t W = 1920, H = 1024;
  constexpr std::size_t CUADROS = 120;
  const Bytes suelo = captura::prueba::mosaico_de_bytes(512);
  Bytes marcos;
  for (std::size_t i = 0; i < CUADROS; ++i) {
    const Bytes m = marco_de_pantalla(W, H, i + 1 == CUADROS ? mosaico_liso(200) : suelo);
    marcos.insert(marcos.end(), m.begin(), m.end());
  }
  const std::size_t bytes = marcos.size();
  hostil_->mostrar(std::move(marcos));
  std::size_t en_espera = 0;
  for (std::size_t dibujados = 0; dibujados < CUADROS;) {
    ASSERT_TRUE(
        esperar_que([&] { return aplicados_ >= std::min(CUADROS, dibujados + 10) || finales() > 0; }, 120s));
    ASSERT_EQ(finales(), 0u) << ultimo_final();
    dibujados = aplicados_;
    en_espera = std::max(en_espera, texturas_.bytes_en_espera_for_testing());
    dibujar();
  }
  const std::size_t imagen = std::size_t(W) * H * 4;
  std::printf(
      "%zu cuadros, %zu bytes: esperó la textura hasta %zu KiB (%zu KiB en el peor momento), la imagen %zu "
      "KiB\n",
      CUADROS, bytes, en_espera / 1024, texturas_.maximo_en_espera_for_testing() / 1024, imagen / 1024);
  EXPECT_LE(en_espera, 2 * imagen);
  EXPECT_LE(texturas_.maximo_en_espera_for_testing(), 2 * imagen);
  const auto t = textura_dibujada();
  const auto i = imagen_remota();
  ASSERT_TRUE(t && i);
  EXPECT_EQ(t->ancho, W);
  EXPECT_TRUE(t->pixeles == i->pixeles);
  EXPECT_NEAR(t->pixeles[(std::size_t(1000) * W + 1900) * 4], 200, 2);
}

// A hostile computer opens a hundred screen streams at once, then a hundred more one after
// another, each with a whole frame: each new stream replaces the one before. A reader once
// started its own decoding threads, so that a hundred at once reached some 600 threads: the
// readers now share one pool and the process's threads stay as they were after the first frame
// (the runtime's blocking pool may still grow to its bound).
TEST_F(PantallaEnVentana, CienFlujosDePantalla) {
  acoge_hostil({}, {{"DP-1", 1920, 1080, true}});
  if (HasFatalFailure()) return;
  const Bytes marco = marco_de_pantalla(256, 128, captura::prueba::mosaico_de_bytes(512));
  hostil_->mostrar(marco);
  ASSERT_TRUE(esperar_que([&] { return aplicados_ == 1; }, 60s));
  const std::size_t base = hilos_del_proceso();
  std::size_t pico = base;
  auto medir = [&] {
    pico = std::max(pico, hilos_del_proceso());
    return true;
  };
  for (int i = 0; i < 100; ++i) hostil_->mostrar(marco);
  // All but the last are stopped by their reader's replacement.
  ASSERT_TRUE(esperar_que([&] { return medir() && hostil_->pantallas_terminadas() == 100; }, 120s));
  ASSERT_TRUE(esperar_que([&] { return medir() && lectores_pantalla_vivos_for_testing() == 1; }, 60s));
  const std::size_t a_la_vez = pico;
  for (std::size_t i = 0; i < 100; ++i) {
    const std::size_t antes = aplicados_;
    hostil_->mostrar(marco);
    ASSERT_TRUE(esperar_que([&] { return medir() && aplicados_ > antes; }, 60s)) << i;
  }
  std::printf("hilos: %zu tras el primer cuadro, %zu con cien flujos a la vez, %zu con cien seguidos\n", base,
              a_la_vez, pico);
  EXPECT_EQ(finales(), 0u) << ultimo_final();
  EXPECT_LE(pico, base + 8);
}

}  // namespace
}  // namespace kv
