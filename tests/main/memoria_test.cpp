// The running program keeps its memory and environment from the other processes of its user: a
// command of the remote console, running as that user, cannot read them.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proceso.h"

namespace kv::prueba {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNadie = 65534;

// Whether a process of `uid` (this one's, when not root) can open `ruta` for reading.
bool puede_leer_como(uid_t uid, const fs::path& ruta) {
  const pid_t hijo = ::fork();
  if (hijo == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
      _exit(3);
    const int fd = ::open(ruta.c_str(), O_RDONLY);
    _exit(fd >= 0 ? 0 : 1);
  }
  int estado = 0;
  ::waitpid(hijo, &estado, 0);
  return WIFEXITED(estado) && WEXITSTATUS(estado) == 0;
}

TEST(Memoria, ElProgramaNoSeDejaLeer) {
  PantallaConGestor pantalla(false);
  ASSERT_TRUE(pantalla.lista());
  CarpetaTemporal dir;
  // As root, the program runs as an unprivileged user, as it would on a desktop: root may read
  // any process.
  const bool raiz = ::geteuid() == 0;
  const uid_t uid = raiz ? kNadie : ::geteuid();
  std::vector<std::string> argv{KIVOTEL_BINARIO};
  if (raiz) {
    for (const auto& e : fs::recursive_directory_iterator(dir.ruta()))
      ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
    ASSERT_EQ(::lchown(dir.ruta().c_str(), uid, uid), 0);
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  Entorno e = dir.entorno();
  e["DISPLAY"] = pantalla.display();
  e["KIVOTEL_DIRECTORIO"] = "http://127.0.0.1:9";
  e["KIVOTEL_RELEVO"] = "kivotel://127.0.0.1:9";
  const pid_t pid = lanzar(argv, e, dir.ruta() / "salida.txt");
  ASSERT_GT(pid, 0);
  // Its device key is made once it runs, long after start-up.
  const fs::path llave = dir.ruta() / ".config" / "Tarvessa" / "Kivotel" / "config" / "equipo.key";
  const bool arranco = esperar_que([&] { return fs::exists(llave); }, 60s);
  const fs::path proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  const bool hay = ::stat((proc / "environ").c_str(), &st) == 0;
  const bool lee_entorno = puede_leer_como(uid, proc / "environ");
  const bool lee_memoria = puede_leer_como(uid, proc / "mem");
  ::kill(pid, SIGTERM);
  if (!esperar(pid, 20s)) ::kill(pid, SIGKILL);
  ASSERT_TRUE(arranco) << leer_archivo(dir.ruta() / "salida.txt");
  ASSERT_TRUE(hay);
  EXPECT_EQ(st.st_uid, 0u) << "los datos del proceso siguen siendo de su usuario";
  EXPECT_FALSE(lee_entorno);
  EXPECT_FALSE(lee_memoria);
}

}  // namespace
}  // namespace kv::prueba
