// Loopback port numbers held for one test, for a server that has to come back where it was.
// Between a stop and the next start nothing of the test run can take them: they lie outside
// the system's ephemeral range (so no socket bound to port 0 gets them), and each is locked
// with flock on a file of its own under a per-user folder of the temp dir, which every test
// process asks before using a number. Held until the reservation ends; the lock files stay,
// so that two processes always lock the same file.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kv::servidor::prueba {

class PuertosReservados {
 public:
  explicit PuertosReservados(std::size_t cuantos) {
    const auto carpeta = carpeta_de_cerrojos();
    const auto candidatos = puertos_candidatos();
    if (carpeta.empty() || candidatos.empty()) return;
    std::size_t i = std::random_device{}() % candidatos.size();
    for (std::size_t vistos = 0; vistos < candidatos.size() && puertos_.size() < cuantos; ++vistos) {
      const std::uint16_t p = candidatos[i];
      i = (i + 1) % candidatos.size();
      const int fd = ::open((carpeta / nombre(p)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      // Locked first, then checked: once ours, only a process outside the run could bind it.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !libre(SOCK_STREAM, p) || !libre(SOCK_DGRAM, p)) {
        ::close(fd);
        continue;
      }
      puertos_.push_back(p);
      cerrojos_.push_back(fd);
    }
    if (puertos_.size() < cuantos) soltar();
  }
  ~PuertosReservados() { soltar(); }
  PuertosReservados(const PuertosReservados&) = delete;
  PuertosReservados& operator=(const PuertosReservados&) = delete;

  // False when fewer than asked could be held; then none is.
  bool completa() const { return !puertos_.empty(); }
  std::uint16_t operator[](std::size_t i) const { return puertos_.at(i); }

  // The file whose lock holds `p`.
  static std::filesystem::path cerrojo(std::uint16_t p) { return carpeta_de_cerrojos() / nombre(p); }

 private:
  static std::string nombre(std::uint16_t p) { return std::to_string(p); }

  // A private folder, made once per user and never through someone else's link.
  static std::filesystem::path carpeta_de_cerrojos() {
    const auto c = std::filesystem::temp_directory_path() / ("kivotel-puertos-" + std::to_string(::getuid()));
    ::mkdir(c.c_str(), 0700);
    struct stat st {};
    if (::lstat(c.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return {};
    return c;
  }

  // Unprivileged numbers outside the ephemeral range, above the usual service ports when
  // the range leaves enough of them.
  static std::vector<std::uint16_t> puertos_candidatos() {
    unsigned efimero_desde = 32768, efimero_hasta = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> efimero_desde >> efimero_hasta;
    auto fuera = [&](unsigned desde) {
      std::vector<std::uint16_t> v;
      for (unsigned p = desde; p <= 65535; ++p)
        if (p < efimero_desde || p > efimero_hasta) v.push_back(static_cast<std::uint16_t>(p));
      return v;
    };
    auto v = fuera(10000);
    return v.size() >= 1000 ? v : fuera(1024);
  }

  // Nothing holds `p` on 127.0.0.1 for this kind of socket, not even a connection waiting out
  // its close: the check binds without SO_REUSEADDR.
  static bool libre(int tipo, std::uint16_t p) {
    const int fd = ::socket(AF_INET, tipo | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  void soltar() {
    for (int fd : cerrojos_) ::close(fd);
    cerrojos_.clear();
    puertos_.clear();
  }

  std::vector<std::uint16_t> puertos_;
  std::vector<int> cerrojos_;
};

}  // namespace kv::servidor::prueba
