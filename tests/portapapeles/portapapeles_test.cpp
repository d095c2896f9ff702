// Clipboard synchronisation against the real X11 service on a private Xvfb, with xclip as the
// other program that copies and pastes, a GTK 3 text view, and owners of our own that misbehave
// in chosen ways.
#include "portapapeles/portapapeles.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <span>
#include <thread>

#include "cliente_prueba.h"
#include "plataforma/respuesta_xcb.h"
#include "proceso.h"

namespace kv::portapapeles {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// About `n` bytes of multi-byte UTF-8 in numbered lines, so that a part of a text, or two texts
// mixed, never equals another text.
std::string texto_de(std::size_t n, std::string_view marca) {
  std::string t;
  for (int i = 0; t.size() < n; ++i)
    t += std::to_string(i) + " " + std::string(marca) + " «ñandú» 語 😀 \\ <a>\n";
  return t;
}

// `leido` is `esperado`; a failure says how many bytes each has and where they part, not the texts.
testing::AssertionResult es(const std::optional<std::string>& leido,
                            const std::optional<std::string>& esperado) {
  if (leido == esperado) return testing::AssertionSuccess();
  const auto tam = [](const std::optional<std::string>& t) {
    return t ? std::to_string(t->size()) + " bytes" : std::string("nada");
  };
  auto r = testing::AssertionFailure() << tam(leido) << " en lugar de " << tam(esperado);
  if (leido && esperado) {
    const auto d = std::mismatch(leido->begin(), leido->end(), esperado->begin(), esperado->end());
    r << ", distintos desde el byte " << (d.first - leido->begin());
  }
  return r;
}

TEST(SinCrlf, SoloLosParesCrLf) {
  const std::pair<std::string, std::string> casos[] = {
      {"a\r\nb\r\n", "a\nb\n"}, {"\r\r\n", "\r\n"}, {"\n\r", "\n\r"},
      {"a\rb", "a\rb"},         {"", ""},           {"\r", "\r"},
  };
  for (const auto& [entrada, salida] : casos) EXPECT_EQ(sin_crlf(entrada), salida);
}

class PortapapelesX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pantalla_.lista()) << "Xvfb no arrancó";
    auto s = crear_servicio_x11(pantalla_.display());
    ASSERT_TRUE(s) << s.error().completo();
    servicio_ = std::move(*s);
  }
  void TearDown() override {
    for (const pid_t pid : programas_) {
      ::kill(pid, SIGKILL);
      prueba::esperar(pid, 20s);
    }
    servicio_.reset();
    fs::remove_all(carpeta_);
  }

  prueba::Entorno entorno() const {
    // No session bus: GTK would start one of its own, which outlives the display for a while.
    return {{"DISPLAY", pantalla_.display()},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (carpeta_ / "sin-bus").string()}};
  }
  // A new file holding `texto`.
  fs::path archivo(const std::string& texto) {
    const fs::path a = carpeta_ / ("copia-" + std::to_string(++copias_));
    fs::create_directories(carpeta_);
    std::ofstream(a, std::ios::binary) << texto;
    return a;
  }
  // xclip takes the clipboard with `texto` (of type `tipo`) and serves it in the background.
  void copiar(const std::string& texto, const std::string& tipo = {}) {
    std::vector<std::string> argv{"xclip", "-selection", "clipboard", "-i", archivo(texto).string()};
    if (!tipo.empty()) argv.insert(argv.end(), {"-t", tipo});
    const pid_t pid = prueba::lanzar(argv, entorno(), fs::path("/dev/null"));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(prueba::esperar(pid, 20s), 0) << "xclip no copió";
  }
  std::string pegar(const std::string& tipo = {}) {
    std::vector<std::string> argv{"xclip", "-selection", "clipboard", "-o"};
    if (!tipo.empty()) argv.insert(argv.end(), {"-t", tipo});
    return prueba::leer_salida(argv, entorno());
  }
  // Waits until the service reads `texto` (xclip takes the clipboard after it returned).
  bool se_lee(const std::optional<std::string>& texto) {
    return prueba::esperar_que([&] { return servicio_->leer() == texto; }, 20s);
  }

  // Starts a program that takes the clipboard and runs until the end of the test, its output to
  // `salida`. Its pid, once it wrote the line `listo`; -1 when it did not.
  pid_t arrancar(const std::vector<std::string>& argv, const fs::path& salida, const std::string& listo) {
    fs::create_directories(salida.parent_path());
    const pid_t pid = prueba::lanzar(argv, entorno(), salida);
    if (pid <= 0) return -1;
    programas_.push_back(pid);
    return escribio(salida, listo) ? pid : -1;
  }
  // Waits until the program writing `salida` has written the line `linea`.
  static bool escribio(const fs::path& salida, const std::string& linea) {
    return prueba::esperar_que(
        [&] { return ("\n" + prueba::leer_archivo(salida)).find("\n" + linea + "\n") != std::string::npos; },
        20s);
  }
  // The lines written to `salida` that begin with `comienzo`.
  static int lineas(const fs::path& salida, const std::string& comienzo) {
    const std::string todo = "\n" + prueba::leer_archivo(salida);
    int n = 0;
    for (auto i = todo.find("\n" + comienzo); i != std::string::npos; i = todo.find("\n" + comienzo, i + 1))
      n += todo.find('\n', i + 1) != std::string::npos;
    return n;
  }
  // An owner of ours (dueno.cpp) with `opciones`, the text it serves and what is read of it.
  struct CasoDueno {
    std::vector<std::string> opciones;
    std::string servido;
    std::optional<std::string> leido;
  };
  // Reads the clipboard of each owner in turn, each started once the one before was read.
  void leer_de_duenos(std::span<const CasoDueno> casos) {
    for (const auto& caso : casos) {
      std::vector<std::string> argv{KV_DUENO, pantalla_.display(), archivo(caso.servido).string()};
      argv.insert(argv.end(), caso.opciones.begin(), caso.opciones.end());
      std::string descrito;
      for (const auto& o : caso.opciones) descrito += o + " ";
      const fs::path salida = carpeta_ / ("dueno-" + std::to_string(copias_) + ".txt");
      ASSERT_GT(arrancar(argv, salida, "listo"), 0) << descrito;
      EXPECT_TRUE(es(servicio_->leer(), caso.leido)) << descrito;
    }
  }
  // Starts the tests' clipboard manager with `opciones`; its pid once it owns CLIPBOARD_MANAGER.
  pid_t arrancar_gestor(const fs::path& salida, const std::vector<std::string>& opciones = {}) {
    std::vector<std::string> argv{KV_GESTOR, pantalla_.display()};
    argv.insert(argv.end(), opciones.begin(), opciones.end());
    return arrancar(argv, salida, "listo");
  }
  // Waits until `pid` is stopped.
  static bool parado(pid_t pid) {
    return prueba::esperar_que(
        [&] {
          const std::string stat = prueba::leer_archivo("/proc/" + std::to_string(pid) + "/stat");
          const auto fin = stat.rfind(')');
          return fin != std::string::npos && stat.compare(fin, 3, ") T") == 0;
        },
        20s);
  }

  prueba::PantallaConGestor pantalla_{false};
  std::unique_ptr<Sistema> servicio_;
  std::vector<pid_t> programas_;
  fs::path carpeta_ = fs::temp_directory_path() / ("kv-portapapeles-" + std::to_string(::getpid()));
  int copias_ = 0;
};

TEST_F(PortapapelesX11, NadaAlEmpezarNiVacioNiImagen) {
  Sincronizador vacio(*servicio_);  // nothing on the clipboard yet
  EXPECT_EQ(vacio.ultimo(), "");
  EXPECT_EQ(vacio.sondear(), std::nullopt);

  copiar("ya estaba");
  ASSERT_TRUE(se_lee("ya estaba"));
  Sincronizador sync(*servicio_);
  EXPECT_EQ(sync.sondear(), std::nullopt);  // what was there at the start is not sent

  copiar("");
  ASSERT_TRUE(se_lee(""));
  EXPECT_EQ(sync.sondear(), std::nullopt);

  copiar("\x89PNG\r\n\x1a\n", "image/png");
  ASSERT_TRUE(se_lee(std::nullopt));
  EXPECT_EQ(sync.sondear(), std::nullopt);

  // Latin-1 text from an older program reads as UTF-8.
  copiar("a\xF1o", "STRING");
  ASSERT_TRUE(se_lee("año"));
  EXPECT_EQ(sync.sondear(), "año");
}

TEST_F(PortapapelesX11, SinEcoYConCrLf) {
  Sincronizador sync(*servicio_);
  sync.recibido("hola desde el técnico");
  EXPECT_EQ(pegar(), "hola desde el técnico");
  EXPECT_EQ(pegar("STRING"),
            "hola desde el t\xE9"
            "cnico");
  EXPECT_EQ(sync.sondear(), std::nullopt);  // the received text does not go back

  copiar("una\r\ndos\r\n");
  ASSERT_TRUE(se_lee("una\r\ndos\r\n"));
  EXPECT_EQ(sync.sondear(), "una\ndos\n");
  EXPECT_EQ(sync.sondear(), std::nullopt);
  copiar("una\r\ndos\r\n");  // the same text copied again is sent once
  ASSERT_TRUE(prueba::esperar_que([&] { return pegar() == "una\r\ndos\r\n"; }, 20s));
  EXPECT_EQ(sync.sondear(), std::nullopt);

  // The other side puts the LF text on its clipboard; reading it back gives `last`.
  Sincronizador otro(*servicio_);
  otro.recibido("una\ndos\n");
  EXPECT_EQ(pegar(), "una\ndos\n");
  EXPECT_EQ(otro.sondear(), std::nullopt);
}

TEST_F(PortapapelesX11, TextoLargoCortadoEnUnLimiteDeCaracter) {
  Sincronizador sync(*servicio_);
  const std::string grande(5'000'000, 'x');
  copiar(grande);  // served by xclip in INCR chunks
  ASSERT_TRUE(
      prueba::esperar_que([&] { return servicio_->leer().value_or("").size() == grande.size(); }, 20s));
  auto enviado = sync.sondear();
  ASSERT_TRUE(enviado);
  EXPECT_EQ(*enviado, grande.substr(0, LIMITE_TEXTO));
  EXPECT_EQ(sync.ultimo(), grande);

  // Byte 4,194,304 continues "é": the cut falls before that character.
  const std::string partido = std::string(LIMITE_TEXTO - 1, 'a') + "éz";
  copiar(partido);
  ASSERT_TRUE(
      prueba::esperar_que([&] { return servicio_->leer().value_or("").size() == partido.size(); }, 20s));
  enviado = sync.sondear();
  ASSERT_TRUE(enviado);
  EXPECT_EQ(*enviado, std::string(LIMITE_TEXTO - 1, 'a'));

  // A large text from the peer is served to other programs in INCR chunks too.
  sync.recibido(grande + "ñ");
  EXPECT_EQ(pegar(), grande + "ñ");
  EXPECT_EQ(sync.sondear(), std::nullopt);
}

// The service, counting the reads that have returned.
class Contado final : public Sistema {
 public:
  explicit Contado(Sistema& s) : s_(s) {}
  std::optional<std::string> leer() override {
    auto t = s_.leer();
    ++lecturas;
    return t;
  }
  bool escribir(std::string texto) override { return s_.escribir(std::move(texto)); }
  std::atomic<int> lecturas{0};

 private:
  Sistema& s_;
};

TEST_F(PortapapelesX11, ElHiloEnviaRecibeYElTextoQueda) {
  auto [entrada_tx, entrada_rx] = cola<std::string>();
  auto [salida_tx, salida_rx] = cola<Mensaje>();
  Contado contado(*servicio_);
  iniciar_hilo_portapapeles(std::move(entrada_rx), std::move(salida_tx), contado);
  // The thread's first read is its starting point: what is copied before it is never sent.
  ASSERT_TRUE(prueba::esperar_que([&] { return contado.lecturas > 0; }, 20s))
      << "el hilo no leyó el portapapeles";

  copiar("copiado aquí");
  auto m = salida_rx.recibir_bloqueando(20s);
  ASSERT_TRUE(m) << "no se envió el texto copiado";
  EXPECT_EQ(*m, Mensaje(proto::Portapapeles{"copiado aquí"}));

  entrada_tx.enviar("pegado desde el otro lado");
  ASSERT_TRUE(prueba::esperar_que([&] { return pegar() == "pegado desde el otro lado"; }, 20s));

  // The session ends: the thread stops and the text stays on the clipboard.
  entrada_tx = Emisor<std::string>();
  ASSERT_TRUE(prueba::esperar_que([&] { return salida_rx.cerrada(); }, 20s)) << "el hilo no terminó";
  EXPECT_EQ(pegar(), "pegado desde el otro lado");
  EXPECT_EQ(salida_rx.intentar_recibir(), std::nullopt);
}

// A GTK 3 text view stalls (stopped) after announcing its 300 KB in chunks, and goes on after the
// read gave up: the next reads give its whole text or nothing, never what is left of the
// transfer that was given up, and what is kept for the unchanged owner is the whole text.
TEST_F(PortapapelesX11, LoQueQuedaDeUnaLecturaAbandonadaNoEsElTexto) {
  const std::string texto = texto_de(300 << 10, "gtk");
  const fs::path salida = carpeta_ / "gtk.txt";
  const pid_t gtk =
      arrancar({"/usr/bin/python3", KV_COPIA_GTK3, archivo(texto).string(), "parar"}, salida, "copiado");
  ASSERT_GT(gtk, 0) << prueba::leer_archivo(salida);
  EXPECT_TRUE(es(servicio_->leer(), std::nullopt));
  ASSERT_TRUE(parado(gtk)) << "GTK no se paró al contestar";
  ::kill(gtk, SIGCONT);
  // GTK answers this after what was queued for it while stopped: by then it has gone on with the
  // transfer that the read gave up.
  ASSERT_NE(pegar("TARGETS"), "");
  std::optional<std::string> leido;
  ASSERT_TRUE(prueba::esperar_que([&] { return (leido = servicio_->leer()).has_value(); }, 20s));
  EXPECT_TRUE(es(leido, texto));
  EXPECT_TRUE(es(servicio_->leer(), texto));
}

// An owner of 4 MB stalls after announcing it in chunks and goes on after the read gave up; then
// a GTK 3 text view copies 300 KB, which it too sends in chunks. The next read gives exactly
// GTK's text: the old transfer, still ready to send a chunk whenever one is taken, has no part
// in it.
TEST_F(PortapapelesX11, UnaTransferenciaAbandonadaNoSeMezclaConLaSiguiente) {
  const fs::path salida = carpeta_ / "dueno.txt";
  const pid_t dueno = arrancar({KV_DUENO, pantalla_.display(), archivo(texto_de(4'000'000, "lento")).string(),
                                "--trozo", "65536", "--parar"},
                               salida, "listo");
  ASSERT_GT(dueno, 0) << prueba::leer_archivo(salida);
  EXPECT_TRUE(es(servicio_->leer(), std::nullopt));
  ASSERT_TRUE(parado(dueno)) << "el dueño no se paró al contestar";
  ::kill(dueno, SIGCONT);
  // Answered after what was queued for it while stopped: the given-up transfer has gone on.
  ASSERT_NE(pegar("TARGETS"), "");
  const std::string copiado = texto_de(300 << 10, "gtk");
  const fs::path salida_gtk = carpeta_ / "gtk.txt";
  ASSERT_GT(arrancar({"/usr/bin/python3", KV_COPIA_GTK3, archivo(copiado).string()}, salida_gtk, "copiado"),
            0)
      << prueba::leer_archivo(salida_gtk);
  ASSERT_TRUE(escribio(salida, "perdido"));
  EXPECT_TRUE(es(servicio_->leer(), copiado));
  EXPECT_TRUE(es(servicio_->leer(), copiado));
}

// A text in chunks, or in one property, of a type or format other than a text's is refused. The
// first chunk's type is the text's; the empty chunk that ends a transfer ends it whatever its type.
TEST_F(PortapapelesX11, SoloTrozosDelTipoDelTexto) {
  std::string texto = texto_de(9'000, "trozos");
  texto.resize(10'000, ' ');  // three chunks of up to 4096 bytes, and whole 32-bit items
  std::string latin1, utf8;
  for (int i = 0; i < 2'500; ++i) latin1 += "a\xF1o ", utf8 += "año ";
  const CasoDueno casos[] = {
      {{"--tipos", "INTEGER/32"}, texto, std::nullopt},
      {{"--trozo", "4096", "--tipos", "INTEGER/32"}, texto, std::nullopt},
      {{"--trozo", "4096", "--tipos", "UTF8_STRING/8,INTEGER/32"}, texto, std::nullopt},
      {{"--trozo", "4096", "--tipos", "UTF8_STRING/8,UTF8_STRING/16"}, texto, std::nullopt},
      {{"--trozo", "4096", "--tipos", "UTF8_STRING/8,STRING/8"}, texto, std::nullopt},
      {{"--trozo", "4096"}, texto, texto},
      {{"--trozo", "4096", "--tipos", "UTF8_STRING/8,UTF8_STRING/8,UTF8_STRING/8,INTEGER/32"}, texto, texto},
      {{"--trozo", "4096", "--tipos", "STRING/8"}, latin1, utf8},
  };
  leer_de_duenos(casos);
}

// Another client of the display that takes the clipboard with texts of its own and serves them
// (UTF8_STRING) from its own thread, as a program that copies does.
class OtroCliente {
 public:
  explicit OtroCliente(const std::string& pantalla) : c_(xcb_connect(pantalla.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    ventana_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, ventana_,
                      xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    clipboard_ = atomo_xcb(c_, "CLIPBOARD");
    utf8_ = atomo_xcb(c_, "UTF8_STRING");
    hilo_ = std::thread([this] { servir(); });
  }
  ~OtroCliente() {
    if (hilo_.joinable()) {
      xcb_client_message_event_t fin{};
      fin.response_type = XCB_CLIENT_MESSAGE;
      fin.window = ventana_;
      fin.format = 32;
      xcb_send_event(c_, 0, ventana_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&fin));
      xcb_flush(c_);
      hilo_.join();
    }
    xcb_disconnect(c_);
  }
  bool listo() const { return hilo_.joinable(); }
  xcb_window_t ventana() const { return ventana_; }
  // Holds the server: until `soltar`, only this client's requests are carried out.
  void agarrar() {
    xcb_grab_server(c_);
    sincronizar();
  }
  void soltar() {
    xcb_ungrab_server(c_);
    sincronizar();
  }
  // Takes the clipboard with `texto`; the server has done it on return.
  void tomar(std::string texto) {
    {
      std::lock_guard l(m_);
      texto_ = std::move(texto);
    }
    xcb_set_selection_owner(c_, ventana_, clipboard_, XCB_CURRENT_TIME);
    sincronizar();
  }
  xcb_window_t dueno() {
    auto* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
    const xcb_window_t d = r ? r->owner : xcb_window_t{XCB_NONE};
    std::free(r);
    return d;
  }

 private:
  void sincronizar() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  void servir() {
    while (xcb_generic_event_t* ev = xcb_wait_for_event(c_)) {
      const std::uint8_t tipo = ev->response_type & 0x7F;
      if (tipo == XCB_CLIENT_MESSAGE) {
        std::free(ev);
        return;
      }
      if (tipo == XCB_SELECTION_REQUEST) {
        const auto* p = reinterpret_cast<const xcb_selection_request_event_t*>(ev);
        auto r = prueba::respuesta_a(*p);
        if (p->target == utf8_ && p->property != XCB_NONE) {
          std::lock_guard l(m_);
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, p->requestor, p->property, utf8_, 8,
                              static_cast<std::uint32_t>(texto_.size()), texto_.data());
          r.property = p->property;
        }
        xcb_send_event(c_, 0, p->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&r));
        xcb_flush(c_);
      }
      std::free(ev);
    }
  }

  xcb_connection_t* c_;
  xcb_window_t ventana_ = XCB_NONE;
  xcb_atom_t clipboard_ = XCB_NONE, utf8_ = XCB_NONE;
  std::mutex m_;
  std::string texto_;
  std::thread hilo_;
};

// Another client takes the clipboard right as a text from the other side is put there, a hundred
// times; in half of them it holds the server meanwhile, so that its take comes first for certain,
// while ours waits. Either ours is the last take, and it is pasted, or theirs is, and that is
// what the next read finds: never an owner that serves nothing.
TEST_F(PortapapelesX11, UnaCopiaEnCarreraConLaEscrituraNoDejaElPortapapelesMudo) {
  OtroCliente otro(pantalla_.display());
  ASSERT_TRUE(otro.listo());
  for (int i = 0; i < 100; ++i) {
    const bool agarrado = i % 2 == 0;
    const std::string nuestro = "nuestro " + std::to_string(i), suyo = "suyo " + std::to_string(i);
    // Ours before the round, so that their take sends us a SelectionClear.
    ASSERT_TRUE(servicio_->escribir("antes " + std::to_string(i)));
    if (agarrado) otro.agarrar();
    auto escrito = std::async(std::launch::async, [&] { return servicio_->escribir(nuestro); });
    otro.tomar(suyo);
    if (agarrado) otro.soltar();
    const bool puesto = escrito.get();
    const xcb_window_t dueno = otro.dueno();
    ASSERT_NE(dueno, xcb_window_t{XCB_NONE}) << "ronda " << i;
    if (dueno == otro.ventana()) {
      EXPECT_FALSE(agarrado) << "ronda " << i;
      EXPECT_TRUE(es(servicio_->leer(), suyo)) << "ronda " << i;
    } else {
      EXPECT_TRUE(puesto) << "ronda " << i;
      EXPECT_EQ(pegar(), nuestro) << "ronda " << i;
    }
  }
}

// The text of the other side is offered under every name a GTK 3 application offers a text by:
// UTF-8 under two, Latin-1 and ASCII with '?' for what they lack, and COMPOUND_TEXT and TEXT only
// for a text that needs none of their escape sequences. TIMESTAMP leads the list, as in GTK.
TEST_F(PortapapelesX11, ElTextoSeOfreceConCadaNombreDeTexto) {
  const std::string utf8 = "TIMESTAMP\nTARGETS\nMULTIPLE\nUTF8_STRING\ntext/plain;charset=utf-8\n";
  const std::string latin1 =
      "se\xF1"
      "al\tca\xF1\xF3n\n";  // "señal\tcañón\n"
  struct Caso {
    std::string texto, objetivos, latin1, ascii;
    std::optional<std::string> compuesto;
  };
  const Caso casos[] = {
      {"Año ñ € 中文 😀 \"comillas\"\nfin", utf8 + "STRING\ntext/plain\n",
       "A\xF1o \xF1 ? ?? ? \"comillas\"\nfin", "A?o ? ? ?? ? \"comillas\"\nfin", std::nullopt},
      {"señal\tcañón\n", utf8 + "COMPOUND_TEXT\nTEXT\nSTRING\ntext/plain\n", latin1, "se?al\tca??n\n",
       latin1},
      // A carriage return has no place in COMPOUND_TEXT.
      {"año\r\n", utf8 + "STRING\ntext/plain\n", "a\xF1o\r\n", "a?o\r\n", std::nullopt},
  };
  for (const auto& c : casos) {
    ASSERT_TRUE(servicio_->escribir(c.texto));
    EXPECT_EQ(pegar("TARGETS"), c.objetivos) << c.texto;
    EXPECT_TRUE(es(pegar("UTF8_STRING"), c.texto)) << c.texto;
    EXPECT_TRUE(es(pegar("text/plain;charset=utf-8"), c.texto)) << c.texto;
    EXPECT_TRUE(es(pegar("STRING"), c.latin1)) << c.texto;
    EXPECT_TRUE(es(pegar("text/plain"), c.ascii)) << c.texto;
    EXPECT_TRUE(es(pegar("COMPOUND_TEXT"), c.compuesto.value_or(""))) << c.texto;
    EXPECT_TRUE(es(pegar("TEXT"), c.compuesto.value_or(""))) << c.texto;
    // The server's time at which the text was put there.
    EXPECT_GT(std::strtoul(pegar("TIMESTAMP").c_str(), nullptr, 10), 0ul) << c.texto;
  }
}

// What another program gets when it asks for `objetivos` of the clipboard at once (ICCCM's
// MULTIPLE): the bytes of each target, none for one that came back without its property; none at
// all when the request was refused.
std::optional<std::vector<std::optional<std::string>>> pedir_varios(
    const std::string& pantalla, const std::vector<std::string>& objetivos) {
  xcb_connection_t* c = xcb_connect(pantalla.c_str(), nullptr);
  const auto fin = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>(c, xcb_disconnect);
  if (xcb_connection_has_error(c)) return std::nullopt;
  const xcb_window_t ventana = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, ventana, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root,
                    0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  std::vector<xcb_atom_t> pares;
  for (std::size_t i = 0; i < objetivos.size(); ++i)
    pares.insert(pares.end(),
                 {atomo_xcb(c, objetivos[i].c_str()), atomo_xcb(c, ("KV_PAR_" + std::to_string(i)).c_str())});
  const xcb_atom_t lista = atomo_xcb(c, "KV_PARES");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, ventana, lista, atomo_xcb(c, "ATOM_PAIR"), 32,
                      static_cast<std::uint32_t>(pares.size()), pares.data());
  xcb_convert_selection(c, ventana, atomo_xcb(c, "CLIPBOARD"), atomo_xcb(c, "MULTIPLE"), lista,
                        XCB_CURRENT_TIME);
  xcb_flush(c);
  xcb_atom_t respuesta = XCB_NONE;
  const bool contestado = prueba::esperar_que(
      [&] {
        while (RespuestaXcb<xcb_generic_event_t> ev{xcb_poll_for_event(c)}) {
          if ((ev->response_type & 0x7F) != XCB_SELECTION_NOTIFY) continue;
          respuesta = reinterpret_cast<const xcb_selection_notify_event_t*>(ev.get())->property;
          return true;
        }
        return false;
      },
      20s);
  if (!contestado || respuesta == XCB_NONE) return std::nullopt;
  auto leer = [&](xcb_atom_t p) {
    return RespuestaXcb<xcb_get_property_reply_t>(xcb_get_property_reply(
        c, xcb_get_property(c, 0, ventana, p, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr));
  };
  const auto devueltos = leer(respuesta);
  if (!devueltos || xcb_get_property_value_length(devueltos.get()) != static_cast<int>(pares.size() * 4))
    return std::nullopt;
  const auto* v = static_cast<const xcb_atom_t*>(xcb_get_property_value(devueltos.get()));
  std::vector<std::optional<std::string>> r;
  for (std::size_t i = 0; i < pares.size(); i += 2) {
    const auto dato = v[i + 1] != XCB_NONE ? leer(v[i + 1]) : nullptr;
    r.push_back(dato ? std::optional<std::string>(
                           std::string(static_cast<const char*>(xcb_get_property_value(dato.get())),
                                       xcb_get_property_value_length(dato.get())))
                     : std::nullopt);
  }
  return r;
}

// Clipboard managers read an owner's text with MULTIPLE: each target is converted as if asked
// alone, and one that is not offered (or MULTIPLE itself) comes back as None.
TEST_F(PortapapelesX11, MultipleConvierteCadaObjetivoYAnulaLosQueNoTiene) {
  const std::string texto = "Año ñ € 中文 😀";
  ASSERT_TRUE(servicio_->escribir(texto));
  const auto r = pedir_varios(pantalla_.display(),
                              {"UTF8_STRING", "image/png", "STRING", "text/plain;charset=utf-8", "MULTIPLE"});
  ASSERT_TRUE(r) << "MULTIPLE rechazado";
  const std::vector<std::optional<std::string>> esperado{texto, std::nullopt, "A\xF1o \xF1 ? ?? ?", texto,
                                                         std::nullopt};
  EXPECT_EQ(*r, esperado);
}

// At the program's end its text goes to a clipboard manager that keeps it as
// gnome-settings-daemon's does: asked with SAVE_TARGETS, it converts our targets with MULTIPLE
// (each of a large text in chunks), takes the CLIPBOARD and answers. Once our service is gone the
// text pasted, and read again, is exactly ours.
TEST_F(PortapapelesX11, AlSalirElGestorGuardaElTextoEntero) {
  const fs::path salida = carpeta_ / "gestor.txt";
  ASSERT_GT(arrancar_gestor(salida), 0) << prueba::leer_archivo(salida);
  for (const std::string& texto :
       {std::string("Año ñ € 中文 😀 \"comillas\""), texto_de(300 << 10, "gestor")}) {
    auto escritor = crear_servicio_x11(pantalla_.display());
    ASSERT_TRUE(escritor) << escritor.error().completo();
    ASSERT_TRUE((*escritor)->escribir(texto));
    EXPECT_TRUE((*escritor)->entregar()) << prueba::leer_archivo(salida);
    escritor->reset();
    EXPECT_TRUE(es(pegar("UTF8_STRING"), texto));
    EXPECT_TRUE(es(pegar("text/plain;charset=utf-8"), texto));
    EXPECT_TRUE(es(servicio_->leer(), texto));
  }
}

// A manager of xfce4-clipman's kind answers no SAVE_TARGETS: it copies each new owner's targets one
// by one and, once the owner is gone, offers all of them but the first one it copied. What it gives
// back is still exactly our text.
TEST_F(PortapapelesX11, ConUnGestorQueCopiaCadaDuenoElTextoQuedaEntero) {
  const fs::path salida = carpeta_ / "gestor.txt";
  ASSERT_GT(arrancar_gestor(salida, {"--copiar"}), 0) << prueba::leer_archivo(salida);
  int ronda = 0;
  for (const std::string& texto :
       {std::string("Año ñ € 中文 😀 \"comillas\""), texto_de(300 << 10, "copia")}) {
    ++ronda;
    auto escritor = crear_servicio_x11(pantalla_.display());
    ASSERT_TRUE(escritor) << escritor.error().completo();
    ASSERT_TRUE((*escritor)->escribir(texto));
    ASSERT_TRUE(prueba::esperar_que([&] { return lineas(salida, "copiado ") == ronda; }, 20s))
        << prueba::leer_archivo(salida);
    escritor->reset();
    ASSERT_TRUE(prueba::esperar_que([&] { return lineas(salida, "restaurado ") == ronda; }, 20s))
        << prueba::leer_archivo(salida);
    EXPECT_TRUE(es(pegar("UTF8_STRING"), texto));
    EXPECT_TRUE(es(servicio_->leer(), texto));
  }
}

// The hand-over never holds the end up: without a manager it ends at once, a manager that never
// answers is given up on, and a text that another program has replaced is not handed over.
TEST_F(PortapapelesX11, LaEntregaNoEsperaAUnGestorQueNoContesta) {
  const std::string texto = "Año ñ € 中文 😀";
  auto entregado = [&] {
    auto f = std::async(std::launch::async, [&] { return servicio_->entregar(); });
    // Only a guard against a hang: the hand-over's own bound is far shorter.
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready) << "la entrega no terminó";
    return f.get();
  };
  ASSERT_TRUE(servicio_->escribir(texto));
  EXPECT_FALSE(entregado()) << "sin gestor";

  const fs::path mudo = carpeta_ / "mudo.txt";
  const pid_t pid = arrancar_gestor(mudo, {"--mudo"});
  ASSERT_GT(pid, 0) << prueba::leer_archivo(mudo);
  EXPECT_FALSE(entregado()) << "gestor mudo";
  EXPECT_TRUE(escribio(mudo, "pedido"));
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(prueba::esperar(pid, 20s));

  const fs::path salida = carpeta_ / "gestor.txt";
  ASSERT_GT(arrancar_gestor(salida), 0) << prueba::leer_archivo(salida);
  copiar("de otro programa");
  ASSERT_TRUE(se_lee("de otro programa"));
  EXPECT_FALSE(entregado()) << "texto de otro programa";
  // Asked after that on the same connection: had the first been asked, it would show first.
  ASSERT_TRUE(servicio_->escribir(texto));
  EXPECT_TRUE(entregado());
  EXPECT_EQ(lineas(salida, "pedido"), 1);
  EXPECT_TRUE(es(pegar("UTF8_STRING"), texto));
}

// The program's end hands over the text of its own service only, and never makes one for that.
TEST_F(PortapapelesX11, AlSalirSeEntregaElServicioDelPrograma) {
  prueba::usar_entorno({{"DISPLAY", pantalla_.display()}});
  const fs::path salida = carpeta_ / "gestor.txt";
  ASSERT_GT(arrancar_gestor(salida), 0) << prueba::leer_archivo(salida);
  EXPECT_FALSE(entregar_al_salir());
  const std::string texto = "Año ñ € 中文 😀";
  ASSERT_TRUE(sistema().escribir(texto));
  EXPECT_TRUE(entregar_al_salir());
  EXPECT_EQ(lineas(salida, "pedido"), 1);
  EXPECT_TRUE(es(pegar("UTF8_STRING"), texto));
}

// An owner that names its text only by a MIME type is read like UTF8_STRING, whatever the case of
// the charset, whether the text comes in one property or in chunks, typed by the target or as
// UTF-8; text/plain without a charset is read too, Latin-1 when TARGETS itself is refused, and what
// is of another charset or not text is not.
TEST_F(PortapapelesX11, TextoConSoloSuNombreMime) {
  const std::string texto = "Año ñ € 中文 😀 \"comillas\"";
  const std::string largo = texto_de(300 << 10, "mime");
  const CasoDueno casos[] = {
      {{"--objetivo", "text/plain;charset=utf-8"}, texto, texto},
      {{"--objetivo", "text/plain;charset=utf-8", "--trozo", "65536"}, largo, largo},
      {{"--objetivo", "text/plain;charset=UTF-8"}, texto, texto},
      {{"--objetivo", "text/plain; charset=\"Utf-8\"", "--trozo", "4096"}, texto, texto},
      {{"--objetivo", "text/plain;charset=utf-8", "--tipos", "UTF8_STRING/8"}, texto, texto},
      {{"--objetivo", "text/plain"}, "solo ASCII", "solo ASCII"},
      {{"--objetivo", "STRING", "--sin-targets"}, "a\xF1o", "año"},
      {{"--objetivo", "text/plain;charset=utf-16"}, texto, std::nullopt},
      {{"--objetivo", "text/plain;charset=utf-8", "--tipos", "INTEGER/32"}, "abcd", std::nullopt},
  };
  leer_de_duenos(casos);
}

}  // namespace
}  // namespace kv::portapapeles
