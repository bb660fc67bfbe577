// plytxt.cpp: one spool file per user, <dir><user as %08lx>.tmp, holding
// every text written for the user, byte for byte, in the order written.
#include "plytxt.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common.h"

static char plytxt_path[72] = "";
static bool plytxt_ready = false;

static std::string plytxt_name(int32_t user) {
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.tmp",
                static_cast<unsigned long>(static_cast<uint32_t>(user)));
  return std::string(plytxt_path) + name;
}

int plytxt_open(const char* directory) {
  // A failed open must not leave the spool on the previous game's
  // directory, whose next run would post the text under that game.
  plytxt_ready = false;
  if (!directory || std::strlen(directory) > 71) return RC_NOFILE;
  std::string test = std::string(directory) + "testfile.tmp";
  FilePtr f(common_fopen(test.c_str(), "w"));
  if (!f) return RC_NOFILE;
  f.reset();
  std::remove(test.c_str());
  copy_field(plytxt_path, directory);
  plytxt_ready = true;
  return RC_OK;
}

void plytxt_close() { plytxt_ready = false; }

int plytxt_write(int32_t user, const char* text) {
  if (!plytxt_ready) return RC_NOFILE;
  FilePtr f(common_fopen(plytxt_name(user).c_str(), "ab"));
  if (!f) return RC_NOFILE;
  // Unbuffered, so that a short write can be cut back here and no
  // buffered rest reaches the file after it.
  std::setvbuf(f.get(), nullptr, _IONBF, 0);
  std::fseek(f.get(), 0, SEEK_END);
  long before = std::ftell(f.get());
  std::size_t n = text ? std::strlen(text) : 0;
  bool bad = n && std::fwrite(text, 1, n, f.get()) != n;
  // Text cut off in the middle would reach the user as if whole; if even
  // the cut fails, the 3 below still tells the caller.
  if (bad && before >= 0 && ::ftruncate(::fileno(f.get()), before) != 0) {
  }
  if (std::fclose(f.release()) != 0) bad = true;
  return bad ? RC_NOFILE : RC_OK;
}

char* plytxt_read(int32_t user) {
  if (!plytxt_ready) return nullptr;
  std::string name = plytxt_name(user);
  FilePtr f(common_fopen(name.c_str(), "rb"));
  if (!f) return nullptr;
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return nullptr;
  long size = std::ftell(f.get());
  if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return nullptr;
  char* text =
      static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1));
  if (!text) return nullptr;
  std::size_t got =
      std::fread(text, 1, static_cast<std::size_t>(size), f.get());
  if (std::ferror(f.get())) {
    // Left in place, the text goes out with the next read.
    std::free(text);
    return nullptr;
  }
  text[got] = '\0';
  f.reset();
  std::remove(name.c_str());
  return text;
}
