// main.cpp: the program's entry; everything else is in the library.
#include <sys/resource.h>

#include "velmora.h"

int main(int argc, char** argv) {
  // A commit holds a descriptor for each file it writes in place, every
  // received message's among them: a large toss must not be refused for
  // a soft limit the system lets the program raise.
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  return velmora_main(argc, argv);
}
