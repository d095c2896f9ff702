// Runs a command where it cannot change this machine: started as root, it enters a network
// namespace of its own and becomes the unprivileged user and group given; started as anyone
// else, it tries a user and network namespace of its own and runs as it is.
//   aislar UID GID PROGRAM [ARGUMENT...]
#include <grp.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  if (::geteuid() == 0) {
    // Without a network of its own a command still runs; without the other user it does not.
    (void)::unshare(CLONE_NEWNET);
    const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    const auto gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::getuid() == 0) {
      std::perror("aislar");
      return 3;
    }
  } else {
    (void)::unshare(CLONE_NEWUSER | CLONE_NEWNET);
  }
  ::execv(argv[3], argv + 3);
  std::perror("aislar");
  return 4;
}
