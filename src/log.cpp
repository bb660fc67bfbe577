// log.cpp: the log stream, its 16-bit level mask and the status character
// table, one per process. Nothing is written before openlog (mask 0).
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "common.h"
#include "fileio.h"

// Openlog sets the stream, mask and character table that writelog filters and formats with, so the
// setters take effect only when called after it, and closelog ends the run by clearing stream and
// mask.
static FilePtr logfile;
static uint16_t status = 0;
static char chars[17] = "!...?...*...+..-";

static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr",
                                        "May", "Jun", "Jul", "Aug",
                                        "Sep", "Oct", "Nov", "Dec"};

int16_t openlog(const char* path, const char* title) {
  // Without blocking: a FIFO in the log's place would hold the run, and
  // its lock, up until someone read it. Only a regular file is a log,
  // and a name seen to stand for anything else is not even opened.
  struct stat st;
  if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return 1;
  int fd = fio_open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY,
                    0666);
  if (fd < 0) return 1;
  int fl = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fl < 0 ||
      ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    fio_close(fd);
    return 1;
  }
  FilePtr f(::fdopen(fd, "a"));
  if (!f) {
    fio_close(fd);
    return 1;
  }
  // "%d-%b-%y", with English month names whatever the locale.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::fprintf(f.get(), "\n----------  %s, %02d-%s-%02d\n", title, tm.tm_mday,
               kMonths[tm.tm_mon % 12], tm.tm_year % 100);
  std::fflush(f.get());
  logfile = std::move(f);
  status = 0xFFFF;
  std::memcpy(chars, "!...?...*...+..-", sizeof chars);
  return 0;
}

void setlogstatus(uint16_t mask) { status = mask; }

int16_t setlogchars(const char* text) {
  if (!text || std::strlen(text) != 16) return 2;
  // The length check makes this 17-byte copy, NUL included, exact.
  std::memcpy(chars, text, sizeof chars);
  return 0;
}

int16_t writelog(uint16_t level, const char* text) {
  int index = 0;
  // The highest set bit picks both mask bit and character: 0x0012 gives index 4, by default '?';
  // level 0 counts as bit 0.
  for (int bit = 15; bit >= 0; --bit) {
    if (level & (1u << bit)) {
      index = bit;
      break;
    }
  }
  if (!logfile || !(status & (1u << index))) return 0;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  int rc = std::fprintf(logfile.get(), "%c %02d:%02d:%02d  %s\n", chars[index],
                        tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  if (std::fflush(logfile.get()) != 0 || rc < 0) return 1;
  return 0;
}

int16_t closelog() {
  if (!logfile) return 0;
  // Ownership is released first, so the stream is closed once and fclose's result can be returned.
  int rc = std::fclose(logfile.release());
  status = 0;
  return rc == 0 ? 0 : 1;
}
