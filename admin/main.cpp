// main.cpp: velmoradm's entry; the commands are in velmoradm.cpp.
#include <cstdio>
#include <new>

#include "velmoradm.h"

// A file that no node holds can still ask for more memory than there is;
// the tool then says so and ends (the run lock is released on the way).
int main(int argc, char** argv) {
  try {
    return velmoradm_main(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("velmoradm: out of memory\n", stderr);
    return ADM_NOMEMORY;
  }
}
