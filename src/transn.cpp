// transn.cpp: transaction.data holds the next number to hand out as a
// 32-bit little-endian integer; a new file holds 2, since making it hands
// out 1.
#include "transn.h"

#include <string>

#include "common.h"

// Starts a counter that has handed out 1; 0 on failure. The file must
// not exist: one that merely could not be opened keeps its count.
static int32_t transn_create(const std::string& file) {
  FilePtr f(common_fopen(file.c_str(), "wbx"));
  if (!f) return 0;
  bool bad = le_put32(f.get(), 2) == EOF || std::ferror(f.get());
  if (std::fclose(f.release()) != 0) bad = true;
  if (bad) {
    // A short file would hand out 1 a second time.
    std::remove(file.c_str());
    return 0;
  }
  return 1;
}

int32_t transn_read(const char* directory) {
  std::string file =
      std::string(directory ? directory : "") + "transaction.data";
  FilePtr f(common_fopen(file.c_str(), "r+b"));
  if (!f) return transn_create(file);

  // Bytes missing from a short file count as zero high bytes. A value
  // outside 1..INT32_MAX was never handed out by us; restart at 1 rather
  // than give 0 (failure) or a negative number.
  uint32_t v = 0;
  for (int s = 0; s < 32; s += 8) {
    int c = std::fgetc(f.get());
    if (c == EOF) break;
    v |= static_cast<uint32_t>(c) << s;
  }
  // A read error is no short file: the count would start again and hand
  // out numbers already in use.
  if (std::ferror(f.get())) return 0;
  if (v < 1 || v > INT32_MAX) v = 1;
  uint32_t next = v == INT32_MAX ? 1 : v + 1;

  // A number whose use cannot be recorded would be handed out again.
  bool bad = std::fseek(f.get(), 0, SEEK_SET) != 0 ||
             le_put32(f.get(), next) == EOF || std::ferror(f.get());
  if (std::fclose(f.release()) != 0) bad = true;
  return bad ? 0 : static_cast<int32_t>(v);
}
