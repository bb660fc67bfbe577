// posted.cpp: the posted stamp of a game's report file.
#include "posted.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common.h"
#include "fileio.h"
#include "journal.h"
#include "report.h"

namespace {

// Writes report.posted with the run's commit: over the stamp there was,
// in place, or as a new file.
class posted_part : public journal_part {
 public:
  // Set by posted_record before it joins the run, and read when the journal asks for the changes.
  std::string name, stamp;
  int fd = -1;  // the file there was, open until the run ends

  int changes(journal_changes& c) override {
    try {
      fd = fio_openfile(name.c_str(), O_RDWR | O_NOFOLLOW);
      journal_bytes b;
      b.held = stamp;
      if (fd >= 0) {
        // Overwrites from offset 0 and cuts nothing off, which works because each stamp has the
        // same 61 bytes.
        c.write(name, 0, std::move(b), fd);
      } else {
        // Only a file that is not there leads to a new one; a symbolic link or a refused open
        // fails the commit.
        if (errno != ENOENT) return RC_NOFILE;
        c.create(name, std::move(b), 0666);
      }
    } catch (const std::bad_alloc&) {
      return RC_NOMEMORY;
    }
    return RC_OK;
  }
  void finish(bool) override {
    // Closes the descriptor whether the run was committed or not, and the reset to -1 keeps a
    // later finish from closing it twice.
    if (fd >= 0) fio_close(fd);
    fd = -1;
  }
};

posted_part posted_tx;

}  // namespace

// The inversion at the end is undone by the one at the start of the next call, so a file can be
// summed block by block. With n 0 the value comes back unchanged.
uint32_t posted_crc32(uint32_t crc, const unsigned char* p, std::size_t n) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // For i = 128 seven shifts bring c down to 1, and the eighth step gives 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i)
    crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

std::string posted_stamp(const char* gamepath) {
  std::string name = std::string(gamepath) + kReportFile;
  std::vector<unsigned char> buf(1 << 16);  // before the open: may throw
  struct stat st;
  int fd = fio_openfile(name.c_str(), O_RDONLY | O_NOFOLLOW, &st);
  if (fd < 0) return "";
  std::string out;
  uint32_t crc = 0;
  uint64_t total = 0;
  bool whole = true;
  for (;;) {
    std::size_t got = 0;
    if (fio_pread(fd, buf.data(), buf.size(), static_cast<off_t>(total),
                  &got) != 0) {
      // A read error leaves the result empty, so a checksum of part of the report never passes for
      // its stamp.
      whole = false;
      break;
    }
    if (got == 0) break;
    crc = posted_crc32(crc, buf.data(), got);
    total += got;
  }
  if (whole) {
    // The line takes 61 characters and a NUL; a length of 12345 is padded to 00000000000000012345.
    char line[kPostedStampLen + 8];
    std::snprintf(line, sizeof line, "%020" PRIu64 " %020lld.%09ld %08lx\n",
                  total, static_cast<long long>(st.st_mtim.tv_sec),
                  static_cast<long>(st.st_mtim.tv_nsec),
                  static_cast<unsigned long>(crc));
    out = line;
  }
  fio_close(fd);
  return out;
}

bool posted_already(const char* gamepath, const std::string& stamp) {
  std::string name = std::string(gamepath) + kPostedName;
  int fd = fio_openfile(name.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[kPostedStampLen];
  std::size_t got = 0;
  // The lengths are checked before the bytes, so an empty stamp or a shorter file never matches.
  bool same = fio_pread(fd, buf, kPostedStampLen, 0, &got) == 0 &&
              got == kPostedStampLen && stamp.size() == kPostedStampLen &&
              std::memcmp(buf, stamp.data(), kPostedStampLen) == 0;
  fio_close(fd);
  return same;
}

int posted_record(const char* gamepath, const std::string& stamp) {
  journal_auto run(gamepath);
  try {
    posted_tx.name = std::string(gamepath) + kPostedName;
    posted_tx.stamp = stamp;
    journal_join(&posted_tx);
  } catch (const std::bad_alloc&) {
    return run.done(RC_NOMEMORY);
  }
  return run.done(RC_OK);
}
