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

namespace {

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

// The counter file opened for reading and writing: -1 (errno) when it
// cannot be, and for a directory, a FIFO or a device in its place, which
// is never read: a read of one could block or answer any number.
int open_counter(const std::string& file) {
  return fio_openfile(file.c_str(), O_RDWR | O_NOFOLLOW);
}

// ---- one counter per directory in memory, for the run ----

struct Counter {
  int fd = -1;        // the file, opened for writing; -1 when new
  uint32_t next = 0;  // the next number to hand out
  bool changed = false;
};

struct Undo {
  Counter* c;
  uint32_t next;
  bool changed;
};

// The counters of the run, by file name: each is written whole at the
// commit, in place (a short file grows to four bytes) or as a new file.
class transn_part : public journal_store<Counter, Undo> {
 public:
  int changes(journal_changes& ch) override {
    for (auto& [file, c] : held) {
      if (!c.changed) continue;
      journal_bytes b;
      b.held.resize(4);
      le_enc32(reinterpret_cast<unsigned char*>(b.held.data()), c.next);
      if (c.fd < 0)
        ch.create(file, std::move(b), 0666);
      else
        ch.write(file, 0, std::move(b), c.fd);
    }
    return RC_OK;
  }

 protected:
  void revert(const Undo& u) override {
    u.c->next = u.next;
    u.c->changed = u.changed;
  }
  void drop(bool) override {
    for (auto& entry : held)
      if (entry.second.fd >= 0) fio_close(entry.second.fd);
  }
};

transn_part transn_tx;

// The counter of a directory for this run, read on first use: null when
// it can be neither read nor made. May throw std::bad_alloc.
Counter* counter_of(const std::string& dir) {
  std::string file = dir + kTransnFile;
  auto it = transn_tx.held.find(file);
  if (it != transn_tx.held.end()) return &it->second;
  Counter c;
  // Opened for writing now, so that a counter the run could not advance
  // fails its message here rather than the whole run at the commit.
  c.fd = open_counter(file);
  if (c.fd < 0) {
    if (errno != ENOENT || ::access(dir.empty() ? "." : dir.c_str(), W_OK) != 0)
      return nullptr;
    c.next = 1;
  } else {
    unsigned char b[4];
    std::size_t got = 0;
    if (fio_pread(c.fd, b, 4, 0, &got) != 0) {
      fio_close(c.fd);
      return nullptr;
    }
    c.next = stored_value(b, got);
  }
  try {
    it = transn_tx.held.emplace(file, c).first;
  } catch (const std::bad_alloc&) {
    if (c.fd >= 0) fio_close(c.fd);
    throw;
  }
  return &it->second;
}

}  // namespace

int32_t transn_read(const char* directory) {
  std::string dir = directory ? directory : "";
  // Outside a run the number is a run of its own: handed out only once
  // its use is on the disk.
  journal_auto run(dir);
  uint32_t v = 0;
  try {
    Counter* c = counter_of(dir);
    if (!c) return 0;
    journal_join(&transn_tx);
    transn_tx.keep({c, c->next, c->changed});
    v = c->next;
    c->next = successor(v);
    c->changed = true;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (run.done(RC_OK) != RC_OK) {
    // A run of its own that could not begin or commit keeps nothing.
    transn_tx.finish(false);
    return 0;
  }
  return static_cast<int32_t>(v);
}
