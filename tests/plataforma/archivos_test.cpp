#include "plataforma/archivos.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "../apoyo/entorno_prueba.h"
#include "plataforma/carpetas.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using prueba::EntornoPrueba;

std::size_t entradas(const fs::path& carpeta) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(carpeta)) ++n;
  return n;
}

TEST(ArchivosTest, EscrituraAtomicaReemplazaConElModoPedido) {
  EntornoPrueba entorno;
  const fs::path ruta = entorno.raiz() / "a.json";
  prueba::escribir_todo(ruta, "viejo contenido largo");
  ::chmod(ruta.c_str(), 0644);
  ASSERT_TRUE(escribir_atomico(ruta, "nuevo", 0600));
  EXPECT_EQ(prueba::leer_todo(ruta), "nuevo");
  EXPECT_EQ(prueba::modo(ruta), 0600u);
  ASSERT_TRUE(escribir_atomico(ruta, "", 0640));
  EXPECT_EQ(prueba::leer_todo(ruta), "");
  EXPECT_EQ(prueba::modo(ruta), 0640u);
  // Only the file itself and the two folders of the fixture remain: no temporary file.
  EXPECT_EQ(entradas(entorno.raiz()), 3u);
}

TEST(ArchivosTest, EscrituraEnCarpetaInexistenteFallaSinTocarNada) {
  EntornoPrueba entorno;
  auto r = escribir_atomico(entorno.raiz() / "no" / "a.json", "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().completo().empty());
}

TEST(ArchivosTest, LecturaConLimite) {
  EntornoPrueba entorno;
  const fs::path ruta = entorno.raiz() / "b";
  prueba::escribir_todo(ruta, std::string(100, 'x'));
  auto r = leer_archivo(ruta, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 100u);
  EXPECT_FALSE(leer_archivo(ruta, 99));
  EXPECT_FALSE(leer_archivo(entorno.raiz() / "falta", 100));
  EXPECT_FALSE(leer_archivo(entorno.raiz(), 100));  // a folder is not a file
}

TEST(ArchivosTest, CarpetaPrivadaSeCreaCon0700) {
  EntornoPrueba entorno;
  const fs::path c = entorno.raiz() / "x" / "y" / "z";
  ASSERT_TRUE(crear_carpeta_privada(c));
  EXPECT_EQ(prueba::modo(entorno.raiz() / "x"), 0700u);
  EXPECT_EQ(prueba::modo(c), 0700u);
  EXPECT_TRUE(crear_carpeta_privada(c));  // already there
}

TEST(ArchivosTest, CarpetaPrivadaRechazaEnlacesYArchivos) {
  EntornoPrueba entorno;
  fs::create_directories(entorno.raiz() / "destino");
  fs::create_directory_symlink(entorno.raiz() / "destino", entorno.raiz() / "enlace");
  EXPECT_FALSE(crear_carpeta_privada(entorno.raiz() / "enlace"));
  prueba::escribir_todo(entorno.raiz() / "archivo", "x");
  EXPECT_FALSE(crear_carpeta_privada(entorno.raiz() / "archivo"));
}

TEST(ArchivosTest, CarpetaTemporalAjenaSeRechaza) {
  EntornoPrueba entorno;
  const fs::path raiz = carpeta_temporal_privada();
  ASSERT_EQ(raiz, entorno.raiz() / "run" / "kivotel");
  fs::create_directories(raiz);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  ASSERT_EQ(::chown(raiz.c_str(), 54321, 54321), 0);
  EXPECT_FALSE(crear_carpeta_privada(raiz));
  EXPECT_FALSE(crear_carpeta_privada(raiz / "Kivotel"));  // inside it: the root is checked too
  ASSERT_EQ(::chown(raiz.c_str(), ::geteuid(), ::getegid()), 0);
  EXPECT_TRUE(crear_carpeta_privada(raiz / "Kivotel"));
}

TEST(ArchivosTest, EnlaceEnLugarDeLaCarpetaTemporalSeRechazaSinCrearNadaDentro) {
  EntornoPrueba entorno;
  const fs::path raiz = carpeta_temporal_privada();
  const fs::path ajena = entorno.raiz() / "ajena";
  fs::create_directories(ajena);
  fs::create_directory_symlink(ajena, raiz);
  EXPECT_FALSE(crear_carpeta_privada(raiz / "Kivotel"));
  EXPECT_FALSE(fs::exists(ajena / "Kivotel"));
}

std::set<std::string> nombres(const fs::path& carpeta) {
  std::set<std::string> s;
  for (const auto& e : fs::directory_iterator(carpeta)) s.insert(e.path().filename().string());
  return s;
}

// A folder open as a descriptor, closed at the end.
struct CarpetaAbierta {
  explicit CarpetaAbierta(const fs::path& p) : fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~CarpetaAbierta() { ::close(fd); }
  int fd;
};

TEST(ArchivosTest, TemporalOcultoBloqueadoYNombradoSinReemplazar) {
  EntornoPrueba entorno;
  const fs::path c = entorno.raiz() / "c";
  fs::create_directories(c);
  CarpetaAbierta dir(c);
  auto t = crear_temporal(dir.fd, "informe.pdf", 0755);
  ASSERT_TRUE(t) << t.error().completo();
  EXPECT_TRUE(t->nombre.starts_with(".kivotel-tmp.informe.pdf.")) << t->nombre;
  EXPECT_TRUE(es_nombre_temporal(t->nombre));
  ASSERT_EQ(::write(t->fd, "abc", 3), 3);
  // Held locked while open: another open of it cannot lock it.
  const int otro = ::open((c / t->nombre).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(otro, 0);
  EXPECT_NE(::flock(otro, LOCK_EX | LOCK_NB), 0);
  ::close(otro);

  prueba::escribir_todo(c / "tomado", "mío");
  fs::create_symlink(entorno.raiz() / "no-existe", c / "roto");
  EXPECT_EQ(nombrar_sin_reemplazar(dir.fd, t->nombre, "tomado"), false);
  EXPECT_EQ(nombrar_sin_reemplazar(dir.fd, t->nombre, "roto"), false);
  EXPECT_EQ(prueba::leer_todo(c / "tomado"), "mío");
  EXPECT_FALSE(fs::exists(entorno.raiz() / "no-existe"));
  EXPECT_EQ(nombrar_sin_reemplazar(dir.fd, t->nombre, "libre"), true);
  ::close(t->fd);
  EXPECT_EQ(nombres(c), (std::set<std::string>{"tomado", "roto", "libre"}));
  EXPECT_EQ(prueba::leer_todo(c / "libre"), "abc");
  EXPECT_EQ(prueba::modo(c / "libre") & 0111u, 0u) << "a temporary file is never executable";
  // A name the folder cannot hold is the file system's error.
  EXPECT_FALSE(nombrar_sin_reemplazar(dir.fd, "libre", std::string(300, 'x')));
}

TEST(ArchivosTest, EscrituraAtomicaNoDejaNadaAlFallar) {
  EntornoPrueba entorno;
  const fs::path c = entorno.raiz() / "c";
  fs::create_directories(c / "carpeta");
  // Renaming over a folder fails: the temporary file goes too.
  EXPECT_FALSE(escribir_atomico(c / "carpeta", "x", 0600));
  EXPECT_EQ(nombres(c), std::set<std::string>{"carpeta"});
}

// The stale temporaries of the program go; what is in use, or merely looks like one, stays.
TEST(ArchivosTest, LimpiezaDeTemporalesAbandonados) {
  EntornoPrueba entorno;
  const fs::path c = entorno.raiz() / "config";
  fs::create_directories(c);
  const std::vector<std::string> nuestros{
      ".kivotel-tmp.ajustes.json.Ab12Cd",  // this version's, left by a killed save
      ".kivotel-tmp.recibido.zZ09aQ",      // a received file cut short
      ".ajustes.json.q1W2e3",              // the older form, from mkstemp
      ".accesos.json.XXXXXX",
      ".equipo.key.a1b2c3",
  };
  const std::vector<std::string> ajenos{
      "ajustes.json",           // the data file itself
      ".ajustes.json.bak",      // a user's copy
      ".ajustes.json.Ab12C",    // five signs, not six
      ".ajustes.json.Ab12Cd7",  // seven
      ".ajustes.json.Ab-2Cd",   // not a letter or digit
      "ajustes.json.Ab12Cd",    // not hidden
      ".otro.json.Ab12Cd",      // not one of this folder's files
      ".kivotel-tmp.",          // the prefix alone
      ".kivotel-tmp.x.Ab12C",   // a short suffix
      ".kivotel-tmpx.Ab12Cd",   // not the prefix
      ".kivotel-tmp.ajustes.json.Ab12Cd~",
  };
  for (const auto& n : nuestros) prueba::escribir_todo(c / n, "viejo");
  for (const auto& n : ajenos) prueba::escribir_todo(c / n, "del usuario");
  // Shaped like ours but not a regular file: a folder, and a link to a file elsewhere.
  fs::create_directories(c / ".kivotel-tmp.carpeta.Ab12Cd");
  prueba::escribir_todo(entorno.raiz() / "destino", "intacto");
  fs::create_symlink(entorno.raiz() / "destino", c / ".kivotel-tmp.enlace.Ab12Cd");
  fs::create_symlink(entorno.raiz() / "destino", c / ".variante.Ab12Cd");
  // One in use by this process.
  CarpetaAbierta dir(c);
  auto en_uso = crear_temporal(dir.fd, "accesos.json", 0600);
  ASSERT_TRUE(en_uso);

  static constexpr std::string_view antiguos[] = {"ajustes.json", "accesos.json", "equipo.key", "variante"};
  EXPECT_EQ(limpiar_temporales(c, antiguos), nuestros.size());
  std::set<std::string> quedan(ajenos.begin(), ajenos.end());
  quedan.insert(
      {".kivotel-tmp.carpeta.Ab12Cd", ".kivotel-tmp.enlace.Ab12Cd", ".variante.Ab12Cd", en_uso->nombre});
  EXPECT_EQ(nombres(c), quedan);
  for (const auto& n : ajenos) EXPECT_EQ(prueba::leer_todo(c / n), "del usuario") << n;
  EXPECT_EQ(prueba::leer_todo(entorno.raiz() / "destino"), "intacto");

  // Once its writer lets go, it is stale too. Without the older names, only ours go.
  ::close(en_uso->fd);
  prueba::escribir_todo(c / ".ajustes.json.q1W2e3", "viejo");
  EXPECT_EQ(limpiar_temporales(c), 1u);
  EXPECT_TRUE(fs::exists(c / ".ajustes.json.q1W2e3"));
  EXPECT_EQ(limpiar_temporales(entorno.raiz() / "no-existe"), 0u);

  if (::geteuid() == 0) {
    // Another user's file is never ours.
    prueba::escribir_todo(c / ".kivotel-tmp.ajeno.Ab12Cd", "de otro");
    ASSERT_EQ(::chown((c / ".kivotel-tmp.ajeno.Ab12Cd").c_str(), 54321, 54321), 0);
    EXPECT_EQ(limpiar_temporales(c), 0u);
    EXPECT_TRUE(fs::exists(c / ".kivotel-tmp.ajeno.Ab12Cd"));
  }
}

// A temporary file held by another running program stays; once that program is killed, its
// lock is gone and the file is removed.
TEST(ArchivosTest, TemporalDeOtroProgramaVivoQuedaYElDeUnoMatadoSeQuita) {
  EntornoPrueba entorno;
  const fs::path c = entorno.raiz() / "c";
  fs::create_directories(c);
  int tubo[2];
  ASSERT_EQ(::pipe2(tubo, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CarpetaAbierta dir(c);
    auto t = crear_temporal(dir.fd, "ajustes.json", 0600);
    const char listo = t ? 'y' : 'n';
    [[maybe_unused]] auto n = ::write(tubo[1], &listo, 1);
    for (;;) ::pause();
  }
  ::close(tubo[1]);
  char listo = 0;
  ASSERT_EQ(::read(tubo[0], &listo, 1), 1);
  ::close(tubo[0]);
  EXPECT_EQ(listo, 'y');
  ASSERT_EQ(nombres(c).size(), 1u);
  const std::string nombre = *nombres(c).begin();
  EXPECT_EQ(limpiar_temporales(c), 0u);
  EXPECT_TRUE(fs::exists(c / nombre));
  ::kill(pid, SIGKILL);
  int estado = 0;
  ASSERT_EQ(::waitpid(pid, &estado, 0), pid);
  EXPECT_EQ(limpiar_temporales(c), 1u);
  EXPECT_TRUE(nombres(c).empty());
}

// Programs killed while they save, again and again: the file always holds one whole save, and
// the clean-up leaves nothing else behind.
TEST(ArchivosTest, GuardadosMatadosNoDejanNadaTrasLaLimpieza) {
  EntornoPrueba entorno;
  const fs::path c = entorno.raiz() / "config";
  fs::create_directories(c);
  const std::string grande(64 << 10, 'x');
  auto contenido = [&](int i) { return std::to_string(i) + grande; };
  prueba::escribir_todo(c / "ajustes.json", contenido(0));
  for (int ronda = 0; ronda < 20; ++ronda) {
    int tubo[2];
    ASSERT_EQ(::pipe2(tubo, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const char listo = 'y';
      [[maybe_unused]] auto n = ::write(tubo[1], &listo, 1);
      for (int i = 1;; ++i) (void)escribir_atomico(c / "ajustes.json", contenido(i), 0600);
    }
    ::close(tubo[1]);
    char listo = 0;
    ASSERT_EQ(::read(tubo[0], &listo, 1), 1);
    ::close(tubo[0]);
    ::kill(pid, SIGKILL);
    int estado = 0;
    ASSERT_EQ(::waitpid(pid, &estado, 0), pid);
    const std::string leido = prueba::leer_todo(c / "ajustes.json");
    ASSERT_TRUE(leido.ends_with(grande) && leido.size() > grande.size()) << leido.substr(0, 20);
  }
  limpiar_temporales(c);
  EXPECT_EQ(nombres(c), std::set<std::string>{"ajustes.json"});
}

TEST(ArchivosTest, ArranqueQuitaLosTemporalesDeSusCarpetas) {
  EntornoPrueba entorno;
  const fs::path datos = *carpeta_datos();
  const std::vector<fs::path> viejos{
      config_folder() / ".ajustes.json.Ab12Cd",
      config_folder() / ".accesos.json.Ab12Cd",
      config_folder() / ".kivotel-tmp.variante.Ab12Cd",
      datos / ".proteccion.key.Ab12Cd",
      datos / "registro" / ".equipo.Ab12Cd",
      received_files_folder() / ".kivotel-tmp.recibido.Ab12Cd",
  };
  const std::vector<fs::path> del_usuario{
      config_folder() / ".ajustes.json.bak",
      received_files_folder() / ".ajustes.json.Ab12Cd",  // an older name counts only in its own folder
      received_files_folder() / ".informe.pdf.part",
      received_files_folder() / "informe.pdf",
  };
  for (const auto& p : viejos) prueba::escribir_todo(p, "viejo");
  for (const auto& p : del_usuario) prueba::escribir_todo(p, "mío");
  remove_stale_temporaries();
  for (const auto& p : viejos) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : del_usuario) EXPECT_EQ(prueba::leer_todo(p), "mío") << p;
}

}  // namespace
}  // namespace kv
