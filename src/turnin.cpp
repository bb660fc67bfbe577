// turnin.cpp: the `in` job is not built yet.
#include "turnin.h"

#include <cstdio>

int turnin_main(const char*, char**) {
  std::printf("! The turn input job is not built yet\n");
  return 3;
}
