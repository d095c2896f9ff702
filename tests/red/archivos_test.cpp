// File transfer without a network: the header on the wire, the name rules, the progress rule,
// and the receiver fed through in-memory streams into a real received-files folder.
#include "red/archivos.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>

#include "../apoyo/espera.h"
#include "base/texto.h"
#include "plataforma/archivos.h"
#include "plataforma/carpetas.h"
#include "proto/memoria.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Header ---------------------------------------------------------------------------------

TEST(CabeceraArchivo, EjemploEnElFlujo) {
  const kv::Bytes esperado{0x01, 0x08, 0x00, 0x00, 0x00, 0x05, 0x61, 0x2E, 0x74, 0x78, 0x74, 0xAC, 0x02};
  EXPECT_EQ(file_stream_prefix({"a.txt", 300}), esperado);
  const kv::Bytes cuerpo(esperado.begin() + 5, esperado.end());
  EXPECT_EQ(decode_file_header(cuerpo), (CabeceraArchivo{"a.txt", 300}));
}

TEST(CabeceraArchivo, LoQueElDecodificadorRechazaYLoQueIgnora) {
  kv::Bytes con_cola = encode_file_header({"x", UINT64_MAX});
  con_cola.insert(con_cola.end(), {9, 9, 9});
  EXPECT_EQ(decode_file_header(con_cola), (CabeceraArchivo{"x", UINT64_MAX}));
  const std::vector<kv::Bytes> rechazados{
      {},                                                                  // nothing
      {0x03, 'a', 'b'},                                                    // the name ends inside
      {0x01, 'a'},                                                         // no size
      {0x01, 'a', 0x80},                                                   // the size ends inside its varint
      {0x02, 0xC3, 0x28, 0x00},                                            // a name that is not UTF-8
      {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},  // 65-bit size
      {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},  // 11-byte varint
  };
  for (const auto& b : rechazados) EXPECT_FALSE(decode_file_header(b).has_value()) << b.size();
}

// A bounded random-input run of the header decoder and the name rules, in the manner of a
// fuzzer: whatever decodes re-encodes to the same header, and every name it carries sanitises
// to a safe single component.
TEST(CabeceraArchivo, EntradasAlAzar) {
  std::mt19937_64 azar(0x617263686976ull);
  const std::vector<kv::Bytes> semillas{
      encode_file_header({"a.txt", 300}), encode_file_header({"../../x", 0}),
      encode_file_header({"año\\con.txt", 1ull << 40}), encode_file_header({" .\x01\x7f.", 7}),
      encode_file_header({"factura\u202Efdp.exe", 9})};
  for (int i = 0; i < 100000; ++i) {
    kv::Bytes b;
    if (i % 2 == 0) {
      b.resize(azar() % 40);
      for (auto& x : b) x = static_cast<std::uint8_t>(azar());
      if (!b.empty()) b[0] = static_cast<std::uint8_t>(azar() % 40);
    } else {
      b = semillas[azar() % semillas.size()];
      for (int c = 0, n = 1 + static_cast<int>(azar() % 4); c < n && !b.empty(); ++c) {
        switch (azar() % 3) {
          case 0:
            b[azar() % b.size()] = static_cast<std::uint8_t>(azar());
            break;
          case 1:
            b.resize(azar() % (b.size() + 1));
            break;
          default:
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(azar() % (b.size() + 1)),
                     static_cast<std::uint8_t>(azar()));
            break;
        }
      }
    }
    auto c = decode_file_header(b);
    if (!c) continue;
    ASSERT_EQ(decode_file_header(encode_file_header(*c)), *c);
    const std::string n = sanitize_file_name(c->nombre);
    ASSERT_TRUE(es_utf8(n));
    ASSERT_FALSE(n.empty());
    ASSERT_NE(n, ".");
    ASSERT_NE(n, "..");
    ASSERT_EQ(n.find('/'), std::string::npos);
    ASSERT_EQ(n.find('\0'), std::string::npos);
    ASSERT_LE(n.size(), MAX_NOMBRE_BYTES);
    ASSERT_LE(contar_escalares(n), MAX_NOMBRE_ESCALARES);
    for (std::size_t k = 0; k < n.size();) ASSERT_FALSE(es_formato(siguiente_escalar(n, k))) << n;
  }
}

// ---- Names ----------------------------------------------------------------------------------

TEST(Nombres, EjemplosDeNombresRecibidos) {
  const std::string largo(200, 'a');
  const std::string largo_reservado = "nul." + std::string(200, 'b');
  const std::vector<std::pair<std::string, std::string>> casos{
      {"..\\..\\Windows\\evil.dll", "evil.dll"},
      {"carpeta/", "archivo"},
      {"...", "archivo"},
      {"", "archivo"},
      {"a<b>:c?.txt", "a_b__c_.txt"},
      {"x|y*z\"w", "x_y_z_w"},
      {"  .informe.  ", "informe"},
      {"con.txt", "_con.txt"},
      {"Lpt1", "_Lpt1"},
      {"com0.tar.gz", "_com0.tar.gz"},
      {"aux", "_aux"},
      {"COM10.txt", "COM10.txt"},
      {"CONSOLA.txt", "CONSOLA.txt"},
      {"año.txt", "año.txt"},
      {"a\tb\x7f"
       "c\u0085d.txt",
       "a_b_c_d.txt"},
      {"\u00a0\u3000 hola \u2003", "hola"},
      {"../../x", "x"},
      {largo, std::string(150, 'a')},
      {largo_reservado, "_" + cortar_escalares(largo_reservado, 149)},
  };
  for (const auto& [entrada, esperado] : casos) EXPECT_EQ(sanitize_file_name(entrada), esperado) << entrada;
}

// Format characters leave the name before the other rules: nothing in a stored name reorders
// or hides what a file manager shows of it.
TEST(Nombres, SinCaracteresDeFormato) {
  const std::vector<std::pair<std::string, std::string>> casos{
      {"factura\u202Efdp.exe", "facturafdp.exe"},  // shown as "facturaexe.pdf" with the override
      {"\u202Bfactura\u202C.pdf", "factura.pdf"},
      {"\u2067informe\u2069.exe", "informe.exe"},
      {"foto\u200B\u200C\u200D.jpg\u200E\u200F", "foto.jpg"},
      {"\uFEFFleeme\u2060.txt", "leeme.txt"},
      {"a\u00ADb\U000E0041.txt", "ab.txt"},
      {"\u202E", "archivo"},
      {"\u200B . \u200B", "archivo"},
      {"CON\u200B.txt", "_CON.txt"},  // the device rule sees the name that is stored
      {"\u202E\u2066../../x\u2069", "x"},
      {"año \u00A0«ok».txt", "año \u00A0«ok».txt"},
  };
  for (const auto& [entrada, esperado] : casos) EXPECT_EQ(sanitize_file_name(entrada), esperado) << entrada;
}

TEST(Nombres, NombresLargosDeVariosBytesSeCortanEnUnCaracter) {
  std::string trescientos;
  for (int i = 0; i < 300; ++i) trescientos += "中";  // 3 bytes each
  const std::string n = sanitize_file_name(trescientos);
  EXPECT_EQ(n, cortar_escalares(trescientos, 80));  // 240 bytes: 80 whole characters
  std::string emojis;
  for (int i = 0; i < 300; ++i) emojis += "😀";                                      // 4 bytes each
  EXPECT_EQ(sanitize_file_name("x" + emojis), "x" + cortar_escalares(emojis, 59));  // 237 bytes
  EXPECT_EQ(sanitize_file_name(std::string("a\xff"
                                           "b")),
            "a\uFFFDb");
}

TEST(Nombres, DispositivosReservados) {
  for (std::string_view s : {"CON", "PRN", "AUX", "NUL"}) EXPECT_TRUE(is_reserved_device_name(s));
  for (std::string_view s : {"con", "COM1", "CONSOLA", "", "NUL "}) EXPECT_FALSE(is_reserved_device_name(s));
}

TEST(Nombres, NombreAlEnviar) {
  const std::vector<std::pair<fs::path, std::string>> casos{
      {"/home/ana/informe.pdf", "informe.pdf"},
      {"informe.pdf", "informe.pdf"},
      {"/home/ana/fotos/", "fotos"},
      {"/", "archivo"},
      {"/home/ana/..", "archivo"},
      {"", "archivo"},
      {fs::path(std::string("/tmp/a\xff.txt")), "a\uFFFD.txt"},
  };
  for (const auto& [ruta, esperado] : casos) EXPECT_EQ(sent_file_name(ruta), esperado) << ruta;
}

class Carpeta : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-archivos-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static void tocar(const fs::path& p, std::string_view contenido = "") { std::ofstream(p) << contenido; }
  static std::string leer(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  fs::path dir_;
};

TEST_F(Carpeta, RutaLibre) {
  EXPECT_EQ(free_file_path(dir_, "informe.pdf"), dir_ / "informe.pdf");
  tocar(dir_ / "informe.pdf");
  tocar(dir_ / "informe (2).pdf");
  EXPECT_EQ(free_file_path(dir_, "informe.pdf"), dir_ / "informe (3).pdf");
  tocar(dir_ / "informe.final.pdf");
  EXPECT_EQ(free_file_path(dir_, "informe.final.pdf"), dir_ / "informe.final (2).pdf");
  tocar(dir_ / ".config");
  EXPECT_EQ(free_file_path(dir_, ".config"), dir_ / ".config (2)");
  tocar(dir_ / "LEEME");
  EXPECT_EQ(free_file_path(dir_, "LEEME"), dir_ / "LEEME (2)");
  fs::create_symlink(dir_ / "no-existe", dir_ / "roto");  // a dangling link is something
  EXPECT_EQ(free_file_path(dir_, "roto"), dir_ / "roto (2)");
}

// Many files of one name: the search for a free one tests a handful of names, not each
// earlier number, and still finds the next one. With a gap left by a deleted file it takes a
// free name right after a taken one.
TEST_F(Carpeta, RutaLibreEntreMilesSinProbarCadaNumero) {
  constexpr int N = 3000;
  tocar(dir_ / "x.txt");
  for (int i = 2; i <= N; ++i) tocar(dir_ / ("x (" + std::to_string(i) + ").txt"));
  auto sondeos = [](auto f) {
    const std::uint64_t antes = name_probes_for_testing();
    auto r = f();
    return std::pair{r, name_probes_for_testing() - antes};
  };
  const auto [ruta, n] = sondeos([&] { return free_file_path(dir_, "x.txt"); });
  EXPECT_EQ(ruta, dir_ / ("x (" + std::to_string(N + 1) + ").txt"));
  EXPECT_LE(n, 2 * 12 + 2u);  // log2(3000) < 12
  const auto [creado, m] = sondeos([&] { return create_free_file_for_testing(dir_, "x.txt"); });
  EXPECT_EQ(creado, "x (" + std::to_string(N + 1) + ").txt");
  EXPECT_LE(m, 2 * 12 + 3u);

  fs::remove(dir_ / "x (1500).txt");
  const fs::path hueco = free_file_path(dir_, "x.txt");
  EXPECT_FALSE(fs::exists(hueco)) << hueco;
  const std::string nombre = hueco.filename().string();
  const int k = std::stoi(nombre.substr(3));
  EXPECT_TRUE(fs::exists(dir_ / (k == 2 ? "x.txt" : "x (" + std::to_string(k - 1) + ").txt"))) << nombre;
}

TEST_F(Carpeta, CrearNuncaSigueUnEnlaceNiPisaUnArchivo) {
  const fs::path fuera = dir_ / "fuera";
  const fs::path dentro = dir_ / "dentro";
  fs::create_directories(fuera);
  fs::create_directories(dentro);
  tocar(fuera / "secreto", "intacto");
  fs::create_symlink(fuera / "secreto", dentro / "x");
  fs::create_symlink(fuera / "nuevo", dentro / "y");
  tocar(dentro / "z", "mío");
  EXPECT_EQ(create_free_file_for_testing(dentro, "x"), "x (2)");
  EXPECT_EQ(create_free_file_for_testing(dentro, "y"), "y (2)");
  EXPECT_EQ(create_free_file_for_testing(dentro, "z"), "z (2)");
  EXPECT_EQ(create_free_file_for_testing(dentro, "z"), "z (3)");
  EXPECT_EQ(leer(fuera / "secreto"), "intacto");
  EXPECT_FALSE(fs::exists(fs::symlink_status(fuera / "nuevo")));
  EXPECT_EQ(leer(dentro / "z"), "mío");
  struct stat st {};
  ASSERT_EQ(::stat((dentro / "z (2)").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
  // A folder that is itself a link is refused.
  fs::create_directory_symlink(fuera, dir_ / "enlace");
  EXPECT_FALSE(create_free_file_for_testing(dir_ / "enlace", "w").has_value());
  EXPECT_FALSE(fs::exists(fuera / "w"));
}

// What the sender shows for each reason a receiver gives, and for one it does not know: a
// Spanish text, never a number.
TEST(Rechazo, CadaMotivoEnPalabras) {
  const std::vector<std::pair<std::uint64_t, std::string_view>> casos{
      {0, "el otro equipo detuvo el envío"},
      {1, "la persona del otro equipo no autorizó el envío de archivos"},
      {2, "el otro equipo no tiene espacio suficiente en el disco"},
      {3, "el otro equipo no pudo guardar el archivo"},
      {4, "el archivo cambió mientras se enviaba"},
      {5, "el otro equipo detuvo el envío"},
      {UINT64_MAX, "el otro equipo detuvo el envío"},
  };
  for (const auto& [codigo, texto] : casos) EXPECT_EQ(texto_rechazo(codigo), texto) << codigo;
}

TEST(Progreso, MasDe150msEntreDosActualizaciones) {
  const auto t0 = Reloj::time_point{} + 1h;
  ReglaProgreso p(t0);
  EXPECT_FALSE(p.toca(t0 + 100ms));
  EXPECT_FALSE(p.toca(t0 + 150ms));
  EXPECT_FALSE(p.vencida(t0 + 150ms));
  EXPECT_TRUE(p.vencida(t0 + 151ms));
  EXPECT_TRUE(p.toca(t0 + 151ms));
  EXPECT_FALSE(p.toca(t0 + 300ms));
  EXPECT_TRUE(p.toca(t0 + 302ms));
}

// ---- The receiver on in-memory streams ------------------------------------------------------

struct Repintos final : Repintador {
  void pedir_repintado() noexcept override {}
};

class Recepcion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    raiz_ = fs::temp_directory_path() / ("kv-recepcion-" + std::to_string(::getpid()));
    ::setenv("HOME", (raiz_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (raiz_ / "config").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(raiz_); }
  void SetUp() override {
    fs::remove_all(raiz_);
    fs::create_directories(raiz_ / "home");
    carpeta_ = received_files_folder();
    ASSERT_EQ(carpeta_, raiz_ / "home" / "Downloads" / "Kivotel");
    ctx_.estado = crear_estado();
    ctx_.gui = std::make_shared<Repintos>();
    ctx_.bloqueo = &rt_.bloqueo();
  }

  // Runs the receiver on a stream holding `bytes`; `final` says how the stream ends: "" a
  // clean end, else it breaks with that text.
  Resultado<void> recibir(const kv::Bytes& bytes, const std::string& final = "") {
    auto t = proto::tubo(1000);  // small reads: many chunks
    auto escribir = [&]() -> Tarea<void> {
      co_await t.salida->escribir_todo(bytes);
      if (final.empty()) co_await t.salida->terminar();
    };
    asio::co_spawn(rt_.ejecutor(), escribir(), asio::use_future).get();
    if (!final.empty()) t.romper(final);
    auto f = asio::co_spawn(rt_.ejecutor(), receive_file(*t.entrada, ctx_), asio::use_future);
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("el receptor no terminó");
    return f.get();
  }
  static std::string leer(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }

 public:
  static kv::Bytes flujo(const std::string& nombre, std::uint64_t tamano, std::size_t datos) {
    kv::Bytes b = file_stream_prefix({nombre, tamano});
    b.erase(b.begin());  // the acceptor has read the kind byte
    for (std::size_t i = 0; i < datos; ++i) b.push_back(static_cast<std::uint8_t>(i * 7));
    return b;
  }

 protected:
  std::vector<Transferencia> registros() {
    GuardaEstado g = lock_state(ctx_.estado);
    return g->transferencias;
  }
  std::vector<std::string> avisos() {
    GuardaEstado g = lock_state(ctx_.estado);
    std::vector<std::string> v;
    for (const auto& a : g->avisos) v.push_back(a.texto);
    return v;
  }
  std::set<std::string> en_carpeta() {
    std::set<std::string> s;
    for (const auto& e : fs::directory_iterator(carpeta_)) s.insert(e.path().filename().string());
    return s;
  }
  // Every file under the test's root, to prove nothing was written elsewhere.
  std::set<std::string> todo() {
    std::set<std::string> s;
    for (const auto& e : fs::recursive_directory_iterator(raiz_))
      s.insert(fs::relative(e.path(), raiz_).string());
    return s;
  }

  static inline fs::path raiz_;
  fs::path carpeta_;
  Runtime rt_{2, 2};
  ContextoRed ctx_;
};

TEST_F(Recepcion, ArchivoCompletoYVacio) {
  ASSERT_TRUE(recibir(flujo("a.txt", 3000, 3000)).has_value());
  ASSERT_TRUE(recibir(flujo("vacío", 0, 0)).has_value());
  const auto r = registros();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].nombre, "a.txt");
  EXPECT_EQ(r[0].ruta, carpeta_ / "a.txt");
  EXPECT_EQ(r[0].total, 3000u);
  EXPECT_EQ(r[0].hecho, 3000u);
  EXPECT_TRUE(r[0].recibido);
  EXPECT_TRUE(r[0].terminado);
  EXPECT_FALSE(r[0].error.has_value());
  EXPECT_EQ(r[1].hecho, 0u);
  EXPECT_TRUE(r[1].terminado);
  EXPECT_NE(r[0].id, r[1].id);
  EXPECT_EQ(fs::file_size(carpeta_ / "a.txt"), 3000u);
  EXPECT_EQ(fs::file_size(carpeta_ / "vacío"), 0u);
  EXPECT_EQ(avisos(), (std::vector<std::string>{"Archivo recibido: a.txt", "Archivo recibido: vacío"}));
}

TEST_F(Recepcion, TamanoQueNoCoincideNoDejaArchivo) {
  struct Caso {
    std::size_t datos;
    std::string final;
    std::string error;
  };
  const std::vector<Caso> casos{
      {101, "", "llegaron más datos de los anunciados"},
      {99, "", "transferencia incompleta"},
      {50, "se perdió la conexión", "se perdió la conexión"},
  };
  for (const auto& c : casos) {
    auto r = recibir(flujo("cien.bin", 100, c.datos), c.final);
    ASSERT_FALSE(r.has_value()) << c.datos;
    EXPECT_EQ(r.error().completo(), c.error);
    const auto t = registros().back();
    EXPECT_EQ(t.error, c.error);
    EXPECT_TRUE(t.terminado);
    EXPECT_TRUE(en_carpeta().empty()) << c.datos;
  }
  EXPECT_TRUE(avisos().empty());
}

TEST_F(Recepcion, CabeceraIlegibleTerminaSinRegistroNiArchivo) {
  struct Caso {
    kv::Bytes bytes;
    std::string error;
  };
  const std::vector<Caso> casos{
      {{0x01, 0x00, 0x00, 0x04}, "mensaje demasiado grande (67108865 bytes)"},
      {{0x05, 0x00}, "la conexión se cerró: el flujo terminó"},
      {{0x05, 0x00, 0x00, 0x00, 0x01}, "mensaje incompleto: el flujo terminó"},
      {{0x02, 0x00, 0x00, 0x00, 0x01, 'a'}, ""},  // the size is missing: the decoder's error
      // A header is a name and a size: above 4096 bytes it is refused before its body is read.
      {{0x01, 0x10, 0x00, 0x00}, "mensaje demasiado grande (4097 bytes)"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "mensaje demasiado grande (4294967295 bytes)"},
  };
  for (const auto& c : casos) {
    auto r = recibir(c.bytes);
    ASSERT_FALSE(r.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().completo(), c.error);
    }
  }
  EXPECT_TRUE(registros().empty());
  EXPECT_FALSE(fs::exists(carpeta_));
}

// A header of exactly 4096 bytes is read; what follows the name and size in it is ignored.
TEST_F(Recepcion, CabeceraDeHasta4096Bytes) {
  const kv::Bytes cuerpo = encode_file_header({"justo.txt", 3});
  kv::Bytes b(4 + LIMITE_CABECERA_ARCHIVO, 0xAB);  // length 4096, the header, then padding
  b[0] = 0x00;
  b[1] = 0x10;
  b[2] = b[3] = 0x00;
  std::copy(cuerpo.begin(), cuerpo.end(), b.begin() + 4);
  for (char c : {'x', 'y', 'z'}) b.push_back(static_cast<std::uint8_t>(c));
  ASSERT_TRUE(recibir(b).has_value());
  EXPECT_EQ(leer(carpeta_ / "justo.txt"), "xyz");
}

TEST_F(Recepcion, NombresHostilesQuedanDentroDeLaCarpeta) {
  fs::create_directories(carpeta_);
  fs::create_directories(raiz_ / "fuera");
  std::ofstream(raiz_ / "fuera" / "secreto") << "intacto";
  fs::create_symlink(raiz_ / "fuera" / "secreto", carpeta_ / "enlace");
  fs::create_symlink(raiz_ / "fuera" / "nuevo", carpeta_ / "roto");
  const auto antes = todo();

  std::string trescientos;
  for (int i = 0; i < 300; ++i) trescientos += "ñ";  // 2 bytes each
  const std::vector<std::pair<std::string, std::string>> casos{
      {"../../x", "x"},
      {"../fuera/secreto", "secreto"},
      {"/etc/passwd", "passwd"},
      {"..", "archivo"},
      {"enlace", "enlace (2)"},
      {"roto", "roto (2)"},
      {trescientos, cortar_escalares(trescientos, 120)},
      {"con.txt", "_con.txt"},
  };
  for (const auto& [nombre, guardado] : casos) {
    ASSERT_TRUE(recibir(flujo(nombre, 5, 5)).has_value()) << nombre;
    const auto t = registros().back();
    EXPECT_EQ(t.ruta, carpeta_ / guardado) << nombre;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(carpeta_ / guardado))) << nombre;
  }
  std::ifstream f(raiz_ / "fuera" / "secreto");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), "intacto");
  // Everything new is a direct child of the folder.
  for (const auto& p : todo()) {
    if (antes.contains(p)) continue;
    EXPECT_EQ(fs::path(p).parent_path(), fs::relative(carpeta_, raiz_)) << p;
  }
}

TEST_F(Recepcion, NombreRepetidoVaAlSiguienteLibre) {
  fs::create_directories(carpeta_);
  std::ofstream(carpeta_ / "informe.pdf") << "1";
  std::ofstream(carpeta_ / "informe (2).pdf") << "2";
  ASSERT_TRUE(recibir(flujo("informe.pdf", 3, 3)).has_value());
  const auto t = registros().back();
  // The record and the notice name the file the person will find: not the older "informe.pdf".
  EXPECT_EQ(t.nombre, "informe (3).pdf");
  EXPECT_EQ(t.ruta, carpeta_ / "informe (3).pdf");
  EXPECT_EQ(avisos().back(), "Archivo recibido: informe (3).pdf");
  EXPECT_EQ(fs::file_size(carpeta_ / "informe.pdf"), 1u);
  EXPECT_EQ(fs::file_size(carpeta_ / "informe (3).pdf"), 3u);
}

TEST_F(Recepcion, CadaTareaEscribeSuPropioRegistro) {
  // "Limpiar la lista" removes finished records ahead of a running one; the task still finds
  // its own.
  {
    GuardaEstado g = lock_state(ctx_.estado);
    g->transferencias.push_back(Transferencia{"viejo", std::nullopt, std::nullopt, 1, 1, true, true});
  }
  auto t = proto::tubo();
  auto f = asio::co_spawn(rt_.ejecutor(), receive_file(*t.entrada, ctx_), asio::use_future);
  auto escribir = [&](kv::Bytes b) {
    asio::co_spawn(rt_.ejecutor(), t.salida->escribir_todo(b), asio::use_future).get();
  };
  escribir(flujo("nuevo", 10, 4));
  const auto fin = Reloj::now() + 30s;
  while (registros().size() < 2 && Reloj::now() < fin) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(registros().size(), 2u);
  {
    GuardaEstado g = lock_state(ctx_.estado);
    std::erase_if(g->transferencias, [](const Transferencia& x) { return x.terminado; });
  }
  escribir(kv::Bytes(6, 1));
  asio::co_spawn(rt_.ejecutor(), t.salida->terminar(), asio::use_future).get();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(f.get().has_value());
  const auto r = registros();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].nombre, "nuevo");
  EXPECT_EQ(r[0].hecho, 10u);
  EXPECT_TRUE(r[0].terminado);
}

// While a file arrives only a hidden temporary file exists; the final name appears with the
// last byte, and the free name is chosen then: one taken meanwhile is never replaced.
TEST_F(Recepcion, SoloUnTemporalOcultoHastaElUltimoByte) {
  fs::create_directories(carpeta_);
  auto t = proto::tubo();
  auto f = asio::co_spawn(rt_.ejecutor(), receive_file(*t.entrada, ctx_), asio::use_future);
  auto escribir = [&](kv::Bytes b) {
    asio::co_spawn(rt_.ejecutor(), t.salida->escribir_todo(b), asio::use_future).get();
  };
  const std::size_t total = 3 * TROZO_ARCHIVO;
  kv::Bytes todo = flujo("informe.pdf", total, total);
  const kv::Bytes datos(todo.end() - std::ptrdiff_t(total), todo.end());
  todo.resize(todo.size() - TROZO_ARCHIVO);  // all but the last chunk
  escribir(todo);
  std::string temporal;
  ASSERT_TRUE(prueba::esperar_que([&] {
    const auto s = en_carpeta();
    if (s.size() != 1) return false;
    temporal = *s.begin();
    std::error_code ec;
    return fs::file_size(carpeta_ / temporal, ec) >= TROZO_ARCHIVO;
  })) << "nada escrito";
  EXPECT_TRUE(temporal.starts_with(".")) << temporal;
  EXPECT_TRUE(es_nombre_temporal(temporal)) << temporal;
  struct stat st {};
  ASSERT_EQ(::lstat((carpeta_ / temporal).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0111, 0u);
  // The record shows the name the file will have; the person's own file takes it meanwhile.
  ASSERT_EQ(registros().size(), 1u);
  EXPECT_EQ(registros()[0].ruta, carpeta_ / "informe.pdf");
  EXPECT_FALSE(registros()[0].terminado);
  std::ofstream(carpeta_ / "informe.pdf") << "de la persona";

  escribir(kv::Bytes(datos.end() - std::ptrdiff_t(TROZO_ARCHIVO), datos.end()));
  asio::co_spawn(rt_.ejecutor(), t.salida->terminar(), asio::use_future).get();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(f.get().has_value());
  EXPECT_EQ(en_carpeta(), (std::set<std::string>{"informe.pdf", "informe (2).pdf"}));
  EXPECT_EQ(leer(carpeta_ / "informe.pdf"), "de la persona");
  EXPECT_EQ(leer(carpeta_ / "informe (2).pdf"), std::string(datos.begin(), datos.end()));
  const auto r = registros()[0];
  EXPECT_EQ(r.nombre, "informe (2).pdf");
  EXPECT_EQ(r.ruta, carpeta_ / "informe (2).pdf");  // "Abrir" opens the stored file
  EXPECT_TRUE(r.terminado);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(avisos(), std::vector<std::string>{"Archivo recibido: informe (2).pdf"});
}

// ---- Room on the disk ------------------------------------------------------------------------

constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t GiB = 1ull << 30;

TEST(EspacioDisco, LoQuePuedeOcuparUnArchivoRecibido) {
  struct Caso {
    EspacioDisco espacio;
    std::uint64_t reservado;
    std::uint64_t puede;
  };
  const std::vector<Caso> casos{
      {{GiB, 10 * GiB}, 0, GiB - 256 * MiB},    // 1 % is less than 256 MiB
      {{300 * GiB, 1000 * GiB}, 0, 290 * GiB},  // 1 % is more: 10 GiB kept
      {{GiB, 100 * GiB}, 0, 0},                 // all of it is the 1 %
      {{256 * MiB, GiB}, 0, 0},                 // all of it is the margin
      {{200 * MiB, GiB}, 0, 0},                 // less than the margin
      {{GiB, 10 * GiB}, 700 * MiB, 68 * MiB},   // promised to files being received
      {{GiB, 10 * GiB}, 768 * MiB, 0},
      {{GiB, 10 * GiB}, UINT64_MAX, 0},
      {{UINT64_MAX, UINT64_MAX}, 0, UINT64_MAX - UINT64_MAX / 100},
      {{0, 0}, 0, UINT64_MAX},  // no figures: not judged
  };
  for (const auto& c : casos)
    EXPECT_EQ(espacio_para_recibir(c.espacio, c.reservado), c.puede)
        << c.espacio.libre << " libres de " << c.espacio.total << ", " << c.reservado << " reservados";
}

// The receiver on a disk it is told about: 300 MiB may be used (556 MiB free on 4 GiB).
class RecepcionDiscoSimulado : public Recepcion {
 protected:
  void SetUp() override {
    Recepcion::SetUp();
    auto srv = std::make_shared<ServiciosRed>();
    srv->espacio_disco_for_testing = [this](const fs::path& ruta) -> Resultado<EspacioDisco> {
      preguntado_ = ruta;
      return EspacioDisco{556 * MiB, 4 * GiB};
    };
    ctx_.servicios = srv;
  }
  void TearDown() override { EXPECT_EQ(espacio_reservado_for_testing(), 0u); }
  fs::path preguntado_;
};

TEST_F(RecepcionDiscoSimulado, LoQueNoCabeSeRechazaAntesDeEscribir) {
  struct Caso {
    std::string nombre;
    std::uint64_t tamano;
    std::string error;
  };
  const std::vector<Caso> casos{
      {"grande.iso", 301 * MiB,
       "no hay espacio suficiente en el disco: el archivo ocupa 301.0 MB y se pueden usar 300.0 MB"},
      {"enorme.bin", UINT64_MAX,
       "no hay espacio suficiente en el disco: el archivo ocupa 17179869184.0 GB y se pueden usar 300.0 MB"},
  };
  for (const auto& c : casos) {
    auto r = recibir(flujo(c.nombre, c.tamano, 1000));
    ASSERT_FALSE(r.has_value()) << c.nombre;
    EXPECT_EQ(r.error().completo(), c.error);
    const auto t = registros().back();
    EXPECT_EQ(t.nombre, c.nombre);
    EXPECT_EQ(t.error, c.error);
    EXPECT_EQ(t.total, c.tamano);
    EXPECT_EQ(t.hecho, 0u);
    EXPECT_TRUE(t.terminado);
    EXPECT_EQ(avisos().back(), "No se pudo recibir " + c.nombre + ": no hay espacio suficiente en el disco");
    EXPECT_TRUE(en_carpeta().empty()) << c.nombre;  // not even a temporary file
  }
  EXPECT_EQ(preguntado_, carpeta_);
  // Exactly what may be used passes the check; then the stream ends early.
  auto r = recibir(flujo("justo.iso", 300 * MiB, 1000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().completo(), "transferencia incompleta");
}

// Files received together never count on the same free bytes: each one holds room for what it
// has not written yet, and gives it back as it writes and when it ends.
TEST_F(RecepcionDiscoSimulado, LosArchivosEnCursoGuardanSuSitio) {
  auto abierto = [&](const std::string& nombre, std::uint64_t tamano, std::size_t datos) {
    auto t = proto::tubo();
    auto f = asio::co_spawn(rt_.ejecutor(), receive_file(*t.entrada, ctx_), asio::use_future);
    asio::co_spawn(rt_.ejecutor(), t.salida->escribir_todo(flujo(nombre, tamano, datos)), asio::use_future)
        .get();
    return std::pair{std::move(t), std::move(f)};
  };
  // 1 MiB of 200 MiB written: 199 MiB still held, 101 MiB left for others.
  auto [primero, fin_primero] = abierto("primero.bin", 200 * MiB, MiB);
  ASSERT_TRUE(prueba::esperar_que([] { return espacio_reservado_for_testing() == 199 * MiB; }))
      << espacio_reservado_for_testing();
  auto r = recibir(flujo("segundo.bin", 150 * MiB, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().completo(),
            "no hay espacio suficiente en el disco: el archivo ocupa 150.0 MB y se pueden usar 101.0 MB");
  auto [tercero, fin_tercero] = abierto("tercero.bin", 101 * MiB, 0);
  ASSERT_TRUE(prueba::esperar_que([] { return espacio_reservado_for_testing() == 300 * MiB; }))
      << espacio_reservado_for_testing();
  // The first one fails: its room is free again.
  primero.romper("se perdió la conexión");
  ASSERT_EQ(fin_primero.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(fin_primero.get().has_value());
  EXPECT_TRUE(prueba::esperar_que([] { return espacio_reservado_for_testing() == 101 * MiB; }))
      << espacio_reservado_for_testing();
  tercero.romper("se perdió la conexión");
  ASSERT_EQ(fin_tercero.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(fin_tercero.get().has_value());
  EXPECT_TRUE(en_carpeta().empty());
}

// A real small file system: a tmpfs of 1 GiB mounted in a mount namespace of this test's own
// (it needs a single-threaded process allowed to mount; skipped otherwise, the simulated disk
// above covers the rule). Its free space is what the receiver reads.
class RecepcionDiscoPequeno : public ::testing::Test {
 protected:
  void SetUp() override {
    raiz_ = fs::temp_directory_path() / ("kv-disco-" + std::to_string(::getpid()));
    fs::remove_all(raiz_);
    fs::create_directories(raiz_ / "home");
    if (::unshare(CLONE_NEWNS) != 0)
      GTEST_SKIP() << "sin espacio de montaje propio: " << std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kivotel-prueba", (raiz_ / "home").c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                "size=1g,mode=0700") != 0)
      GTEST_SKIP() << "no se pudo montar un tmpfs: " << std::strerror(errno);
    montado_ = true;
    ::setenv("HOME", (raiz_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (raiz_ / "config").c_str(), 1);
    carpeta_ = received_files_folder();
    ASSERT_EQ(carpeta_, raiz_ / "home" / "Downloads" / "Kivotel");
    rt_.emplace(2, 2);
    ctx_.estado = crear_estado();
    ctx_.gui = std::make_shared<Repintos>();
    ctx_.bloqueo = &rt_->bloqueo();
  }
  void TearDown() override {
    if (rt_) rt_->detener();
    if (montado_) ::umount2((raiz_ / "home").c_str(), MNT_DETACH);
    fs::remove_all(raiz_);
  }
  Resultado<void> recibir(const kv::Bytes& bytes) {
    auto t = proto::tubo();
    asio::co_spawn(
        rt_->ejecutor(),
        [&]() -> Tarea<void> {
          co_await t.salida->escribir_todo(bytes);
          co_await t.salida->terminar();
        }(),
        asio::use_future)
        .get();
    auto f = asio::co_spawn(rt_->ejecutor(), receive_file(*t.entrada, ctx_), asio::use_future);
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("el receptor no terminó");
    return f.get();
  }
  std::uint64_t libre() {
    struct statvfs st {};
    EXPECT_EQ(::statvfs((raiz_ / "home").c_str(), &st), 0);
    return std::uint64_t(st.f_bavail) * st.f_frsize;
  }

  fs::path raiz_;
  fs::path carpeta_;
  bool montado_ = false;
  std::optional<Runtime> rt_;
  ContextoRed ctx_;
};

TEST_F(RecepcionDiscoPequeno, LoQueNoCabeNoEscribeNiUnByte) {
  // 64 MiB taken by a file of the person's: the room left is what counts, not the disk's size.
  fs::create_directories(carpeta_);
  {
    std::ofstream f(raiz_ / "home" / "lastre.bin", std::ios::binary);
    const std::string mega(MiB, 'x');
    for (int i = 0; i < 64; ++i) f << mega;
  }
  const std::uint64_t antes = libre();
  ASSERT_GT(antes, 256 * MiB);
  ASSERT_LT(antes, GiB - 63 * MiB);
  const std::uint64_t puede = antes - 256 * MiB;

  auto r = recibir(Recepcion::flujo("grande.iso", puede + 1, 4096));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().completo().starts_with("no hay espacio suficiente en el disco: "))
      << r.error().completo();
  EXPECT_EQ(libre(), antes);  // not a byte written
  EXPECT_TRUE(fs::is_empty(carpeta_));
  {
    GuardaEstado g = lock_state(ctx_.estado);
    ASSERT_EQ(g->transferencias.size(), 1u);
    EXPECT_EQ(g->transferencias[0].error, r.error().completo());
    ASSERT_EQ(g->avisos.size(), 1u);
    EXPECT_EQ(g->avisos[0].texto, "No se pudo recibir grande.iso: no hay espacio suficiente en el disco");
  }
  // One byte less fits: its bytes are written, and removed when the stream ends early.
  r = recibir(Recepcion::flujo("grande.iso", puede, 4096));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().completo(), "transferencia incompleta");
  EXPECT_TRUE(fs::is_empty(carpeta_));
  EXPECT_EQ(espacio_reservado_for_testing(), 0u);
}

// The receiving side of an operating-system pipe as a file stream.
class EntradaTuberia final : public proto::FlujoEntrada {
 public:
  EntradaTuberia(asio::io_context& c, int fd) : d_(c, fd) {}
  Tarea<std::size_t> leer_algo(std::span<std::uint8_t> destino) override {
    try {
      co_return co_await d_.async_read_some(asio::buffer(destino.data(), destino.size()),
                                            asio::use_awaitable);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::eof) co_return 0;
      throw Error("se perdió la conexión", std::vector<std::string>{e.code().message()});
    }
  }

 private:
  asio::posix::stream_descriptor d_;
};

// A receiving program killed in the middle of a file: a child process receives through
// `receive_file` from a pipe and is killed with SIGKILL once part of the file is on disk.
class ReceptorMatado : public ::testing::Test {
 protected:
  void SetUp() override {
    raiz_ = fs::temp_directory_path() / ("kv-matado-" + std::to_string(::getpid()));
    fs::remove_all(raiz_);
    fs::create_directories(raiz_ / "home");
    ::setenv("HOME", (raiz_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (raiz_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (raiz_ / "datos").c_str(), 1);
    carpeta_ = received_files_folder();
    ASSERT_EQ(carpeta_, raiz_ / "home" / "Downloads" / "Kivotel");
    ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override { fs::remove_all(raiz_); }

  // Starts the receiving child; returns its pid and the pipe end to write the stream to. The
  // child exits 0 when it received a whole file.
  std::pair<pid_t, int> receptor() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return {-1, -1};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[1]);
      int rc = 3;
      try {
        Runtime rt(1, 2);
        ContextoRed ctx;
        ctx.estado = crear_estado();
        ctx.gui = std::make_shared<Repintos>();
        ctx.bloqueo = &rt.bloqueo();
        {
          EntradaTuberia entrada(rt.contexto(), p[0]);
          auto f = asio::co_spawn(rt.ejecutor(), receive_file(entrada, ctx), asio::use_future);
          rc = f.get().has_value() ? 0 : 2;
        }
        rt.detener();
      } catch (...) {
      }
      ::_exit(rc);
    }
    ::close(p[0]);
    return {pid, p[1]};
  }
  static bool escribir(int fd, const kv::Bytes& b) {
    std::size_t hecho = 0;
    while (hecho < b.size()) {
      const ssize_t n = ::write(fd, b.data() + hecho, b.size() - hecho);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      hecho += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::set<std::string> en_carpeta() {
    std::set<std::string> s;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(carpeta_, ec)) s.insert(e.path().filename().string());
    return s;
  }

  fs::path raiz_;
  fs::path carpeta_;
};

TEST_F(ReceptorMatado, NoDejaNadaConElNombreFinalYElArranqueQuitaElResto) {
  const std::size_t total = 4 * TROZO_ARCHIVO;
  kv::Bytes todo = Recepcion::flujo("informe.pdf", total, total);
  const kv::Bytes datos(todo.end() - std::ptrdiff_t(total), todo.end());

  auto [pid, fd] = receptor();
  ASSERT_GT(pid, 0);
  // Half of the file, then the kill once some of it is on disk.
  ASSERT_TRUE(escribir(fd, kv::Bytes(todo.begin(), todo.end() - std::ptrdiff_t(total / 2))));
  std::string temporal;
  const bool escrito = prueba::esperar_que([&] {
    for (const auto& n : en_carpeta()) {
      std::error_code ec;
      if (fs::file_size(carpeta_ / n, ec) > 0 && !ec) {
        temporal = n;
        return true;
      }
    }
    return false;
  });
  ::kill(pid, SIGKILL);
  int estado = 0;
  ASSERT_EQ(::waitpid(pid, &estado, 0), pid);
  ::close(fd);
  ASSERT_TRUE(escrito) << "el receptor no escribió nada";
  EXPECT_TRUE(WIFSIGNALED(estado));

  // Only the hidden temporary file is left: nothing under the file's name, no partial file
  // that looks like a received one.
  EXPECT_EQ(en_carpeta(), std::set<std::string>{temporal});
  EXPECT_TRUE(es_nombre_temporal(temporal)) << temporal;
  EXPECT_FALSE(fs::exists(fs::symlink_status(carpeta_ / "informe.pdf")));
  // The next start removes it, and the same file then arrives whole under its name.
  remove_stale_temporaries();
  EXPECT_TRUE(en_carpeta().empty());

  auto [otro, fd2] = receptor();
  ASSERT_GT(otro, 0);
  ASSERT_TRUE(escribir(fd2, todo));
  ::close(fd2);
  ASSERT_EQ(::waitpid(otro, &estado, 0), otro);
  ASSERT_TRUE(WIFEXITED(estado));
  EXPECT_EQ(WEXITSTATUS(estado), 0);
  EXPECT_EQ(en_carpeta(), std::set<std::string>{"informe.pdf"});
  std::ifstream f(carpeta_ / "informe.pdf", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), std::string(datos.begin(), datos.end()));
}

}  // namespace
}  // namespace kv
