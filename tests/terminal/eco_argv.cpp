// Stands in for a program on PATH: writes the argument vector it was given, each entry ended by
// a NUL byte, to the file $KV_ARGV/<pid>, and exits 0. Plain system calls and a static link, so
// that the thousands of runs of the shell tests start fast.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const char* carpeta = std::getenv("KV_ARGV");
  if (!carpeta) return 2;
  char ruta[4096];
  std::snprintf(ruta, sizeof ruta, "%s/%d", carpeta, static_cast<int>(::getpid()));
  const int fd = ::open(ruta, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 3;
  for (int i = 0; i < argc; ++i)
    if (::write(fd, argv[i], std::strlen(argv[i]) + 1) < 0) return 3;
  return ::close(fd) == 0 ? 0 : 3;
}
