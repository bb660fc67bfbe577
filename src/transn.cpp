// transn.cpp: transaction.data holds the next number to hand out as a
// 32-bit little-endian integer; a new file holds 2, since making it hands
// out 1.
#include "transn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "common.h"
#include "fileio.h"
#include "journal.h"
#include "recfile.h"

namespace {

constexpr char kName[] = "transaction.data";

// The value a counter file holds. Bytes missing from a short file count
// as zero high bytes. A value outside 1..INT32_MAX was never handed out
// by us; restart at 1 rather than give 0 (failure) or a negative number.
uint32_t stored_value(const unsigned char* b, std::size_t n) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < n && i < 4; ++i)
    v |= static_cast<uint32_t>(b[i]) << (8 * i);
  if (v < 1 || v > INT32_MAX) v = 1;
  return v;
}

uint32_t successor(uint32_t v) { return v == INT32_MAX ? 1 : v + 1; }

// Writes a new counter file holding `next`; the name must be free.
// False (nothing left behind) when it cannot be made.
bool write_new(const std::string& file, uint32_t next) {
  unsigned char b[4];
  le_enc32(b, next);
  return journal_writenew(file, b, 4);
}

// The counter file opened for reading and writing: -1 (errno) when it
// cannot be, and for a directory, a FIFO or a device in its place, which
// is never read: a read of one could block or answer any number.
int open_counter(const std::string& file) {
  off_t size = 0;
  return rf_open_regular(file, O_RDWR, &size);
}

// ---- without a transaction: the file at once ----

int32_t transn_direct(const std::string& dir) {
  std::string file = dir + kName;
  int fd = open_counter(file);
  if (fd < 0) {
    // The file must not exist: one that merely could not be opened
    // keeps its count.
    if (errno != ENOENT) return 0;
    return write_new(file, 2) ? 1 : 0;
  }
  unsigned char b[4];
  std::size_t got = 0;
  // A read error is no short file: the count would start again and hand
  // out numbers already in use.
  if (fio_pread(fd, b, 4, 0, &got) != 0) {
    fio_close(fd);
    return 0;
  }
  uint32_t v = stored_value(b, got);
  unsigned char n[4];
  le_enc32(n, successor(v));
  // A number whose use cannot be recorded would be handed out again.
  bool ok = fio_pwrite(fd, n, 4, 0) == 0;
  if (fio_close(fd) != 0) ok = false;
  return ok ? static_cast<int32_t>(v) : 0;
}

// ---- inside a transaction: one counter per directory in memory ----

struct Counter {
  std::string dir;
  int fd = -1;           // the file, opened for writing; -1 when new
  unsigned char old[4];  // its first bytes before the run
  std::size_t oldlen = 0;
  uint32_t next = 0;  // the next number to hand out
  bool changed = false;
};

struct Undo {
  Counter* c;
  uint32_t next;
  bool changed;
};

// The counters of the run, by file name.
class transn_part : public journal_store<Counter, Undo> {
 protected:
  void revert(const Undo& u) override {
    u.c->next = u.next;
    u.c->changed = u.changed;
  }
  int note() override {
    for (auto& [file, c] : held) {
      if (!c.changed) continue;
      journal_note_dir(c.dir);
      if (c.fd < 0) {
        journal_note_created(file, journal_twin(file));
        continue;
      }
      // A short file grows to four bytes: its length comes back first.
      if (c.oldlen < 4) journal_note_grown(file, c.oldlen, c.fd);
      journal_note_overwritten(file, 0, c.old, c.oldlen < 4 ? c.oldlen : 4,
                               c.fd);
    }
    return RC_OK;
  }
  void drop(bool) override {
    for (auto& entry : held)
      if (entry.second.fd >= 0) fio_close(entry.second.fd);
  }

 public:
  int apply() override {
    for (auto& [file, c] : held) {
      if (!c.changed) continue;
      if (c.fd < 0) {
        std::string twin = journal_twin(file);
        if (!write_new(twin, c.next) ||
            fio_link(twin.c_str(), file.c_str()) != 0)
          return RC_NOFILE;
        continue;
      }
      unsigned char b[4];
      le_enc32(b, c.next);
      if (fio_pwrite(c.fd, b, 4, 0) != 0) return RC_NOFILE;
    }
    return RC_OK;
  }
};

transn_part transn_tx;

// The counter of a directory for this run, read on first use: null when
// it can be neither read nor made.
Counter* counter_of(const std::string& dir) {
  std::string file = dir + kName;
  auto it = transn_tx.held.find(file);
  if (it != transn_tx.held.end()) return &it->second;
  Counter c;
  c.dir = dir;
  // Opened for writing now, so that a counter the run could not advance
  // fails its message here rather than the whole run at the commit.
  c.fd = open_counter(file);
  if (c.fd < 0) {
    if (errno != ENOENT || ::access(dir.empty() ? "." : dir.c_str(), W_OK) != 0)
      return nullptr;
    c.next = 1;
  } else {
    if (fio_pread(c.fd, c.old, 4, 0, &c.oldlen) != 0) {
      fio_close(c.fd);
      return nullptr;
    }
    c.next = stored_value(c.old, c.oldlen);
  }
  transn_tx.join();
  return &transn_tx.held.emplace(file, c).first->second;
}

}  // namespace

int32_t transn_read(const char* directory) {
  std::string dir = directory ? directory : "";
  if (!journal_active()) return transn_direct(dir);
  try {
    Counter* c = counter_of(dir);
    if (!c) return 0;
    transn_tx.keep({c, c->next, c->changed});
    uint32_t v = c->next;
    c->next = successor(v);
    c->changed = true;
    return static_cast<int32_t>(v);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}
