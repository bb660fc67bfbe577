// orders.cpp: the orders file.
//
// Layout: an 8-byte header "QVR100O\0", then records back to back until
// the end of the file, each its type letter and the fields of its row in
// kRows, in that order (the kinds and their sizes are in exfile.h).
#include "orders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "exfile.h"
#include "fileio.h"
#include "journal.h"

namespace {

using enum exfile_kind;

// The record's slots: name fields, then number fields.
enum { kEmpire, kOrigin, kDest, kCentre, kRecip };
enum { kTrans, kShips };

constexpr exfile_row kRows[] = {
    {'J', {{kI32, kTrans}, {kName, kEmpire}}},
    {'S', {{kName, kEmpire}, {kName, kOrigin}, {kName, kDest}, {kI32, kShips}}},
    {'P', {{kName, kEmpire}}},
    {'F', {{kName, kEmpire}}},
    {'M', {{kName, kEmpire}, {kName, kCentre}}},
    {'W', {{kName, kEmpire}, {kName, kRecip}, {kText, 0}}},
    {'R', {{kName, kEmpire}}},
};

constexpr exfile_format kFormat{"QVR100O", kOrdersFile, kRows};
static_assert(exfile_tableok(kFormat));

}  // namespace

struct orders : exfile_rec {};

const exfile_format& orders_format() { return kFormat; }

namespace {

// One orders file. Outside a run it is the file itself, read to its end.
// In a run it is the file as it was when the run first appended to it
// (`base` bytes) followed by the records the run has appended since,
// which reach the file only when the run commits. A file the run made is
// all pending.
struct ordstate {
  std::string dir;
  std::string name;
  int fd = -1;
  bool created = false;  // made by this run: not on the disk yet
  off_t base = 0;
  Bytes pending;
};

struct Undo {
  ordstate* st;
  std::size_t len;
};

// The run's orders files, by file name: appended to, or made, at the
// commit.
class orders_part : public journal_store<ordstate, Undo> {
 public:
  int changes(journal_changes& c) override {
    for (auto& [name, st] : held) {
      if (st.pending.empty()) continue;
      journal_bytes b;
      const Bytes& bytes = st.pending;
      b.make = [&bytes](const journal_put& put) {
        return put(bytes.data(), bytes.size());
      };
      if (st.created)
        c.create(name, std::move(b), 0666);
      else
        c.append(name, static_cast<uint64_t>(st.base), std::move(b), st.fd);
    }
    return RC_OK;
  }

 protected:
  void revert(const Undo& u) override { u.st->pending.resize(u.len); }
  void drop(bool) override;
};

orders_part orders_tx;
ordstate orders_plain;        // the open file, when the run holds none of it
ordstate* ordfile = nullptr;  // the open file: one of the above
off_t orders_pos = 0;         // where the next read starts

void orders_closeplain() {
  if (orders_plain.fd >= 0) fio_close(orders_plain.fd);
  orders_plain = ordstate{};
}

void orders_part::drop(bool) {
  if (ordfile && ordfile != &orders_plain) ordfile = nullptr;
  for (auto& entry : held)
    if (entry.second.fd >= 0) fio_close(entry.second.fd);
}

// Opens a file and checks its header: 0, 3 or 4; on 0 st holds it.
int orders_openfile(ordstate& st, const std::string& dir) {
  std::string name = dir + kFormat.file;
  // Only the file the directory holds: the undo and the sync of the
  // directory cover no other.
  int fd = fio_openfile(name.c_str(), O_RDWR | O_NOFOLLOW);
  if (fd < 0) return RC_NOFILE;
  unsigned char head[8];
  std::size_t got = 0;
  off_t size = 0;
  if (fio_size(fd, &size) != 0 || fio_pread(fd, head, 8, 0, &got) != 0) {
    fio_close(fd);
    return RC_NOFILE;
  }
  if (got != 8 || std::memcmp(head, kFormat.magic, 8) != 0) {
    fio_close(fd);
    return RC_BADHEADER;
  }
  st.dir = dir;
  st.name = name;
  st.fd = fd;
  st.base = size;
  return RC_OK;
}

// Made by a message that was rolled back: not there.
bool undone(const ordstate& st) { return st.created && st.pending.empty(); }

// A writing call outside a run is a run of its own: one that could not
// begin or commit keeps nothing of it.
int done(journal_auto& run) {
  int rc = run.done(RC_OK);
  if (rc != RC_OK) orders_tx.finish(false);
  return rc;
}

}  // namespace

// ---- file operations ------------------------------------------------------

int orders_open(const char* path) {
  orders_close();
  orders_pos = 8;
  try {
    std::string dir = path ? path : "";
    // A file the run holds is read as the run has it.
    auto it = orders_tx.held.find(dir + kFormat.file);
    if (it != orders_tx.held.end()) {
      if (undone(it->second)) return RC_NOFILE;
      ordfile = &it->second;
      return RC_OK;
    }
    int rc = orders_openfile(orders_plain, dir);
    if (rc == RC_OK) ordfile = &orders_plain;
    return rc;
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
}

int orders_create(const char* path) {
  std::string dir = path ? path : "";
  std::string name = dir + kFormat.file;
  struct stat st;
  if (::lstat(name.c_str(), &st) == 0) return RC_EXISTS;
  journal_auto run(dir);
  try {
    auto it = orders_tx.held.find(name);
    if (it != orders_tx.held.end() && !undone(it->second)) return RC_EXISTS;
    // The file is made at the commit; a directory it cannot be made in
    // fails here, not the whole run then.
    if (::access(dir.empty() ? "." : dir.c_str(), W_OK) != 0) return RC_NOFILE;
    if (it == orders_tx.held.end()) {
      ordstate s;
      s.dir = dir;
      s.name = name;
      s.created = true;
      it = orders_tx.held.emplace(name, std::move(s)).first;
    }
    journal_join(&orders_tx);
    // Made by a message that is rolled back, it is gone with it.
    orders_tx.keep({&it->second, 0});
    it->second.pending.assign(kFormat.magic, kFormat.magic + 8);
  } catch (const std::bad_alloc&) {
    return RC_NOMEMORY;
  }
  return done(run);
}

int orders_close() {
  if (ordfile == &orders_plain) orders_closeplain();
  ordfile = nullptr;
  return RC_OK;
}

// ---- writing --------------------------------------------------------------

// The run's state of the open file, opened for the run on its first
// append: null when it cannot be (*rc says why). May throw std::bad_alloc.
static ordstate* orders_held(int* rc) {
  if (ordfile != &orders_plain) return ordfile;
  auto it = orders_tx.held.find(orders_plain.name);
  if (it == orders_tx.held.end()) {
    ordstate st;
    if ((*rc = orders_openfile(st, orders_plain.dir)) != RC_OK) return nullptr;
    try {
      it = orders_tx.held.emplace(st.name, std::move(st)).first;
    } catch (const std::bad_alloc&) {
      fio_close(st.fd);
      throw;
    }
  }
  if (undone(it->second)) {
    *rc = RC_NOFILE;
    return nullptr;
  }
  return &it->second;
}

int orders_write(const orders* record) {
  if (!ordfile) return RC_NOFILE;
  if (!record) return RC_BADHEADER;
  journal_auto run(ordfile->dir);
  try {
    Bytes b;
    if (int rc = exfile_encode(kFormat, *record, b)) return rc;
    int rc = RC_OK;
    ordstate* st = orders_held(&rc);
    if (!st) return rc;
    journal_join(&orders_tx);
    orders_tx.keep({st, st->pending.size()});
    st->pending.insert(st->pending.end(), b.begin(), b.end());
  } catch (const std::bad_alloc&) {
    // A record half in is cut back by the savepoint, or the run's end.
    return RC_NOMEMORY;
  }
  int rc = done(run);
  // In a run the file is read as the run has it from now on.
  if (rc == RC_OK && ordfile == &orders_plain) {
    auto it = orders_tx.held.find(orders_plain.name);
    if (it != orders_tx.held.end()) {
      orders_closeplain();
      ordfile = &it->second;
    }
  }
  return rc;
}

// ---- reading --------------------------------------------------------------

// Reads exactly n bytes at the read position, from the file and then from
// what the run appended; false when the file ends first.
static bool orders_get(unsigned char* p, std::size_t n) {
  std::size_t got = 0;
  off_t pos = orders_pos;
  bool plain = ordfile == &orders_plain;
  if (ordfile->fd >= 0 && (plain || pos < ordfile->base)) {
    std::size_t want = n;
    if (!plain && static_cast<off_t>(want) > ordfile->base - pos)
      want = static_cast<std::size_t>(ordfile->base - pos);
    if (fio_pread(ordfile->fd, p, want, pos, &got) != 0) return false;
    if (got < want) {
      orders_pos += static_cast<off_t>(got);
      return false;
    }
  }
  if (got < n) {
    if (plain) {
      orders_pos += static_cast<off_t>(got);
      return false;
    }
    std::size_t at =
        static_cast<std::size_t>(pos + static_cast<off_t>(got) - ordfile->base);
    std::size_t rest = n - got;
    if (at > ordfile->pending.size() || ordfile->pending.size() - at < rest) {
      orders_pos = ordfile->base + static_cast<off_t>(ordfile->pending.size());
      return false;
    }
    std::memcpy(p + got, ordfile->pending.data() + at, rest);
  }
  orders_pos += static_cast<off_t>(n);
  return true;
}

namespace {

class orders_src : public exfile_src {
 public:
  bool get(unsigned char* p, std::size_t n) override {
    return orders_get(p, n);
  }
  bool skip(std::size_t n) override {
    orders_pos += static_cast<off_t>(n);
    return true;
  }
};

}  // namespace

static int orders_read(orders* record) {
  orders_src src;
  return exfile_read(kFormat, ordfile ? &src : nullptr, record);
}

int orders_first(orders* record) {
  orders_pos = 8;
  return orders_read(record);
}

int orders_next(orders* record) { return orders_read(record); }

// ---- the record -----------------------------------------------------------

orders* orders_new() { return new (std::nothrow) orders{}; }

void orders_old(orders* record) { delete record; }

void orders_settype(orders* record, char type) { exfile_settype(record, type); }
char orders_gettype(const orders* record) { return exfile_gettype(record); }

void orders_settrans(orders* record, int32_t trans) {
  exfile_setnum(record, kFormat, kTrans, trans);
}

int32_t orders_gettrans(const orders* record) {
  return exfile_getnum(record, kFormat, kTrans, -1);
}

void orders_setempire(orders* record, const char* text) {
  exfile_setname(record, kFormat, kEmpire, text);
}

char* orders_getempire(char* dst, const orders* record) {
  return exfile_getname(dst, record, kFormat, kEmpire);
}

void orders_setorigin(orders* record, const char* text) {
  exfile_setname(record, kFormat, kOrigin, text);
}

char* orders_getorigin(char* dst, const orders* record) {
  return exfile_getname(dst, record, kFormat, kOrigin);
}

void orders_setdest(orders* record, const char* text) {
  exfile_setname(record, kFormat, kDest, text);
}

char* orders_getdest(char* dst, const orders* record) {
  return exfile_getname(dst, record, kFormat, kDest);
}

void orders_setships(orders* record, int32_t ships) {
  exfile_setnum(record, kFormat, kShips, ships);
}

int32_t orders_getships(const orders* record) {
  return exfile_getnum(record, kFormat, kShips, -1);
}

void orders_setcentre(orders* record, const char* text) {
  exfile_setname(record, kFormat, kCentre, text);
}

char* orders_getcentre(char* dst, const orders* record) {
  return exfile_getname(dst, record, kFormat, kCentre);
}

void orders_setrecip(orders* record, const char* text) {
  exfile_setname(record, kFormat, kRecip, text);
}

char* orders_getrecip(char* dst, const orders* record) {
  return exfile_getname(dst, record, kFormat, kRecip);
}

void orders_settext(orders* record, const char* text) {
  exfile_settext(record, kFormat, text);
}

char* orders_gettext(const orders* record) {
  return exfile_gettext(record, kFormat);
}
