// The clipboard on X11. X keeps no copy of a selection: the owning client serves every request
// for its text. So one service lives for the whole run with its own XCB connection (X errors
// there are plain events, never a process exit), a hidden owner window and one event thread
// that does all of its X work: serving SelectionRequest (the text under every name a GTK
// application gives a text, MULTIPLE, INCR for large texts), reading other programs' texts (INCR
// too) and remembering, through XFixes owner notifications, the last text read so that polling
// an unchanged clipboard costs no transfer. At the program's end it hands its text to the
// clipboard manager (ICCCM's SAVE_TARGETS), since on X11 a text goes with its owner.
// Each read asks for the text on a window of its own, destroyed when the read ends: an owner
// still sending to a read that gave up writes to a window that is gone, never into a later read.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/panico.h"
#include "base/texto.h"
#include "plataforma/respuesta_xcb.h"
#include "portapapeles/portapapeles.h"

namespace kv::portapapeles {
namespace {

using namespace std::chrono_literals;

// A read waits this long for each step of the owner's answer.
constexpr auto PLAZO_LECTURA = 1s;
// An INCR transfer to a requestor that stops taking chunks is dropped after this.
constexpr auto PLAZO_ENVIO = 10s;
// The clipboard manager gets this long to keep our text at the program's end.
constexpr auto PLAZO_ENTREGA = 1500ms;
// Texts read from other programs are bounded; the wire takes far less anyway.
constexpr std::size_t LIMITE_LECTURA = 64u << 20;
constexpr std::size_t TROZO_MAXIMO = 256u << 10;
// What is looked at of another program's TARGETS list and of a MULTIPLE request, and how many of
// the text targets offered are tried one after another.
constexpr std::uint32_t MAX_OBJETIVOS = 1024;
constexpr std::uint32_t MAX_PARES = 64;
constexpr std::size_t MAX_CANDIDATOS = 4;
// Atom names classified and kept; atoms live as long as the server.
constexpr std::size_t MAX_CLASES = 4096;

std::string latin1_a_utf8(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (unsigned char c : s) anadir_utf8(r, c);
  return r;
}

// One byte a character up to `maximo`, '?' beyond: ICCCM STRING is Latin-1, text/plain ASCII.
std::string utf8_a_bytes(std::string_view s, char32_t maximo) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = siguiente_escalar(s, i);
    r += c <= maximo ? static_cast<char>(c) : '?';
  }
  return r;
}

// COMPOUND_TEXT starts out as Latin-1 and takes no control character but tab and newline: a text
// within that is its Latin-1 bytes. Any other would need ISO 2022 designations for each script
// (and emoji have none), which requestors decode each in their own way.
bool cabe_en_compuesto(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = siguiente_escalar(s, i);
    if (!(c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF))) return false;
  }
  return true;
}

// What a target of another program carries, by its name.
enum class Clase : std::uint8_t { Ninguna, Utf8, Latin1, Ascii };

std::string_view sin_espacios(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// UTF8_STRING and text/plain with a UTF-8 charset (spelt in any case, "UTF-8" by Java), STRING,
// and text/plain without a charset (ASCII, MIME's default). Other charsets are none of ours.
Clase clase_por_nombre(std::string_view nombre) {
  if (nombre == "UTF8_STRING") return Clase::Utf8;
  if (nombre == "STRING") return Clase::Latin1;
  if (nombre.size() > 128) return Clase::Ninguna;
  std::string n(nombre);
  for (char& c : n)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  constexpr std::string_view plano = "text/plain";
  if (!n.starts_with(plano)) return Clase::Ninguna;
  Clase clase = Clase::Ascii;
  std::string_view resto = std::string_view(n).substr(plano.size());
  while (!(resto = sin_espacios(resto)).empty()) {
    if (resto.front() != ';') return Clase::Ninguna;
    resto.remove_prefix(1);
    const auto fin = resto.find(';');
    const std::string_view parametro = resto.substr(0, fin);
    resto = fin == std::string_view::npos ? std::string_view{} : resto.substr(fin);
    const auto igual = parametro.find('=');
    if (igual == std::string_view::npos) return Clase::Ninguna;
    if (sin_espacios(parametro.substr(0, igual)) != "charset") continue;
    std::string_view valor = sin_espacios(parametro.substr(igual + 1));
    if (valor.size() >= 2 && valor.front() == '"' && valor.back() == '"')
      valor = valor.substr(1, valor.size() - 2);
    clase = valor == "utf-8" || valor == "utf8" ? Clase::Utf8 : Clase::Ninguna;
  }
  return clase;
}

struct Atomos {
  xcb_atom_t clipboard, targets, multiple, par, timestamp, utf8, mime_utf8, mime_ascii, compuesto, text, incr,
      gestor, guardar, propiedad, hora;
};

// All of them with one round trip.
Atomos internar(xcb_connection_t* c) {
  static constexpr std::pair<xcb_atom_t Atomos::*, const char*> nombres[] = {
      {&Atomos::clipboard, "CLIPBOARD"},
      {&Atomos::targets, "TARGETS"},
      {&Atomos::multiple, "MULTIPLE"},
      {&Atomos::par, "ATOM_PAIR"},
      {&Atomos::timestamp, "TIMESTAMP"},
      {&Atomos::utf8, "UTF8_STRING"},
      {&Atomos::mime_utf8, "text/plain;charset=utf-8"},
      {&Atomos::mime_ascii, "text/plain"},
      {&Atomos::compuesto, "COMPOUND_TEXT"},
      {&Atomos::text, "TEXT"},
      {&Atomos::incr, "INCR"},
      {&Atomos::gestor, "CLIPBOARD_MANAGER"},
      {&Atomos::guardar, "SAVE_TARGETS"},
      {&Atomos::propiedad, "KIVOTEL_PORTAPAPELES"},
      {&Atomos::hora, "KIVOTEL_HORA"},
  };
  xcb_intern_atom_cookie_t pedidos[std::size(nombres)];
  for (std::size_t i = 0; i < std::size(nombres); ++i)
    pedidos[i] =
        xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(nombres[i].second)), nombres[i].second);
  Atomos a{};
  for (std::size_t i = 0; i < std::size(nombres); ++i) {
    RespuestaXcb<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, pedidos[i], nullptr));
    a.*nombres[i].first = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }
  return a;
}

// What we serve while we own the clipboard: the text, the time we took the clipboard with it,
// and its one-byte forms, made only when some program asks for one (texts run to megabytes).
struct Oferta {
  std::shared_ptr<const std::string> utf8;
  bool compuesto = false;
  xcb_timestamp_t hora = XCB_CURRENT_TIME;

  // Latin-1 (`maximo` 0xFF) or ASCII (0x7F), '?' beyond.
  const std::shared_ptr<const std::string>& en_bytes(char32_t maximo) {
    auto& r = maximo == 0xFF ? latin1_ : ascii_;
    if (!r) r = std::make_shared<const std::string>(utf8_a_bytes(*utf8, maximo));
    return r;
  }

 private:
  std::shared_ptr<const std::string> latin1_, ascii_;
};

class ServicioX11 final : public Sistema {
 public:
  ServicioX11(xcb_connection_t* c, xcb_window_t raiz) : c_(c), raiz_(raiz), a_(internar(c)) {
    ventana_ = xcb_generate_id(c_);
    // Its property notifications carry the server's time, which taking the clipboard needs.
    const std::uint32_t mascara = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, ventana_, raiz_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mascara);
    const std::uint32_t max_bytes = xcb_get_maximum_request_length(c_) * 4u;
    trozo_ = std::min<std::size_t>(TROZO_MAXIMO, max_bytes > 4096 ? max_bytes - 1024 : 3072);
    if (const auto* ext = xcb_get_extension_data(c_, &xcb_xfixes_id); ext && ext->present) {
      RespuestaXcb<xcb_xfixes_query_version_reply_t> v(
          xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));
      if (v) {
        evento_xfixes_ = ext->first_event;
        xfixes_ = true;
        xcb_xfixes_select_selection_input(c_, ventana_, a_.clipboard,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
      }
    }
    xcb_flush(c_);
    despertador_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    hilo_ = std::thread([this] {
      con_captura("servicio de portapapeles", [this] { bucle(); });
      std::lock_guard l(m_);
      roto_ = true;
      for (auto& p : pedidos_) p->completar(std::nullopt, false);
      pedidos_.clear();
    });
  }

  ~ServicioX11() override {
    {
      std::lock_guard l(m_);
      parar_ = true;
    }
    despertar();
    hilo_.join();
    if (despertador_ >= 0) ::close(despertador_);
    xcb_disconnect(c_);
  }

  std::optional<std::string> leer() override {
    auto p = std::make_shared<Pedido>(Pedido::Tipo::Leer);
    return encargar(p, ESPERA_MAXIMA) ? std::move(p->texto) : std::nullopt;
  }

  bool escribir(std::string texto) override {
    auto p = std::make_shared<Pedido>(Pedido::Tipo::Escribir);
    p->texto = std::move(texto);
    return encargar(p, ESPERA_MAXIMA) && p->exito;
  }

  bool entregar() override {
    auto p = std::make_shared<Pedido>(Pedido::Tipo::Entregar);
    p->plazo = Reloj::now() + PLAZO_ENTREGA;
    // The event thread gives up at `plazo`; a read it is still busy with must not hold us longer.
    return encargar(p, PLAZO_ENTREGA + 500ms) && p->exito;
  }

 private:
  // The event thread bounds every step; this only guards against it being gone.
  static constexpr auto ESPERA_MAXIMA = 60s;

  // One read, write or hand-over given to the event thread.
  struct Pedido {
    enum class Tipo { Leer, Escribir, Entregar };
    explicit Pedido(Tipo t) : tipo(t) {}
    const Tipo tipo;
    std::optional<std::string> texto;
    Reloj::time_point plazo{};  // of a hand-over
    bool exito = false;
    bool hecho = false;
    std::mutex m;
    std::condition_variable cv;
    void completar(std::optional<std::string> t, bool ok) {
      std::lock_guard l(m);
      texto = std::move(t);
      exito = ok;
      hecho = true;
      cv.notify_all();
    }
  };

  // A read of another program's text in progress.
  struct Lectura {
    std::shared_ptr<Pedido> pedido;
    xcb_window_t ventana = XCB_NONE;  // the requestor, this read's own
    xcb_atom_t objetivo = XCB_NONE;
    std::vector<xcb_atom_t> candidatos;  // text targets of the owner's list still to try
    bool incr = false;
    xcb_atom_t tipo = XCB_NONE;  // of the INCR chunks: the first one's
    std::string datos;
    bool recortada = false;
    std::uint64_t generacion = 0;
    xcb_window_t dueno = XCB_NONE;
    Reloj::time_point plazo;
  };

  // An INCR transfer of our text to one requestor.
  struct Envio {
    xcb_window_t destino;
    xcb_atom_t propiedad;
    xcb_atom_t tipo;
    std::shared_ptr<const std::string> datos;
    std::size_t hecho = 0;
    Reloj::time_point plazo;
  };

  bool encargar(const std::shared_ptr<Pedido>& p, Reloj::duration limite) {
    {
      std::lock_guard l(m_);
      if (roto_) return false;
      pedidos_.push_back(p);
    }
    despertar();
    std::unique_lock l(p->m);
    return p->cv.wait_for(l, limite, [&] { return p->hecho; });
  }

  void despertar() {
    const std::uint64_t uno = 1;
    if (despertador_ >= 0) (void)!::write(despertador_, &uno, sizeof uno);
  }

  xcb_window_t dueno_actual() {
    RespuestaXcb<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, a_.clipboard), nullptr));
    return r ? r->owner : XCB_NONE;
  }

  // Handles the events already received, without waiting for more.
  void atender_recibidos() {
    while (RespuestaXcb<xcb_generic_event_t> ev{xcb_poll_for_queued_event(c_)}) manejar(ev.get());
  }

  void bucle() {
    for (;;) {
      std::deque<std::shared_ptr<Pedido>> nuevos;
      {
        std::lock_guard l(m_);
        if (parar_) break;
        nuevos.swap(pedidos_);
      }
      for (auto& p : nuevos) espera_.push_back(std::move(p));
      while (!lectura_ && !espera_.empty()) {
        auto p = std::move(espera_.front());
        espera_.pop_front();
        atender(p);
      }
      revisar_plazos();
      xcb_flush(c_);
      if (xcb_connection_has_error(c_)) break;

      bool hubo = false;
      while (RespuestaXcb<xcb_generic_event_t> ev{xcb_poll_for_event(c_)}) {
        manejar(ev.get());
        hubo = true;
      }
      if (hubo) continue;

      pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {despertador_, POLLIN, 0}};
      const int espera = (lectura_ || entrega_ || !envios_.empty()) ? 100 : -1;
      ::poll(fds, 2, espera);
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        (void)!::read(despertador_, &n, sizeof n);
      }
    }
    if (lectura_) lectura_->pedido->completar(std::nullopt, false);
    if (entrega_) entrega_->completar(std::nullopt, false);
    for (auto& p : espera_) p->completar(std::nullopt, false);
  }

  void atender(const std::shared_ptr<Pedido>& p) {
    if (p->tipo == Pedido::Tipo::Escribir) return tomar(p);
    if (p->tipo == Pedido::Tipo::Entregar) return empezar_entrega(p);
    const xcb_window_t dueno = dueno_actual();
    // Owner changes announced before that answer are already queued: see them first.
    atender_recibidos();
    if (dueno == XCB_NONE) return p->completar(std::nullopt, false);
    if (dueno == ventana_) {
      if (propio_ && oferta_) return p->completar(*oferta_->utf8, true);
      return p->completar(std::nullopt, false);
    }
    if (xfixes_ && cache_ && cache_dueno_ == dueno) return p->completar(*cache_, true);
    lectura_.emplace();
    lectura_->pedido = p;
    lectura_->generacion = generacion_;
    lectura_->dueno = dueno;
    lectura_->ventana = xcb_generate_id(c_);
    const std::uint32_t mascara = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, lectura_->ventana, raiz_, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mascara);
    pedir(a_.utf8);
  }

  void pedir(xcb_atom_t objetivo) {
    lectura_->objetivo = objetivo;
    lectura_->plazo = Reloj::now() + PLAZO_LECTURA;
    xcb_convert_selection(c_, lectura_->ventana, a_.clipboard, objetivo, a_.propiedad, XCB_CURRENT_TIME);
  }

  // The owner refused the target asked. Almost every owner gives UTF8_STRING; for the others their
  // TARGETS list says what to ask, and an owner without one may still give Latin-1.
  void rechazado() {
    if (lectura_->objetivo == a_.utf8) return pedir(a_.targets);
    if (lectura_->objetivo == a_.targets) return pedir(XCB_ATOM_STRING);
    siguiente_candidato();
  }

  void siguiente_candidato() {
    if (lectura_->candidatos.empty()) return terminar_lectura(std::nullopt);
    const xcb_atom_t siguiente = lectura_->candidatos.front();
    lectura_->candidatos.erase(lectura_->candidatos.begin());
    pedir(siguiente);
  }

  // The owner's TARGETS list came: its best text target is asked (UTF-8, then Latin-1, then
  // ASCII, in the owner's order within each), the next ones if it refuses that.
  void elegir_objetivo() {
    auto r = tomar_propiedad(MAX_OBJETIVOS);
    if (!r || r->format != 32 || (r->type != XCB_ATOM_ATOM && r->type != a_.targets))
      return pedir(XCB_ATOM_STRING);
    const auto* lista = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
    const std::size_t n = static_cast<std::size_t>(xcb_get_property_value_length(r.get())) / 4;
    clasificar(lista, n);
    auto& candidatos = lectura_->candidatos;
    candidatos.clear();
    for (const Clase clase : {Clase::Utf8, Clase::Latin1, Clase::Ascii}) {
      for (std::size_t i = 0; i < n && candidatos.size() < MAX_CANDIDATOS; ++i) {
        // UTF8_STRING was refused already.
        if (lista[i] != a_.utf8 && clase_de(lista[i]) == clase &&
            std::find(candidatos.begin(), candidatos.end(), lista[i]) == candidatos.end())
          candidatos.push_back(lista[i]);
      }
    }
    siguiente_candidato();
  }

  Clase clase_de(xcb_atom_t a) const {
    if (a == a_.utf8 || a == a_.mime_utf8) return Clase::Utf8;
    if (a == XCB_ATOM_STRING) return Clase::Latin1;
    if (a == a_.mime_ascii) return Clase::Ascii;
    const auto it = clases_.find(a);
    return it == clases_.end() ? Clase::Ninguna : it->second;
  }

  // Learns the class of the atoms in `lista` not known yet, by their names: one round trip for
  // all of them.
  void clasificar(const xcb_atom_t* lista, std::size_t n) {
    std::vector<std::pair<xcb_atom_t, xcb_get_atom_name_cookie_t>> nombres;
    for (std::size_t i = 0; i < n; ++i) {
      const xcb_atom_t a = lista[i];
      if (a == XCB_ATOM_NONE || clase_de(a) != Clase::Ninguna || clases_.contains(a) ||
          std::any_of(nombres.begin(), nombres.end(), [&](const auto& p) { return p.first == a; }))
        continue;
      nombres.emplace_back(a, xcb_get_atom_name(c_, a));
    }
    if (clases_.size() + nombres.size() > MAX_CLASES) clases_.clear();
    for (const auto& [a, pedido] : nombres) {
      RespuestaXcb<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c_, pedido, nullptr));
      clases_[a] = r ? clase_por_nombre(
                           std::string_view(xcb_get_atom_name_name(r.get()),
                                            static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get()))))
                     : Clase::Ninguna;
    }
  }

  void terminar_lectura(std::optional<std::string> t) {
    // Whatever the owner still sends for this read goes nowhere.
    xcb_destroy_window(c_, lectura_->ventana);
    if (t) {
      std::string s = es_utf8(*t) ? std::move(*t) : utf8_con_reemplazo(*t);
      if (lectura_->recortada || s.size() > LIMITE_LECTURA) s = std::string(cortar_bytes(s, LIMITE_LECTURA));
      // Cached only when the owner did not change while it was read.
      if (xfixes_ && generacion_ == lectura_->generacion) {
        cache_ = s;
        cache_dueno_ = lectura_->dueno;
      }
      lectura_->pedido->completar(std::move(s), true);
    } else {
      lectura_->pedido->completar(std::nullopt, false);
    }
    lectura_.reset();
  }

  void revisar_plazos() {
    const auto ahora = Reloj::now();
    if (lectura_ && ahora > lectura_->plazo) terminar_lectura(std::nullopt);
    if (entrega_ && ahora > entrega_->plazo) terminar_entrega(false);
    envios_.remove_if([&](const Envio& e) { return ahora > e.plazo; });
  }

  // Reads and deletes the read's property, up to `palabras` 32-bit words of it; none when it is gone.
  RespuestaXcb<xcb_get_property_reply_t> tomar_propiedad(
      std::uint32_t palabras = static_cast<std::uint32_t>(LIMITE_LECTURA / 4 + 1)) {
    return RespuestaXcb<xcb_get_property_reply_t>(xcb_get_property_reply(
        c_, xcb_get_property(c_, 1, lectura_->ventana, a_.propiedad, XCB_GET_PROPERTY_TYPE_ANY, 0, palabras),
        nullptr));
  }

  // Owners name the type of a text by its encoding or by the target asked (MIME targets mostly).
  bool es_texto(const xcb_get_property_reply_t* r) const {
    return r->format == 8 &&
           (r->type == a_.utf8 || r->type == XCB_ATOM_STRING || r->type == lectura_->objetivo);
  }

  void anadir(std::string& datos, const xcb_get_property_reply_t* r, bool& recortada) {
    const auto n = static_cast<std::size_t>(xcb_get_property_value_length(r));
    const char* v = static_cast<const char*>(xcb_get_property_value(r));
    const std::size_t cabe = LIMITE_LECTURA - std::min(LIMITE_LECTURA, datos.size());
    datos.append(v, std::min(n, cabe));
    if (n > cabe || r->bytes_after > 0) recortada = true;
  }

  std::optional<std::string> como_texto(std::string datos, xcb_atom_t tipo) {
    if (tipo == XCB_ATOM_STRING) return latin1_a_utf8(datos);
    return datos;
  }

  void al_notificar(const xcb_selection_notify_event_t* ev) {
    if (entrega_ && ev->requestor == ventana_ && ev->selection == a_.gestor && ev->target == a_.guardar)
      return terminar_entrega(ev->property != XCB_NONE);
    // An answer to an earlier read that timed out went to that read's window, not this one.
    if (!lectura_ || ev->requestor != lectura_->ventana || ev->selection != a_.clipboard ||
        ev->target != lectura_->objetivo)
      return;
    if (ev->property == XCB_NONE) return rechazado();
    if (lectura_->objetivo == a_.targets) return elegir_objetivo();
    auto r = tomar_propiedad();
    if (!r) return terminar_lectura(std::nullopt);
    if (r->type == a_.incr) {
      // Deleting the property (done by the read) asks the owner for the first chunk.
      lectura_->incr = true;
      lectura_->plazo = Reloj::now() + PLAZO_LECTURA;
      return;
    }
    if (!es_texto(r.get())) return terminar_lectura(std::nullopt);
    std::string datos;
    anadir(datos, r.get(), lectura_->recortada);
    terminar_lectura(como_texto(std::move(datos), r->type));
  }

  void al_cambiar_propiedad(const xcb_property_notify_event_t* ev) {
    if (ev->window == ventana_) {
      hora_ = ev->time;
      return;
    }
    if (lectura_ && ev->window == lectura_->ventana) {
      if (!lectura_->incr || ev->atom != a_.propiedad || ev->state != XCB_PROPERTY_NEW_VALUE) return;
      auto r = tomar_propiedad();
      if (!r) return terminar_lectura(std::nullopt);
      const bool vacio = xcb_get_property_value_length(r.get()) == 0;
      // The first chunk's type is the text's; an empty chunk after it ends the text whatever its
      // type. A chunk of any other type or format is refused as a whole property of it would be.
      if (lectura_->tipo == XCB_NONE) {
        if (!es_texto(r.get())) return terminar_lectura(std::nullopt);
        lectura_->tipo = r->type;
      } else if (!vacio && (r->type != lectura_->tipo || r->format != 8)) {
        return terminar_lectura(std::nullopt);
      }
      if (vacio) return terminar_lectura(como_texto(std::move(lectura_->datos), lectura_->tipo));
      anadir(lectura_->datos, r.get(), lectura_->recortada);
      lectura_->plazo = Reloj::now() + PLAZO_LECTURA;
      return;
    }
    if (ev->state != XCB_PROPERTY_DELETE) return;
    for (auto it = envios_.begin(); it != envios_.end(); ++it) {
      if (it->destino != ev->window || it->propiedad != ev->atom) continue;
      // The requestor took the last chunk: send the next, or the empty one that ends it.
      const std::size_t n = std::min(trozo_, it->datos->size() - it->hecho);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, it->destino, it->propiedad, it->tipo, 8,
                          static_cast<std::uint32_t>(n), it->datos->data() + it->hecho);
      it->hecho += n;
      it->plazo = Reloj::now() + PLAZO_ENVIO;
      if (n == 0) {
        const xcb_window_t destino = it->destino;
        envios_.erase(it);
        // The other transfers to that window (a MULTIPLE's targets) still need its notifications.
        if (std::none_of(envios_.begin(), envios_.end(),
                         [&](const Envio& e) { return e.destino == destino; })) {
          const std::uint32_t ninguno = XCB_EVENT_MASK_NO_EVENT;
          xcb_change_window_attributes(c_, destino, XCB_CW_EVENT_MASK, &ninguno);
        }
      }
      return;
    }
  }

  void al_pedir(const xcb_selection_request_event_t* ev) {
    xcb_selection_notify_event_t r{};
    r.response_type = XCB_SELECTION_NOTIFY;
    r.time = ev->time;
    r.requestor = ev->requestor;
    r.selection = ev->selection;
    r.target = ev->target;
    r.property = XCB_NONE;
    // Obsolete requestors name no property: the target's name serves as one. MULTIPLE needs one.
    const xcb_atom_t prop = ev->property != XCB_NONE ? ev->property : ev->target;
    if (ev->selection == a_.clipboard && ev->owner == ventana_ && propio_ && oferta_) {
      const bool hecho = ev->target == a_.multiple
                             ? ev->property != XCB_NONE && convertir_varios(ev->requestor, prop)
                             : convertir(ev->requestor, prop, ev->target);
      if (hecho) r.property = prop;
    }
    xcb_send_event(c_, 0, ev->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&r));
  }

  // The targets that hold our text (TARGETS lists TIMESTAMP, TARGETS and MULTIPLE before them).
  // UTF-8 comes first under both its names: a manager that loses one target of an owner's still
  // keeps the other, and GTK pastes from either.
  std::vector<xcb_atom_t> objetivos_de_datos() const {
    std::vector<xcb_atom_t> l{a_.utf8, a_.mime_utf8};
    if (oferta_->compuesto) l.insert(l.end(), {a_.compuesto, a_.text});
    l.insert(l.end(), {XCB_ATOM_STRING, a_.mime_ascii});
    return l;
  }

  // Writes our text as `objetivo` to `prop` of `destino`; false when it is not offered so.
  bool convertir(xcb_window_t destino, xcb_atom_t prop, xcb_atom_t objetivo) {
    Oferta& o = *oferta_;
    if (objetivo == a_.targets) {
      // TIMESTAMP first, as GTK lists it: a manager that copies an owner's targets one by one and
      // drops the first it copied (xfce4-clipman's) drops a timestamp, never a text.
      std::vector<xcb_atom_t> l{a_.timestamp, a_.targets, a_.multiple};
      const auto datos = objetivos_de_datos();
      l.insert(l.end(), datos.begin(), datos.end());
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, destino, prop, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(l.size()), l.data());
    } else if (objetivo == a_.timestamp) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, destino, prop, XCB_ATOM_INTEGER, 32, 1, &o.hora);
    } else if (objetivo == a_.utf8 || objetivo == a_.mime_utf8) {
      // The same bytes under either name; the MIME one typed by itself, as GTK does.
      servir(destino, prop, objetivo, o.utf8);
    } else if (objetivo == XCB_ATOM_STRING || (o.compuesto && objetivo == a_.text)) {
      servir(destino, prop, XCB_ATOM_STRING, o.en_bytes(0xFF));
    } else if (o.compuesto && objetivo == a_.compuesto) {
      servir(destino, prop, a_.compuesto, o.en_bytes(0xFF));
    } else if (objetivo == a_.mime_ascii) {
      servir(destino, prop, a_.mime_ascii, o.en_bytes(0x7F));
    } else {
      return false;
    }
    return true;
  }

  // ICCCM's MULTIPLE: `prop` of `destino` lists (target, property) pairs; each is converted as if
  // asked alone, and those that cannot be get None for their property in the list.
  bool convertir_varios(xcb_window_t destino, xcb_atom_t prop) {
    RespuestaXcb<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, destino, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, MAX_PARES * 2), nullptr));
    // Older Xlib requestors type the list ATOM.
    if (!r || r->format != 32 || (r->type != a_.par && r->type != XCB_ATOM_ATOM) || r->bytes_after > 0)
      return false;
    const auto n = static_cast<std::size_t>(xcb_get_property_value_length(r.get())) / 4;
    if (n == 0 || n % 2 != 0) return false;
    std::vector<xcb_atom_t> pares(n);
    std::memcpy(pares.data(), xcb_get_property_value(r.get()), n * sizeof(xcb_atom_t));
    bool cambiado = false;
    for (std::size_t i = 0; i < pares.size(); i += 2) {
      const xcb_atom_t objetivo = pares[i];
      xcb_atom_t& destino_par = pares[i + 1];
      if (destino_par == XCB_NONE || objetivo == a_.multiple || !convertir(destino, destino_par, objetivo)) {
        destino_par = XCB_NONE;
        cambiado = true;
      }
    }
    if (cambiado)
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, destino, prop, r->type, 32,
                          static_cast<std::uint32_t>(pares.size()), pares.data());
    return true;
  }

  void tomar(const std::shared_ptr<Pedido>& p) {
    Oferta o;
    o.compuesto = cabe_en_compuesto(*p->texto);
    o.utf8 = std::make_shared<const std::string>(std::move(*p->texto));
    // ICCCM wants the clipboard taken at a real time, which TIMESTAMP reports and the manager is
    // asked with: a zero-length append to a property of our window has the server stamp its
    // notification with the time, and that notification precedes the next reply.
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, ventana_, a_.hora, XCB_ATOM_INTEGER, 32, 0, nullptr);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    atender_recibidos();
    o.hora = hora_;
    xcb_set_selection_owner(c_, ventana_, a_.clipboard, o.hora);
    const bool ok = dueno_actual() == ventana_;
    propio_ = ok;
    if (ok)
      oferta_ = std::move(o);
    else
      oferta_.reset();
    p->completar(std::nullopt, ok);
  }

  // Asks the clipboard manager, when one runs and the clipboard still holds our text, to keep it:
  // it converts the targets listed on our window (MULTIPLE mostly) and answers SAVE_TARGETS.
  // Meanwhile this thread goes on serving it.
  void empezar_entrega(const std::shared_ptr<Pedido>& p) {
    if (entrega_ || Reloj::now() > p->plazo) return p->completar(std::nullopt, false);
    const auto pedido_dueno = xcb_get_selection_owner(c_, a_.clipboard);
    const auto pedido_gestor = xcb_get_selection_owner(c_, a_.gestor);
    RespuestaXcb<xcb_get_selection_owner_reply_t> dueno(
        xcb_get_selection_owner_reply(c_, pedido_dueno, nullptr));
    RespuestaXcb<xcb_get_selection_owner_reply_t> gestor(
        xcb_get_selection_owner_reply(c_, pedido_gestor, nullptr));
    atender_recibidos();
    if (!dueno || dueno->owner != ventana_ || !propio_ || !oferta_ || !gestor || gestor->owner == XCB_NONE)
      return p->completar(std::nullopt, false);
    const auto lista = objetivos_de_datos();
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, ventana_, a_.propiedad, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(lista.size()), lista.data());
    xcb_convert_selection(c_, ventana_, a_.gestor, a_.guardar, a_.propiedad, oferta_->hora);
    entrega_ = p;
  }

  void terminar_entrega(bool guardado) {
    xcb_delete_property(c_, ventana_, a_.propiedad);
    entrega_->completar(std::nullopt, guardado);
    entrega_.reset();
  }

  void servir(xcb_window_t destino, xcb_atom_t prop, xcb_atom_t tipo,
              std::shared_ptr<const std::string> datos) {
    if (datos->size() <= trozo_) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, destino, prop, tipo, 8,
                          static_cast<std::uint32_t>(datos->size()), datos->data());
      return;
    }
    // Too large for one request: announce INCR and hand out chunks as the requestor deletes them.
    const std::uint32_t mascara = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, destino, XCB_CW_EVENT_MASK, &mascara);
    const auto tam = static_cast<std::uint32_t>(std::min<std::size_t>(datos->size(), UINT32_MAX));
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, destino, prop, a_.incr, 32, 1, &tam);
    std::erase_if(envios_, [&](const Envio& e) { return e.destino == destino && e.propiedad == prop; });
    envios_.push_back(Envio{destino, prop, tipo, std::move(datos), 0, Reloj::now() + PLAZO_ENVIO});
  }

  void manejar(const xcb_generic_event_t* ev) {
    const std::uint8_t tipo = ev->response_type & 0x7F;
    if (tipo == 0) return;  // an X error (a requestor window gone, for example): nothing to do
    if (xfixes_ && tipo == evento_xfixes_ + XCB_XFIXES_SELECTION_NOTIFY) {
      ++generacion_;
      cache_.reset();
      return;
    }
    switch (tipo) {
      case XCB_SELECTION_REQUEST:
        al_pedir(reinterpret_cast<const xcb_selection_request_event_t*>(ev));
        break;
      case XCB_SELECTION_NOTIFY:
        al_notificar(reinterpret_cast<const xcb_selection_notify_event_t*>(ev));
        break;
      case XCB_SELECTION_CLEAR:
        // A clear sent for a take that came before our last one (queued while that one was made)
        // is stale: the clipboard is ours again and its text must stay served.
        if (reinterpret_cast<const xcb_selection_clear_event_t*>(ev)->selection == a_.clipboard &&
            dueno_actual() != ventana_) {
          propio_ = false;
          oferta_.reset();
        }
        break;
      case XCB_PROPERTY_NOTIFY:
        al_cambiar_propiedad(reinterpret_cast<const xcb_property_notify_event_t*>(ev));
        break;
      default:
        break;
    }
  }

  xcb_connection_t* c_;
  xcb_window_t raiz_;
  const Atomos a_;
  xcb_window_t ventana_ = XCB_NONE;  // the owner of the texts we put on the clipboard
  std::size_t trozo_ = TROZO_MAXIMO;
  bool xfixes_ = false;
  std::uint8_t evento_xfixes_ = 0;

  // Event thread only.
  std::optional<Oferta> oferta_;  // what we serve while we own the clipboard
  bool propio_ = false;
  xcb_timestamp_t hora_ = XCB_CURRENT_TIME;  // the server's, at the last change on our window
  std::optional<Lectura> lectura_;
  std::shared_ptr<Pedido> entrega_;               // the hand-over under way
  std::unordered_map<xcb_atom_t, Clase> clases_;  // of other programs' targets
  std::deque<std::shared_ptr<Pedido>> espera_;
  std::list<Envio> envios_;
  std::uint64_t generacion_ = 0;  // owner changes seen through XFixes
  std::optional<std::string> cache_;
  xcb_window_t cache_dueno_ = XCB_NONE;

  std::mutex m_;
  std::deque<std::shared_ptr<Pedido>> pedidos_;
  bool parar_ = false;
  bool roto_ = false;
  int despertador_ = -1;
  std::thread hilo_;
};

}  // namespace

Resultado<std::unique_ptr<Sistema>> crear_servicio_x11(const std::string& pantalla) {
  int pantalla_n = 0;
  xcb_connection_t* c = xcb_connect(pantalla.empty() ? nullptr : pantalla.c_str(), &pantalla_n);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return fallo("no se pudo abrir la pantalla X");
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < pantalla_n && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(c);
    return fallo("la pantalla X no tiene esa pantalla");
  }
  return std::unique_ptr<Sistema>(std::make_unique<ServicioX11>(c, it.data->root));
}

namespace {

// Stands in when no display can be opened.
class SistemaNulo final : public Sistema {
 public:
  std::optional<std::string> leer() override { return std::nullopt; }
  bool escribir(std::string) override { return false; }
};

// The program's service once `sistema()` has made it.
std::atomic<Sistema*> servicio_del_programa{nullptr};

}  // namespace

Sistema& sistema() {
  // Never destroyed: a sync thread left past the exit's limit may still use it.
  static Sistema* const s = []() -> Sistema* {
    auto r = crear_servicio_x11();
    if (r) {
      Sistema* hecho = r->release();
      servicio_del_programa.store(hecho);
      return hecho;
    }
    std::fprintf(stderr, "portapapeles: %s\n", r.error().completo().c_str());
    return new SistemaNulo;
  }();
  return *s;
}

bool entregar_al_salir() {
  Sistema* s = servicio_del_programa.load();
  return s && s->entregar();
}

}  // namespace kv::portapapeles
