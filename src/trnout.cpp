// trnout.cpp: the `out` job is not built yet.
#include "trnout.h"

#include <cstdio>

int trnout_main(const char*, char**) {
  std::printf("! The turn output job is not built yet\n");
  return 3;
}
