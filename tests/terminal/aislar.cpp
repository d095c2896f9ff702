// Runs a command where it cannot change this machine or reach another: in a network namespace of
// its own whose only interface, loopback, also carries every route (so that any packet the
// command sends, to any address, is counted there and goes nowhere), with its data memory
// bounded; started as root, as the unprivileged user and group given, started as anyone else,
// in a user namespace of its own as it is.
//   aislar UID GID PROGRAM [ARGUMENT...]
// When KV_RED names a file, the number of packets sent in the namespace while the command ran is
// written there once it has ended. When KV_RED_DE names another process that runs isolated so,
// its namespaces are entered instead of made: making a network namespace costs the kernel far
// more than entering one.
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Brings loopback up and routes every IPv4 and IPv6 address through it, so that whatever the
// command sends is counted there and reaches nothing. Without IPv6 there is nothing to route.
bool preparar_red() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool bien = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  bien = bien && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  rtentry ruta{};
  reinterpret_cast<sockaddr_in*>(&ruta.rt_dst)->sin_family = AF_INET;
  reinterpret_cast<sockaddr_in*>(&ruta.rt_genmask)->sin_family = AF_INET;
  ruta.rt_flags = RTF_UP;
  char lo[] = "lo";
  ruta.rt_dev = lo;
  bien = bien && ::ioctl(s, SIOCADDRT, &ruta) == 0;
  ::close(s);
  const int s6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s6 >= 0) {
    in6_rtmsg ruta6{};
    ruta6.rtmsg_flags = RTF_UP;
    ruta6.rtmsg_metric = 1;
    ruta6.rtmsg_ifindex = static_cast<int>(::if_nametoindex("lo"));
    bien = bien && ::ioctl(s6, SIOCADDRT, &ruta6) == 0;
    ::close(s6);
  }
  return bien;
}

// Packets sent on loopback in this network namespace.
long long enviados() {
  std::ifstream f("/proc/self/net/dev");
  std::string linea;
  while (std::getline(f, linea)) {
    const std::size_t dos = linea.find(':');
    if (dos == std::string::npos || linea.substr(0, dos).find("lo") == std::string::npos) continue;
    std::istringstream campos(linea.substr(dos + 1));
    long long v[10] = {};
    for (long long& x : v) campos >> x;
    return v[9];  // bytes, packets, errs, drop, fifo, frame, compressed, multicast; then sent bytes, packets
  }
  return -1;
}

// A network namespace of its own (and, started by anyone but root, a user namespace in which it
// is root, so that it may set that network up), set up as `preparar_red` says.
bool aislar(bool raiz) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(raiz ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    std::perror("aislar: unshare");
    return false;
  }
  if (!raiz) {
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  // Without a network of its own the command would reach the real one: then it does not run.
  if (!preparar_red()) {
    std::fprintf(stderr, "aislar: no se pudo preparar la red\n");
    return false;
  }
  return true;
}

// Enters the namespaces of process `pid`, isolated before: its user namespace first when this
// one is not root, then its network.
bool entrar(const char* pid, bool raiz) {
  const std::string base = std::string("/proc/") + pid + "/ns/";
  for (const char* ns : {"user", "net"}) {
    if (raiz && std::strcmp(ns, "user") == 0) continue;
    const int fd = ::open((base + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool bien = ::setns(fd, 0) == 0;
    ::close(fd);
    if (!bien) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const bool raiz = ::geteuid() == 0;
  if (const char* otro = std::getenv("KV_RED_DE")) {
    // The network (and user) namespace of another isolated process, set up already.
    if (!entrar(otro, raiz)) {
      std::perror("aislar: setns");
      return 3;
    }
  } else if (!aislar(raiz)) {
    return 3;
  }
  const long long antes = enviados();
  const pid_t hijo = ::fork();
  if (hijo < 0) return 3;
  if (hijo == 0) {
    const rlimit memoria{std::uint64_t{512} << 20, std::uint64_t{512} << 20};
    ::setrlimit(RLIMIT_DATA, &memoria);
    if (raiz) {
      const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
      const auto gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::getuid() == 0) {
        std::perror("aislar");
        ::_exit(3);
      }
    }
    ::execv(argv[3], argv + 3);
    std::perror("aislar");
    ::_exit(4);
  }
  int estado = 0;
  while (::waitpid(hijo, &estado, 0) < 0) {
  }
  if (const char* red = std::getenv("KV_RED")) std::ofstream(red) << enviados() - antes << "\n";
  return WIFEXITED(estado) ? WEXITSTATUS(estado) : 128 + WTERMSIG(estado);
}
