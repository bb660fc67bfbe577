// common.cpp: the one definition of the open seam.
#include "common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fileio.h"

static std::FILE* common_default_fopen(const char* name, const char* mode) {
  return fio_fopen(name, mode);
}

common_fopen_fn common_fopen = common_default_fopen;

std::FILE* common_fopenfile(const char* name, const char* mode, bool follow) {
  if (!name || !mode || mode[0] != 'r') {
    errno = EINVAL;
    return nullptr;
  }
  const bool update = std::strchr(mode, '+') != nullptr;
  int flags = (update ? O_RDWR : O_RDONLY) | (follow ? 0 : O_NOFOLLOW);
  int fd = fio_openfile(name, flags);
  if (common_fopen == common_default_fopen) {
    if (fd < 0) return nullptr;
    // The stream takes the very file that was checked.
    std::FILE* f = ::fdopen(fd, mode);
    if (!f) {
      int saved = errno;
      fio_close(fd);
      errno = saved;
    }
    return f;
  }
  // A test's seam stands in for the open once the name has passed; a
  // missing file is left to it.
  if (fd < 0 && errno != ENOENT) return nullptr;
  if (fd >= 0) fio_close(fd);
  return common_fopen(name, mode);
}

int magic_open(FilePtr& out, const std::string& name, const char (&magic)[8]) {
  // Game files: written where the directory names them, never elsewhere.
  FilePtr f(common_fopenfile(name.c_str(), "r+b", false));
  if (!f) return RC_NOFILE;
  unsigned char head[8];
  if (std::fread(head, 1, sizeof head, f.get()) != sizeof head ||
      std::memcmp(head, magic, sizeof head) != 0)
    return RC_BADHEADER;
  out = std::move(f);
  return RC_OK;
}

int magic_create(const std::string& name, const char (&magic)[8]) {
  struct stat st;
  if (::stat(name.c_str(), &st) == 0) return RC_EXISTS;
  // "x": never overwrite a file that appeared since the check.
  errno = 0;
  FilePtr f(common_fopen(name.c_str(), "wbx"));
  if (!f) return errno == EEXIST ? RC_EXISTS : RC_NOFILE;
  bool ok = std::fwrite(magic, 1, 8, f.get()) == 8;
  if (std::fclose(f.release()) != 0) ok = false;
  // A headerless file would be refused by every later open: remove it.
  if (!ok) {
    fio_unlink(name.c_str());
    return RC_NOFILE;
  }
  return RC_OK;
}

// Positioned writes beside the stream, so no stdio buffer can hold half a
// record; a short write is cut back.
int bytes_append(std::FILE* f, const Bytes& b) {
  long back = std::ftell(f);
  int fd = fileno(f);
  struct stat st;
  if (back < 0 || fd < 0 || ::fstat(fd, &st) != 0) return RC_NOFILE;
  off_t end = st.st_size;
  int rc = RC_OK;
  if (fio_pwrite(fd, b.data(), b.size(), end) != 0) {
    rc = RC_NOFILE;
    // Cut the partial record off; if even that fails, 3 still says so.
    if (::fstat(fd, &st) == 0 && st.st_size > end) {
      int cut = fio_ftruncate(fd, end);
      static_cast<void>(cut);
    }
  }
  // Re-seat the stream: it drops any stale end-of-file state, so a reader
  // that had reached the end sees the new record.
  std::fseek(f, back, SEEK_SET);
  return rc;
}

std::string common_printable(const std::string& text, bool lines) {
  std::string out;
  for (unsigned char c : text) {
    if ((lines && (c == '\n' || c == '\t')) || (c >= 0x20 && c < 0x7f) ||
        c >= 0xa0) {
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += '^';
      out += static_cast<char>(c + 0x40);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

char* copy_text(const char* text) {
  std::size_t n = std::strlen(text);
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (p) std::memcpy(p, text, n + 1);
  return p;
}

std::size_t common_readline(std::FILE* f, char* buf, std::size_t max,
                            bool cut) {
  std::size_t n = 0;
  int c = EOF;
  while (n < max && (c = std::getc(f)) != EOF) {
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  if (cut && n == max && c != '\n') {
    while ((c = std::getc(f)) != EOF && c != '\n') {
    }
  }
  if (std::ferror(f)) {
    buf[0] = '\0';
    return 0;
  }
  return n;
}
