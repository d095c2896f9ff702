// Stands in for a program whose memory grows, as sort or grep do over big inputs: takes one MiB
// of its own memory at a time (written, so that it is resident) up to the MiB given, writing
// after each how many it holds to the file given, then prints that count and ends, or with
// "queda" waits until it is ended. Paced, so that a look at the memory between two steps sees
// the growth. Plain system calls and a static link, without the sanitizers, whose runtimes do
// not start under a small data bound.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const long objetivo = std::atol(argv[1]);
  const bool queda = argc > 3 && std::strcmp(argv[3], "queda") == 0;
  const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 3;
  constexpr std::size_t MIB = 1 << 20;
  for (long i = 1; i <= objetivo; ++i) {
    void* p = ::mmap(nullptr, MIB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 4;
    std::memset(p, 1, MIB);
    char linea[32];
    const int n = std::snprintf(linea, sizeof linea, "%ld\n", i);
    if (::pwrite(fd, linea, static_cast<std::size_t>(n), 0) != n) return 3;
    const timespec paso{0, 20'000'000};
    ::nanosleep(&paso, nullptr);
  }
  if (!queda) {
    std::printf("%ld\n", objetivo);
    return 0;
  }
  for (;;) ::pause();
}
