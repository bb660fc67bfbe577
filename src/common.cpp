// common.cpp: the one definition of the open seam.
#include "common.h"

static std::FILE* common_default_fopen(const char* name, const char* mode) {
  return std::fopen(name, mode);
}

common_fopen_fn common_fopen = common_default_fopen;
