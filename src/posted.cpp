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

namespace {

// Writes report.posted when the run commits.
class posted_part : public journal_part {
 public:
  std::string dir, name, stamp;
  int fd = -1;  // the file there was, kept open from prepare to apply
  bool joined = false;

  int prepare() override {
    try {
      journal_note_dir(dir);
      fd = fio_openfile(name.c_str(), O_RDWR | O_NOFOLLOW);
      if (fd < 0) {
        if (errno != ENOENT) return RC_NOFILE;
        journal_note_created(name, journal_twin(name));
        return RC_OK;
      }
      unsigned char old[kPostedStampLen];
      std::size_t got = 0;
      if (fio_pread(fd, old, kPostedStampLen, 0, &got) != 0) return RC_NOFILE;
      if (got < kPostedStampLen) journal_note_grown(name, got, fd);
      journal_note_overwritten(name, 0, old, got, fd);
    } catch (const std::bad_alloc&) {
      return RC_NOMEMORY;
    }
    return RC_OK;
  }
  int apply() override {
    if (fd >= 0)
      return fio_pwrite(fd, stamp.data(), stamp.size(), 0) == 0 ? RC_OK
                                                                : RC_NOFILE;
    std::string t = journal_twin(name);
    if (!journal_writenew(t, stamp.data(), stamp.size()) ||
        fio_link(t.c_str(), name.c_str()) != 0)
      return RC_NOFILE;
    return RC_OK;
  }
  void finish(bool) override {
    if (fd >= 0) fio_close(fd);
    fd = -1;
    joined = false;
  }
};

posted_part posted_tx;

}  // namespace

uint32_t posted_crc32(uint32_t crc, const unsigned char* p, std::size_t n) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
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
  std::string name = std::string(gamepath) + "report.data";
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
      whole = false;
      break;
    }
    if (got == 0) break;
    crc = posted_crc32(crc, buf.data(), got);
    total += got;
  }
  if (whole) {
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
  bool same = fio_pread(fd, buf, kPostedStampLen, 0, &got) == 0 &&
              got == kPostedStampLen && stamp.size() == kPostedStampLen &&
              std::memcmp(buf, stamp.data(), kPostedStampLen) == 0;
  fio_close(fd);
  return same;
}

void posted_record(const char* gamepath, const std::string& stamp) {
  posted_tx.dir = gamepath;
  posted_tx.name = std::string(gamepath) + kPostedName;
  posted_tx.stamp = stamp;
  if (!posted_tx.joined) {
    posted_tx.joined = true;
    journal_join(&posted_tx);
  }
}
